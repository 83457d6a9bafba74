#pragma once

// The texts of the HTTP proxy dialogue as pure functions: the challenge parameters, the Digest answer, the
// Location of a redirect resolved against the request URI, the authority split of an absolute URI and the
// authority written for a target. None of them logs or allocates beyond its results.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proxy::httpauth {

using Params = std::vector<std::pair<std::string, std::string>>;

// True when text holds CR, LF or NUL (and, with blankToo, a blank or a tab).
bool HasUnsafe(std::string_view text, bool blankToo = false) noexcept;

// The auth-param list after a scheme: name=token or name="quoted", separated by commas with optional
// blanks; quoted values may hold commas and backslash escapes. Names come out as written. False for a
// malformed list (out then holds what was read before the fault).
bool ParseParams(std::string_view text, Params* out);
// The first value of name, compared without regard to case; null when missing.
const std::string* FindParam(const Params& params, std::string_view name) noexcept;

// Splits "Scheme rest" of a challenge: the scheme and the text after the blanks that follow it.
std::string_view SplitScheme(std::string_view challenge, std::string_view* rest) noexcept;
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept;

struct DigestInput {
    std::string_view user;
    std::string_view password;
    std::string_view method;
    std::string_view uri;     // the request URI exactly as sent
    std::string_view cnonce;  // 16 hex digits
};

// The value of a Digest "Proxy-Authorization" answering the challenge parameters; false when the challenge
// cannot be answered (no nonce, an unknown algorithm, a qop offer without "auth").
bool DigestAnswer(const Params& challenge, const DigestInput& in, std::string* out);

// 32 lower-case hex digits of MD5(text).
std::string Md5Hex(std::string_view text);

// The parts of an absolute URI "scheme://[userinfo@]host[:port][/rest]".
struct UriParts {
    std::string scheme;  // lower case
    std::string userinfo;
    std::string host;   // without brackets
    uint32_t port = 0;  // the scheme's default when none is written
    std::string rest;   // from the first "/", "?" or "#" on ("" when none)
};
// False when uri is not of that form or its port is not a number in 1-65535.
bool SplitUri(std::string_view uri, UriParts* out);
// "scheme://" + authority + rest, the userinfo left out, the default port of the scheme left out.
std::string JoinUri(const UriParts& parts);

// A Location resolved against the absolute base URI (reference resolution with dot segments removed); the
// fragment is dropped. False when the result is no absolute URI.
bool ResolveLocation(std::string_view base, std::string_view location, std::string* out);

// host:port for a target, an IPv6 literal in brackets; the port left out when it equals omitPort (0: never).
std::string Authority(std::string_view host, uint32_t port, uint32_t omitPort);

}  // namespace proxy::httpauth
