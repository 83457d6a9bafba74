// URL, Base64, MD5 and HMAC-MD5 against published vectors and OpenSSL.
#include "tavrin/sdk/proxy_codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vesksdk::kMd5DigestSize;
using vesksdk::MD5Context;

std::string LowerHex(const uint8_t* data, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 0xF]);
    }
    return out;
}

std::string Md5Hex(const std::string& data) {
    uint8_t digest[kMd5DigestSize];
    vesksdk::MD5Digest(data.data(), data.size(), digest);
    return LowerHex(digest, sizeof(digest));
}

std::string OpenSslMd5Hex(const uint8_t* data, size_t length) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr), 1);
    return LowerHex(digest, size);
}

TEST(ProxyCodecMd5, Rfc1321Suite) {
    const struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << '"' << c.text << '"';
}

// Random lengths around the padding edges, fed in random pieces, against EVP's one-shot digest.
TEST(ProxyCodecMd5, MatchesOpenSslOverRandomSplits) {
    std::mt19937 rng(1321);
    std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 1000};
    for (int i = 0; i < 60; ++i) lengths.push_back(rng() % 1001);
    for (size_t length : lengths) {
        std::vector<uint8_t> data(length);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        MD5Context context;
        ASSERT_EQ(vesksdk::MD5Init(&context, kMd5DigestSize), &context);
        size_t fed = 0;
        while (fed < length) {
            const size_t piece = std::min<size_t>(length - fed, rng() % 130);
            vesksdk::MD5Update(&context, data.data() + fed, piece);
            fed += piece;
        }
        uint8_t digest[kMd5DigestSize];
        vesksdk::MD5Final(&context, digest);
        EXPECT_EQ(LowerHex(digest, sizeof(digest)), OpenSslMd5Hex(data.data(), length))
            << "length " << length;
    }
}

// One block through MD5Transform, then the padding block built by hand, gives the digest of that block.
TEST(ProxyCodecMd5, TransformDrivenByHand) {
    uint8_t block[64];
    for (int i = 0; i < 64; ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
    MD5Context byHand;
    MD5Context byUpdate;
    vesksdk::MD5Init(&byHand, kMd5DigestSize);
    vesksdk::MD5Init(&byUpdate, kMd5DigestSize);
    vesksdk::MD5Transform(&byHand, block);
    vesksdk::MD5Update(&byUpdate, block, sizeof(block));
    EXPECT_EQ(std::memcmp(byHand.state, byUpdate.state, sizeof(byHand.state)), 0);
    EXPECT_EQ(byUpdate.buffered, 0u);
    EXPECT_EQ(byUpdate.count, 64u);

    uint8_t padding[64] = {0x80};
    padding[56] = 0x00;  // 512 bits, little-endian
    padding[57] = 0x02;
    vesksdk::MD5Transform(&byHand, padding);
    uint8_t digest[kMd5DigestSize];
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(byHand.state[i] >> (8 * k));
    }
    EXPECT_EQ(LowerHex(digest, sizeof(digest)), OpenSslMd5Hex(block, sizeof(block)));
}

TEST(ProxyCodecMd5, InitChecksSizeAndOwnsWhatItAllocates) {
    MD5Context context;
    EXPECT_EQ(vesksdk::MD5Init(&context, 15), nullptr);
    EXPECT_EQ(vesksdk::MD5Init(nullptr, 20), nullptr);
    MD5Context* made = vesksdk::MD5Init(nullptr, kMd5DigestSize);
    ASSERT_NE(made, nullptr);
    vesksdk::MD5Update(made, "abc", 3);
    uint8_t digest[kMd5DigestSize];
    vesksdk::MD5Final(made, digest);
    EXPECT_EQ(LowerHex(digest, sizeof(digest)), "900150983cd24fb0d6963f7d28e17f72");
    vesksdk::MD5Free(made);  // the leak check of the sanitized build sees a missing release
    vesksdk::MD5Free(nullptr);
}

