/*
 * Takes apart and builds the texts of an HTTP proxy dialogue. A challenge passes through
 * SplitScheme, its remainder through ParseParams into a list of pairs, and DigestAnswer looks
 * values up there with FindParam and hashes them with Md5Hex. A redirect passes through
 * ResolveLocation, which splits the URIs with SplitUri and writes the result with JoinUri. No
 * state is kept between calls. After a false return, DigestAnswer and ResolveLocation have left
 * their output untouched, while ParseParams and SplitUri may have filled theirs in part.
 */
#include "http_proxy_auth.h"

#include <cstdio>

#include "tavrin/sdk/proxy_codec.h"

namespace proxy::httpauth {

namespace {

// Characters that end an HTTP token, so an unquoted name or value stops at a comma, an equals sign
// or a quote.
constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
// Goes into both the hash and the nc parameter; if the two differed, the server would compute
// another response.
constexpr std::string_view kNonceCount = "00000001";
constexpr std::string_view kQopAuth = "auth";
constexpr std::string_view kMd5 = "MD5";
constexpr std::string_view kMd5Sess = "MD5-sess";
constexpr uint32_t kHttpPort = 80;
constexpr uint32_t kHttpsPort = 443;
constexpr uint32_t kMaxPort = 65535;

bool IsTokenChar(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u > 32 && u < 127 && kSeparators.find(c) == std::string_view::npos;
}

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

void SkipBlanks(std::string_view text, size_t* at) noexcept {
    while (*at < text.size() && IsBlank(text[*at])) ++*at;
}

// ASCII only, so the result does not depend on the locale.
char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A value in double quotes with \ and " escaped.
void AppendQuoted(std::string* out, std::string_view value) {
    out->push_back('"');
    for (const char c : value) {
        if (c == '"' || c == '\\') out->push_back('\\');
        out->push_back(c);
    }
    out->push_back('"');
}

// Expects a lower-case scheme, as SplitUri produces. 0 means that no default is known.
uint32_t DefaultPort(std::string_view scheme) noexcept {
    if (scheme == "http") return kHttpPort;
    if (scheme == "https") return kHttpsPort;
    return 0;
}

// "/a/b/../c/./d" without its dot segments.
std::string RemoveDotSegments(std::string_view path) {
    // The example above runs like this: "/a" and "/b" move to out, "/../" removes "/b" again, "/c"
    // moves, "/./" shrinks to "/", and "/d" moves, giving "/a/c/d".
    std::string out;
    while (!path.empty()) {
        if (path.starts_with("../")) {
            path.remove_prefix(3);
        } else if (path.starts_with("./")) {
            path.remove_prefix(2);
        } else if (path.starts_with("/./")) {
            path.remove_prefix(2);
        } else if (path == "/.") {
            path = "/";
        } else if (path.starts_with("/../") || path == "/..") {
            // The slash after the dots stays as the start of the next segment, and a final "/.."
            // leaves "/". With out already empty nothing is removed, so "/../x" gives "/x" and
            // cannot climb above the root.
            path = path.size() == 3 ? std::string_view("/") : path.substr(3);
            const size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (path == "." || path == "..") {
            path = {};
        } else {
            // The search skips a leading slash; otherwise it would find that slash, move nothing
            // and loop forever.
            const size_t next = path.find('/', path[0] == '/' ? 1 : 0);
            const size_t n = next == std::string_view::npos ? path.size() : next;
            out.append(path.substr(0, n));
            path.remove_prefix(n);
        }
    }
    return out;
}

}  // namespace

// blankToo is for text that must also stay one word within its line.
bool HasUnsafe(std::string_view text, bool blankToo) noexcept {
    for (const char c : text) {
        if (c == '\r' || c == '\n' || c == '\0') return true;
        if (blankToo && IsBlank(c)) return true;
    }
    return false;
}

bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

// Reads name=value pairs, as in: realm="a b", qop=auth. Names keep their case and duplicates are
// all kept in order. A second challenge in the same text fails, because its scheme name is
// followed by no equals sign; so does a bare credential such as abc==.
bool ParseParams(std::string_view text, Params* out) {
    out->clear();
    size_t at = 0;
    for (;;) {
        // Empty list elements are allowed: ", ," counts for nothing.
        SkipBlanks(text, &at);
        while (at < text.size() && text[at] == ',') {
            ++at;
            SkipBlanks(text, &at);
        }
        // Reached for empty text and after a trailing comma too, so an empty list is a success.
        if (at >= text.size()) return true;
        const size_t nameStart = at;
        while (at < text.size() && IsTokenChar(text[at])) ++at;
        if (at == nameStart) return false;
        std::string name(text.substr(nameStart, at - nameStart));
        SkipBlanks(text, &at);
        if (at >= text.size() || text[at] != '=') return false;
        ++at;
        SkipBlanks(text, &at);
        std::string value;
        if (at < text.size() && text[at] == '"') {
            ++at;
            bool closed = false;
            while (at < text.size()) {
                const char c = text[at++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\') {
                    // A backslash at the very end has nothing to escape.
                    if (at >= text.size()) return false;
                    value.push_back(text[at++]);
                } else {
                    value.push_back(c);
                }
            }
            if (!closed) return false;
        } else {
            const size_t valueStart = at;
            while (at < text.size() && IsTokenChar(text[at])) ++at;
            // An unquoted value needs at least one character; an empty one has to be written as
            // "".
            if (at == valueStart) return false;
            value.assign(text.substr(valueStart, at - valueStart));
        }
        out->emplace_back(std::move(name), std::move(value));
        SkipBlanks(text, &at);
        // A comma must separate pairs: a=b c=d is refused.
        if (at < text.size() && text[at] != ',') return false;
    }
}

// The first of several equal names wins. The pointer leads into params and is valid while that
// list is unchanged.
const std::string* FindParam(const Params& params, std::string_view name) noexcept {
    for (const auto& [key, value] : params) {
        if (EqualsNoCase(key, name)) return &value;
    }
    return nullptr;
}

// Both results are views into challenge, which must outlive them. Text that does not start with a
// token yields an empty scheme.
std::string_view SplitScheme(std::string_view challenge, std::string_view* rest) noexcept {
    size_t at = 0;
    SkipBlanks(challenge, &at);
    const size_t start = at;
    while (at < challenge.size() && IsTokenChar(challenge[at])) ++at;
    const std::string_view scheme = challenge.substr(start, at - start);
    SkipBlanks(challenge, &at);
    if (rest != nullptr) *rest = challenge.substr(at);
    return scheme;
}

// The letters must be lower case: Digest hashes these hex texts again, so upper case would change
// the final response.
std::string Md5Hex(std::string_view text) {
    uint8_t digest[vesksdk::kMd5DigestSize];
    vesksdk::MD5Digest(text.data(), text.size(), digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * sizeof digest);
    for (const uint8_t b : digest) {
        hex.push_back(kHex[b >> 4]);
        hex.push_back(kHex[b & 0xF]);
    }
    return hex;
}

// A nonce is required, while a missing realm counts as empty in both the hash and the header.
// False means that the challenge cannot be answered.
bool DigestAnswer(const Params& challenge, const DigestInput& in, std::string* out) {
    const std::string* nonce = FindParam(challenge, "nonce");
    if (nonce == nullptr || nonce->empty()) return false;
    const std::string* realmFound = FindParam(challenge, "realm");
    const std::string realm = realmFound != nullptr ? *realmFound : std::string();
    const std::string* algorithm = FindParam(challenge, "algorithm");
    const std::string* opaqueFound = FindParam(challenge, "opaque");
    // The answer is one header line: nothing of the challenge may end it.
    if (HasUnsafe(*nonce) || HasUnsafe(realm) || (opaqueFound != nullptr && HasUnsafe(*opaqueFound)) ||
        HasUnsafe(in.user) || HasUnsafe(in.uri))
        return false;
    // A missing or empty algorithm means MD5, and the answer then names none.
    bool session = false;
    if (algorithm != nullptr && !algorithm->empty()) {
        if (EqualsNoCase(*algorithm, kMd5Sess)) {
            session = true;
        } else if (!EqualsNoCase(*algorithm, kMd5)) {
            return false;
        }
    }
    // Only "auth" is answered: the handler never holds the body an "auth-int" answer hashes.
    bool qop = false;
    // Walks the comma list and trims blanks, so "auth-int, auth" matches at its second item.
    // Without a qop parameter the older form of the response is used; an offer lacking "auth" is
    // refused.
    if (const std::string* offer = FindParam(challenge, "qop"); offer != nullptr) {
        std::string_view list = *offer;
        while (!list.empty() && !qop) {
            const size_t comma = list.find(',');
            std::string_view item = list.substr(0, comma);
            while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
            while (!item.empty() && IsBlank(item.back())) item.remove_suffix(1);
            if (EqualsNoCase(item, kQopAuth)) qop = true;
            list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        }
        if (!qop) return false;
    }
    if (qop && in.cnonce.empty()) return false;

    std::string text;
    // Hashed as they are, without the escapes that AppendQuoted adds for the header.
    text.append(in.user).append(":").append(realm).append(":").append(in.password);
    std::string ha1 = Md5Hex(text);
    // The session variant hashes the hex text of the first hash, not its raw bytes, together with
    // both nonces.
    if (session) ha1 = Md5Hex(ha1 + ":" + *nonce + ":" + std::string(in.cnonce));
    text.assign(in.method).append(":").append(in.uri);
    const std::string ha2 = Md5Hex(text);
    // The order of the fields is fixed by the Digest scheme, and the values hashed here must equal
    // those sent below.
    if (qop) {
        text = ha1 + ":" + *nonce + ":" + std::string(kNonceCount) + ":" + std::string(in.cnonce) + ":" +
               std::string(kQopAuth) + ":" + ha2;
    } else {
        text = ha1 + ":" + *nonce + ":" + ha2;
    }
    const std::string response = Md5Hex(text);

    out->assign("Digest username=");
    AppendQuoted(out, in.user);
    out->append(", realm=");
    AppendQuoted(out, realm);
    out->append(", nonce=");
    AppendQuoted(out, *nonce);
    out->append(", uri=");
    AppendQuoted(out, in.uri);
    out->append(", response=");
    AppendQuoted(out, response);
    // Echoed in the standard spelling, so a challenge with "md5" is answered with MD5.
    if (algorithm != nullptr && !algorithm->empty())
        out->append(", algorithm=").append(session ? kMd5Sess : kMd5);
    // Handed back to the server unchanged apart from the quoting.
    if (const std::string* opaque = FindParam(challenge, "opaque"); opaque != nullptr && !opaque->empty()) {
        out->append(", opaque=");
        AppendQuoted(out, *opaque);
    }
    if (qop) {
        out->append(", qop=").append(kQopAuth).append(", nc=").append(kNonceCount).append(", cnonce=");
        AppendQuoted(out, in.cnonce);
    }
    return true;
}

bool SplitUri(std::string_view uri, UriParts* out) {
    const size_t mark = uri.find("://");
    if (mark == std::string_view::npos || mark == 0) return false;
    std::string scheme;
    for (size_t i = 0; i < mark; ++i) {
        const char c = uri[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return false;
        scheme.push_back(Lower(c));
    }
    std::string_view after = uri.substr(mark + 3);
    // The authority ends here, so an @ or a colon in the path or query is not taken for userinfo
    // or a port. rest keeps its first delimiter.
    const size_t end = after.find_first_of("/?#");
    std::string_view authority = after.substr(0, end);
    out->rest.assign(end == std::string_view::npos ? std::string_view() : after.substr(end));
    // The last @ separates, so "u:p@ss@h" has the host "h" and the password keeps its @.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        out->userinfo.assign(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    } else {
        out->userinfo.clear();
    }
    std::string_view host = authority;
    std::string_view port;
    // The brackets are dropped, "[::1]:81" giving host "::1" and port 81; Authority puts them
    // back.
    if (authority.starts_with("[")) {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string_view tail = authority.substr(close + 1);
        if (!tail.empty()) {
            if (tail[0] != ':') return false;
            port = tail.substr(1);
        }
    } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return false;  // an unbracketed IPv6 literal
    }
    if (host.empty()) return false;
    out->scheme = std::move(scheme);
    out->host.assign(host);
    out->port = DefaultPort(out->scheme);
    if (!port.empty()) {
        uint32_t value = 0;
        for (const char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<uint32_t>(c - '0');
            // Tested after each digit, so value cannot overflow however many digits follow.
            if (value > kMaxPort) return false;
        }
        if (value == 0) return false;
        out->port = value;
    }
    return out->port != 0;
}

// Omits the port when it equals omitPort; an omitPort of 0 makes it always appear. ("h", 80, 80)
// gives "h", ("h", 80, 0) gives "h:80".
std::string Authority(std::string_view host, uint32_t port, uint32_t omitPort) {
    std::string text;
    if (host.find(':') != std::string_view::npos) {
        text.append("[").append(host).append("]");
    } else {
        text.assign(host);
    }
    if (port != omitPort || omitPort == 0) text.append(":").append(std::to_string(port));
    return text;
}

// Leaves out userinfo, so credentials do not travel into the joined text. The path gets at least a
// slash: a rest of "?q" becomes "/?q".
std::string JoinUri(const UriParts& parts) {
    std::string text = parts.scheme + "://" + Authority(parts.host, parts.port, DefaultPort(parts.scheme));
    if (!parts.rest.empty() && parts.rest[0] != '/') text.push_back('/');
    text.append(parts.rest.empty() ? "/" : parts.rest);
    return text;
}

bool ResolveLocation(std::string_view base, std::string_view location, std::string* out) {
    location = location.substr(0, location.find('#'));
    UriParts parts;
    // A reference with a scheme stands alone.
    const size_t colon = location.find(':');
    // With neither a slash nor a question mark the search yields npos, the largest value, so the
    // test still holds. In "a/b:c" the slash comes first, which makes it a relative path.
    if (colon != std::string_view::npos && location.find_first_of("/?") > colon) {
        if (!SplitUri(location, &parts)) return false;
        *out = JoinUri(parts);
        return true;
    }
    UriParts from;
    if (!SplitUri(base, &from)) return false;
    // Names a new host but takes the scheme of the base.
    if (location.starts_with("//")) {
        if (!SplitUri(from.scheme + ":" + std::string(location), &parts)) return false;
        // Dot segments are removed from the path alone: "/a/../b?x=/../y" becomes "/b?x=/../y".
        parts.rest =
            RemoveDotSegments(parts.rest.substr(0, parts.rest.find('?'))) +
            (parts.rest.find('?') == std::string::npos ? "" : parts.rest.substr(parts.rest.find('?')));
        *out = JoinUri(parts);
        return true;
    }
    // From here the scheme, host and port are those of the base; just the path and query are
    // worked out.
    parts = from;
    parts.userinfo.clear();
    std::string_view basePath = from.rest;
    basePath = basePath.substr(0, basePath.find_first_of("?#"));
    std::string_view baseQuery;
    if (const size_t q = std::string_view(from.rest).find('?'); q != std::string_view::npos)
        baseQuery = std::string_view(from.rest).substr(q);
    const size_t q = location.find('?');
    const std::string_view refPath = location.substr(0, q);
    const std::string_view refQuery = q == std::string_view::npos ? std::string_view() : location.substr(q);
    std::string path;
    std::string_view query = refQuery;
    // Against "/x?a=1", an empty location keeps "/x?a=1", while "?b=2" gives "/x?b=2".
    if (refPath.empty()) {
        path.assign(basePath);
        if (q == std::string_view::npos) query = baseQuery;
    } else if (refPath[0] == '/') {
        path = RemoveDotSegments(refPath);
    } else {
        // The reference replaces what follows the last slash of the base path: "../c" against
        // "/a/b/d" merges to "/a/b/../c" and ends as "/a/c".
        const size_t slash = basePath.rfind('/');
        std::string merged =
            slash == std::string_view::npos ? std::string("/") : std::string(basePath.substr(0, slash + 1));
        merged.append(refPath);
        path = RemoveDotSegments(merged);
    }
    // Covers a base without a path, so that the query never directly follows the host.
    if (path.empty() || path[0] != '/') path.insert(0, "/");
    parts.rest = path + std::string(query);
    *out = JoinUri(parts);
    return true;
}

}  // namespace proxy::httpauth
