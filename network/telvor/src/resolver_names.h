#pragma once

// Host names as the resolver accepts them.

#include <cstddef>
#include <cstdint>
#include <string>

namespace telvor {

// Lowers capitals and drops a leading or repeated "-" or ".", and a trailing "-", in place. The number of
// changes (0 when the text stayed as it was), or -1 for a character no host name holds (also "_", ":" and
// every byte above 127) and for a text with nothing left.
int32_t NormalizeHostName(char* text, size_t length, size_t* newLength) noexcept;
void NormalizeHostName(std::string& text, int32_t* changes) noexcept;

// Whether a name fits DNS: at most 253 characters besides a trailing ".", no label above 63.
bool FitsDnsLimits(std::string_view name) noexcept;

// A name longer than 6 characters that ends in ".onion": never resolved.
bool IsOnionName(std::string_view name) noexcept;

}  // namespace telvor
