/*
 * Converts between text and numbers, pointers, hex, GUIDs, host and port pairs and sample rate
 * indexes. The functions keep no state between calls and write only to what the caller passes.
 * StringToInt and its relatives rest on BoundedToInt64, which saturates instead of failing, and
 * hex reading rests on HexDigitValue. Failure shows, depending on the function, in the return
 * value, an emptied string or a zero GUID.
 */
#include "tavrin/sdk/text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vesksdk {

namespace {

bool IsSpace(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

template <class T>
T Clamp(int64_t value) noexcept {
    if (value < std::numeric_limits<T>::min()) return std::numeric_limits<T>::min();
    if (value > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
    return static_cast<T>(value);
}

template <class T>
void Decimal(std::string* out, T value) {
    // The longest results, INT64_MIN with its sign and UINT64_MAX, take 20 characters, so to_chars
    // can't run out of room and its error code needs no check.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out->assign(digits, result.ptr);
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

// Skips leading white space, takes at most one sign and stops at the first character that is not a
// digit, so " -42x" gives -42 and text without digits gives 0.
int64_t BoundedToInt64(const char* text, std::size_t length) noexcept {
    if (text == nullptr) return 0;
    std::size_t i = 0;
    while (i < length && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulates towards the sign so that INT64_MIN itself fits; saturates beyond.
    int64_t value = 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // The limit is tested before multiplying because signed overflow is undefined. With digit
        // 8 the negative limit is -922337203685477580, which just admits INT64_MIN; with digit 9
        // it is one closer to zero, so the same prefix saturates. A saturated value fails the test
        // again on each further digit and stays put.
        if (negative) {
            value = (value < (kMin + digit) / 10) ? kMin : value * 10 - digit;
        } else {
            value = (value > (kMax - digit) / 10) ? kMax : value * 10 + digit;
        }
    }
    return value;
}

int32_t StringToInt(const std::string& text) noexcept {
    // strlen ends the number at the first zero byte, even when the string holds more characters
    // after it.
    return Clamp<int32_t>(BoundedToInt64(text.data(), std::strlen(text.c_str())));
}
int32_t StringToLong(const std::string& text) noexcept { return StringToInt(text); }
int64_t StringToInt64(const std::string& text) noexcept {
    return BoundedToInt64(text.data(), std::strlen(text.c_str()));
}

void CharToString(std::string* out, signed char value) { Decimal<int32_t>(out, value); }
void UCharToString(std::string* out, unsigned char value) { Decimal<uint32_t>(out, value); }
void ShortToString(std::string* out, int16_t value) { Decimal<int32_t>(out, value); }
void UShortToString(std::string* out, uint16_t value) { Decimal<uint32_t>(out, value); }
void IntToString(std::string* out, int32_t value) { Decimal(out, value); }
void UIntToString(std::string* out, uint32_t value) { Decimal(out, value); }
void Int64ToString(std::string* out, int64_t value) { Decimal(out, value); }
void UInt64ToString(std::string* out, uint64_t value) { Decimal(out, value); }

void PointerToString(std::string* out, const void* p) {
    auto value = reinterpret_cast<uintptr_t>(p);
    char digits[16];
    // Filling from the last digit backwards gives a fixed width with leading zeros and no prefix:
    // 0x1F becomes 000000000000001F.
    for (int i = 15; i >= 0; --i, value >>= 4) digits[i] = kHexDigits[value & 0xF];
    out->assign(digits, sizeof(digits));
}

int32_t FormatTextV(char* buffer, uint32_t size, const char* format, va_list args) noexcept {
    if (buffer == nullptr || size == 0 || format == nullptr) return -1;
    const int written = std::vsnprintf(buffer, size, format, args);
    // vsnprintf returns the length the whole text would need, so a result of size or more means it
    // was cut. With size 4, "12345" leaves "123" in the buffer and returns -1.
    if (written < 0 || static_cast<uint32_t>(written) >= size) {
        buffer[size - 1] = '\0';
        return -1;
    }
    return written;
}

int32_t FormatText(char* buffer, uint32_t size, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int32_t written = FormatTextV(buffer, size, format, args);
    va_end(args);
    return written;
}

const char* FindChar(const char* text, uint32_t count, char c) noexcept {
    if (text == nullptr) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        // Comparing before the end test lets a search for '\0' find the terminator itself.
        if (text[i] == c) return text + i;
        if (text[i] == '\0') break;
    }
    return nullptr;
}

int32_t FindLastChar(const uint8_t* data, uint32_t length, char c) noexcept {
    if (data == nullptr) return -1;
    // i runs one above the index it tests, which lets the unsigned counter stop at 0 without
    // wrapping.
    for (uint32_t i = length; i > 0; --i) {
        if (data[i - 1] == static_cast<uint8_t>(c)) return static_cast<int32_t>(i - 1);
    }
    return -1;
}

// Takes digit values rather than characters, the most significant first: {1, 9, 2} in base 10
// gives 192. A result beyond 32 bits wraps, and null gives 0.
uint32_t DigitsToNumber(const uint8_t* digits, uint32_t count, uint32_t base) noexcept {
    uint32_t value = 0;
    for (uint32_t i = 0; digits != nullptr && i < count; ++i) value = value * base + digits[i];
    return value;
}

// Works in place and stops at count or at the first zero byte, whichever comes first.
uint8_t* ToLowerAscii(uint8_t* text, int32_t count) noexcept {
    for (int32_t i = 0; text != nullptr && i < count && text[i] != 0; ++i) text[i] = FoldAscii(text[i]);
    return text;
}

uint8_t* ToUpperAscii(uint8_t* text, int32_t count) noexcept {
    for (int32_t i = 0; text != nullptr && i < count && text[i] != 0; ++i) {
        if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<uint8_t>(text[i] - ('a' - 'A'));
    }
    return text;
}

int32_t CompareNoCase(const char* a, const char* b) noexcept {
    // A null pointer is compared as an empty text, because building a string_view from null is
    // undefined.
    return FoldCompare(a != nullptr ? std::string_view(a) : std::string_view(),
                       b != nullptr ? std::string_view(b) : std::string_view());
}

bool HexDigitValue(char c, uint8_t* value) noexcept {
    uint8_t v = 0;
    bool ok = true;
    if (c >= '0' && c <= '9') {
        v = static_cast<uint8_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
        v = static_cast<uint8_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
        v = static_cast<uint8_t>(c - 'a' + 10);
    } else {
        ok = false;
    }
    // value is written on failure too, as 0, so a caller never reads an unset byte.
    if (value != nullptr) *value = v;
    return ok;
}

char HexDigit(uint32_t nibble) noexcept { return kHexDigits[nibble & 0xF]; }

// out needs room for 2 * length characters; no terminator is written.
void BytesToHex(const uint8_t* data, uint32_t length, char* out) noexcept {
    for (uint32_t i = 0; i < length; ++i) {
        out[2 * i] = kHexDigits[data[i] >> 4];
        out[2 * i + 1] = kHexDigits[data[i] & 0xF];
    }
}

std::string* BytesToHexString(std::string* out, const uint8_t* data, uint32_t length) {
    // Widening before the multiplication keeps a length of 2^31 or more from wrapping to a buffer
    // that is too small.
    out->resize(2 * static_cast<std::size_t>(length));
    BytesToHex(data, length, out->data());
    return out;
}

// Reads pairs of hex digits and skips line ends, even inside a pair, so "4\r\n1" gives the byte
// 0x41. Any other character, or a digit left without a partner, returns 0, though bytes decoded
// before it are already in out. A null out only counts.
uint32_t HexToBytes(const char* text, int32_t length, uint8_t* out) noexcept {
    if (text == nullptr || length <= 0) return 0;
    uint32_t count = 0;
    int32_t i = 0;
    const auto skipLineEnds = [&] {
        while (i < length && (text[i] == '\r' || text[i] == '\n')) ++i;
    };
    for (;;) {
        skipLineEnds();
        if (i >= length) return count;
        uint8_t high = 0;
        uint8_t low = 0;
        if (!HexDigitValue(text[i++], &high)) return 0;
        skipLineEnds();
        if (i >= length || !HexDigitValue(text[i++], &low)) return 0;
        if (out != nullptr) out[count] = static_cast<uint8_t>(high << 4 | low);
        ++count;
    }
}

void HexToString(const char* text, uint32_t length, std::string* out) {
    // Two characters make one byte, so half the length is the most that can be written. Skipped
    // line ends make the real count smaller, and malformed text makes it 0, which leaves out
    // empty.
    out->resize(length / 2);
    const uint32_t count = HexToBytes(text, static_cast<int32_t>(std::min<uint32_t>(length, INT32_MAX)),
                                      reinterpret_cast<uint8_t*>(out->data()));
    out->resize(count);
}

std::string* GuidToString(std::string* out, REFIID id) {
    // Two braces, four hyphens and 32 digits make 38 characters, plus the terminator.
    char text[39];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1,
                  id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4],
                  id.Data4[5], id.Data4[6], id.Data4[7]);
    out->assign(text, 38);
    return out;
}

// The result is zeroed first and replaced only after the whole text has been read, so malformed
// text gives a zero GUID and never a partly filled one.
GUID* StringToGuid(GUID* out, const std::string& text) noexcept {
    if (out == nullptr) return out;
    *out = GUID{};
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return out;
    uint8_t bytes[16];
    std::size_t n = 0;
    for (std::size_t i = 1; i < 37; ++i) {
        // These are the hyphen places, counting the brace as 0. Each group between them has an
        // even number of digits, so a pair never straddles a hyphen and i + 1 stays within the
        // text.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != '-') return out;
            continue;
        }
        uint8_t high = 0;
        uint8_t low = 0;
        if (!HexDigitValue(text[i], &high) || !HexDigitValue(text[i + 1], &low)) return out;
        ++i;
        bytes[n++] = static_cast<uint8_t>(high << 4 | low);
    }
    GUID id{};
    // The first three fields are numbers written with the highest digit first; shifting builds
    // them correctly on any byte order, while Data4 is plain bytes and can be copied.
    id.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    id.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    id.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(id.Data4, bytes + 8, 8);
    *out = id;
    return out;
}

