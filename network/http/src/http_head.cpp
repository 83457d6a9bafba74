/*
 * Parses HTTP/1 heads and bodies out of a buffer that may hold just part of a message. ParseHead
 * starts over from the first byte on each call and reports consumed bytes only once the blank line
 * is found. BodyFraming then decides from the parsed head how the body ends, and
 * BodyDecoder::Start takes that decision. BodyDecoder::Take keeps its state between calls, so the
 * caller must drop the used bytes and pass the rest again with new input behind it.
 */
#include "http_head.h"

#include <algorithm>
#include <cctype>

namespace http {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// "HTTP/" digit "." digit, as the version field "d.d".
bool ParseVersion(std::string_view text, std::string* version) {
    // The length is tested first, so the fixed indexes below stay inside the text. "HTTP/1.1" is 8
    // bytes and yields "1.1".
    if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || !IsDigit(text[5]) || text[6] != '.' ||
        !IsDigit(text[7]))
        return false;
    version->assign(text.substr(5));
    return true;
}

// Field text: visible bytes, blanks and tabs, and bytes from 0x80 on.
bool IsFieldText(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(),
                       [](char ch) {
                           // Where char is signed, bytes from 0x80 on are negative and would fail
                           // the comparison with 0x20 without this cast. NUL, CR and LF fall below
                           // 0x20 and are refused.
                           const auto c = static_cast<unsigned char>(ch);
                           return c == '\t' || c >= 0x20;
                       }) &&
           text.find('\x7f') == std::string_view::npos;
}

std::string_view Trim(std::string_view text) noexcept {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Splits the first line into f1, f2 and f3: status, reason and version for a response; method,
// target and version for a request. On false, out may already be partly filled, as the version of
// a response is stored before its status is checked.
bool ParseStartLine(std::string_view line, bool response, Head* out) {
    const size_t first = line.find(' ');
    if (first == std::string_view::npos) return false;
    if (response) {
        // "HTTP/d.d" SP 3DIGIT [SP reason]
        if (!ParseVersion(line.substr(0, first), &out->f3)) return false;
        std::string_view rest = line.substr(first + 1);
        // The size test guards the three indexes after it. A leading zero is refused, so "099"
        // fails while "200" passes.
        if (rest.size() < 3 || !IsDigit(rest[0]) || !IsDigit(rest[1]) || !IsDigit(rest[2]) || rest[0] == '0')
            return false;
        if (rest.size() > 3 && rest[3] != ' ') return false;
        out->f1.assign(rest.substr(0, 3));
        // "HTTP/1.1 200" without a reason is accepted and gives an empty f2; substr(4) is reached
        // only when the blank at index 3 exists.
        const std::string_view reason = rest.size() > 3 ? rest.substr(4) : std::string_view();
        if (!IsFieldText(reason)) return false;
        out->f2.assign(reason);
        return true;
    }
    // method SP target SP "HTTP/d.d"
    const size_t second = line.find(' ', first + 1);
    // Exactly two blanks are allowed, so a target containing a blank fails instead of being cut
    // short.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return false;
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    if (method.empty() || target.empty()) return false;
    if (!std::all_of(method.begin(), method.end(),
                     [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); }))
        return false;
    // Bytes from 0x80 on pass in a target; controls, blanks and DEL do not.
    if (!std::all_of(target.begin(), target.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return c > 0x20 && c != 0x7f;
        }))
        return false;
    if (!ParseVersion(line.substr(second + 1), &out->f3)) return false;
    out->f1.assign(method);
    out->f2.assign(target);
    return true;
}

