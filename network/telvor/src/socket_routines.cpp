/*
 * Binds, connects and waits on plain sockets, and answers small questions about addresses and
 * adapters. Addresses travel in a SockAddressRecord that the routines change in place: binding
 * fills in the port the system chose, and connecting first converts the record to the socket's
 * family. The routines keep no state and, apart from the adapter search and the function look-up,
 * report failures as Winsock codes, with WSAEINVAL in LastSocketError when none is set.
 */
#include "socket_routines.h"

#include <cstring>
#include <string>
#include <vector>

#include "pal/iphlpapi.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"

namespace telvor {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskRawSocket");

using vesksdk::kFamilyInet;
using vesksdk::kFamilyInet6;
using vesksdk::SockAddressRecord;

constexpr uint8_t kV4Loopback[4] = {127, 0, 0, 1};
constexpr uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
constexpr uint8_t kZeroPrefix[12] = {};

HRESULT LastSocketError() noexcept {
    const int error = WSAGetLastError();
    return error != 0 ? static_cast<HRESULT>(error) : static_cast<HRESULT>(WSAEINVAL);
}

}  // namespace

HRESULT BindSockAddress(SOCKET s, uint32_t af, std::string_view host, uint16_t port, uint32_t reuse,
                        SockAddressRecord* record, const void* object) noexcept {
    // Reuse matters only for a port the caller names; with port 0 the system picks one. The result
    // is not checked, as bind decides.
    if (port != 0 && reuse != 0) {
        const int value = static_cast<int>(reuse);
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&value), sizeof(value));
    }
    // An IPv6 socket bound to no particular host also takes IPv4 traffic. The option has to be set
    // before bind.
    if (af == kFamilyInet6 && host.empty()) {
        const int off = 0;
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off));
    }
    vesksdk::SetAddressFamily(record, af, true);
    const bool literal = vesksdk::SetAddressText(record, host, false);
    vesksdk::SetAddressPort(record, port);
    HRESULT hr = S_OK;
    if (!literal || vesksdk::RawAddressLength(record->family) == 0) {
        hr = WSAEADDRNOTAVAIL;  // a name is never bound as the any address
    } else if (bind(s, reinterpret_cast<const sockaddr*>(&record->address), record->length) != 0) {
        hr = LastSocketError();
    }
    if (hr != S_OK) {
        try {
            const std::string where =
                host.empty() ? "*:" + std::to_string(port) : vesksdk::FormatSockAddress(record, true);
            VESK_LOG(g_logger, 5, vesksdk::ObjectTag(object) << "Bind: " << where << ", lErrorCode: " << hr);
        } catch (...) {
        }
        return hr;
    }
    // The caller learns the chosen port from the record, which until now holds 0.
    if (port == 0) {
        int length = static_cast<int>(sizeof(record->address));
        if (getsockname(s, reinterpret_cast<sockaddr*>(&record->address), &length) != 0)
            return LastSocketError();
    }
    return S_OK;
}

HRESULT ConvertSockAddress(SockAddressRecord* record, uint32_t af) noexcept {
    if (record->family == af) return S_OK;
    uint16_t port = 0;
    if (record->family == kFamilyInet && af == kFamilyInet6) {
        uint8_t v4[4];
        vesksdk::CopyRawAddress(record, v4);
        vesksdk::GetAddressPort(record, &port);
        uint8_t v6[16] = {};
        if (std::memcmp(v4, kV4Loopback, 4) == 0) {
            std::memcpy(v6, kV6Loopback, 16);
        } else {
            std::memcpy(v6, kMappedPrefix, 12);
            std::memcpy(v6 + 12, v4, 4);
        }
        vesksdk::SetAddressFamily(record, kFamilyInet6, true);
        vesksdk::SetRawAddress(record, v6);
        vesksdk::SetAddressPort(record, port);
        return S_OK;
    }
    if (record->family == kFamilyInet6 && af == kFamilyInet) {
        uint8_t v6[16];
        vesksdk::CopyRawAddress(record, v6);
        vesksdk::GetAddressPort(record, &port);
        uint8_t v4[4];
        // Tested before the zero prefix, which ::1 also has: it would otherwise come out as
        // 0.0.0.1.
        if (std::memcmp(v6, kV6Loopback, 16) == 0) {
            std::memcpy(v4, kV4Loopback, 4);
        } else if (std::memcmp(v6, kMappedPrefix, 12) == 0 || std::memcmp(v6, kZeroPrefix, 12) == 0) {
            std::memcpy(v4, v6 + 12, 4);
        } else {
            return WSAEAFNOSUPPORT;
        }
        vesksdk::SetAddressFamily(record, kFamilyInet, true);
        vesksdk::SetRawAddress(record, v4);
        vesksdk::SetAddressPort(record, port);
        return S_OK;
    }
    return WSAEAFNOSUPPORT;
}

void AllowMappedPeers(SOCKET s) noexcept {
    const int off = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off));
}

