// Reads a head (as a request when the first byte is even, else as a response), then its body, once in one
// piece and once a byte at a time: both must agree, and nothing may be consumed beyond the input.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http_head.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "http_head: %s\n", what);
    std::abort();
}

// The body in pieces of at most step bytes, fed step bytes of input at a time.
http::Parse Decode(const http::Framing& framing, std::string_view in, size_t step, std::string* out) {
    http::BodyDecoder decoder;
    decoder.Start(framing);
    std::string pending;
    size_t fed = 0;
    for (;;) {
        const size_t add = std::min(step, in.size() - fed);
        pending.append(in.substr(fed, add));
        fed += add;
        size_t used = 0;
        const http::Parse p = decoder.Take(pending, step, out, &used);
        if (used > pending.size()) Fail("consumed beyond the input");
        pending.erase(0, used);
        if (p != http::Parse::NeedMore) return p;
        if (out->size() > in.size()) Fail("more body than input");
        if (add == 0 && used == 0) return p;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool response = (data[0] & 1) != 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    http::Head head;
    size_t used = 0;
    const http::Parse p = http::ParseHead(in, response, &head, &used);
    if (p != http::Parse::Done) return 0;
    if (used > in.size() || used > http::kMaxHead) Fail("head longer than allowed");
    if (head.headers.size() > http::kMaxHeaderLines) Fail("too many header lines");
    for (const auto& [name, value] : head.headers) {
        if (!http::IsHeaderName(name) || !http::IsSafeText(value)) Fail("a header that could not be written");
    }
    http::Framing framing;
    if (!http::BodyFraming(head, response, (data[0] & 2) != 0 ? "HEAD" : "GET", &framing)) return 0;
    const std::string_view body = in.substr(used);
    std::string whole;
    std::string pieces;
    const http::Parse a = Decode(framing, body, body.size() + 1, &whole);
    const http::Parse b = Decode(framing, body, 1, &pieces);
    if (a == http::Parse::Bad || b == http::Parse::Bad) {
        if (a != b) Fail("the pieces decide differently");
        return 0;
    }
    if (a != b || whole != pieces) Fail("the pieces decode differently");
    return 0;
}
