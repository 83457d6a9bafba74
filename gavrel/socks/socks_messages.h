#pragma once

// The client messages of a SOCKS 4, 4a and 5 negotiation, read from the bytes received so far. Each reader
// looks only inside [data, data + size): it says whether the message is complete, how many more bytes it
// needs at least, or that the peer broke the protocol.

#include <cstdint>
#include <string>

namespace gavrel::socks {

inline constexpr uint32_t kNegotiationRoom = 1500;  // bytes one negotiation message may take

inline constexpr uint8_t kVersion4 = 4;
inline constexpr uint8_t kVersion5 = 5;
inline constexpr uint8_t kAuthVersion = 1;  // user/password and challenge sub-negotiations

inline constexpr uint8_t kCommandConnect = 1;
inline constexpr uint8_t kCommandBind = 2;
inline constexpr uint8_t kCommandUdp = 3;

inline constexpr uint8_t kAddressIpv4 = 1;
inline constexpr uint8_t kAddressName = 3;
inline constexpr uint8_t kAddressIpv6 = 4;

inline constexpr uint8_t kMethodNone = 0;
inline constexpr uint8_t kMethodPassword = 2;
inline constexpr uint8_t kMethodChallenge = 3;
inline constexpr uint8_t kMethodRefused = 0xFF;

inline constexpr uint32_t kFamilyInet = 2;
inline constexpr uint32_t kFamilyInet6 = 23;

enum class Status { kComplete, kNeedMore, kProtocol };

struct Outcome {
    Status status = Status::kProtocol;
    uint32_t missing = 0;  // kNeedMore: bytes still needed at least
    uint32_t length = 0;   // kComplete: bytes the message took
};

// A CONNECT, BIND or UDP ASSOCIATE request of any version.
struct Request {
    uint8_t command = 0;
    uint8_t addressType = 0;  // kAddressIpv4, kAddressName or kAddressIpv6 (SOCKS 4 and 4a: 1 and 3)
    std::string host;         // an address's text, a name, or empty for an all-zero address
    uint16_t port = 0;
    uint8_t address[16] = {};  // the raw address of types 1 and 4
    std::string user;          // SOCKS 4: the user id
};

// SOCKS 4 and 4a: command, port, address, the user id up to its 0 and, for 4a, the name up to its 0.
Outcome ReadSocks4(const uint8_t* data, uint32_t size, Request* out);
// SOCKS 5 greeting: version, method count, methods. methods gets the offered methods in order.
Outcome ReadGreeting(const uint8_t* data, uint32_t size, std::string* methods);
// RFC 1929: version 1, user, password; both non-empty.
Outcome ReadUserPassword(const uint8_t* data, uint32_t size, std::string* user, std::string* password);
// Challenge request (method 3): version 1, two attributes (HMAC-MD5 as the algorithm, the user), the user.
Outcome ReadChallengeRequest(const uint8_t* data, uint32_t size, std::string* user);
// Challenge response: version 1, one attribute (the response, 16 bytes).
Outcome ReadChallengeResponse(const uint8_t* data, uint32_t size, uint8_t* response16);
// SOCKS 5 request: version, command 1-3, reserved 0, address type 1, 3 or 4, address, port.
Outcome ReadSocks5Request(const uint8_t* data, uint32_t size, Request* out);

// The text of an IPv4 (4 bytes) or IPv6 (16 bytes) address.
std::string AddressText(const uint8_t* address, uint32_t family);

}  // namespace gavrel::socks
