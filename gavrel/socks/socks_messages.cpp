/*
 * Parses the client's SOCKS messages out of a buffer that grows from read to read. The readers
 * keep nothing between calls and start again at the first byte, so after kNeedMore a caller
 * appends to the same bytes and calls again. Outputs are written only once the whole message has
 * passed its checks; any answer but kComplete leaves them as they were. Lengths are checked in
 * steps: the fixed head, then the length bytes, then the total.
 */
#include "socks_messages.h"

#include <cstring>

#include "tavrin/sdk/address_text.h"

namespace gavrel::socks {

namespace {

constexpr uint32_t kSocks4Head = 8;  // version, command, port, address; the user id follows
constexpr uint32_t kGreetingHead = 2;
constexpr uint32_t kRequestHead = 4;  // version, command, reserved, address type

Outcome NeedMore(uint32_t missing) { return {Status::kNeedMore, missing, 0}; }
Outcome Complete(uint32_t length) { return {Status::kComplete, 0, length}; }
// A default Outcome already carries kProtocol.
Outcome Protocol() { return {}; }

bool AllZero(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// The index of the first 0 at or after start, or size when there is none yet.
uint32_t FindZero(const uint8_t* data, uint32_t start, uint32_t size) {
    for (uint32_t i = start; i < size; ++i) {
        if (data[i] == 0) return i;
    }
    return size;
}

}  // namespace

// A failed conversion gives an empty text, which looks the same to a caller as the all-zero
// address.
std::string AddressText(const uint8_t* address, uint32_t family) {
    char text[vesksdk::kAddressTextSize];
    if (vesksdk::FormatAddress(address, text, family) < 0) return {};
    return text;
}

Outcome ReadSocks4(const uint8_t* data, uint32_t size, Request* out) {
    // One byte more than the head, because even an empty user id has its closing 0: with 5 bytes
    // in, 9 - 5 = 4 are missing.
    if (size < kSocks4Head + 1) return NeedMore(kSocks4Head + 1 - size);
    if (data[1] != kCommandConnect && data[1] != kCommandBind) return Protocol();
    // The user id and, for 4a, the name after it must both be terminated inside what was received.
    const uint32_t userEnd = FindZero(data, kSocks4Head, size);
    // Nothing tells where the user id will end, so at least one more byte is asked for each time,
    // until 1500 bytes without a 0 count as an error.
    if (userEnd == size) return size >= kNegotiationRoom ? Protocol() : NeedMore(1);
    const bool named = AllZero(data + 4, 3) && data[7] != 0;
    uint32_t end = userEnd + 1;
    std::string host;
    if (named) {
        const uint32_t nameEnd = FindZero(data, userEnd + 1, size);
        if (nameEnd == size) return size >= kNegotiationRoom ? Protocol() : NeedMore(1);
        host.assign(reinterpret_cast<const char*>(data) + userEnd + 1, nameEnd - userEnd - 1);
        end = nameEnd + 1;
    } else if (!AllZero(data + 4, 4)) {
        host = AddressText(data + 4, kFamilyInet);
    }
    out->command = data[1];
    // The port arrives high byte first: 0x1F, 0x90 gives 31 * 256 + 144 = 8080.
    out->port = static_cast<uint16_t>(data[2] << 8 | data[3]);
    out->addressType = named ? kAddressName : kAddressIpv4;
    std::memset(out->address, 0, sizeof out->address);
    if (!named) std::memcpy(out->address, data + 4, 4);
    out->host = std::move(host);
    out->user.assign(reinterpret_cast<const char*>(data) + kSocks4Head, userEnd - kSocks4Head);
    return Complete(end);
}

Outcome ReadGreeting(const uint8_t* data, uint32_t size, std::string* methods) {
    if (size < kGreetingHead) return NeedMore(kGreetingHead - size);
    const uint32_t count = data[1];
    if (count == 0) return Protocol();
    if (size < kGreetingHead + count) return NeedMore(kGreetingHead + count - size);
    methods->assign(reinterpret_cast<const char*>(data) + kGreetingHead, count);
    return Complete(kGreetingHead + count);
}

Outcome ReadUserPassword(const uint8_t* data, uint32_t size, std::string* user, std::string* password) {
    if (size < 3) return NeedMore(3 - size);
    if (data[0] != kAuthVersion) return Protocol();
    const uint32_t userLength = data[1];
    if (userLength == 0) return Protocol();
    // The password's length lies behind the user, so that byte must be in before it is read: a
    // user of 4 bytes needs 7, and the length is at index 6.
    if (size < userLength + 3) return NeedMore(userLength + 3 - size);
    const uint32_t passwordLength = data[2 + userLength];
    if (passwordLength == 0) return Protocol();
    const uint32_t total = userLength + passwordLength + 3;
    if (size < total) return NeedMore(total - size);
    user->assign(reinterpret_cast<const char*>(data) + 2, userLength);
    password->assign(reinterpret_cast<const char*>(data) + 3 + userLength, passwordLength);
    return Complete(total);
}

Outcome ReadChallengeRequest(const uint8_t* data, uint32_t size, std::string* user) {
    static constexpr uint8_t kHead[6] = {kAuthVersion, 2, 0x11, 1, 0x85, 2};
    constexpr uint32_t kRequestSize = sizeof kHead + 1;
    if (size < kRequestSize) return NeedMore(kRequestSize - size);
    if (std::memcmp(data, kHead, sizeof kHead) != 0 || data[6] == 0) return Protocol();
    const uint32_t total = kRequestSize + data[6];
    if (size < total) return NeedMore(total - size);
    user->assign(reinterpret_cast<const char*>(data) + kRequestSize, data[6]);
    return Complete(total);
}

Outcome ReadChallengeResponse(const uint8_t* data, uint32_t size, uint8_t* response16) {
    static constexpr uint8_t kHead[4] = {kAuthVersion, 1, 4, 16};
    constexpr uint32_t kTotal = sizeof kHead + 16;
    if (size < kTotal) return NeedMore(kTotal - size);
    if (std::memcmp(data, kHead, sizeof kHead) != 0) return Protocol();
    std::memcpy(response16, data + sizeof kHead, 16);
    return Complete(kTotal);
}

Outcome ReadSocks5Request(const uint8_t* data, uint32_t size, Request* out) {
    if (size < kRequestHead + 2) return NeedMore(kRequestHead + 2 - size);
    const uint8_t command = data[1];
    const uint8_t type = data[3];
    if (data[0] != kVersion5 || command < kCommandConnect || command > kCommandUdp || data[2] != 0 ||
        (type != kAddressIpv4 && type != kAddressName && type != kAddressIpv6))
        return Protocol();
    // Six bytes are in by now, so data[4] is readable for each type. A name counts its length byte
    // too: 11 characters give 12, and a total of 4 + 12 + 2 = 18.
    uint32_t addressLength = type == kAddressIpv4 ? 4 : type == kAddressIpv6 ? 16 : 1u + data[4];
    if (type == kAddressName && data[4] == 0) return Protocol();
    const uint32_t total = kRequestHead + addressLength + 2;
    if (size < total) return NeedMore(total - size);
    out->command = command;
    out->addressType = type;
    std::memset(out->address, 0, sizeof out->address);
    if (type == kAddressName) {
        out->host.assign(reinterpret_cast<const char*>(data) + 5, data[4]);
    } else {
        std::memcpy(out->address, data + kRequestHead, addressLength);
        const uint32_t family = type == kAddressIpv4 ? kFamilyInet : kFamilyInet6;
        // An all-zero address becomes an empty host, which a caller can test as "no destination
        // given".
        out->host = AllZero(out->address, addressLength) ? std::string() : AddressText(out->address, family);
    }
    out->port = static_cast<uint16_t>(data[total - 2] << 8 | data[total - 1]);
    out->user.clear();
    return Complete(total);
}

}  // namespace gavrel::socks
