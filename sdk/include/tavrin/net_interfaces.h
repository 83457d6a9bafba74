#pragma once

// Message sockets of the text protocols (HTTP, FTP) and their messages, under the same binary rules as
// tavrin/interfaces.h.

#include <cstdint>

#include "tavrin/device_interfaces.h"

// A stream socket that speaks in messages: Read completes with an INetmsg, Request writes a head or a line.
inline constexpr IID IID_INet{0xDCA84EA9, 0xCC7F, 0x4D6A, {0xB7, 0xE5, 0x7F, 0xD4, 0x43, 0xF8, 0x3B, 0xC1}};
struct INet : IVeskRawSocket {
    // HTTP client: method, URI, headers; server: status, reason, response. FTP: command or reply number and
    // argument. A null op only queues the write; E_INVALIDARG (nothing written) for a text that would break
    // the framing.
    virtual HRESULT Request(tagSTRING a, tagSTRING b, IUnknown* head,
                            IVeskIoOperation* lpVeskIoOperation) noexcept = 0;

protected:
    ~INet() = default;
};
template <>
constexpr const IID& iid_of<INet>() {
    return IID_INet;
}

// Switches an HTTP socket between parsing and passing bytes through raw.
inline constexpr IID IID_IHttpTxTunnel{
    0xDFFEA42D, 0xB431, 0x4C7B, {0x87, 0x6C, 0xD5, 0x45, 0xA4, 0xA5, 0x8E, 0xC9}};
struct IHttpTxTunnel : IUnknown {
    virtual HRESULT SetTunnelMode(uint32_t enable) noexcept = 0;

protected:
    ~IHttpTxTunnel() = default;
};
template <>
constexpr const IID& iid_of<IHttpTxTunnel>() {
    return IID_IHttpTxTunnel;
}

// A message of a text protocol: a start line of three fields, and the headers as a key-value set.
inline constexpr IID IID_INetmsg{
    0x7A81B83C, 0x2FF2, 0x4BDA, {0xA5, 0xA6, 0x33, 0x6A, 0xC9, 0x40, 0xF1, 0x2E}};
struct INetmsg : IKeyvalSetter {
    // Any out may be null; the texts stay valid until the field changes.
    virtual HRESULT GetStartLine(tagSTRING* f1, tagSTRING* f2, tagSTRING* f3) noexcept = 0;
    virtual HRESULT SetStartLine(tagSTRING f1, tagSTRING f2, tagSTRING f3) noexcept = 0;

protected:
    ~INetmsg() = default;
};
template <>
constexpr const IID& iid_of<INetmsg>() {
    return IID_INetmsg;
}
