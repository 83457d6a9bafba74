/*
 * Turns a server's address and port into one text, so that servers can be compared as strings.
 * ServerKey parses a literal and passes the bytes on to ServerKeyOf, which formats them, so
 * different spellings of an address give the same key.
 */
#include "server_key.h"

#include <cstring>

#include "tavrin/sdk/address_text.h"
#include "tavrin/wire_values.h"

namespace dns {
namespace {

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

std::string ServerKeyOf(const uint8_t* raw, uint32_t af, uint16_t port) {
    if (af == static_cast<uint32_t>(VESK_AF_INET6) &&
        std::memcmp(raw, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        raw += sizeof kMappedPrefix;
        af = static_cast<uint32_t>(VESK_AF_INET);
    }
    if (af != static_cast<uint32_t>(VESK_AF_INET) && af != static_cast<uint32_t>(VESK_AF_INET6)) return {};
    char text[vesksdk::kAddressTextSize];
    if (vesksdk::FormatAddress(raw, text, af) <= 0) return {};
    return std::string(text) + "#" + std::to_string(port);
}

std::string ServerKey(std::string_view text, uint16_t port) {
    uint8_t raw[16] = {};
    if (text.find(':') != std::string_view::npos) {
        text = text.substr(0, text.find('%'));
        if (vesksdk::ParseAddress(text, raw, static_cast<uint32_t>(VESK_AF_INET6)) != 16) return {};
        return ServerKeyOf(raw, static_cast<uint32_t>(VESK_AF_INET6), port);
    }
    if (vesksdk::ParseAddress(text, raw, static_cast<uint32_t>(VESK_AF_INET)) != 4) return {};
    return ServerKeyOf(raw, static_cast<uint32_t>(VESK_AF_INET), port);
}

// A key without "#" comes back whole, because substr accepts npos as its length.
std::string_view AddressOfKey(std::string_view key) noexcept { return key.substr(0, key.rfind('#')); }

}  // namespace dns
