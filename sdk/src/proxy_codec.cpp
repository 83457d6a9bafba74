/*
 * Provides the text and digest coding needed for proxy work: splitting, joining and unescaping
 * URLs, Base64 both ways, MD5, and HMAC on top of it. The URL and Base64 functions clear their
 * output string before reading, so it must not be one of the inputs. MD5 runs as init, any number
 * of updates, then final, with a partial block kept in the context between calls. HMAC reaches its
 * hash through function pointers and drives two such contexts, an inner and an outer one.
 */
#include "tavrin/sdk/proxy_codec.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tavrin/sdk/text.h"

namespace vesksdk {

namespace {

bool IsHexDigit(char c) noexcept {
    uint8_t ignored = 0;
    return HexDigitValue(c, &ignored);
}

}  // namespace

const std::string& UrlUnescape(const char* text, size_t length, std::string* out, bool plusAsSpace) {
    out->clear();
    if (text == nullptr || length == 0) return *out;
    out->reserve(length);
    bool querySeen = false;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        // Both digits must lie inside the text, so a cut-off "%4" or a bad "%zz" is copied as it
        // stands. "%41" gives (4 << 4) | 1 = 0x41, the letter A.
        if (c == '%' && i + 2 < length && IsHexDigit(text[i + 1]) && IsHexDigit(text[i + 2])) {
            uint8_t high = 0, low = 0;
            HexDigitValue(text[i + 1], &high);
            HexDigitValue(text[i + 2], &low);
            out->push_back(static_cast<char>((high << 4) | low));
            i += 2;
            continue;
        }
        // Just a literal '?' starts the query, since an escaped one has already been handled
        // above. With plusAsSpace, "a+b?c+d" becomes "a+b?c d", and "%2B" still yields a plus.
        if (c == '?') querySeen = true;
        out->push_back(plusAsSpace && querySeen && c == '+' ? ' ' : c);
    }
    return *out;
}

namespace {

void Assign(std::string* out, const std::string& url, size_t from, size_t to) {
    if (out != nullptr) out->assign(url, from, to - from);
}

void AssignDecoded(std::string* out, const std::string& url, size_t from, size_t to) {
    // Plus signs stay as they are here. Decoding happens after the cut positions are known, so an
    // escaped delimiter such as "%3F" can't split a part.
    if (out != nullptr) UrlUnescape(url.data() + from, to - from, out, false);
}

}  // namespace

bool UrlSplit(const std::string& url, std::string* scheme, std::string* userinfo, std::string* host,
              std::string* path, std::string* params, std::string* query, std::string* fragment) {
    for (std::string* part : {scheme, userinfo, host, path, params, query, fragment}) {
        if (part != nullptr) part->clear();
    }
    const size_t first = url.find_first_of(":/");
    if (first == std::string::npos) return false;
    size_t pathStart = first;
    if (url[first] == ':') {
        // A colon has to be followed by "//", so "host:80" is refused rather than read as a
        // scheme.
        if (url.compare(first + 1, 2, "//") != 0) return false;
        Assign(scheme, url, 0, first);
        size_t hostStart = first + 3;
        size_t stop = url.find_first_of("@/", hostStart);
        if (stop != std::string::npos && url[stop] == '@') {
            Assign(userinfo, url, hostStart, stop);
            hostStart = stop + 1;
            stop = url.find('/', hostStart);
        }
        if (stop == std::string::npos) {
            Assign(host, url, hostStart, url.size());
            if (path != nullptr) path->assign(1, '/');
            return true;
        }
        Assign(host, url, hostStart, stop);
        pathStart = stop;
    }
    const size_t end = url.size();
    // From here cut is the next delimiter, or npos once the text is used up. Each stage looks just
    // for the delimiters that may still follow, so in "/a?b;c" the query is "b;c".
    size_t cut = url.find_first_of(";?#", pathStart);
    AssignDecoded(path, url, pathStart, cut == std::string::npos ? end : cut);
    if (cut != std::string::npos && url[cut] == ';') {
        const size_t next = url.find_first_of("?#", cut + 1);
        AssignDecoded(params, url, cut + 1, next == std::string::npos ? end : next);
        cut = next;
    }
    if (cut != std::string::npos && url[cut] == '?') {
        const size_t next = url.find('#', cut + 1);
        AssignDecoded(query, url, cut + 1, next == std::string::npos ? end : next);
        cut = next;
    }
    // The stages above have used up ';' and '?', so a remaining cut can only be at '#'.
    if (cut != std::string::npos) AssignDecoded(fragment, url, cut + 1, end);
    return true;
}

