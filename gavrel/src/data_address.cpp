/*
 * Turns the text of an FTP data address into a host and a port. A comma anywhere selects the form
 * of six numbers; any other text is cut at its vertical bars. Both forms check their numbers with
 * ReadNumber and write the outputs only after the last check, so a refused text leaves them as
 * they were.
 */
#include <charconv>
#include <string>
#include <string_view>

#include "net_agent.h"

namespace gavrel {

namespace {

constexpr uint32_t kByteMax = 255;
constexpr uint32_t kPortMax = 65535;

// A whole decimal number of digits only within [low, high].
bool ReadNumber(std::string_view text, uint32_t low, uint32_t high, uint32_t* out) {
    // Five digits give at most 99999, which fits in uint32_t, so the conversion below cannot
    // overflow.
    if (text.empty() || text.size() > 5) return false;
    // from_chars stops at the first non-digit, so without this loop 12x would pass as 12.
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    uint32_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

}  // namespace

bool ParseDataAddress(std::string_view text, std::string* host, uint16_t* port) {
    if (text.find(',') != std::string_view::npos) {
        // h1,h2,h3,h4,p1,p2: every field a number of its own range.
        uint32_t fields[6];
        size_t start = 0;
        for (int i = 0; i < 6; ++i) {
            const size_t comma = text.find(',', start);
            // Only the sixth field may lack a comma after it: 1,2,3 fails at i = 2, a seventh
            // number at i = 5.
            if ((comma == std::string_view::npos) != (i == 5)) return false;
            const std::string_view field =
                text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
            if (!ReadNumber(field, i == 0 ? 1 : 0, kByteMax, &fields[i])) return false;
            start = comma + 1;
        }
        // The high byte comes first: 4,1 gives 4 * 256 + 1 = 1025.
        const uint32_t number = fields[4] * 256 + fields[5];
        if (number == 0) return false;
        *host = std::to_string(fields[0]) + "." + std::to_string(fields[1]) + "." +
                std::to_string(fields[2]) + "." + std::to_string(fields[3]);
        *port = static_cast<uint16_t>(number);
        return true;
    }
    // |family|host|port|
    const size_t first = text.find('|');
    if (first == std::string_view::npos) return false;
    const size_t second = text.find('|', first + 1);
    if (second == std::string_view::npos) return false;
    const size_t third = text.find('|', second + 1);
    if (third == std::string_view::npos) return false;
    // The family is not examined and the host may be empty: |||2121| succeeds with an empty host
    // and port 2121.
    std::string_view number = text.substr(third + 1);
    if (const size_t end = number.find('|'); end != std::string_view::npos) number = number.substr(0, end);
    uint32_t value = 0;
    if (!ReadNumber(number, 1, kPortMax, &value)) return false;
    *host = std::string(text.substr(second + 1, third - second - 1));
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace gavrel
