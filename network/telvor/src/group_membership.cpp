/*
 * Turns address texts into membership requests and hands them, like the multicast options, to
 * setsockopt through one helper. Texts are parsed before the kernel is called, so a bad one leaves
 * the socket as it was.
 */
#include "group_membership.h"

#include <cstring>

#include "socket_routines.h"
#include "tavrin/results.h"
#include "tavrin/sdk/address_text.h"
#include "tavrin/sdk/sock_address.h"

namespace telvor {

namespace {

// Failure comes back as the plain Winsock code, so callers compare with S_OK. An error code of 0
// is replaced by WSAEINVAL, or a failed call would read as success.
HRESULT SetOption(SOCKET s, int level, int name, const void* value, int length) noexcept {
    if (setsockopt(s, level, name, static_cast<const char*>(value), length) == 0) return S_OK;
    const int error = WSAGetLastError();
    return error != 0 ? static_cast<HRESULT>(error) : static_cast<HRESULT>(WSAEINVAL);
}

}  // namespace

HRESULT ChangeGroupMembership(SOCKET s, uint32_t af, std::string_view ihost, std::string_view mhost,
                              bool add) noexcept {
    if (af == vesksdk::kFamilyInet) {
        ip_mreq request;
        std::memset(&request, 0, sizeof(request));
        // ParseAddress yields the address length in bytes: 4 here and 16 below, so any other
        // result means the text does not fit the family.
        if (vesksdk::ParseAddress(mhost, &request.imr_multiaddr, af) != 4) return E_INVALIDARG;
        // With an empty ihost the zeroed field stays INADDR_ANY, which leaves the choice of
        // interface to the system.
        if (!ihost.empty() && vesksdk::ParseAddress(ihost, &request.imr_interface, af) != 4)
            return E_INVALIDARG;
        return SetOption(s, IPPROTO_IP, add ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &request,
                         static_cast<int>(sizeof(request)));
    }
    ipv6_mreq request;
    std::memset(&request, 0, sizeof(request));
    if (vesksdk::ParseAddress(mhost, &request.ipv6mr_multiaddr, af) != 16) return E_INVALIDARG;
    if (!ihost.empty()) {
        uint8_t address[16] = {};
        if (vesksdk::ParseAddress(ihost, address, af) != 16) return E_INVALIDARG;
        // IPv6 names the interface by index, not by address; index 0 stands for the default one.
        request.ipv6mr_interface = FindAdapterIndex(af, address);
    }
    return SetOption(s, IPPROTO_IPV6, add ? IPV6_ADD_MEMBERSHIP : IPV6_DROP_MEMBERSHIP, &request,
                     static_cast<int>(sizeof(request)));
}

HRESULT SetMulticastOptions(SOCKET s, uint32_t af, uint32_t ttl, uint32_t loop) noexcept {
    if (af == vesksdk::kFamilyIpx) return S_OK;
    const int level = af == vesksdk::kFamilyInet ? IPPROTO_IP : IPPROTO_IPV6;
    const int hops = static_cast<int>(ttl);
    const int back = static_cast<int>(loop);
    if (const HRESULT hr = SetOption(s, level, IP_MULTICAST_TTL, &hops, sizeof(hops)); hr != S_OK) return hr;
    // Reached only once the hop limit is set, so a failure here leaves that new limit in force.
    return SetOption(s, level, IP_MULTICAST_LOOP, &back, sizeof(back));
}

}  // namespace telvor