// Joins the parts as given, without escaping them. An empty scheme drops userinfo and host too,
// which leaves a path-only form such as "/a?c".
const std::string& UrlBuild(std::string* out, const std::string& scheme, const std::string& userinfo,
                            const std::string& host, const std::string& path, const std::string& params,
                            const std::string& query, const std::string& fragment) {
    out->clear();
    if (!scheme.empty()) {
        out->append(scheme).append("://");
        if (!userinfo.empty()) out->append(userinfo).push_back('@');
        out->append(host);
    }
    // The path has to begin with a slash to stand apart from the host: "" becomes "/" and "a"
    // becomes "/a".
    if (path.empty() || path[0] != '/') out->push_back('/');
    out->append(path);
    if (!params.empty()) out->append(";").append(params);
    if (!query.empty()) out->append("?").append(query);
    if (!fragment.empty()) out->append("#").append(fragment);
    return *out;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Pad = '=';
constexpr int kNotBase64 = -1;
// Negative like kNotBase64, so neither can be confused with a digit value from 0 to 63, yet
// distinct because padding is legal in some positions.
constexpr int kPadding = -2;

int Base64Value(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == kBase64Pad) return kPadding;
    return kNotBase64;
}

}  // namespace

// Returns the number of bytes decoded, with 0 for a bad group. "TWFu" has values 19, 22, 5 and 46,
// which give 77, 97 and 110, or "Man". "TQ==" gives the single byte 77.
uint32_t Base64DecodeGroup(const char* four, uint8_t* out3) noexcept {
    int v[4];
    for (int i = 0; i < 4; ++i) {
        v[i] = Base64Value(four[i]);
        if (v[i] == kNotBase64) return 0;
    }
    if (v[0] == kPadding || v[1] == kPadding) return 0;
    // Padding can't be followed by a digit, so "TQ=u" is refused.
    if (v[2] == kPadding && v[3] != kPadding) return 0;
    out3[0] = static_cast<uint8_t>((v[0] << 2) | (v[1] >> 4));
    if (v[2] == kPadding) return 1;
    out3[1] = static_cast<uint8_t>(((v[1] & 0xF) << 4) | (v[2] >> 2));
    if (v[3] == kPadding) return 2;
    out3[2] = static_cast<uint8_t>(((v[2] & 0x3) << 6) | v[3]);
    return 3;
}

// Line breaks are skipped between groups, but one inside a group makes it fail. "TWFu\r\nTQ=="
// reserves 10 / 4 * 3 = 6 bytes, writes 3 + 1, and is trimmed to 4. Failure leaves out empty, and
// input under four characters is a failure.
bool Base64Decode(const char* text, size_t count, std::string* out) {
    out->clear();
    if (text == nullptr || count < 4) return false;
    out->resize(count / 4 * 3);
    size_t written = 0;
    size_t i = 0;
    while (i < count) {
        if (text[i] == '\r' || text[i] == '\n') {
            ++i;
            continue;
        }
        // Every group found is four characters, so the groups never outgrow count / 4 * 3.
        if (count - i < 4) {
            out->clear();
            return false;
        }
        const uint32_t bytes = Base64DecodeGroup(text + i, reinterpret_cast<uint8_t*>(out->data()) + written);
        if (bytes == 0) {
            out->clear();
            return false;
        }
        written += bytes;
        i += 4;
    }
    out->resize(written);
    return true;
}