// Returns 1 when a host is found and 0 otherwise, with host empty. "[::1]:80" gives "::1" and 80,
// since only the last colon lies outside the brackets; "[::1]" and "::1" give "::1" and leave port
// untouched.
int SplitHostPort(const std::string& text, std::string* host, uint16_t* port) {
    if (host == nullptr) return 0;
    // A bare IPv6 address has several ":" outside brackets: it is all host.
    int colons = 0;
    int depth = 0;
    for (const char c : text) {
        if (c == '[') ++depth;
        if (c == ']' && depth > 0) --depth;
        if (c == ':' && depth == 0) ++colons;
    }
    const std::size_t split = colons > 1 ? std::string::npos : text.find_last_of(":]");
    if (split == std::string::npos) {
        *host = text;
    } else {
        *host = text.substr(0, split);
        if (text[split] == ']' && split + 1 != text.size()) {
            host->clear();  // "[v6]" followed by something other than ":port"
            return 0;
        }
        if (text[split] == ':') {
            // Decimal digits up to 65535 and nothing else: a port read from anything more is a guess.
            const std::string_view digits = std::string_view(text).substr(split + 1);
            uint32_t value = 0;
            bool ok = !digits.empty();
            for (const char c : digits) {
                ok = ok && c >= '0' && c <= '9';
                if (ok) value = value * 10 + static_cast<uint32_t>(c - '0');
                // Each step starts from at most 65535, so no value above 655359 is computed and
                // uint32_t can't overflow.
                ok = ok && value <= 0xFFFF;
            }
            if (!ok) {
                host->clear();
                return 0;
            }
            if (port != nullptr) *port = static_cast<uint16_t>(value);
        }
    }
    // "*" counts as no host, so "*:80" returns 0 although port has already received 80.
    if (*host == "*") host->clear();
    if (!host->empty() && host->back() == ']') host->pop_back();
    if (!host->empty() && host->front() == '[') host->erase(0, 1);
    return host->empty() ? 0 : 1;
}

namespace {
// A rate's position is its index in both directions, so reordering or inserting entries changes
// what existing indexes mean.
constexpr uint32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                     22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kSampleRateCount = sizeof(kSampleRates) / sizeof(kSampleRates[0]);
constexpr uint32_t kDefaultRate = 44100;
}  // namespace

uint32_t SampleRateIndex(uint32_t rate) noexcept {
    for (uint32_t i = 0; i < kSampleRateCount; ++i) {
        if (kSampleRates[i] == rate) return i;
    }
    // The rate itself, which SampleRateOfIndex maps back to 44100.
    return kDefaultRate;
}

uint32_t SampleRateOfIndex(uint32_t index) noexcept {
    return index < kSampleRateCount ? kSampleRates[index] : kDefaultRate;
}

}  // namespace vesksdk
