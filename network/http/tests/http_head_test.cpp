// Heads and framings that a peer could use to smuggle a second message, or to make a reader unbounded.
#include "http_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using http::BodyKind;
using http::Parse;

struct Outcome {
    Parse parse;
    bool framed;  // false: a head whose framing is refused
    BodyKind kind;
    uint64_t length;
};

// Framing is tried only on a complete head. When framed is false, kind and length say nothing
// about the message.
Outcome Read(const std::string& text, bool response, const char* method = "GET") {
    http::Head head;
    size_t used = 0;
    const Parse p = http::ParseHead(text, response, &head, &used);
    if (p != Parse::Done) return {p, false, BodyKind::None, 0};
    http::Framing f;
    const bool framed = http::BodyFraming(head, response, method, &f);
    return {p, framed, f.kind, f.length};
}

TEST(HttpHead, RequestHeadsAndTheirFraming) {
    // Two kinds of refusal are kept apart. Bad syntax fails in ParseHead: a folded line, a space
    // before the colon, bare line feeds, a lone CR, a doubled space, a version without its dot.
    // Heads that parse but leave the body's end in dispute fail in BodyFraming: lengths 5 and 6, a
    // length beside chunked, or chunked not as the last coding. Equal repeats such as "5, 5" agree
    // and pass.
    struct Case {
        std::string head;
        Parse parse;
        bool framed;
        BodyKind kind;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", Parse::Done, true, BodyKind::None},
        {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", Parse::Done, true, BodyKind::Length},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", Parse::Done, false,
         BodyKind::None},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", Parse::Done, false,
         BodyKind::None},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", Parse::Done, false, BodyKind::None},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", Parse::Done,
         true, BodyKind::Chunked},
        {"POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", Parse::Done, false, BodyKind::None},
        {"GET / HTTP/1.1\r\nX-A: 1\r\n folded\r\n\r\n", Parse::Bad, false, BodyKind::None},
        {"GET / HTTP/1.1\r\nX-A : 1\r\n\r\n", Parse::Bad, false, BodyKind::None},
        {"GET / HTTP/1.1\nHost: a\n\n", Parse::Bad, false, BodyKind::None},
        {"GET / HTTP/1.1\r\nX-A: a\rb\r\n\r\n", Parse::Bad, false, BodyKind::None},
        {"GET  / HTTP/1.1\r\n\r\n", Parse::Bad, false, BodyKind::None},
        {"GET / HTTP/11\r\n\r\n", Parse::Bad, false, BodyKind::None},
        {"GET / HTTP/1.1\r\nHost: a\r\n", Parse::NeedMore, false, BodyKind::None},
    };
    for (const Case& c : cases) {
        const Outcome o = Read(c.head, false);
        EXPECT_EQ(o.parse, c.parse) << c.head;
        EXPECT_EQ(o.framed, c.framed) << c.head;
        // The kind in a refused row is only a filler, so it is not compared.
        if (o.framed) {
            EXPECT_EQ(o.kind, c.kind) << c.head;
        }
    }
}

TEST(HttpHead, ResponseFramingFollowsTheRequestMethodAndStatus) {
    // Every case announces the same 7 bytes, so a difference in kind can come only from status and
    // method. A 407 to CONNECT keeps its length because no tunnel was opened, while a 200 to
    // CONNECT has no body.
    const std::string withLength = " OK\r\nContent-Length: 7\r\n\r\n";
    struct Case {
        const char* status;
        const char* method;
        BodyKind kind;
    } cases[] = {{"200", "GET", BodyKind::Length},    {"200", "HEAD", BodyKind::None},
                 {"204", "GET", BodyKind::None},      {"304", "GET", BodyKind::None},
                 {"101", "GET", BodyKind::None},      {"200", "CONNECT", BodyKind::None},
                 {"407", "CONNECT", BodyKind::Length}};
    for (const Case& c : cases) {
        const Outcome o = Read(std::string("HTTP/1.1 ") + c.status + withLength, true, c.method);
        ASSERT_TRUE(o.framed) << c.status << " " << c.method;
        EXPECT_EQ(o.kind, c.kind) << c.status << " " << c.method;
    }
    // With no length and no chunked coding, only the close can end a response body, and gzip alone
    // does not change that.
    EXPECT_EQ(Read("HTTP/1.1 200 OK\r\n\r\n", true).kind, BodyKind::Close);
    EXPECT_EQ(Read("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", true).kind, BodyKind::Close);
    // The reason phrase may be missing altogether, but the status must have three digits.
    EXPECT_EQ(Read("HTTP/1.1 200\r\n\r\n", true).parse, Parse::Done);
    EXPECT_EQ(Read("HTTP/1.1 2000 OK\r\n\r\n", true).parse, Parse::Bad);
}

TEST(HttpHead, CapsOnHeadSizeAndHeaderLines) {
    std::string hundred = "GET / HTTP/1.1\r\n";
    // Exactly kMaxHeaderLines lines pass, and one more is refused.
    for (int i = 0; i < 100; ++i) hundred += "X-" + std::to_string(i) + ": v\r\n";
    EXPECT_EQ(Read(hundred + "\r\n", false).parse, Parse::Done);
    EXPECT_EQ(Read(hundred + "X-Last: v\r\n\r\n", false).parse, Parse::Bad);
    // A head that never ends is refused once it passes the cap, not read on.
    const std::string endless = "GET / HTTP/1.1\r\nX-A: " + std::string(http::kMaxHead, 'a');
    // The 21 bytes before the run of letters take the text over kMaxHead. Cut to 100 bytes below
    // the cap, the same text is merely unfinished.
    EXPECT_EQ(Read(endless, false).parse, Parse::Bad);
    EXPECT_EQ(Read(endless.substr(0, http::kMaxHead - 100), false).parse, Parse::NeedMore);
}

TEST(HttpHead, ChunkedBodiesDropExtensionsAndTrailers) {
    // Sizes are hexadecimal, so "A" announces ten bytes. Seventeen digits exceed
    // kMaxChunkSizeDigits. In the "helloXX" row the data is decoded before the missing CRLF is
    // noticed, which is why "hello" is still in the output of a Bad result.
    struct Case {
        std::string body;
        Parse parse;
        const char* decoded;
    } cases[] = {
        {"5;a=1;b\r\nhello\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\nNEXT", Parse::Done, "hello"},
        {"A\r\n0123456789\r\n0\r\n\r\n", Parse::Done, "0123456789"},
        {"5\r\nhelloXX0\r\n\r\n", Parse::Bad, "hello"},
        {std::string(17, '1') + "\r\n", Parse::Bad, ""},
        {"5 junk\r\nhello\r\n0\r\n\r\n", Parse::Bad, ""},
        {"\r\n", Parse::Bad, ""},
        {"5\r\nhel", Parse::NeedMore, "hel"},
    };
    for (const Case& c : cases) {
        http::BodyDecoder decoder;
        decoder.Start(http::Framing{BodyKind::Chunked, 0});
        std::string out;
        size_t used = 0;
        EXPECT_EQ(decoder.Take(c.body, 1 << 20, &out, &used), c.parse) << c.body;
        EXPECT_EQ(out, c.decoded) << c.body;
        if (c.parse == Parse::Done) {
            // The decoder must stop right after the blank line that ends the trailers: the four
            // bytes of "NEXT" belong to the following message and stay unconsumed.
            EXPECT_EQ(c.body.size() - used, c.body.find("NEXT") == std::string::npos ? 0u : 4u) << c.body;
        }
    }
}

}  // namespace
