#pragma once

// HTTP/1.x heads and bodies over bytes from an untrusted peer: strict, and bounded in every dimension.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

inline constexpr size_t kMaxHead = 64 * 1024;
inline constexpr size_t kMaxHeaderLines = 100;
inline constexpr size_t kMaxWholeBody = 1024 * 1024;  // a body read in one piece with its head
inline constexpr size_t kMaxChunkLine = 4096;
inline constexpr size_t kMaxChunkSizeDigits = 16;

enum class Parse { NeedMore, Done, Bad };

struct Head {
    std::string f1, f2, f3;  // method, URI, version; or status, reason, version
    std::vector<std::pair<std::string, std::string>> headers;
};

// One head at the start of in. Done: *used is the length of the head with its blank line.
Parse ParseHead(std::string_view in, bool response, Head* out, size_t* used);

enum class BodyKind { None, Length, Chunked, Close };

struct Framing {
    BodyKind kind = BodyKind::None;
    uint64_t length = 0;
};

// How the body after head is framed; false for a head that could smuggle a second message. requestMethod is
// the method of the request a response answers (empty for a request).
bool BodyFraming(const Head& head, bool response, std::string_view requestMethod, Framing* out);

// The body of one message, decoded piece by piece as its bytes arrive.
class BodyDecoder {
public:
    void Start(const Framing& framing) noexcept;
    // Appends at most max body bytes from in to out; *used: the bytes of in consumed. Done once the body and
    // its framing (chunk trailers) are all consumed.
    Parse Take(std::string_view in, size_t max, std::string* out, size_t* used);
    // The peer closed: only a close-framed body ends well.
    bool EndsAtClose() const noexcept { return m_kind == BodyKind::Close; }
    bool Finished() const noexcept { return m_state == State::End; }

private:
    enum class State { Data, Size, DataCrlf, Trailer, End };
    BodyKind m_kind = BodyKind::None;
    State m_state = State::End;
    uint64_t m_left = 0;
    size_t m_trailerBytes = 0;
    size_t m_trailerLines = 0;
};

bool IsTokenChar(unsigned char c) noexcept;
// Whether the text may stand in a start line or a header value: no CR, LF or NUL.
bool IsSafeText(std::string_view text) noexcept;
bool IsHeaderName(std::string_view name) noexcept;
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;

}  // namespace http
