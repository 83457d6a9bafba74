// The pure texts of the HTTP proxy dialogue: challenge parameters, Digest answers, URI splits and Location
// resolution.
#include "http_proxy_auth.h"

#include <gtest/gtest.h>

namespace {

using namespace proxy::httpauth;

TEST(HttpProxyAuth, ParamsAreReadWhateverTheBlanksQuotesAndCase) {
    Params params;
    ASSERT_TRUE(ParseParams(
        R"(realm="r, 1", nonce="n", qop="auth-int,auth", ALGORITHM=MD5-sess ,opaque="o\"q\\")", &params));
    ASSERT_EQ(params.size(), 5u);
    EXPECT_EQ(*FindParam(params, "realm"), "r, 1");
    EXPECT_EQ(*FindParam(params, "qop"), "auth-int,auth");
    EXPECT_EQ(*FindParam(params, "algorithm"), "MD5-sess");
    EXPECT_EQ(*FindParam(params, "Opaque"), "o\"q\\");
    EXPECT_EQ(FindParam(params, "stale"), nullptr);
    ASSERT_TRUE(ParseParams("a=1,,  ,b = 2", &params));
    EXPECT_EQ(params.size(), 2u);
    ASSERT_TRUE(ParseParams("", &params));
    EXPECT_TRUE(params.empty());
    for (const char* bad : {"realm=\"open", "=x", "a", "a=1 b=2", "a=\"x\\", "a=,"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ParseParams(bad, &params));
    }
    std::string_view rest;
    EXPECT_EQ(SplitScheme("  Digest   realm=x", &rest), "Digest");
    EXPECT_EQ(rest, "realm=x");
}

DigestInput Input(std::string_view user, std::string_view password, std::string_view method,
                  std::string_view uri, std::string_view cnonce) {
    DigestInput in;
    in.user = user;
    in.password = password;
    in.method = method;
    in.uri = uri;
    in.cnonce = cnonce;
    return in;
}

// Vectors computed outside this code: the worked example of the Digest RFC, and an MD5-sess answer made with
// a separate MD5 tool.
TEST(HttpProxyAuth, DigestKnownAnswers) {
    Params rfc;
    ASSERT_TRUE(ParseParams(
        R"(realm="testrealm@host.com", qop="auth,auth-int", )"
        R"(nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", opaque="5ccc069c403ebaf9f0171e9517f40e41")",
        &rfc));
    std::string answer;
    ASSERT_TRUE(
        DigestAnswer(rfc, Input("Mufasa", "Circle Of Life", "GET", "/dir/index.html", "0a4f113b"), &answer));
    EXPECT_EQ(answer,
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
              "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
              "qop=auth, nc=00000001, cnonce=\"0a4f113b\"");

    Params sess;
    ASSERT_TRUE(ParseParams(R"(realm="r, 1", nonce="n", qop="auth-int,auth", algorithm=md5-SESS, opaque="o")",
                            &sess));
    ASSERT_TRUE(DigestAnswer(
        sess, Input("user", "pw-7f3a9c", "CONNECT", "127.0.0.1:8080", "0123456789ABCDEF"), &answer));
    EXPECT_NE(answer.find("response=\"888ec28e8dcc4e7e0bd0c6014cdfbbd4\""), std::string::npos) << answer;
    EXPECT_NE(answer.find(", algorithm=MD5-sess, opaque=\"o\", qop=auth, nc=00000001, "), std::string::npos)
        << answer;
}

TEST(HttpProxyAuth, DigestRefusalsAndEscapes) {
    std::string answer;
    const DigestInput in = Input("a\"b", "p", "GET", "http://h/x", "0123456789ABCDEF");
    struct Case {
        const char* challenge;
        bool answered;
    } cases[] = {
        {R"(realm="r", nonce="n", qop="auth-int")", false},  // the body is never held
        {R"(realm="r", nonce="n", algorithm=SHA-256)", false},
        {R"(realm="r")", false},
        {R"(realm="r", nonce="n")", true},  // no qop: the older answer
        {R"(realm="r\\x", nonce="n", qop=" auth ")", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.challenge);
        Params params;
        ASSERT_TRUE(ParseParams(c.challenge, &params));
        EXPECT_EQ(DigestAnswer(params, in, &answer), c.answered);
    }
    EXPECT_NE(answer.find("username=\"a\\\"b\""), std::string::npos) << answer;
    EXPECT_NE(answer.find("realm=\"r\\\\x\""), std::string::npos) << answer;
}

TEST(HttpProxyAuth, UriSplitAndAuthority) {
    UriParts parts;
    ASSERT_TRUE(SplitUri("HTTP://u:p%40@[::1]:8080/a?b#c", &parts));
    EXPECT_EQ(parts.scheme, "http");
    EXPECT_EQ(parts.userinfo, "u:p%40");
    EXPECT_EQ(parts.host, "::1");
    EXPECT_EQ(parts.port, 8080u);
    EXPECT_EQ(parts.rest, "/a?b#c");
    EXPECT_EQ(JoinUri(parts), "http://[::1]:8080/a?b#c");
    ASSERT_TRUE(SplitUri("http://h:80", &parts));
    EXPECT_EQ(JoinUri(parts), "http://h/");
    for (const char* bad : {"http://", "http://::1/", "http://h:0/", "http://h:65536/", "http://h:x/", "x:/y",
                            "://h/", "1http://h/"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(SplitUri(bad, &parts));
    }
    EXPECT_EQ(Authority("::1", 443, 0), "[::1]:443");
    EXPECT_EQ(Authority("h", 80, 80), "h");
    EXPECT_EQ(Authority("h", 2121, 21), "h:2121");
    EXPECT_TRUE(HasUnsafe(std::string_view("a\0b", 3)));
    EXPECT_TRUE(HasUnsafe("a b", true));
    EXPECT_FALSE(HasUnsafe("a b"));
}

TEST(HttpProxyAuth, LocationResolvesAgainstTheRequestUri) {
    const char* base = "http://127.0.0.1:8080/a/b/c?q";
    struct Case {
        const char* location;
        const char* resolved;  // null: refused
    } cases[] = {
        {"/z", "http://127.0.0.1:8080/z"},
        {"z", "http://127.0.0.1:8080/a/b/z"},
        {"../z", "http://127.0.0.1:8080/a/z"},
        {"../../../../z", "http://127.0.0.1:8080/z"},
        {"./", "http://127.0.0.1:8080/a/b/"},
        {"?x", "http://127.0.0.1:8080/a/b/c?x"},
        {"", "http://127.0.0.1:8080/a/b/c?q"},
        {"#f", "http://127.0.0.1:8080/a/b/c?q"},
        {"//other:81/p/./q", "http://other:81/p/q"},
        {"https://h/x#frag", "https://h/x"},
        {"http://[::1]:9/", "http://[::1]:9/"},
        {"mailto:x", nullptr},
        {"http://", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        std::string out;
        const bool ok = ResolveLocation(base, c.location, &out);
        EXPECT_EQ(ok, c.resolved != nullptr);
        if (ok && c.resolved != nullptr) {
            EXPECT_EQ(out, c.resolved);
        }
    }
}

}  // namespace
