/*
 * Converts binary IPv4, IPX and IPv6 addresses to text and back, and guesses from its punctuation
 * which family a text belongs to. The family number picks the branch in both directions; IPv6 goes
 * through helpers that share ReadAddressToken for hexadecimal groups and ParseDotted for a dotted
 * tail. Parsers build the address in local bytes and copy it out only on success, so a failed
 * parse leaves the caller's address as it was. Nothing is kept between calls. Addresses are in
 * network byte order, high byte first.
 */
#include "tavrin/sdk/address_text.h"

#include <cstdio>
#include <cstring>

#include "tavrin/sdk/text.h"

namespace vesksdk {

namespace {

// These equal VESK_AF_INET, VESK_AF_IPX and VESK_AF_INET6 of the binary contract. A system
// header's own family number must not be passed instead, as it may differ.
constexpr uint32_t kAfInet = 2;
constexpr uint32_t kAfIpx = 6;
constexpr uint32_t kAfInet6 = 23;
constexpr size_t kIpxTextLength = 21;  // 8 hex digits, ":", 12 hex digits

bool IsDecimal(char c) noexcept { return c >= '0' && c <= '9'; }

// Four decimal fields of one to three digits, each ended by "." or by the end of the text. The fourth may
// end in a "." that ends the text too; anything after it ("127.0.0.1.example") makes a name, not an
// address.
bool ParseDotted(std::string_view text, uint8_t* out) noexcept {
    size_t i = 0;
    for (int field = 0; field < 4; ++field) {
        uint32_t value = 0;
        int digits = 0;
        // Stopping at three digits keeps value at 999 or less. A fourth digit then fails the "."
        // test below, so "1234.0.0.1" is refused.
        while (i < text.size() && IsDecimal(text[i]) && digits < 3) {
            value = value * 10 + static_cast<uint32_t>(text[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0 || value > 255) return false;
        // Fields are stored as they are read, so out may be partly written when a later field
        // fails; callers pass scratch bytes.
        out[field] = static_cast<uint8_t>(value);
        if (i == text.size()) return field == 3;
        if (text[i] != '.') return false;
        ++i;
    }
    return i == text.size();
}

// The loopback rewrite applies only where bytes 0-11 are zero, so the mapped ::ffff:127.0.0.1 stays intact.
void RewriteCompatibleLoopback(uint8_t* address) noexcept {
    static constexpr uint8_t kLoopback[4] = {127, 0, 0, 1};
    if (std::memcmp(address + 12, kLoopback, 4) == 0) address[12] = 0;
}

// Reads text as exactly one group of one to four hex digits. The length comparison refuses a token
// that stopped early at a separator, such as "1:ffff".
bool ReadGroup(std::string_view text, uint16_t* group) noexcept {
    uint8_t digits[4];
    char separator = 0;
    const int32_t n = ReadAddressToken(text.data(), text.data() + text.size(), 4, digits, &separator);
    if (n <= 0 || static_cast<size_t>(n) != text.size()) return false;
    *group = static_cast<uint16_t>(DigitsToNumber(digits, static_cast<uint32_t>(n), 16));
    return true;
}

// Groups of hexadecimal digits with at most one "::".
bool ParseGroups(std::string_view text, uint8_t* out) noexcept {
    uint16_t front[8];
    uint16_t back[8];
    int nf = 0;
    int nb = 0;
    bool gap = false;
    size_t i = 0;
    const size_t n = text.size();
    if (n >= 1 && text[0] == ':') {
        if (n < 2 || text[1] != ':') return false;
        gap = true;
        i = 2;
    }
    while (i < n) {
        uint8_t digits[4];
        char separator = 0;
        const int32_t k = ReadAddressToken(text.data() + i, text.data() + n, 4, digits, &separator);
        // An empty token is refused here, which also catches ":::". The count test must come
        // before the store, since front and back hold eight groups each.
        if (k <= 0 || nf + nb == 8) return false;
        const auto group = static_cast<uint16_t>(DigitsToNumber(digits, static_cast<uint32_t>(k), 16));
        if (gap) {
            back[nb++] = group;
        } else {
            front[nf++] = group;
        }
        i += static_cast<size_t>(k);
        if (i == n) break;
        if (text[i] != ':') return false;
        ++i;
        if (i < n && text[i] == ':') {
            if (gap) return false;
            gap = true;
            ++i;
        } else if (i == n) {
            return false;  // a single trailing ":"
        }
    }
    // A "::" has to stand for at least one zero group, so at most seven may be written beside it;
    // without one, all eight are required.
    if (gap ? nf + nb > 7 : nf + nb != 8) return false;
    std::memset(out, 0, 16);
    for (int g = 0; g < nf; ++g) {
        out[2 * g] = static_cast<uint8_t>(front[g] >> 8);
        out[2 * g + 1] = static_cast<uint8_t>(front[g]);
    }
    for (int g = 0; g < nb; ++g) {
        const int at = 8 - nb + g;
        out[2 * at] = static_cast<uint8_t>(back[g] >> 8);
        out[2 * at + 1] = static_cast<uint8_t>(back[g]);
    }
    return true;
}

// Accepts three forms, told apart by the last colon: no colon at all, a dotted tail after it, or
// plain groups.
bool ParseInet6(std::string_view text, uint8_t* out) noexcept {
    uint8_t address[16] = {};
    const size_t lastColon = text.rfind(':');
    if (lastColon == std::string_view::npos) {
        // A plain dotted text stands for the last four bytes.
        if (!ParseDotted(text, address + 12)) return false;
        RewriteCompatibleLoopback(address);
    } else if (text.substr(lastColon + 1).find('.') != std::string_view::npos) {
        const std::string_view prefix = text.substr(0, lastColon + 1);
        if (prefix.size() < 2 || prefix[0] != ':' || prefix[1] != ':') return false;
        if (!ParseDotted(text.substr(lastColon + 1), address + 12)) return false;
        if (prefix.size() == 2) {
            RewriteCompatibleLoopback(address);
        } else {
            uint16_t group = 0;
            // Drops the leading "::" and the closing ":": from "::ffff:", seven characters, four
            // remain, "ffff". An empty or multiple group fails in ReadGroup.
            if (!ReadGroup(prefix.substr(2, prefix.size() - 3), &group)) return false;
            if ((group >> 8) != 0xFF && (group & 0xFF) != 0xFF) return false;
            address[10] = static_cast<uint8_t>(group >> 8);
            address[11] = static_cast<uint8_t>(group);
        }
    } else if (!ParseGroups(text, address)) {
        return false;
    }
    std::memcpy(out, address, 16);
    return true;
}

// The first run of zero groups becomes "::", even if it is a single group or a longer run follows:
// 1:0:2:0:0:0:0:3 is written "1::2:0:0:0:0:3". The longest result has 39 characters, eight groups
// of four digits and seven colons.
int32_t FormatInet6(const uint8_t* a, char* buffer) noexcept {
    int32_t length = 0;
    const auto put = [&](const char* format, unsigned value) noexcept {
        length +=
            std::snprintf(buffer + length, kAddressTextSize - static_cast<uint32_t>(length), format, value);
    };
    bool runOpen = false;
    bool runDone = false;
    bool written = false;
    for (int g = 0; g < 8; ++g) {
        const unsigned value = (static_cast<unsigned>(a[2 * g]) << 8) | a[2 * g + 1];
        if (!runDone && value == 0) {
            runOpen = true;
            continue;
        }
        if (runOpen) {
            // Only the first colon of "::" is written here; the second comes with the ":%x" that
            // follows, which also terminates the text again.
            buffer[length++] = ':';
            runOpen = false;
            runDone = true;
            put(":%x", value);
        } else {
            put(written ? ":%x" : "%x", value);
        }
        written = true;
    }
    // The run reached the last group, so no later group supplies the second colon or the
    // terminator. An all-zero address comes out as "::".
    if (runOpen) {
        buffer[length++] = ':';
        buffer[length++] = ':';
        buffer[length] = '\0';
    }
    return length;
}

}  // namespace

// Collects digit values up to a separator or end and returns their count, 0 for an empty token. A
// character that is no hex digit, or a digit beyond maximum, gives -1. separator is written only
// when one was met, so the caller can tell it from the end of the text.
int32_t ReadAddressToken(const char* cursor, const char* end, int32_t maximum, uint8_t* digits,
                         char* separator) noexcept {
    int32_t count = 0;
    while (cursor + count < end) {
        const char c = cursor[count];
        if (c == '.' || c == ':') {
            *separator = c;
            return count;
        }
        uint8_t value = 0;
        if (count == maximum || !HexDigitValue(c, &value)) return -1;
        digits[count++] = value;
    }
    return count;
}

int32_t FormatAddress(const void* address, char* buffer, uint32_t af) noexcept {
    const auto* a = static_cast<const uint8_t*>(address);
    switch (af) {
        case kAfInet:
            return std::snprintf(buffer, kAddressTextSize, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        case kAfIpx:
            BytesToHex(a, 4, buffer);
            buffer[8] = ':';
            BytesToHex(a + 4, 6, buffer + 9);
            // BytesToHex adds no terminator. The text fills 8 + 1 + 12 = 21 characters.
            buffer[21] = '\0';
            return 21;
        case kAfInet6:
            return FormatInet6(a, buffer);
        default:
            return -1;
    }
}

std::string* AddressToString(std::string* out, const void* address, uint32_t af) {
    char buffer[kAddressTextSize];
    const int32_t length = FormatAddress(address, buffer, af);
    // For an unknown family buffer was never filled; the zero length keeps it from being read and
    // makes out empty.
    out->assign(buffer, length > 0 ? static_cast<size_t>(length) : 0);
    return out;
}

// Returns the number of address bytes written, 4, 10 or 16, or -1 for a malformed text or an
// unknown family.
int32_t ParseAddress(std::string_view text, void* address, uint32_t af) noexcept {
    auto* out = static_cast<uint8_t*>(address);
    switch (af) {
        case kAfInet: {
            uint8_t bytes[4];
            if (!ParseDotted(text, bytes)) return -1;
            std::memcpy(out, bytes, 4);
            return 4;
        }
        case kAfIpx: {
            uint8_t bytes[10];
            if (text.size() != kIpxTextLength || text[8] != ':') return -1;
            // HexToBytes skips CR and LF, so the exact byte counts matter: "0011", CR, LF, "22" is
            // eight characters but only three bytes, and is refused.
            if (HexToBytes(text.data(), 8, bytes) != 4 || HexToBytes(text.data() + 9, 12, bytes + 4) != 6) {
                return -1;
            }
            std::memcpy(out, bytes, 10);
            return 10;
        }
        case kAfInet6:
            return ParseInet6(text, out) ? 16 : -1;
        default:
            return -1;
    }
}

int32_t GetAddressFamily(const char* text, int32_t length) noexcept {
    if (text == nullptr || length <= 0) return -1;
    int32_t colons = 0;
    int32_t dots = 0;
    int32_t others = 0;
    for (int32_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == ':') {
            ++colons;
        } else if (c == '.') {
            ++dots;
        } else if (!IsDecimal(c)) {
            ++others;
        }
    }
    if (colons >= 2) return static_cast<int32_t>(kAfInet6);
    if (colons == 1 && length == 21) return static_cast<int32_t>(kAfIpx);
    if (dots == 3 && others == 0) return static_cast<int32_t>(kAfInet);
    return 0;
}

}  // namespace vesksdk
