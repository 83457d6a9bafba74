#pragma once

// The reply body of an HTTP DNS service: "a;b;c,ttl" for a text/html reply, else a JSON-like object with an
// "ips" array and a "ttl" number. Bodies come from the network: every item is checked before it is used.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dns {

// A ttl the body does not give.
inline constexpr int32_t kDohDefaultTtl = 20;
inline constexpr std::string_view kDohTextType = "text/html";

struct DohAnswer {
    std::vector<std::string> addresses;  // address literals of the look-up's family, at most 255
    uint8_t ttl = 0;                     // 1 to 255
};

// True when the media type of a Content-Type value (before ";", case and blanks ignored) is text/html.
bool IsDohTextType(std::string_view contentType) noexcept;

// The ttl an answer carries: 0 or less becomes 1, more than 255 becomes 255.
uint8_t ClampDohTtl(int64_t ttl) noexcept;

// Reads body by its content type, keeping only the items that are addresses of family (2 or 23), at most
// 255 of them. False when the JSON form has no "ips":[ ... ] array; true otherwise, the list possibly empty.
bool ReadDohBody(std::string_view contentType, std::string_view body, uint32_t family, DohAnswer* out);

}  // namespace dns
