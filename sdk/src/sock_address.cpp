/*
 * Reads, writes and formats socket addresses of three families, IPv4, IPX and IPv6, held in one
 * record. The record's family field selects the layout: RawOf and PortOf turn it into a pointer to
 * the address bytes or the port, and the other functions build on these two. SetAddressFamily
 * therefore has to come before setting an address or port, except in SetAddressText with detect,
 * which chooses the family itself. For an unknown family the helpers return null and the callers
 * report failure.
 */
#include "tavrin/sdk/sock_address.h"

#include <cstring>

#include "pal/iphlpapi.h"
#include "tavrin/sdk/address_text.h"

namespace vesksdk {

namespace {

uint8_t* RawOf(SockAddressRecord* record) noexcept {
    switch (record->family) {
        case kFamilyInet:
            return reinterpret_cast<uint8_t*>(&record->address.v4.sin_addr);
        case kFamilyIpx:
            // The IPX network number (4 bytes) and node number (6 bytes) lie side by side, so this
            // pointer covers all 10 bytes.
            return record->address.ipx.sa_netnum;
        case kFamilyInet6:
            return record->address.v6.sin6_addr.u.Byte;
        default:
            return nullptr;
    }
}

const uint8_t* RawOf(const SockAddressRecord* record) noexcept {
    return RawOf(const_cast<SockAddressRecord*>(record));
}

uint16_t* PortOf(SockAddressRecord* record) noexcept {
    switch (record->family) {
        case kFamilyInet:
        // The port sits at the same offset in the IPv4 and IPv6 layouts, so one field serves both.
        case kFamilyInet6:
            return &record->address.v4.sin_port;
        case kFamilyIpx:
            return &record->address.ipx.sa_socket;
        default:
            return nullptr;
    }
}

// Tests for the prefix ::ffff:0:0/96, under which IPv6 carries an IPv4 address in its last 4
// bytes.
bool IsMapped(const uint8_t* a) noexcept {
    static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(a, kPrefix, 12) == 0;
}

bool AllZero(const uint8_t* a, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        if (a[i] != 0) return false;
    }
    return true;
}

uint32_t DetectFamily(std::string_view text) noexcept {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return kFamilyInet;
    const std::string_view rest = text.substr(colon + 1);
    if (rest.find(':') == std::string_view::npos && rest.find('%') == std::string_view::npos)
        return kFamilyIpx;
    return kFamilyInet6;
}

// The scope after "%": all digits is the id itself (32 bits at most); anything else names an interface,
// which must exist.
bool ParseScope(std::string_view text, uint32_t* scope) noexcept {
    if (text.empty()) return false;
    if (text.find_first_not_of("0123456789") == std::string_view::npos) {
        uint64_t value = 0;
        for (const char c : text) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            // Testing after each digit rejects 4294967296 and also stops a long run of digits from
            // overflowing the 64-bit value.
            if (value > UINT32_MAX) return false;
        }
        *scope = static_cast<uint32_t>(value);
        return true;
    }
    char name[64];
    // A name needs room for its terminator, so 63 characters is the limit. An embedded zero byte
    // would cut the name short and could match a different interface.
    if (text.size() >= sizeof(name) || text.find('\0') != std::string_view::npos) return false;
    std::memcpy(name, text.data(), text.size());
    name[text.size()] = '\0';
    *scope = if_nametoindex(name);
    // if_nametoindex returns 0 when there is no such interface.
    return *scope != 0;
}

}  // namespace

uint32_t RawAddressLength(uint32_t af) noexcept {
    switch (af) {
        case kFamilyInet:
            return 4;
        case kFamilyIpx:
            return 10;
        case kFamilyInet6:
            return 16;
        default:
            return 0;
    }
}

// The lengths are the sizes of the three socket address structures. With clear set, the port,
// address and scope are wiped, so a caller that wants to keep the port must save it first, as
// SetAddressText does.
bool SetAddressFamily(SockAddressRecord* record, uint32_t af, bool clear) noexcept {
    int32_t length = 0;
    switch (af) {
        case kFamilyInet:
            length = 16;
            break;
        case kFamilyIpx:
            length = 14;
            break;
        case kFamilyInet6:
            length = 28;
            break;
        default:
            // The unknown value is still stored, which makes later address and port calls on this
            // record fail too.
            record->family = af;
            return false;
    }
    if (clear) std::memset(reinterpret_cast<uint8_t*>(record) + 8, 0, sizeof(SockAddressRecord) - 8);
    record->family = af;
    record->length = length;
    // The family is the first field of each layout, so writing it through v4 is right for all
    // three.
    record->address.v4.sin_family = static_cast<ADDRESS_FAMILY>(af);
    return true;
}

bool SetAddressPort(SockAddressRecord* record, uint16_t port) noexcept {
    uint16_t* slot = PortOf(record);
    if (slot == nullptr) return false;
    *slot = htons(port);
    return true;
}