HRESULT ConnectSockAddress(SOCKET s, uint32_t af, SockAddressRecord* record) noexcept {
    // Noted before the conversion, which overwrites the record's family.
    const bool fromV4 = record->family == kFamilyInet && af == kFamilyInet6;
    if (const HRESULT hr = ConvertSockAddress(record, af); hr != S_OK) return hr;
    if (fromV4) {
        uint8_t v6[16];
        vesksdk::CopyRawAddress(record, v6);
        if (std::memcmp(v6, kMappedPrefix, sizeof(kMappedPrefix)) == 0) AllowMappedPeers(s);
    }
    // The unspecified address reaches the local host on this platform; refused as elsewhere.
    if (vesksdk::IsUnspecifiedAddress(record)) return WSAEADDRNOTAVAIL;
    if (connect(s, reinterpret_cast<const sockaddr*>(&record->address), record->length) != 0) {
        return LastSocketError();
    }
    return S_OK;
}

// Returns 1 when the read socket is ready, 2 when the write socket is, 0 when the time ran out and
// -1 on failure. Reading wins if both are ready. The error is written only for 0 and -1; either
// socket may be INVALID_SOCKET to leave it out.
int32_t WaitSocketReady(SOCKET readSocket, SOCKET writeSocket, uint32_t ms, int32_t* error) noexcept {
    WSAPOLLFD fds[2];
    ULONG count = 0;
    if (readSocket != INVALID_SOCKET) fds[count++] = WSAPOLLFD{readSocket, POLLRDNORM, 0};
    if (writeSocket != INVALID_SOCKET) fds[count++] = WSAPOLLFD{writeSocket, POLLWRNORM, 0};
    // A larger value would turn negative, which WSAPoll takes as waiting without end; the longest
    // wait is therefore about 24 days.
    const int timeout = ms > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(ms);
    const int n = WSAPoll(fds, count, timeout);
    int32_t failure = 0;
    if (n < 0) {
        failure = WSAGetLastError();
    } else if (n == 0) {
        failure = WSAETIMEDOUT;
    } else if (readSocket != INVALID_SOCKET && (fds[0].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0) {
        return 1;
    } else if ((fds[count - 1].revents & POLLNVAL) != 0) {
        failure = WSAENOTSOCK;
    } else {
        // Writable is also how a failed connect shows here: its error decides.
        int32_t pending = 0;
        int length = sizeof(pending);
        if (getsockopt(writeSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0) {
            failure = WSAGetLastError();
        } else if (pending == 0) {
            return 2;
        } else {
            failure = pending;
        }
    }
    if (error != nullptr) *error = failure;
    // The test of n separates two timeouts: the wait running out gives 0, while a connect that
    // itself failed with WSAETIMEDOUT gives -1.
    return failure == WSAETIMEDOUT && n == 0 ? 0 : -1;
}

// Returns the interface index of the first adapter holding exactly this address, or 0 when none
// does or the query fails.
uint32_t FindAdapterIndex(uint32_t af, const void* address) noexcept {
    const uint32_t size = vesksdk::RawAddressLength(af);
    if (size == 0 || address == nullptr) return 0;
    ULONG length = 0;
    // The first call has no buffer and only learns the size needed.
    if (GetAdaptersAddresses(af, GAA_FLAG_INCLUDE_PREFIX, nullptr, nullptr, &length) != 111) return 0;
    try {
        // Whole 64-bit units keep the structures aligned, rounded up: 1001 bytes take 126 units.
        std::vector<uint64_t> buffer((length + sizeof(uint64_t) - 1) / sizeof(uint64_t));
        auto* list = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        if (GetAdaptersAddresses(af, GAA_FLAG_INCLUDE_PREFIX, nullptr, list, &length) != 0) return 0;
        for (const IP_ADAPTER_ADDRESSES* adapter = list; adapter != nullptr; adapter = adapter->Next) {
            for (const auto* u = adapter->FirstUnicastAddress; u != nullptr; u = u->Next) {
                const sockaddr* sa = u->Address.lpSockaddr;
                if (sa == nullptr || sa->sa_family != af) continue;
                const void* raw =
                    af == kFamilyInet
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
                if (std::memcmp(raw, address, size) == 0) {
                    // An adapter has a separate index for each family.
                    return af == kFamilyInet ? adapter->IfIndex : adapter->Ipv6IfIndex;
                }
            }
        }
    } catch (const std::bad_alloc&) {
    }
    return 0;
}

// The function is not called by name but fetched from the socket's provider at run time; null
// means it could not be had.
LPFN_TRANSMITFILE GetTransmitFileFunction(SOCKET s) noexcept {
    GUID id = WSAID_TRANSMITFILE;
    LPFN_TRANSMITFILE entry = nullptr;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof(id), &entry, sizeof(entry), &returned,
                 nullptr, nullptr) != 0) {
        return nullptr;
    }
    return entry;
}

}  // namespace telvor