// A list of Content-Length values, each all digits and all equal; false otherwise or beyond 2^63 - 1.
bool ContentLength(std::string_view value, uint64_t* length, bool* seen) {
    // length and seen carry over between calls, so repeated header lines are compared like items
    // of one list. "5, 5" gives 5, while "5, 6" or a second line with 6 is refused.
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const std::string_view item = Trim(
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // Eighteen digits are at most 999999999999999999, which fits well into 64 bits, so the sum
        // below cannot overflow. An empty item, as in "5,", is refused too.
        if (item.empty() || item.size() > 18 || !std::all_of(item.begin(), item.end(), IsDigit)) return false;
        uint64_t n = 0;
        for (char c : item) n = n * 10 + static_cast<uint64_t>(c - '0');
        if (*seen && n != *length) return false;
        *length = n;
        *seen = true;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

}  // namespace

bool IsTokenChar(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsSafeText(std::string_view text) noexcept {
    // The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool IsHeaderName(std::string_view name) noexcept {
    return !name.empty() && std::all_of(name.begin(), name.end(),
                                        [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

// Folds ASCII letters only and ignores the locale, so header names compare the same everywhere.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// On NeedMore *used stays 0 and out may be half filled; the caller keeps its bytes and calls again
// with more. Bad is final, since more input cannot mend it.
Parse ParseHead(std::string_view in, bool response, Head* out, size_t* used) {
    *out = Head();
    *used = 0;
    size_t pos = 0;
    bool first = true;
    for (;;) {
        const size_t end = in.find(kCrlf, pos);
        const size_t limit = std::min(in.size(), kMaxHead);
        // A line whose CRLF ends past kMaxHead is treated like one that has not ended, and the
        // size test below then makes it Bad.
        if (end == std::string_view::npos || end + 2 > kMaxHead) {
            // A lone LF or CR inside what arrived is never a line end.
            const std::string_view seen = in.substr(pos, limit - pos);
            // A CR as the last byte seen is tolerated because its LF may still be on the way. "GET
            // /\r" can wait, but "GET /\rX" is Bad at once.
            const size_t bare = seen.find_first_of("\r\n");
            if (bare != std::string_view::npos && !(seen[bare] == '\r' && bare + 1 == seen.size()))
                return Parse::Bad;
            return in.size() >= kMaxHead ? Parse::Bad : Parse::NeedMore;
        }
        const std::string_view line = in.substr(pos, end - pos);
        // find stops at the first CRLF pair, so a CR or LF left inside the line is a lone one.
        if (line.find_first_of("\r\n") != std::string_view::npos) return Parse::Bad;
        pos = end + 2;
        if (first) {
            if (!ParseStartLine(line, response, out)) return Parse::Bad;
            first = false;
            continue;
        }
        // The blank line ends the head, and *used then counts its CRLF as well, so the body starts
        // exactly there. An empty first line never gets here: it fails as a start line.
        if (line.empty()) {
            *used = pos;
            return Parse::Done;
        }
        if (out->headers.size() >= kMaxHeaderLines) return Parse::Bad;
        // No folded lines, no blank before the colon.
        const size_t colon = line.find(':');
        // A blank is no token character, so "Name : x" fails here, and so does a folded line that
        // starts with a blank.
        if (colon == std::string_view::npos || !IsHeaderName(line.substr(0, colon))) return Parse::Bad;
        const std::string_view value = Trim(line.substr(colon + 1));
        if (!IsFieldText(value)) return Parse::Bad;
        out->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
}

// Decides how the body is delimited; false means the headers contradict each other or cannot be
// used. For a response, head must come from a successful ParseHead, because f1[0] is read without
// a test for empty.
bool BodyFraming(const Head& head, bool response, std::string_view requestMethod, Framing* out) {
    *out = Framing();
    std::vector<std::string_view> codings;
    bool lengthSeen = false;
    uint64_t length = 0;
    bool teSeen = false;
    for (const auto& [name, value] : head.headers) {
        if (EqualsNoCase(name, "Content-Length")) {
            if (!ContentLength(value, &length, &lengthSeen)) return false;
        } else if (EqualsNoCase(name, "Transfer-Encoding")) {
            teSeen = true;
            size_t start = 0;
            for (;;) {
                const size_t comma = value.find(',', start);
                const std::string_view item = Trim(std::string_view(value).substr(
                    start, comma == std::string::npos ? std::string_view::npos : comma - start));
                // Empty list items are skipped here, unlike in Content-Length. The views point
                // into head's own strings and last as long as head does.
                if (!item.empty()) codings.push_back(item);
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
    }
    // This comes before the cases without a body, so even a 204 that carries both headers is
    // refused.
    if (teSeen && lengthSeen) return false;
    if (response) {
        const char c = head.f1[0];
        if (c == '1' || head.f1 == "204" || head.f1 == "304" || EqualsNoCase(requestMethod, "HEAD") ||
            (c == '2' && EqualsNoCase(requestMethod, "CONNECT")))
            return true;  // no body, whatever the headers say
    }
    if (teSeen) {
        const bool chunked = !codings.empty() && EqualsNoCase(codings.back(), "chunked");
        // The last coding is left out of the loop. "gzip, chunked" passes, while "chunked, gzip"
        // and "chunked, chunked" fail. Writing i + 1 keeps an empty list from wrapping below zero.
        for (size_t i = 0; i + 1 < codings.size(); ++i) {
            if (EqualsNoCase(codings[i], "chunked")) return false;  // chunked twice, or not last
        }
        if (chunked) {
            out->kind = BodyKind::Chunked;
            return true;
        }
        // A request cannot end its body by closing, since the client still waits for an answer; a
        // response can, so it is read until the close.
        if (!response) return false;
        out->kind = BodyKind::Close;
        return true;
    }
    if (lengthSeen) {
        // A length of 0 becomes None, so the decoder is finished before it sees any input.
        out->kind = length == 0 ? BodyKind::None : BodyKind::Length;
        out->length = length;
        return true;
    }
    // With neither header, a response runs until the connection closes and a request has no body.
    out->kind = response ? BodyKind::Close : BodyKind::None;
    return true;
}

// Must run before the first Take of each body. It resets the trailer counts too, so that a decoder
// used again does not carry over the last body's limits.
void BodyDecoder::Start(const Framing& framing) noexcept {
    m_kind = framing.kind;
    m_left = framing.length;
    m_trailerBytes = 0;
    m_trailerLines = 0;
    switch (m_kind) {
        case BodyKind::None:
            m_state = State::End;
            break;
        case BodyKind::Length:
        case BodyKind::Close:
            m_state = State::Data;
            break;
        case BodyKind::Chunked:
            m_state = State::Size;
            break;
    }
}

// Appends at most max body bytes to out and sets *used on every return. NeedMore can mean that
// input ran out or that max was reached, so a caller may have to call again with the bytes it
// still holds.
Parse BodyDecoder::Take(std::string_view in, size_t max, std::string* out, size_t* used) {
    size_t pos = 0;
    size_t given = 0;
    auto finish = [&](Parse p) {
        *used = pos;
        return p;
    };
    for (;;) {
        switch (m_state) {
            case State::End:
                return finish(Parse::Done);
            case State::Data: {
                const size_t avail = in.size() - pos;
                size_t n = std::min(avail, max - given);
                // m_left is 64 bits wide and may exceed size_t, so the minimum is taken in 64
                // bits; the result is no larger than n and fits again.
                if (m_kind != BodyKind::Close) n = static_cast<size_t>(std::min<uint64_t>(n, m_left));
                out->append(in.substr(pos, n));
                pos += n;
                given += n;
                // Close never yields Done: the decoder cannot see the connection end, so its
                // caller has to take that as the end of the body.
                if (m_kind == BodyKind::Close) return finish(Parse::NeedMore);
                m_left -= n;
                if (m_left == 0) {
                    // A finished chunk goes on to its CRLF in the same call, so several small
                    // chunks can be delivered at once while given still counts towards max.
                    m_state = m_kind == BodyKind::Chunked ? State::DataCrlf : State::End;
                    continue;
                }
                return finish(Parse::NeedMore);
            }
            case State::DataCrlf: {
                if (in.size() - pos < 2) {
                    // A single byte that is not CR can be refused now; a lone CR waits for its LF.
                    if (in.size() > pos && in[pos] != '\r') return finish(Parse::Bad);
                    return finish(Parse::NeedMore);
                }
                if (in.substr(pos, 2) != kCrlf) return finish(Parse::Bad);
                pos += 2;
                m_state = State::Size;
                continue;
            }
            case State::Size: {
                const size_t end = in.find(kCrlf, pos);
                if (end == std::string_view::npos) {
                    // Without this bound a sender could make the buffer grow with a size line that
                    // never ends.
                    if (in.size() - pos > kMaxChunkLine) return finish(Parse::Bad);
                    // Only hex digits may have arrived before an extension starts.
                    size_t digits = 0;
                    while (pos + digits < in.size() &&
                           std::isxdigit(static_cast<unsigned char>(in[pos + digits])))
                        ++digits;
                    if (digits > kMaxChunkSizeDigits) return finish(Parse::Bad);
                    return finish(Parse::NeedMore);
                }
                if (end - pos > kMaxChunkLine) return finish(Parse::Bad);
                const std::string_view line = in.substr(pos, end - pos);
                size_t digits = 0;
                uint64_t size = 0;
                while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
                    // Tested before the shift, so a longer run of digits is refused instead of
                    // pushing high bits out of size.
                    if (digits == kMaxChunkSizeDigits) return finish(Parse::Bad);
                    const char c = line[digits];
                    // Setting bit 0x20 turns 'A' to 'F' into lower case. For "1a" the values are 1
                    // and 10, and size becomes 1 << 4 | 10, which is 26.
                    const uint64_t v = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
                    size = size << 4 | v;
                    ++digits;
                }
                if (digits == 0) return finish(Parse::Bad);
                const std::string_view rest = line.substr(digits);
                // Extensions are read and dropped; only blanks may come before one.
                const std::string_view ext =
                    rest.substr(std::min(rest.find_first_not_of(" \t"), rest.size()));
                if (!ext.empty() && ext.front() != ';') return finish(Parse::Bad);
                if (ext.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
                    return finish(Parse::Bad);
                if (size > (uint64_t{1} << 62)) return finish(Parse::Bad);
                pos = end + 2;
                // A zero size is the last chunk: no data and no data CRLF follow it, so the
                // trailer is read directly.
                if (size == 0) {
                    m_state = State::Trailer;
                } else {
                    m_left = size;
                    m_state = State::Data;
                }
                continue;
            }
            case State::Trailer: {
                const size_t end = in.find(kCrlf, pos);
                if (end == std::string_view::npos) {
                    // Counts the unfinished line together with the trailer lines already consumed,
                    // which are no longer in the buffer. That is why the total is a member.
                    if (m_trailerBytes + (in.size() - pos) > kMaxHead) return finish(Parse::Bad);
                    return finish(Parse::NeedMore);
                }
                const std::string_view line = in.substr(pos, end - pos);
                m_trailerBytes += line.size() + 2;
                if (m_trailerBytes > kMaxHead) return finish(Parse::Bad);
                pos = end + 2;
                // The blank line ends the body even when no trailer came, so "0\r\n\r\n" is
                // complete. Its two bytes have been counted as well.
                if (line.empty()) {
                    m_state = State::End;
                    continue;
                }
                if (++m_trailerLines > kMaxHeaderLines) return finish(Parse::Bad);
                const size_t colon = line.find(':');
                // Trailer lines are checked for form like header lines and then dropped; none of
                // them reaches out.
                if (colon == std::string_view::npos || !IsHeaderName(line.substr(0, colon)) ||
                    !IsFieldText(line.substr(colon + 1)))
                    return finish(Parse::Bad);
                continue;
            }
        }
    }
}

}  // namespace http
