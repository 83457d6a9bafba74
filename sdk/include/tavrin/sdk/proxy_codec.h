#pragma once

// The text and hash routines of proxy authentication and request rewriting: percent-decoding (the encoder is
// UrlEscape in url_escape.h), URL split and build, Base64 (standard alphabet, "=" padding), MD5 and HMAC over
// a hash given by function pointers. Every routine reads only within the length it is given.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tavrin/sdk/url_escape.h"

namespace vesksdk {

// Replaces out with text decoded: "%" and two hex digits (either case) become their byte, anything else is
// copied, "%" without two digits after it included. With plusAsSpace a "+" after the first "?" becomes a
// blank.
const std::string& UrlUnescape(const char* text, size_t length, std::string* out, bool plusAsSpace);

// "scheme://userinfo@host/path;params?query#fragment", or a text from its first "/" on (no scheme, no host).
// False when the text has neither ":" nor "/", or a ":" before any "/" is not followed by "//". A host with
// no
// "/" after it gets the path "/". Path, params, query and fragment come out percent-decoded. Every out may be
// null; each one given is replaced.
bool UrlSplit(const std::string& url, std::string* scheme, std::string* userinfo, std::string* host,
              std::string* path, std::string* params, std::string* query, std::string* fragment);

// The inverse: "scheme://[userinfo@]host" when there is a scheme, then the path with a leading "/", and
// ";params", "?query", "#fragment" for the parts that are not empty. Nothing is escaped.
const std::string& UrlBuild(std::string* out, const std::string& scheme, const std::string& userinfo,
                            const std::string& host, const std::string& path, const std::string& params,
                            const std::string& query, const std::string& fragment);

// Replaces out with the decoded bytes. CR and LF before a group are skipped; every group is four characters.
// False for fewer than four characters, an invalid group or a short group at the end. A padded group may be
// followed by more groups (their bytes are appended as well).
bool Base64Decode(const char* text, size_t count, std::string* out);
// Four characters to 1-3 bytes; 0 for a character outside the alphabet, padding in the first two positions,
// or padding in the third but not the fourth.
uint32_t Base64DecodeGroup(const char* four, uint8_t* out3) noexcept;
// Replaces out with the text, four characters per three bytes, the last group padded.
const std::string& Base64Encode(const void* data, size_t count, std::string* out);
// One to three bytes (length) to four characters, "=" for each missing byte.
void Base64EncodeGroup(const uint8_t* data, size_t length, char* out4) noexcept;

constexpr uint32_t kMd5DigestSize = 16;
constexpr uint32_t kMd5BlockSize = 64;

struct MD5Context {
    uint32_t state[4];
    uint8_t block[kMd5BlockSize];
    uint64_t count;     // bytes hashed so far
    uint32_t buffered;  // bytes waiting in block
};

// Resets context, or allocates one when it is null (release it with MD5Free). Null when digestSize is not 16.
MD5Context* MD5Init(MD5Context* context, uint32_t digestSize);
void MD5Update(MD5Context* context, const void* data, size_t length) noexcept;
// Writes the digest (the state words little-endian); the context must be initialised again before reuse.
void MD5Final(MD5Context* context, uint8_t* out16) noexcept;
// Runs the compression function over one 64-byte block; the byte count and the buffer are left alone.
void MD5Transform(MD5Context* context, const uint8_t* block64) noexcept;
void MD5Digest(const void* data, size_t length, uint8_t* out16) noexcept;
// Releases a context MD5Init allocated; null is accepted.
void MD5Free(MD5Context* context) noexcept;

// The caller fills the two hash contexts (fresh) and the two functions; for HMAC-MD5 see MakeHmacMd5.
struct HmacContext {
    void* inner;
    void* outer;
    void (*update)(void* context, const void* data, size_t length);
    void (*final)(void* context, uint8_t* digest);
};

// Feeds the padded key into both contexts. Only the first 64 key bytes count: a caller with a longer key
// hashes it first and passes the digest.
void HmacSetKey(HmacContext* hmac, const void* key, size_t keyLength);
void HmacUpdate(HmacContext* hmac, const void* data, size_t length);
// The inner digest into out, then the outer hash over its first digestLength bytes into out.
void HmacFinal(HmacContext* hmac, uint8_t* out, size_t digestLength);

// HMAC-MD5 over two caller-owned contexts, both initialised here.
HmacContext MakeHmacMd5(MD5Context* inner, MD5Context* outer) noexcept;
// One call: HMAC-MD5 of data under key (the first 64 key bytes, as HmacSetKey).
void HmacMd5(const void* key, size_t keyLength, const void* data, size_t length, uint8_t* out16) noexcept;

}  // namespace vesksdk