std::string HmacMd5Hex(const std::string& key, const std::string& data) {
    // Contexts from MD5Init(null), as a caller that keeps them on the heap does.
    MD5Context* inner = vesksdk::MD5Init(nullptr, kMd5DigestSize);
    MD5Context* outer = vesksdk::MD5Init(nullptr, kMd5DigestSize);
    vesksdk::HmacContext hmac = vesksdk::MakeHmacMd5(inner, outer);
    vesksdk::HmacSetKey(&hmac, key.data(), key.size());
    vesksdk::HmacUpdate(&hmac, data.data(), data.size());
    uint8_t digest[kMd5DigestSize];
    vesksdk::HmacFinal(&hmac, digest, sizeof(digest));
    vesksdk::MD5Free(inner);
    vesksdk::MD5Free(outer);
    uint8_t oneCall[kMd5DigestSize];
    vesksdk::HmacMd5(key.data(), key.size(), data.data(), data.size(), oneCall);
    EXPECT_EQ(std::memcmp(digest, oneCall, sizeof(digest)), 0);
    return LowerHex(digest, sizeof(digest));
}

std::string HashedKey(const std::string& key) {
    uint8_t digest[kMd5DigestSize];
    vesksdk::MD5Digest(key.data(), key.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof(digest));
}

TEST(ProxyCodecHmac, Rfc2202Md5Cases) {
    std::string key4;
    for (int i = 1; i <= 25; ++i) key4.push_back(static_cast<char>(i));
    const std::string longKey(80, '\xaa');
    const struct {
        std::string key;
        std::string data;
        const char* digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {HashedKey(longKey), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {HashedKey(longKey), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    int number = 1;
    for (const auto& c : cases) EXPECT_EQ(HmacMd5Hex(c.key, c.data), c.digest) << "case " << number++;
}

// The key rule kept on purpose: 64 bytes are used whole, anything after them is ignored.
TEST(ProxyCodecHmac, KeyOfOneBlockUsedWholeAndNoMore) {
    std::string key(64, 'k');
    key[63] = 'z';
    const std::string data = "payload";
    uint8_t expected[EVP_MAX_MD_SIZE];
    size_t size = 0;
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ASSERT_NE(mac, nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char digestName[] = "MD5";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digestName, 0), OSSL_PARAM_END};
    ASSERT_EQ(EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params), 1);
    ASSERT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
    ASSERT_EQ(EVP_MAC_final(ctx, expected, &size, sizeof(expected)), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);

    const std::string whole = HmacMd5Hex(key, data);
    EXPECT_EQ(whole, LowerHex(expected, size));
    EXPECT_NE(whole, HmacMd5Hex(key.substr(0, 63) + "y", data));  // the 64th byte counts
    EXPECT_EQ(whole, HmacMd5Hex(key + "ignored tail", data));
}

TEST(ProxyCodecBase64, Rfc4648VectorsBothWays) {
    const std::pair<const char*, const char*> vectors[] = {
        {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},          {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}, {"\xfb\xef", "++8="},
    };
    std::string text = "old", bytes = "old";
    EXPECT_EQ(vesksdk::Base64Encode("", 0, &text), "");
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(vesksdk::Base64Encode(plain, std::strlen(plain), &text), encoded);
        ASSERT_TRUE(vesksdk::Base64Decode(encoded, std::strlen(encoded), &bytes)) << encoded;
        EXPECT_EQ(bytes, plain);
    }
    std::mt19937 rng(4648);
    for (size_t length = 1; length < 100; ++length) {
        std::string data(length, '\0');
        for (char& c : data) c = static_cast<char>(rng());
        vesksdk::Base64Encode(data.data(), data.size(), &text);
        ASSERT_EQ(text.size(), (length + 2) / 3 * 4);
        ASSERT_TRUE(vesksdk::Base64Decode(text.data(), text.size(), &bytes));
        EXPECT_EQ(bytes, data);
    }
}

