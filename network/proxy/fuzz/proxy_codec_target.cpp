// Fuzz target of the proxy codecs: URL split and build, percent-decoding and -encoding, Base64 both ways and
// MD5 fed in pieces, each with the property it must keep.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tavrin/sdk/proxy_codec.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

void Url(const std::string& text) {
    std::string p[7];
    if (!vesksdk::UrlSplit(text, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6])) return;
    std::string once;
    vesksdk::UrlBuild(&once, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    Check(vesksdk::UrlSplit(once, &p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6]));
    std::string twice;
    vesksdk::UrlBuild(&twice, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    // Without escapes nothing decodes twice, so one round reaches the fixed point; an empty user part drops
    // its "@", so a host that begins with "@" loses it in the next round.
    if (text.find_first_of("%@") == std::string::npos) Check(twice == once);
    Check(twice.size() <= once.size());
}

void Escapes(const std::string& text) {
    std::string unescaped;
    vesksdk::UrlUnescape(text.data(), text.size(), &unescaped, true);
    Check(unescaped.size() <= text.size());
    std::string escaped;
    vesksdk::UrlEscape(text.data(), text.size(), &escaped, nullptr, "+");
    Check(escaped.size() <= text.size() * 3);
    vesksdk::UrlUnescape(escaped.data(), escaped.size(), &unescaped, false);
    if (text.find('%') == std::string::npos) Check(unescaped == text);
}

void Base64(const std::string& text) {
    std::string bytes;
    if (vesksdk::Base64Decode(text.data(), text.size(), &bytes)) {
        Check(bytes.size() <= text.size() / 4 * 3);
        std::string again;
        vesksdk::Base64Encode(bytes.data(), bytes.size(), &again);
        std::string back;
        if (!bytes.empty()) {
            Check(vesksdk::Base64Decode(again.data(), again.size(), &back));
            Check(back == bytes);
        }
    }
    if (text.empty()) return;
    std::string encoded;
    vesksdk::Base64Encode(text.data(), text.size(), &encoded);
    Check(encoded.size() == (text.size() + 2) / 3 * 4);
    Check(vesksdk::Base64Decode(encoded.data(), encoded.size(), &bytes));
    Check(bytes == text);
}

void Md5(const uint8_t* data, size_t size) {
    uint8_t whole[vesksdk::kMd5DigestSize];
    vesksdk::MD5Digest(data, size, whole);
    vesksdk::MD5Context context;
    vesksdk::MD5Init(&context, vesksdk::kMd5DigestSize);
    const size_t cut = size == 0 ? 0 : data[0] % (size + 1);
    vesksdk::MD5Update(&context, data, cut);
    vesksdk::MD5Update(&context, data + cut, size - cut);
    uint8_t pieces[vesksdk::kMd5DigestSize];
    vesksdk::MD5Final(&context, pieces);
    Check(std::memcmp(whole, pieces, sizeof whole) == 0);
    uint8_t mac[vesksdk::kMd5DigestSize];
    vesksdk::HmacMd5(data, cut, data + cut, size - cut, mac);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Url(text);
    Escapes(text);
    Base64(text);
    Md5(data, size);
    return 0;
}
