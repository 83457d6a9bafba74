/*
 * Turns SOCKS 4 and 5 reply bytes into small structs and writes the client's packets into caller
 * buffers, keeping no state between calls. The reply parsers work on what has arrived so far: when
 * bytes are short they return the total wanted, and the caller parses again from the first byte of
 * the same reply. The builders write front to back and return the length written. Text results are
 * views into the input, so they live no longer than its buffer.
 */
#include "socks_reply.h"

#include <cstring>

#include "tavrin/sdk/proxy_codec.h"

namespace proxy::socks {

namespace {

constexpr uint32_t kMethodReplySize = 2;
constexpr uint32_t kAuthReplySize = 2;
constexpr uint32_t kChallengeHeadSize = 4;  // version, count, first type, first length
// Five bytes reach the length byte of a name. No well-formed reply is shorter: even an empty name
// makes 7.
constexpr uint32_t kReply5Head = 5;         // version, code, reserved, type, first address byte
constexpr uint32_t kReply4Size = 8;
constexpr uint32_t kPortSize = 2;

Outcome NeedMore(uint32_t need) noexcept { return Outcome{Verdict::kNeedMore, need, 0}; }
Outcome Bad(Verdict verdict, uint32_t value) noexcept { return Outcome{verdict, 0, value}; }

// The high byte comes first on the wire: 0x1F 0x90 gives 8080.
uint16_t PortAt(const uint8_t* data) noexcept {
    return static_cast<uint16_t>((uint32_t{data[0]} << 8) | data[1]);
}

uint8_t* PutPort(uint8_t* out, uint16_t port) noexcept {
    out[0] = static_cast<uint8_t>(port >> 8);
    out[1] = static_cast<uint8_t>(port);
    return out + kPortSize;
}

uint8_t* PutText(uint8_t* out, std::string_view text) noexcept {
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// Every family other than kFamily6 is treated as IPv4.
uint32_t AddressSize(uint32_t family) noexcept { return family == kFamily6 ? 16 : 4; }

bool IsZero(const uint8_t* data, uint32_t length) noexcept {
    for (uint32_t i = 0; i < length; ++i) {
        if (data[i] != 0) return false;
    }
    return true;
}

}  // namespace

Outcome ParseMethodReply(const uint8_t* data, uint32_t length, uint8_t major, uint8_t* method) noexcept {
    if (length < kMethodReplySize) return NeedMore(kMethodReplySize);
    // The output is written only on success. The method itself is not judged: kMethodRefused also
    // comes back as kOk, so the caller has to test for it.
    if (data[0] != major) return Bad(Verdict::kBadVersion, data[0]);
    *method = data[1];
    return {};
}

Outcome ParseAuthReply(const uint8_t* data, uint32_t length, uint8_t* status) noexcept {
    if (length < kAuthReplySize) return NeedMore(kAuthReplySize);
    // kOk means only that the reply is well formed; a non-zero status still has to be checked by
    // the caller.
    if (data[0] != kAuthVersion) return Bad(Verdict::kBadVersion, data[0]);
    *status = data[1];
    return {};
}

Outcome ParseChallenge(const uint8_t* data, uint32_t length, ChallengeAttribute* first) noexcept {
    // Each check runs as soon as its byte is there, so a wrong first byte is reported at once
    // instead of waiting for more that may not come.
    if (length >= 1 && data[0] != kAuthVersion) return Bad(Verdict::kBadVersion, data[0]);
    if (length >= 2 && data[1] == 0) return Bad(Verdict::kBadCount, 0);
    if (length < kChallengeHeadSize) return NeedMore(kChallengeHeadSize);
    const uint8_t type = data[2];
    if (type != kAttributeStatus && type != kAttributeChallenge) return Bad(Verdict::kBadAttribute, type);
    // Only the first attribute is measured: a value of 20 bytes gives a total of 24. Further
    // attributes announced by the count are neither awaited nor parsed.
    const uint32_t total = kChallengeHeadSize + data[3];
    if (length < total) return NeedMore(total);
    first->type = type;
    first->value = std::string_view(reinterpret_cast<const char*>(data + kChallengeHeadSize), data[3]);
    return {};
}

Outcome ParseReply5(const uint8_t* data, uint32_t length, uint32_t family, BoundAddress* bound) noexcept {
    if (length >= 1 && data[0] != kVersion5) return Bad(Verdict::kBadVersion, data[0]);
    if (length >= 3 && data[2] != 0) return Bad(Verdict::kBadReserved, data[2]);
    // A refusal is reported from the first three bytes, without waiting for the address. The
    // reserved byte is tested before it, so a bad one wins over the reply code.
    if (length >= 3 && data[1] != 0) return Bad(Verdict::kRefused, data[1]);
    if (length < kReply5Head) return NeedMore(kReply5Head);
    const uint8_t type = data[3];
    uint32_t total = 0;
    if (type == kAddressIpv4 || type == kAddressIpv6) {
        // Four head bytes, the address and two port bytes: type 1 gives 10, type 4 gives 22.
        total = 4 * uint32_t{type} + 6;
        // An unspecified address of either family says only "where you reached me": proxies answer an IPv6
        // request so too.
        const uint8_t wanted = family == kFamily6 ? kAddressIpv6 : kAddressIpv4;
        if (type != wanted) {
            // The whole reply must be in before the address can be tested for zero. total - 6
            // leaves out head and port, giving 4 or 16 bytes.
            if (length < total) return NeedMore(total);
            if (!IsZero(data + 4, total - 6)) return Bad(Verdict::kBadFamily, type);
        }
    } else if (type == kAddressName) {
        // Five bytes up to and including the length, then the name and the port: an 11-byte name
        // gives 18.
        total = 7 + uint32_t{data[4]};
    } else {
        return Bad(Verdict::kBadAddressType, type);
    }
    if (length < total) return NeedMore(total);
    // bound is touched only once the reply is complete. An IPv4 address fills just the first 4
    // bytes of the array; the other 12 keep what they held.
    bound->type = type;
    if (type == kAddressName) {
        bound->name = std::string_view(reinterpret_cast<const char*>(data + 5), data[4]);
    } else {
        std::memcpy(bound->address, data + 4, type == kAddressIpv4 ? 4 : 16);
    }
    // The port is the last two bytes for all three address types, so total is enough to find it.
    bound->port = PortAt(data + total - kPortSize);
    return {};
}

Outcome ParseReply4(const uint8_t* data, uint32_t length, BoundAddress* bound) noexcept {
    // A SOCKS 4 reply starts with 0, not with the 4 that BuildRequest4 sends.
    if (length >= 1 && data[0] != 0) return Bad(Verdict::kBadVersion, data[0]);
    if (length >= 2 && data[1] != kReply4Granted) return Bad(Verdict::kRefused, data[1]);
    if (length < kReply4Size) return NeedMore(kReply4Size);
    bound->type = kAddressIpv4;
    bound->port = PortAt(data + 2);
    std::memcpy(bound->address, data + 4, 4);
    return {};
}

bool ParseUdpHeader(const uint8_t* data, uint32_t length, UdpHeader* out) noexcept {
    // The smaller header also covers the fixed fields read below. On false, out may already hold a
    // new family.
    if (length < kUdpHeader4) return false;
    // Fragments are not reassembled: only whole datagrams count.
    if (data[0] != 0 || data[1] != 0 || data[2] != 0) return false;
    uint32_t header = 0;
    if (data[3] == kAddressIpv4) {
        out->family = kFamily4;
        header = kUdpHeader4;
    } else if (data[3] == kAddressIpv6) {
        out->family = kFamily6;
        header = kUdpHeader6;
    } else {
        return false;
    }
    // A header without payload is refused: an IPv4 datagram of 10 bytes fails, one of 11 passes.
    // For IPv6 this is also the check that all 22 header bytes are there.
    if (length <= header) return false;
    out->header = header;
    // Clears the 12 bytes an IPv4 address leaves unused, so nothing from an earlier datagram stays
    // in them.
    std::memset(out->address, 0, sizeof out->address);
    std::memcpy(out->address, data + 4, AddressSize(out->family));
    out->port = PortAt(data + header - kPortSize);
    return true;
}

uint32_t BuildGreeting(bool account, uint8_t* out) noexcept {
    if (!account) {
        const uint8_t greeting[] = {kVersion5, 1, kMethodNone};
        std::memcpy(out, greeting, sizeof greeting);
        return sizeof greeting;
    }
    // Even with an account the method without log-in is offered, so a proxy that wants none can
    // choose it.
    const uint8_t greeting[] = {kVersion5, 3, kMethodNone, kMethodChallenge, kMethodPassword};
    std::memcpy(out, greeting, sizeof greeting);
    return sizeof greeting;
}

uint32_t BuildUserPassword(std::string_view user, std::string_view password, uint8_t* out) noexcept {
    // Each length has to fit one byte: 256 would be sent as 0. The check comes before any write,
    // so a return of 0 leaves out unchanged.
    if (user.size() > kLengthMax || password.size() > kLengthMax) return 0;
    uint8_t* p = out;
    *p++ = kAuthVersion;
    *p++ = static_cast<uint8_t>(user.size());
    p = PutText(p, user);
    *p++ = static_cast<uint8_t>(password.size());
    p = PutText(p, password);
    return static_cast<uint32_t>(p - out);
}

uint32_t BuildChallengeRequest(std::string_view user, uint8_t* out) noexcept {
    if (user.size() > kLengthMax) return 0;
    // Two attributes follow the count: a list of one algorithm, then the user, whose length byte
    // ends the head and whose text is appended after it.
    const uint8_t head[] = {kAuthVersion,
                            2,
                            kAttributeAlgorithms,
                            1,
                            kAlgorithmHmacMd5,
                            kAttributeUser,
                            static_cast<uint8_t>(user.size())};
    std::memcpy(out, head, sizeof head);
    return static_cast<uint32_t>(PutText(out + sizeof head, user) - out);
}

uint32_t BuildChallengeResponse(const uint8_t* digest, uint8_t* out) noexcept {
    const uint8_t head[] = {kAuthVersion, 1, kAttributeResponse, kHmacSize};
    std::memcpy(out, head, sizeof head);
    std::memcpy(out + sizeof head, digest, kHmacSize);
    return sizeof head + kHmacSize;
}

uint32_t BuildRequest5Name(uint8_t command, std::string_view name, uint16_t port, uint8_t* out) noexcept {
    // An empty name is refused as well, so 0 here does not only mean too long.
    if (name.empty() || name.size() > kLengthMax) return 0;
    uint8_t* p = out;
    *p++ = kVersion5;
    *p++ = command;
    *p++ = 0;
    *p++ = kAddressName;
    *p++ = static_cast<uint8_t>(name.size());
    p = PutText(p, name);
    p = PutPort(p, port);
    return static_cast<uint32_t>(p - out);
}

uint32_t BuildRequest5Address(uint8_t command, uint32_t family, const uint8_t* address, uint16_t port,
                              uint8_t* out) noexcept {
    uint8_t* p = out;
    *p++ = kVersion5;
    *p++ = command;
    *p++ = 0;
    *p++ = family == kFamily6 ? kAddressIpv6 : kAddressIpv4;
    std::memcpy(p, address, AddressSize(family));
    p += AddressSize(family);
    p = PutPort(p, port);
    return static_cast<uint32_t>(p - out);
}

uint32_t BuildRequest4(uint8_t command, uint16_t port, const uint8_t* address, std::string_view userId,
                       std::string_view name, uint8_t* out) noexcept {
    if (userId.size() > kLengthMax || name.size() > kLengthMax) return 0;
    uint8_t* p = out;
    *p++ = kVersion4;
    *p++ = command;
    p = PutPort(p, port);
    if (name.empty()) {
        std::memcpy(p, address, 4);
        p += 4;
    } else {
        // 0.0.0.L asks the proxy to resolve the name that follows the user id.
        const uint8_t marker[] = {0, 0, 0, static_cast<uint8_t>(name.size())};
        std::memcpy(p, marker, sizeof marker);
        p += sizeof marker;
    }
    p = PutText(p, userId);
    *p++ = 0;
    // Both texts end with a zero byte. At 255 bytes each the packet takes 8 + 256 + 256 = 520
    // bytes, exactly kPacketRoom.
    if (!name.empty()) {
        p = PutText(p, name);
        *p++ = 0;
    }
    return static_cast<uint32_t>(p - out);
}

// The three leading zeros are the reserved bytes and the fragment number, the same values
// ParseUdpHeader insists on.
uint32_t BuildUdpHeader(uint32_t family, const uint8_t* address, uint16_t port, uint8_t* out) noexcept {
    uint8_t* p = out;
    *p++ = 0;
    *p++ = 0;
    *p++ = 0;
    *p++ = family == kFamily6 ? kAddressIpv6 : kAddressIpv4;
    std::memcpy(p, address, AddressSize(family));
    p += AddressSize(family);
    p = PutPort(p, port);
    return static_cast<uint32_t>(p - out);
}

void ChallengeResponse(std::string_view password, std::string_view challenge, uint8_t* out16) noexcept {
    // Declared outside the branch because key may point to it until HmacMd5 has run. A password of
    // 64 bytes is used as it is; one of 65 is replaced by its 16-byte digest.
    uint8_t hashed[vesksdk::kMd5DigestSize];
    const void* key = password.data();
    size_t keyLength = password.size();
    if (keyLength > vesksdk::kMd5BlockSize) {
        vesksdk::MD5Digest(password.data(), password.size(), hashed);
        key = hashed;
        keyLength = sizeof hashed;
    }
    vesksdk::HmacMd5(key, keyLength, challenge.data(), challenge.size(), out16);
}

void SplitAccount(std::string_view account, std::string_view* user, std::string_view* password) noexcept {
    // Later colons belong to the password: "a:b:c" gives user "a" and password "b:c". Both results
    // point into account.
    const size_t colon = account.find(':');
    if (colon == std::string_view::npos) {
        *user = account;
        *password = {};
        return;
    }
    *user = account.substr(0, colon);
    *password = account.substr(colon + 1);
}

}  // namespace proxy::socks
