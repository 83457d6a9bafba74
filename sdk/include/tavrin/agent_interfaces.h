#pragma once

// The proxy-server agent's interface, under the same binary rules as tavrin/interfaces.h.

#include <cstdint>

#include "tavrin/device_interfaces.h"

// The agent plug-in ("com.app.gavrel"): the host hands it each accepted client connection, and routes to it
// the inbound connections of the ports its sessions asked for.
inline constexpr IID IID_IVeskNetAgent{
    0x68E29861, 0xA676, 0x4B82, {0x80, 0x3C, 0x78, 0x5C, 0xD0, 0xD7, 0x5D, 0x6D}};
struct IVeskNetAgent : IVeskMessageEvents {
    // protocol: "socks", "http" or "ftp" (exact case). 0: the operation completes when the session is set up
    // (error 0, its completed object an IVeskIoBridge) or refused (the refusal code).
    virtual HRESULT Connect(IVeskRawSocket* lpVeskRawSocket, tagSTRING protocol,
                            IVeskIoOperation* lpVeskIoOperation, uint32_t timeout) noexcept = 0;

protected:
    ~IVeskNetAgent() = default;
};
template <>
constexpr const IID& iid_of<IVeskNetAgent>() {
    return IID_IVeskNetAgent;
}
