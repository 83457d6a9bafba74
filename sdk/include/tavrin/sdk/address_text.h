#pragma once

// Address bytes to text and back for the families 2 (IPv4, 4 bytes), 6 (IPX: 4-byte network number, 6-byte
// node) and 23 (IPv6, 16 bytes).

#include <cstdint>
#include <string>
#include <string_view>

namespace vesksdk {

inline constexpr uint32_t kAddressTextSize = 64;

// Writes the text into buffer (at least kAddressTextSize bytes, terminated); its length, or -1 for another
// family.
int32_t FormatAddress(const void* address, char* buffer, uint32_t af) noexcept;
// The text of FormatAddress; empty for another family.
std::string* AddressToString(std::string* out, const void* address, uint32_t af);
// Bytes written to address (4, 10 or 16), or -1 when the text is not an address of that family.
int32_t ParseAddress(std::string_view text, void* address, uint32_t af) noexcept;
// 2, 6 or 23 by the shape of the text, 0 when it is no address, -1 for a length of 0 or less.
int32_t GetAddressFamily(const char* text, int32_t length) noexcept;
// Reads one field of at most maximum hexadecimal digits from [cursor, end) into digits (values 0-15). Stops
// at "." or ":" (stored in *separator, left alone when the text ends). The digits read, or -1 for a
// character that is no digit or a field longer than maximum.
int32_t ReadAddressToken(const char* cursor, const char* end, int32_t maximum, uint8_t* digits,
                         char* separator) noexcept;

}  // namespace vesksdk