TEST(ProxyCodecBase64, DecodeTable) {
    const struct {
        std::string text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"", false, ""},
        {"Zm9", false, ""},         // fewer than four characters
        {"=m9v", false, ""},        // padding first
        {"Z=9v", false, ""},        // padding second
        {"QQ=A", false, ""},        // padding third, not fourth
        {"Zm9vYg", false, ""},      // a short group at the end
        {"Zm9v\r\n", true, "foo"},  // CR and LF after a group
        {"\r\nZm9v\nYmFy\r", true, "foobar"},
        {"Zm\r\n9v", false, ""},    // a line break inside a group
        {"Zg==Zm8=", true, "ffo"},  // groups after a padded group are decoded too
        {"Zm9v*mFy", false, ""},    // a character outside the alphabet
        {"\r\n\r\n", true, ""},
    };
    for (const auto& c : cases) {
        std::string bytes = "old";
        EXPECT_EQ(vesksdk::Base64Decode(c.text.data(), c.text.size(), &bytes), c.ok) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
    uint8_t out[3];
    EXPECT_EQ(vesksdk::Base64DecodeGroup("QQ==", out), 1u);
    EXPECT_EQ(vesksdk::Base64DecodeGroup("QUI=", out), 2u);
    EXPECT_EQ(vesksdk::Base64DecodeGroup("QUJD", out), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
}

TEST(ProxyCodecUrl, EscapeAndUnescapeTable) {
    const struct {
        bool unescape;
        bool plusAsSpace;
        std::string in;
        std::string out;
    } cases[] = {
        {true, true, "a+b?c+d", "a+b?c d"},  // "+" turns only after the first "?"
        {true, true, "?x+?y+", "?x ?y "},
        {true, false, "a+b?c+d", "a+b?c+d"},
        {true, false, "%41%4", "A%4"},  // "%" with one digit left is copied
        {true, false, "x%", "x%"},
        {true, false, "%4g%zz", "%4g%zz"},
        {true, false, "%e4%C3%3f", "\xe4\xc3?"},
        {true, true, "%3F+", "?+"},  // only a literal "?" starts the query
        {true, false, "", ""},
        {false, false, "%41%7e", "%41%7e"},  // an existing escape is kept
        {false, false, "100%", "100%25"},
        {false, false, "%4", "%254"},
        {false, false, "\x80\xfe ", "%80%FE%20"},
    };
    for (const auto& c : cases) {
        std::string out = "old";
        if (c.unescape) {
            vesksdk::UrlUnescape(c.in.data(), c.in.size(), &out, c.plusAsSpace);
        } else {
            vesksdk::UrlEscape(c.in.data(), c.in.size(), &out, nullptr, nullptr);
        }
        EXPECT_EQ(out, c.out) << (c.unescape ? "unescape " : "escape ") << c.in;
    }
}

TEST(ProxyCodecUrl, SplitTable) {
    const struct {
        std::string url;
        bool ok;
        std::vector<std::string> parts;  // scheme, userinfo, host, path, params, query, fragment
    } cases[] = {
        {"http://host", true, {"http", "", "host", "/", "", "", ""}},
        {"http://u:p@host", true, {"http", "u:p", "host", "/", "", "", ""}},
        {"ftp://u@h:21/a%20b;type=i?q=1+2#top", true, {"ftp", "u", "h:21", "/a b", "type=i", "q=1+2", "top"}},
        {"http://h/a#f?x;y", true, {"http", "", "h", "/a", "", "", "f?x;y"}},
        {"http://h/a?q;p#f", true, {"http", "", "h", "/a", "", "q;p", "f"}},
        {"/only/path?q", true, {"", "", "", "/only/path", "", "q", ""}},
        {"http:///p", true, {"http", "", "", "/p", "", "", ""}},
        {"a:b", false, {"", "", "", "", "", "", ""}},
        {"a:/b", false, {"", "", "", "", "", "", ""}},
        {"plain", false, {"", "", "", "", "", "", ""}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> parts(7, "old");
        EXPECT_EQ(vesksdk::UrlSplit(c.url, &parts[0], &parts[1], &parts[2], &parts[3], &parts[4], &parts[5],
                                    &parts[6]),
                  c.ok)
            << c.url;
        EXPECT_EQ(parts, c.parts) << c.url;
    }
    std::string host;
    EXPECT_TRUE(vesksdk::UrlSplit("http://h/x", nullptr, nullptr, &host, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(host, "h");
}

TEST(ProxyCodecUrl, BuildIsStableOverSplit) {
    std::string out;
    EXPECT_EQ(vesksdk::UrlBuild(&out, "", "", "", "p", "", "q", ""), "/p?q");
    EXPECT_EQ(vesksdk::UrlBuild(&out, "http", "u", "h", "", "a", "", "f"), "http://u@h/;a#f");
    for (const char* url : {"http://host", "http://u:p@h:8080/a/b;x?y=1#z", "/p;q?r#s", "ftp://h/dir/"}) {
        std::vector<std::string> p(7);
        ASSERT_TRUE(vesksdk::UrlSplit(url, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6]));
        std::string once;
        vesksdk::UrlBuild(&once, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
        ASSERT_TRUE(vesksdk::UrlSplit(once, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6]));
        std::string twice;
        EXPECT_EQ(vesksdk::UrlBuild(&twice, p[0], p[1], p[2], p[3], p[4], p[5], p[6]), once) << url;
    }
}

}  // namespace
