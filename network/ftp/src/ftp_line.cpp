/*
 * Cuts FTP replies and commands off the front of a byte buffer. ParseReply and ParseCommand both
 * take their lines from NextLine and report the bytes used, which the caller then drops. Results
 * are written only on Done; after NeedMore the caller returns with the same bytes and more, and
 * parsing starts over.
 */
#include "ftp_line.h"

#include <algorithm>

namespace ftp {

namespace {

// The next line at pos without its CR LF; NeedMore while none is complete, Bad for an over-long line or a
// bare CR or LF.
Parse NextLine(std::string_view in, size_t pos, std::string_view* line, size_t* next) {
    const size_t end = in.find("\r\n", pos);
    const size_t stop = end == std::string_view::npos ? in.size() : end;
    const std::string_view seen = in.substr(pos, stop - pos);
    // The length is given because the set contains a NUL, where a plain C string would end.
    const size_t bare = seen.find_first_of(std::string_view("\r\n\0", 3));
    // A CR as the last byte may be half of a line end still on its way: "220 ok\r" needs more,
    // "220\rok" is bad.
    if (bare != std::string_view::npos &&
        !(end == std::string_view::npos && seen[bare] == '\r' && bare + 1 == seen.size()))
        return Parse::Bad;
    // Unfinished lines are measured too, or a peer that never ends one could make the buffer grow
    // without limit.
    if (end == std::string_view::npos) return seen.size() > kMaxLine ? Parse::Bad : Parse::NeedMore;
    if (seen.size() > kMaxLine) return Parse::Bad;
    *line = seen;
    *next = end + 2;
    return Parse::Done;
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

bool IsCode(std::string_view line) noexcept {
    return line.size() >= 3 && line[0] >= '1' && line[0] <= '5' && IsDigit(line[1]) && IsDigit(line[2]);
}

}  // namespace

bool IsSafeText(std::string_view text) noexcept {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

Parse ParseReply(std::string_view in, std::string* code, std::string* text, size_t* used) {
    std::string_view line;
    size_t next = 0;
    if (const Parse p = NextLine(in, 0, &line, &next); p != Parse::Done) return p;
    if (!IsCode(line) || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) return Parse::Bad;
    const std::string_view first = line.substr(0, 3);
    std::string body(line.size() > 3 ? line.substr(4) : std::string_view());
    if (line.size() > 3 && line[3] == '-') {
        // Lines up to the one that starts with the same code and a blank.
        for (;;) {
            if (next > kMaxReply) return Parse::Bad;
            size_t after = 0;
            const Parse p = NextLine(in, next, &line, &after);
            // The same limit for a reply that never reaches its last line.
            if (p == Parse::NeedMore) return in.size() > kMaxReply ? Parse::Bad : Parse::NeedMore;
            if (p == Parse::Bad) return p;
            next = after;
            if (next > kMaxReply) return Parse::Bad;
            // "220-a", "b" and "220 c" give the text "a\r\nb\r\nc" and 7 + 3 + 7 = 17 bytes used.
            body.append("\r\n");
            // A line such as "220-more" does not end the reply and is kept whole.
            if (line.size() >= 3 && line.substr(0, 3) == first && (line.size() == 3 || line[3] == ' ')) {
                body.append(line.size() > 3 ? line.substr(4) : std::string_view());
                break;
            }
            body.append(line);
        }
    }
    code->assign(first);
    *text = std::move(body);
    *used = next;
    return Parse::Done;
}

Parse ParseCommand(std::string_view in, std::string* command, std::string* argument, size_t* used) {
    std::string_view line;
    size_t next = 0;
    if (const Parse p = NextLine(in, 0, &line, &next); p != Parse::Done) return p;
    const size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    if (word.empty() || word.size() > 8 ||
        !std::all_of(word.begin(), word.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }))
        return Parse::Bad;
    command->clear();
    // Only letters get here, so clearing this bit turns lower case into upper case.
    for (char c : word) command->push_back(static_cast<char>(c & ~0x20));
    argument->assign(blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1));
    *used = next;
    return Parse::Done;
}

}  // namespace ftp