// Needs at least one byte, since data[0] is read unconditionally. Missing bytes count as zero bits
// and their places get '='. The single byte 77 gives indexes 19 and 16, so "TQ==".
void Base64EncodeGroup(const uint8_t* data, size_t length, char* out4) noexcept {
    const uint32_t b0 = data[0];
    const uint32_t b1 = length > 1 ? data[1] : 0;
    const uint32_t b2 = length > 2 ? data[2] : 0;
    out4[0] = kBase64Alphabet[b0 >> 2];
    out4[1] = kBase64Alphabet[((b0 & 0x3) << 4) | (b1 >> 4)];
    out4[2] = length > 1 ? kBase64Alphabet[((b1 & 0xF) << 2) | (b2 >> 6)] : kBase64Pad;
    out4[3] = length > 2 ? kBase64Alphabet[b2 & 0x3F] : kBase64Pad;
}

const std::string& Base64Encode(const void* data, size_t count, std::string* out) {
    out->clear();
    if (data == nullptr || count == 0) return *out;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 = 2 groups, or 8 characters.
    out->resize((count + 2) / 3 * 4);
    const auto* bytes = static_cast<const uint8_t*>(data);
    char* text = out->data();
    for (size_t i = 0; i < count; i += 3, text += 4) {
        Base64EncodeGroup(bytes + i, count - i < 3 ? count - i : 3, text);
    }
    return *out;
}

