#pragma once

// The SOCKS client's packets as pure functions over bytes: the replies it reads (method choice, user and
// password verdict, challenge message, SOCKS 5 and SOCKS 4 request replies, the UDP datagram header) and the
// packets it sends. No parser reads past the length it is given; each says how many bytes it needs in all
// when the reply is not complete yet.

#include <cstdint>
#include <string_view>

namespace proxy::socks {

inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kVersion5 = 5;
inline constexpr uint8_t kAuthVersion = 1;  // user/password and challenge sub-negotiation
inline constexpr uint8_t kMethodNone = 0;
inline constexpr uint8_t kMethodPassword = 2;
inline constexpr uint8_t kMethodChallenge = 3;
inline constexpr uint8_t kMethodRefused = 0xFF;
inline constexpr uint8_t kAddressIpv4 = 1;
inline constexpr uint8_t kAddressName = 3;
inline constexpr uint8_t kAddressIpv6 = 4;
inline constexpr uint8_t kReply4Granted = 90;
inline constexpr uint8_t kAttributeStatus = 0;
inline constexpr uint8_t kAttributeChallenge = 3;
inline constexpr uint8_t kAttributeResponse = 4;
inline constexpr uint8_t kAttributeAlgorithms = 0x11;
inline constexpr uint8_t kAttributeUser = 2;
inline constexpr uint8_t kAlgorithmHmacMd5 = 0x85;
inline constexpr uint32_t kFamily4 = 2;
inline constexpr uint32_t kFamily6 = 23;
// The longest reply: version, code, reserved, type 3, name length, 255 name bytes, port.
inline constexpr uint32_t kReplyRoom = 262;
// The longest packet sent: SOCKS 4a with a 255-byte user id and a 255-byte name.
inline constexpr uint32_t kPacketRoom = 8 + 256 + 256;
inline constexpr uint32_t kLengthMax = 255;
inline constexpr uint32_t kUdpHeader4 = 10;
inline constexpr uint32_t kUdpHeader6 = 22;
inline constexpr uint32_t kHmacSize = 16;

enum class Verdict : uint8_t {
    kOk,
    kNeedMore,        // need: the bytes the reply holds in all, known so far
    kBadVersion,      // value: the version byte
    kBadReserved,     // value: the reserved byte
    kRefused,         // value: the reply code
    kBadFamily,       // value: the address type that does not fit the target family (and is not all zero)
    kBadAddressType,  // value: the address type
    kBadCount,        // value: the attribute count
    kBadAttribute,    // value: the attribute type
};

struct Outcome {
    Verdict verdict = Verdict::kOk;
    uint32_t need = 0;
    uint32_t value = 0;
};

// The bound address of a request reply: an address (type 1 or 4) or a name (type 3), port in host order.
struct BoundAddress {
    uint8_t type = 0;
    uint8_t address[16] = {};
    std::string_view name;  // points into the reply
    uint16_t port = 0;
};

struct ChallengeAttribute {
    uint8_t type = 0;
    std::string_view value;  // points into the message
};

// The first reply of SOCKS 5: version and the chosen method.
Outcome ParseMethodReply(const uint8_t* data, uint32_t length, uint8_t major, uint8_t* method) noexcept;
// The user/password verdict: version 1 and a status (0 accepted).
Outcome ParseAuthReply(const uint8_t* data, uint32_t length, uint8_t* status) noexcept;
// A challenge message: version 1, attribute count, then its first attribute (type, length, value).
Outcome ParseChallenge(const uint8_t* data, uint32_t length, ChallengeAttribute* first) noexcept;
// The SOCKS 5 request reply for a target of family (2 or 23).
Outcome ParseReply5(const uint8_t* data, uint32_t length, uint32_t family, BoundAddress* bound) noexcept;
// The SOCKS 4 reply: 0, code, port, IPv4 address.
Outcome ParseReply4(const uint8_t* data, uint32_t length, BoundAddress* bound) noexcept;

// A relayed datagram: counted only with reserved bytes, fragment 0, an address type 1 or 4 and data after
// the header. header: the header length (10 or 22).
struct UdpHeader {
    uint32_t family = 0;
    uint32_t header = 0;
    uint8_t address[16] = {};
    uint16_t port = 0;
};
bool ParseUdpHeader(const uint8_t* data, uint32_t length, UdpHeader* out) noexcept;

// The packets sent; each returns its length, or 0 when a field is longer than 255 bytes. out holds at least
// kPacketRoom bytes.
uint32_t BuildGreeting(bool account, uint8_t* out) noexcept;
uint32_t BuildUserPassword(std::string_view user, std::string_view password, uint8_t* out) noexcept;
uint32_t BuildChallengeRequest(std::string_view user, uint8_t* out) noexcept;
uint32_t BuildChallengeResponse(const uint8_t* digest, uint8_t* out) noexcept;
// A name (type 3) or the 4 or 16 address bytes of family.
uint32_t BuildRequest5Name(uint8_t command, std::string_view name, uint16_t port, uint8_t* out) noexcept;
uint32_t BuildRequest5Address(uint8_t command, uint32_t family, const uint8_t* address, uint16_t port,
                              uint8_t* out) noexcept;
// SOCKS 4 with an IPv4 address, or 4a with a name (then address is ignored and 0.0.0.L is sent).
uint32_t BuildRequest4(uint8_t command, uint16_t port, const uint8_t* address, std::string_view userId,
                       std::string_view name, uint8_t* out) noexcept;
// A datagram header for a peer of family; its length.
uint32_t BuildUdpHeader(uint32_t family, const uint8_t* address, uint16_t port, uint8_t* out) noexcept;

// The HMAC-MD5 response to a challenge; a key over 64 bytes is hashed first.
void ChallengeResponse(std::string_view password, std::string_view challenge, uint8_t* out16) noexcept;

// The account split at its first ":"; without one the whole text is the user.
void SplitAccount(std::string_view account, std::string_view* user, std::string_view* password) noexcept;

}  // namespace proxy::socks
