/*
 * Puts the UDP, group, I/O and transmit interfaces on one object that owns a raw socket base. Most
 * calls are forwarded to the base unchanged, so the open state and the handle live there and not
 * here. The calls defined out of line add something of their own before or after using the base.
 * Since each method uses the base without a null check, the constructor must be given a real one.
 */
#pragma once

// The UDP socket: a datagram socket base with broadcast allowed, binding and multicast membership.

#include "raw_socket.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"

namespace telvor {

class CVeskUdpSocket final
    : public vesksdk::CComObjectChain<CVeskUdpSocket, vesksdk::CCloseOnLastReleaseObject, IVeskUdpSocket,
                                      IVeskGrpSocket, IVeskIoObject, IDataRwInvoke, IDataTransmit> {
public:
    // A UDP socket over inner (taken over with its reference).
    explicit CVeskUdpSocket(CVeskRawSocket* inner) noexcept : m_inner(inner, false) {}

    // HOLDER_SELF gives this object; other indexes are looked up in the base.
    HRESULT Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override;
    HRESULT IsOpened(IStringSetter* kind) noexcept override { return m_inner->IsOpened(kind); }
    HRESULT GetBlockSize(uint32_t* size) noexcept override;
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override {
        return m_inner->GetHandle(index, handle);
    }
    HRESULT Read(IVeskIoOperation* op) noexcept override { return m_inner->Read(op); }
    HRESULT Write(IVeskIoOperation* op, uint64_t ttl) noexcept override { return m_inner->Write(op, ttl); }
    // The argument is ignored and the base gets 0, the same call LastRelease makes. An explicit
    // Close followed by the last release therefore closes the base twice, and the base has to
    // accept that.
    HRESULT Close(uint32_t) noexcept override { return m_inner->Close(0); }
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                   IVeskIoOperation* op) noexcept override {
        return m_inner->Attach(thread, type, copy, h1, h2, op);
    }
    // As with Close, the caller's argument is dropped and 0 is passed on.
    HRESULT Detach(uint32_t) noexcept override { return m_inner->Detach(0); }
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override;
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept override;
    HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override {
        return m_inner->GetSockAddress(pHost, pAddr, pPort, af);
    }
    HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        return m_inner->GetSockOpt(index, level, optname, value);
    }
    HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        return m_inner->SetSockOpt(index, level, optname, value);
    }
    HRESULT Bind(tagSTRING host, uint32_t port, uint32_t reuse, IVeskIoOperation* op) noexcept override;
    // IVeskGrpSocket
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol, uint32_t ttl,
                 uint32_t loop) noexcept override;
    HRESULT Add(tagSTRING ihost, tagSTRING mhost) noexcept override;
    HRESULT Pop(tagSTRING ihost, tagSTRING mhost) noexcept override;
    // IDataTransmit
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override {
        return m_inner->Transmit(object, data, length);
    }

private:
    // The last outside reference closes the socket first.
    void LastRelease() noexcept override { m_inner->Close(0); }

    // Shared body of Add (add true) and Pop (add false); ihost and mhost go on in that order.
    HRESULT Membership(tagSTRING ihost, tagSTRING mhost, bool add) noexcept;

    // Adopted without an extra reference, so whoever constructs this object gives its own away and
    // must not release it after success.
    CInterfacePtr<CVeskRawSocket> m_inner;
};

}  // namespace telvor
