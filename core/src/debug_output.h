#pragma once

#include <string>

namespace mabrin {

// The platform's debugger output: one write of the whole text.
void WriteDebugOutput(const std::string& text) noexcept;

}  // namespace mabrin
