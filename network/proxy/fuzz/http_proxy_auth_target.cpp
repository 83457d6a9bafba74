// Fuzz target of the HTTP proxy dialogue's texts. The input's first line is a base URI, the second a
// Location, the rest a challenge; each routine must stay within its input and keep its promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../src/http_proxy_auth.h"

namespace {

using namespace proxy::httpauth;

void Check(bool condition) {
    if (!condition) std::abort();
}

void Challenge(std::string_view text) {
    std::string_view rest;
    SplitScheme(text, &rest);
    Params params;
    if (!ParseParams(rest, &params)) return;
    DigestInput in;
    in.user = "u\"\\";
    in.password = "p";
    in.method = "CONNECT";
    in.uri = "h:1";
    in.cnonce = "0123456789ABCDEF";
    std::string answer;
    if (!DigestAnswer(params, in, &answer)) return;
    // The answer is one header value: no line end, and its own parameters read back.
    Check(!HasUnsafe(answer));
    std::string_view after;
    Check(SplitScheme(answer, &after) == "Digest");
    Params back;
    Check(ParseParams(after, &back));
    Check(FindParam(back, "username") != nullptr && *FindParam(back, "username") == in.user);
}

void Uris(std::string_view base, std::string_view location) {
    UriParts parts;
    if (SplitUri(base, &parts)) {
        const std::string joined = JoinUri(parts);
        UriParts again;
        Check(SplitUri(joined, &again));
        Check(again.host == parts.host && again.port == parts.port && again.scheme == parts.scheme);
        Check(again.userinfo.empty());
    }
    std::string out;
    if (ResolveLocation(base, location, &out)) {
        UriParts resolved;
        Check(SplitUri(out, &resolved));
        Check(out.find('#') == std::string::npos || location.find('#') == std::string_view::npos ||
              base.find('#') != std::string_view::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t first = text.find('\n');
    const std::string_view base = text.substr(0, first);
    const std::string_view tail =
        first == std::string_view::npos ? std::string_view() : text.substr(first + 1);
    const size_t second = tail.find('\n');
    const std::string_view location = tail.substr(0, second);
    const std::string_view challenge =
        second == std::string_view::npos ? std::string_view() : tail.substr(second + 1);
    Uris(base, location);
    Challenge(challenge);
    Challenge(text);
    return 0;
}
