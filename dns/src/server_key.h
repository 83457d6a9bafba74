#pragma once

// The one form in which a server's address and port are compared: an IPv4 address read back through a
// dual-stack socket as "::ffff:a.b.c.d" is the IPv4 server it was sent to.

#include <cstdint>
#include <string>
#include <string_view>

namespace dns {

// "address#port" of an address literal ("%scope" dropped); empty when text is no literal.
std::string ServerKey(std::string_view text, uint16_t port);
// The same from raw address bytes of family af (2: 4 bytes, 23: 16 bytes); empty for another family.
std::string ServerKeyOf(const uint8_t* raw, uint32_t af, uint16_t port);
// The address text of a key, without its port.
std::string_view AddressOfKey(std::string_view key) noexcept;

}  // namespace dns