// On failure *port is left untouched, which is why callers here set it to 0 beforehand.
bool GetAddressPort(const SockAddressRecord* record, uint16_t* port) noexcept {
    const uint16_t* slot = PortOf(const_cast<SockAddressRecord*>(record));
    if (slot == nullptr) return false;
    *port = ntohs(*slot);
    return true;
}

// dst must have room for RawAddressLength of the record's family: 4, 10 or 16 bytes.
bool CopyRawAddress(const SockAddressRecord* record, void* dst) noexcept {
    const uint8_t* raw = RawOf(record);
    if (raw == nullptr) return false;
    std::memcpy(dst, raw, RawAddressLength(record->family));
    return true;
}

bool SetRawAddress(SockAddressRecord* record, const void* src) noexcept {
    uint8_t* raw = RawOf(record);
    if (raw == nullptr) return false;
    std::memcpy(raw, src, RawAddressLength(record->family));
    return true;
}

// Parses into a local buffer and copies it to the record at the end, so the record never holds a
// partly parsed address. Empty text is accepted and gives the all-zero address.
bool SetAddressText(SockAddressRecord* record, std::string_view text, bool detect) noexcept {
    if (detect) {
        // Changing the family wipes the port, so it is saved here and put back afterwards, in the
        // place the new family uses.
        uint16_t port = 0;
        GetAddressPort(record, &port);
        SetAddressFamily(record, DetectFamily(text), true);
        SetAddressPort(record, port);
    }
    uint8_t* raw = RawOf(record);
    if (raw == nullptr) return false;
    const uint32_t size = RawAddressLength(record->family);
    uint8_t parsed[16] = {};
    uint32_t scope = 0;
    bool hasScope = false;
    bool ok = true;
    if (!text.empty()) {
        switch (record->family) {
            case kFamilyInet:
                ok = ParseAddress(text, parsed, kFamilyInet) == 4;
                break;
            case kFamilyIpx:
                ok = ParseAddress(text, parsed, kFamilyIpx) == 10;
                break;
            // Only IPv6 can get here, since RawOf has already turned away unknown families. The
            // scope is cut off first because the address parser gets only the part before "%".
            default: {
                const size_t percent = text.find('%');
                if (percent != std::string_view::npos) {
                    hasScope = true;
                    ok = ParseScope(text.substr(percent + 1), &scope);
                    text = text.substr(0, percent);
                }
                ok = ok && ParseAddress(text, parsed, kFamilyInet6) == 16;
                break;
            }
        }
    }
    // Never half-set: a refused text leaves the unspecified address, which no send or connect accepts.
    if (!ok) {
        std::memset(parsed, 0, sizeof(parsed));
        // For IPv6 this forces the write below, so a refused text also resets the scope id to 0.
        hasScope = record->family == kFamilyInet6;
        scope = 0;
    }
    std::memcpy(raw, parsed, size);
    if (hasScope) record->address.v6.sin6_scope_id = scope;
    return ok;
}

// True with empty text means a known family whose address has nothing to show: all zeros in IPv4
// or IPv6, or the IPv4 broadcast address. False means an unknown family.
bool GetAddressText(const SockAddressRecord* record, std::string* out) {
    out->clear();
    const uint8_t* raw = RawOf(record);
    if (raw == nullptr) return false;
    switch (record->family) {
        case kFamilyInet: {
            static constexpr uint8_t kBroadcast[4] = {255, 255, 255, 255};
            if (!AllZero(raw, 4) && std::memcmp(raw, kBroadcast, 4) != 0)
                AddressToString(out, raw, kFamilyInet);
            return true;
        }
        case kFamilyIpx:
            AddressToString(out, raw, kFamilyIpx);
            return true;
        default:
            break;
    }
    if (AllZero(raw, 16)) return true;
    if (IsMapped(raw)) {
        uint8_t v4[4] = {raw[12], raw[13], raw[14], raw[15]};
        if (v4[0] == 0) v4[0] = 127;
        AddressToString(out, v4, kFamilyInet);
        return true;
    }
    AddressToString(out, raw, kFamilyInet6);
    // A scope of 3 adds "%3", a form that ParseScope reads back as the same number.
    if (record->address.v6.sin6_scope_id != 0) {
        *out += '%';
        *out += std::to_string(record->address.v6.sin6_scope_id);
    }
    return true;
}

std::string FormatSockAddress(const SockAddressRecord* record, bool withPort) {
    std::string text;
    if (!GetAddressText(record, &text)) return {};
    if (!withPort) return text;
    uint16_t port = 0;
    GetAddressPort(record, &port);
    if (record->family == kFamilyInet6) text = "[" + text + "]";
    return text + ":" + std::to_string(port);
}

bool IsUnspecifiedAddress(const SockAddressRecord* record) noexcept {
    const uint8_t* raw = RawOf(record);
    // Port and scope do not count here, and an unknown family gives false.
    return raw != nullptr && AllZero(raw, RawAddressLength(record->family));
}

}  // namespace vesksdk
