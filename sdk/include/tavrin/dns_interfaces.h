#pragma once

// The name resolver's own records and interfaces: the answer list that crosses from the DNS plug-in and the
// system-resolver step, a pending look-up as the DNS plug-in sees it, and the hosts zone.

#include <cstddef>
#include <cstdint>

#include "tavrin/interfaces.h"

// An answer: count address texts (12-byte tagSTRING records, no terminators) that may be cached for ttl
// seconds. The sender owns the memory, valid for the call only.
#pragma pack(push, 1)
struct DnsAnswerList {
    uint8_t count;
    uint8_t ttl;
    const tagSTRING* addresses;  // misaligned: copy it out, never take its address
};
#pragma pack(pop)
static_assert(sizeof(DnsAnswerList) == 10 && offsetof(DnsAnswerList, addresses) == 2);

// One pending look-up, handed to the DNS plug-in's Commit.
inline constexpr IID IID_IDnsHostInfo{
    0x87EFBDAA, 0x579E, 0x4508, {0x98, 0x6C, 0xC3, 0x6C, 0x60, 0xB5, 0xDC, 0xB6}};
struct IDnsHostInfo : IUnknown {
    // Writes each non-null out argument: the name asked for, its family and the query id.
    virtual HRESULT GetHost(tagSTRING* name, uint32_t* family, uint16_t* id) noexcept = 0;
    // Sets the canonical name; 1 when one was set already.
    virtual HRESULT SetHost(tagSTRING name) noexcept = 0;

protected:
    ~IDnsHostInfo() = default;
};
template <>
constexpr const IID& iid_of<IDnsHostInfo>() {
    return IID_IDnsHostInfo;
}

// Names answered without asking anyone: the hosts file and the cached answers. index 1 is IPv6, any other
// value IPv4.
inline constexpr IID IID_IDnsHostZone{
    0x73256D0B, 0x76A0, 0x47E0, {0xB4, 0x0D, 0xB0, 0xBC, 0x4B, 0x27, 0x94, 0x28}};
struct IDnsHostZone : IUnknown {
    // A stack of the entry's canonical name and addresses, each hit starting one address further; 1 on a
    // miss.
    virtual HRESULT Lookup(tagSTRING name, uint32_t index, IStringsStack** ppStack) noexcept = 0;
    // ttl 0 or 0xFFFFFFFF makes a fixed entry; any other value a cached one that expires after ttl seconds.
    virtual HRESULT Add(tagSTRING name, uint32_t index, tagSTRING canonical, const tagSTRING* addresses,
                        uint32_t count, uint32_t ttl) noexcept = 0;
    // Empties the cache (never the fixed entries); 1 when it was empty.
    virtual HRESULT Clear(uint32_t index) noexcept = 0;

protected:
    ~IDnsHostZone() = default;
};
template <>
constexpr const IID& iid_of<IDnsHostZone>() {
    return IID_IDnsHostZone;
}
