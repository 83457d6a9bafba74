/*
 * Turns caller-supplied records, raw bytes and the current time into the text of log lines. Record
 * text is first bounded to a view, then copied with its control bytes masked, and the hex dump
 * passes its title through the same masking. The line prefix is assembled by hand from a
 * per-thread cache, so the date is converted again only when the second changes and the thread id
 * is formatted once per thread.
 */
#include "log/log_text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "pal/sysinfo.h"
#include "pal/threads.h"

namespace mabrin {

// The view borrows the record's bytes, so it must not outlive them, and it is not NUL-terminated
// when all length bytes are used.
std::string_view BoundedText(tagSTRING text) noexcept {
    const char* data = text.text;
    if (data == nullptr || text.length == 0) return {};
    return {data, strnlen(data, text.length)};
}

// Only the newly added part is scanned; what out already held stays as it was. Bytes from 0x80 up
// pass unchanged, which keeps UTF-8 text intact.
void AppendPrintable(std::string& out, std::string_view text) {
    const size_t start = out.size();
    out.append(text);
    for (size_t i = start; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 && c != '\t') out[i] = '.';
    }
}

std::string HexDump(std::string_view name, std::string_view data) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // A row takes 67 characters: tab 1, hex 48, space 1, characters 16, newline 1. Twenty bytes
    // round up to two rows, 134 characters.
    out.reserve(name.size() + 1 + (data.size() + 15) / 16 * 67);
    AppendPrintable(out, name);
    out += '\n';
    for (size_t group = 0; group < data.size(); group += 16) {
        const size_t count = std::min<size_t>(16, data.size() - group);
        out += '\t';
        for (size_t i = 0; i < count; ++i) {
            // Unsigned, so that a byte such as 0xF0 shifts to index 15 and not to a negative one.
            const auto c = static_cast<unsigned char>(data[group + i]);
            out += kHex[c >> 4];
            out += kHex[c & 15];
            out += ' ';
        }
        // Three blanks for each absent byte keep the character column aligned: a last row of 4
        // bytes gets 36.
        out.append((16 - count) * 3, ' ');
        out += ' ';
        for (size_t i = 0; i < count; ++i) {
            const auto c = static_cast<unsigned char>(data[group + i]);
            out += c < 0x20 ? '.' : static_cast<char>(c);
        }
        out.append(16 - count, ' ');
        out += '\n';
    }
    return out;
}

namespace {

// Per thread: the date text of the last second a line was written in, and the thread's id.
constexpr uint64_t kTicksPerSecond = 10000000u;  // file time counts 100 ns

struct LinePrefixCache {
    // No real time gives this second, so a thread's first line always fills the date.
    uint64_t second = UINT64_MAX;
    char date[32] = {};
    size_t dateLength = 0;
    char id[16] = {};
    size_t idLength = 0;
};

thread_local LinePrefixCache t_prefix;

// Decimal digits of value, as "%d" writes them.
size_t FormatInt(char* out, int value) noexcept {
    char digits[12];
    size_t count = 0;
    const bool negative = value < 0;
    auto rest = static_cast<unsigned>(value);
    // Negating as unsigned is defined even for INT_MIN, which yields 2147483648.
    if (negative) rest = 0u - rest;
    // Runs at least once, so 0 gives "0"; the digits come out lowest first and are reversed below.
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest != 0);
    size_t length = 0;
    if (negative) out[length++] = '-';
    while (count != 0) out[length++] = digits[--count];
    return length;
}

}  // namespace

void AppendLinePrefix(std::string& out, uint32_t level) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const uint64_t ticks = (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    LinePrefixCache& cache = t_prefix;
    if (cache.idLength == 0) cache.idLength = FormatInt(cache.id, static_cast<int>(GetCurrentThreadId()));
    if (ticks / kTicksPerSecond != cache.second) {
        // The zone's rules are asked once a second, not once a line.
        FILETIME local{};
        SYSTEMTIME date{};
        const int length =
            FileTimeToLocalFileTime(&now, &local) && FileTimeToSystemTime(&local, &date)
                ? snprintf(cache.date, sizeof(cache.date), "%u/%02u/%02u %02u:%02u:%02u", date.wYear,
                           date.wMonth, date.wDay, date.wHour, date.wMinute, date.wSecond)
                : 0;
        // If the conversion fails the date is empty and the line starts at the comma; the second
        // is stored all the same, so the next try comes with the next second.
        cache.dateLength = length > 0 ? static_cast<size_t>(length) : 0;
        cache.second = ticks / kTicksPerSecond;
    }
    // ",%03d %d %c " after the date: milliseconds, thread id, level letter.
    char buffer[64];
    // A 19-character date, an id of at most 11 and eight fixed characters make 38, within the
    // buffer.
    std::memcpy(buffer, cache.date, cache.dateLength);
    size_t length = cache.dateLength;
    // A remainder of 1234567 ticks is 123 ms; 7 ms is written as "007".
    const auto ms = static_cast<int>(ticks % kTicksPerSecond / 10000u);
    buffer[length++] = ',';
    buffer[length++] = static_cast<char>('0' + ms / 100);
    buffer[length++] = static_cast<char>('0' + ms / 10 % 10);
    buffer[length++] = static_cast<char>('0' + ms % 10);
    buffer[length++] = ' ';
    std::memcpy(buffer + length, cache.id, cache.idLength);
    length += cache.idLength;
    buffer[length++] = ' ';
    // level must be 1 to 7, because the letter is looked up without a range check.
    buffer[length++] = LevelLetter(level);
    buffer[length++] = ' ';
    out.append(buffer, length);
}

}  // namespace mabrin
