/*
 * Builds log line text on POSIX calls: bounded views of records, masked copies, hex dumps and a
 * time prefix. The prefix keeps no state between calls, so every line reads the clock and converts
 * it to local time afresh.
 */
#include "log_text.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace mabrin {

int LevelToLog4cplus(uint32_t level) noexcept {
    static constexpr int kValues[] = {0, 10000, 20000, 30000, 40000, 50000, 20000};
    // Level 1 sits at index 0, and nothing checks the range, so callers must pass 1 to 7; level 4
    // gives 30000.
    return kValues[level - 1];
}

std::string_view BoundedText(tagSTRING text) noexcept {
    const char* data = text.text;
    if (data == nullptr || text.length == 0) return {};
    // strnlen never reads past length, so the record needs no terminator.
    return {data, strnlen(data, text.length)};
}

void AppendPrintable(std::string& out, std::string_view text) {
    const size_t start = out.size();
    out.append(text);
    for (size_t i = start; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        // A line feed inside the text turns into '.', so one record stays on one line.
        if (c < 0x20 && c != '\t') out[i] = '.';
    }
}

std::string HexDump(std::string_view name, std::string_view data) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Rows are counted rounded up, at 67 characters each: 17 bytes need two rows.
    out.reserve(name.size() + 1 + (data.size() + 15) / 16 * 67);
    AppendPrintable(out, name);
    out += '\n';
    for (size_t group = 0; group < data.size(); group += 16) {
        const size_t count = std::min<size_t>(16, data.size() - group);
        out += '\t';
        for (size_t i = 0; i < count; ++i) {
            const auto c = static_cast<unsigned char>(data[group + i]);
            out += kHex[c >> 4];
            out += kHex[c & 15];
            out += ' ';
        }
        out.append((16 - count) * 3, ' ');
        out += ' ';
        for (size_t i = 0; i < count; ++i) {
            const auto c = static_cast<unsigned char>(data[group + i]);
            out += c < 0x20 ? '.' : static_cast<char>(c);
        }
        // Pads a short last row so that every row has the same length.
        out.append(16 - count, ' ');
        out += '\n';
    }
    return out;
}

void AppendLinePrefix(std::string& out, uint32_t level) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char buffer[96];
    const size_t date = strftime(buffer, sizeof(buffer), "%Y/%m/%d %H:%M:%S", &local);
    // Appended right behind the date; 45678901 ns is cut to 45 ms and printed as ",045".
    const int rest =
        snprintf(buffer + date, sizeof(buffer) - date, ",%03d %d %c ",
                 static_cast<int>(now.tv_nsec / 1000000), static_cast<int>(::gettid()), LevelLetter(level));
    // A negative snprintf result counts as zero, leaving only the date.
    out.append(buffer, date + static_cast<size_t>(rest > 0 ? rest : 0));
}

}  // namespace mabrin