namespace {

constexpr uint32_t kMd5Init[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
constexpr uint8_t kMd5FirstPad = 0x80;
// Leaves the last 8 bytes of a 64-byte block for the message length.
constexpr size_t kMd5LengthOffset = 56;

inline uint32_t LoadLe32(const uint8_t* p) noexcept {
    // Assembled byte by byte, so the result doesn't depend on the host's byte order or on the
    // alignment of p.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// The shift must be from 1 to 31, because shifting a 32-bit value by 32 is undefined.
inline uint32_t Rotl(uint32_t v, int s) noexcept { return (v << s) | (v >> (32 - s)); }

// The four round functions in forms that need fewest operations.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) noexcept { return z ^ (x & (y ^ z)); }
// Picks bits of x where z is 1 and bits of y where z is 0.
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) noexcept { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) noexcept { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) noexcept { return y ^ (x | ~z); }

// Updates its first register in place and relies on unsigned wraparound. Some arguments are
// expanded more than once, so they must have no side effects.
#define MD5_STEP(f, a, b, c, d, x, s, t) (a) = (b) + Rotl((a) + f((b), (c), (d)) + (x) + (t), (s))

void Compress(uint32_t* state, const uint8_t* block) noexcept {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // The registers change places in the argument list instead of being moved, and are back in
    // their first order after four steps. The first round takes the words in sequence.
    MD5_STEP(F, a, b, c, d, x[0], 7, 0xd76aa478u);
    MD5_STEP(F, d, a, b, c, x[1], 12, 0xe8c7b756u);
    MD5_STEP(F, c, d, a, b, x[2], 17, 0x242070dbu);
    MD5_STEP(F, b, c, d, a, x[3], 22, 0xc1bdceeeu);
    MD5_STEP(F, a, b, c, d, x[4], 7, 0xf57c0fafu);
    MD5_STEP(F, d, a, b, c, x[5], 12, 0x4787c62au);
    MD5_STEP(F, c, d, a, b, x[6], 17, 0xa8304613u);
    MD5_STEP(F, b, c, d, a, x[7], 22, 0xfd469501u);
    MD5_STEP(F, a, b, c, d, x[8], 7, 0x698098d8u);
    MD5_STEP(F, d, a, b, c, x[9], 12, 0x8b44f7afu);
    MD5_STEP(F, c, d, a, b, x[10], 17, 0xffff5bb1u);
    MD5_STEP(F, b, c, d, a, x[11], 22, 0x895cd7beu);
    MD5_STEP(F, a, b, c, d, x[12], 7, 0x6b901122u);
    MD5_STEP(F, d, a, b, c, x[13], 12, 0xfd987193u);
    MD5_STEP(F, c, d, a, b, x[14], 17, 0xa679438eu);
    MD5_STEP(F, b, c, d, a, x[15], 22, 0x49b40821u);

    // From here the word index advances by 5 modulo 16, starting at 1: 1, 6, 11, 0.
    MD5_STEP(G, a, b, c, d, x[1], 5, 0xf61e2562u);
    MD5_STEP(G, d, a, b, c, x[6], 9, 0xc040b340u);
    MD5_STEP(G, c, d, a, b, x[11], 14, 0x265e5a51u);
    MD5_STEP(G, b, c, d, a, x[0], 20, 0xe9b6c7aau);
    MD5_STEP(G, a, b, c, d, x[5], 5, 0xd62f105du);
    MD5_STEP(G, d, a, b, c, x[10], 9, 0x02441453u);
    MD5_STEP(G, c, d, a, b, x[15], 14, 0xd8a1e681u);
    MD5_STEP(G, b, c, d, a, x[4], 20, 0xe7d3fbc8u);
    MD5_STEP(G, a, b, c, d, x[9], 5, 0x21e1cde6u);
    MD5_STEP(G, d, a, b, c, x[14], 9, 0xc33707d6u);
    MD5_STEP(G, c, d, a, b, x[3], 14, 0xf4d50d87u);
    MD5_STEP(G, b, c, d, a, x[8], 20, 0x455a14edu);
    MD5_STEP(G, a, b, c, d, x[13], 5, 0xa9e3e905u);
    MD5_STEP(G, d, a, b, c, x[2], 9, 0xfcefa3f8u);
    MD5_STEP(G, c, d, a, b, x[7], 14, 0x676f02d9u);
    MD5_STEP(G, b, c, d, a, x[12], 20, 0x8d2a4c8au);

    // Now the index advances by 3 from 5: 5, 8, 11, 14, 1.
    MD5_STEP(H, a, b, c, d, x[5], 4, 0xfffa3942u);
    MD5_STEP(H, d, a, b, c, x[8], 11, 0x8771f681u);
    MD5_STEP(H, c, d, a, b, x[11], 16, 0x6d9d6122u);
    MD5_STEP(H, b, c, d, a, x[14], 23, 0xfde5380cu);
    MD5_STEP(H, a, b, c, d, x[1], 4, 0xa4beea44u);
    MD5_STEP(H, d, a, b, c, x[4], 11, 0x4bdecfa9u);
    MD5_STEP(H, c, d, a, b, x[7], 16, 0xf6bb4b60u);
    MD5_STEP(H, b, c, d, a, x[10], 23, 0xbebfbc70u);
    MD5_STEP(H, a, b, c, d, x[13], 4, 0x289b7ec6u);
    MD5_STEP(H, d, a, b, c, x[0], 11, 0xeaa127fau);
    MD5_STEP(H, c, d, a, b, x[3], 16, 0xd4ef3085u);
    MD5_STEP(H, b, c, d, a, x[6], 23, 0x04881d05u);
    MD5_STEP(H, a, b, c, d, x[9], 4, 0xd9d4d039u);
    MD5_STEP(H, d, a, b, c, x[12], 11, 0xe6db99e5u);
    MD5_STEP(H, c, d, a, b, x[15], 16, 0x1fa27cf8u);
    MD5_STEP(H, b, c, d, a, x[2], 23, 0xc4ac5665u);

    // The last round advances by 7 from 0: 0, 7, 14, 5.
    MD5_STEP(I, a, b, c, d, x[0], 6, 0xf4292244u);
    MD5_STEP(I, d, a, b, c, x[7], 10, 0x432aff97u);
    MD5_STEP(I, c, d, a, b, x[14], 15, 0xab9423a7u);
    MD5_STEP(I, b, c, d, a, x[5], 21, 0xfc93a039u);
    MD5_STEP(I, a, b, c, d, x[12], 6, 0x655b59c3u);
    MD5_STEP(I, d, a, b, c, x[3], 10, 0x8f0ccc92u);
    MD5_STEP(I, c, d, a, b, x[10], 15, 0xffeff47du);
    MD5_STEP(I, b, c, d, a, x[1], 21, 0x85845dd1u);
    MD5_STEP(I, a, b, c, d, x[8], 6, 0x6fa87e4fu);
    MD5_STEP(I, d, a, b, c, x[15], 10, 0xfe2ce6e0u);
    MD5_STEP(I, c, d, a, b, x[6], 15, 0xa3014314u);
    MD5_STEP(I, b, c, d, a, x[13], 21, 0x4e0811a1u);
    MD5_STEP(I, a, b, c, d, x[4], 6, 0xf7537e82u);
    MD5_STEP(I, d, a, b, c, x[11], 10, 0xbd3af235u);
    MD5_STEP(I, c, d, a, b, x[2], 15, 0x2ad7d2bbu);
    MD5_STEP(I, b, c, d, a, x[9], 21, 0xeb86d391u);

    // Adding to the old state, rather than replacing it, chains this block to the ones before.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

#undef MD5_STEP

}  // namespace

// Resets the caller's context, or allocates one when given null; an allocated one must go to
// MD5Free. Any digest size but MD5's own returns null and leaves the context untouched.
MD5Context* MD5Init(MD5Context* context, uint32_t digestSize) {
    if (digestSize != kMd5DigestSize) return nullptr;
    if (context == nullptr) {
        context = new (std::nothrow) MD5Context;
        if (context == nullptr) return nullptr;
    }
    std::memcpy(context->state, kMd5Init, sizeof(kMd5Init));
    context->count = 0;
    context->buffered = 0;
    return context;
}

// Between calls buffered stays below 64. With 60 bytes waiting and 100 arriving, 4 fill the block,
// 64 are hashed straight from the input and 32 are kept for later.
void MD5Update(MD5Context* context, const void* data, size_t length) noexcept {
    if (length == 0) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    context->count += length;
    if (context->buffered != 0) {
        const size_t take = std::min<size_t>(length, kMd5BlockSize - context->buffered);
        std::memcpy(context->block + context->buffered, bytes, take);
        context->buffered += static_cast<uint32_t>(take);
        bytes += take;
        length -= take;
        // The block isn't full yet, so all the input has been taken in and nothing can be hashed.
        if (context->buffered < kMd5BlockSize) return;
        Compress(context->state, context->block);
        context->buffered = 0;
    }
    for (; length >= kMd5BlockSize; bytes += kMd5BlockSize, length -= kMd5BlockSize) {
        Compress(context->state, bytes);
    }
    if (length != 0) {
        std::memcpy(context->block, bytes, length);
        context->buffered = static_cast<uint32_t>(length);
    }
}

void MD5Final(MD5Context* context, uint8_t* out16) noexcept {
    // Taken before padding, since the stored length covers the message alone.
    const uint64_t bits = context->count * 8;
    uint8_t* block = context->block;
    uint32_t used = context->buffered;
    // There is room for this byte because an update never leaves a full block waiting.
    block[used++] = kMd5FirstPad;
    // With 55 bytes waiting, used is now 56 and the length still fits. With 56 it is 57, so this
    // block is zero-filled and hashed, and the length goes into another one.
    if (used > kMd5LengthOffset) {
        std::memset(block + used, 0, kMd5BlockSize - used);
        Compress(context->state, block);
        used = 0;
    }
    std::memset(block + used, 0, kMd5LengthOffset - used);
    StoreLe32(block + kMd5LengthOffset, static_cast<uint32_t>(bits));
    StoreLe32(block + kMd5LengthOffset + 4, static_cast<uint32_t>(bits >> 32));
    Compress(context->state, block);
    for (int i = 0; i < 4; ++i) StoreLe32(out16 + 4 * i, context->state[i]);
    // State and count keep their final values, so the context needs MD5Init before it can take
    // another message.
    context->buffered = 0;
}

// Runs one raw 64-byte block through the state, without padding and without touching count or
// buffered.
void MD5Transform(MD5Context* context, const uint8_t* block64) noexcept { Compress(context->state, block64); }

void MD5Digest(const void* data, size_t length, uint8_t* out16) noexcept {
    MD5Context context;
    // The result needs no check: the size is right and the context exists, so this call can't
    // fail.
    MD5Init(&context, kMd5DigestSize);
    MD5Update(&context, data, length);
    MD5Final(&context, out16);
}

// Meant for contexts allocated by MD5Init; one on the stack must not be passed.
void MD5Free(MD5Context* context) noexcept { delete context; }

namespace {

constexpr size_t kHmacBlockSize = 64;
constexpr uint8_t kHmacInnerPad = 0x36;
constexpr uint8_t kHmacOuterPad = 0x5C;

// Gives MD5Update the untyped signature stored in HmacContext, which keeps the HMAC code free of
// any one hash's type.
void Md5UpdateThunk(void* context, const void* data, size_t length) {
    MD5Update(static_cast<MD5Context*>(context), data, length);
}

void Md5FinalThunk(void* context, uint8_t* digest) { MD5Final(static_cast<MD5Context*>(context), digest); }

}  // namespace

// Must run once on freshly initialized contexts, before any data, because it feeds each of them
// its first full block.
void HmacSetKey(HmacContext* hmac, const void* key, size_t keyLength) {
    const auto* bytes = static_cast<const uint8_t*>(key);
    const size_t used = std::min(keyLength, kHmacBlockSize);
    uint8_t inner[kHmacBlockSize];
    uint8_t outer[kHmacBlockSize];
    std::memset(inner, kHmacInnerPad, sizeof(inner));
    std::memset(outer, kHmacOuterPad, sizeof(outer));
    for (size_t i = 0; i < used; ++i) {
        // A key byte of 0x01 becomes 0x37 in the inner block and 0x5D in the outer. Positions past
        // the end of a short key keep the bare pad value, as if the key were filled up with zeros.
        inner[i] ^= bytes[i];
        outer[i] ^= bytes[i];
    }
    hmac->update(hmac->inner, inner, sizeof(inner));
    hmac->update(hmac->outer, outer, sizeof(outer));
}

void HmacUpdate(HmacContext* hmac, const void* data, size_t length) {
    hmac->update(hmac->inner, data, length);
}

// Uses out for the inner digest first and then overwrites it with the final one. It needs room for
// digestLength bytes, which must match what the hash's final function writes.
void HmacFinal(HmacContext* hmac, uint8_t* out, size_t digestLength) {
    hmac->final(hmac->inner, out);
    hmac->update(hmac->outer, out, digestLength);
    hmac->final(hmac->outer, out);
}

// The result points at the two contexts instead of copying them, so they must outlive it and must
// not be shared with another computation.
HmacContext MakeHmacMd5(MD5Context* inner, MD5Context* outer) noexcept {
    MD5Init(inner, kMd5DigestSize);
    MD5Init(outer, kMd5DigestSize);
    return HmacContext{inner, outer, Md5UpdateThunk, Md5FinalThunk};
}

void HmacMd5(const void* key, size_t keyLength, const void* data, size_t length, uint8_t* out16) noexcept {
    MD5Context inner;
    MD5Context outer;
    HmacContext hmac = MakeHmacMd5(&inner, &outer);
    HmacSetKey(&hmac, key, keyLength);
    HmacUpdate(&hmac, data, length);
    HmacFinal(&hmac, out16, kMd5DigestSize);
}

}  // namespace vesksdk
