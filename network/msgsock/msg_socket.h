#pragma once

// The faces of a message socket: INet and IVeskTcpSocket each have their own table (slot 18 is Request in one
// and Connect in the other), IVeskIoObject, and the protocol's extra faces. Every device operation that is
// not the protocol's own acts on the lower connection.

#include "msg_core.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"

namespace msgsock {

template <class Derived, class... Extra>
class CMsgSocket : public vesksdk::CComObjectChain<Derived, vesksdk::CCloseOnLastReleaseObject, INet,
                                                   IVeskTcpSocket, IVeskIoObject, Extra...>,
                   public CMsgCore {
public:
    using CMsgCore::CMsgCore;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override {
        return CoreGet(index, flags, riid, ppv);
    }
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override {
        return m_lower->Set(index, flags, object);
    }
    // IVeskIoDevice
    HRESULT IsOpened(IStringSetter* kind) noexcept override { return m_lower->IsOpened(kind); }
    HRESULT GetBlockSize(uint32_t* size) noexcept override { return m_lower->GetBlockSize(size); }
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override {
        return m_lower->GetHandle(index, handle);
    }
    HRESULT Read(IVeskIoOperation* op) noexcept override { return CoreRead(op); }
    HRESULT Write(IVeskIoOperation* op, uint64_t ttl) noexcept override { return CoreWrite(op, ttl); }
    HRESULT Close(uint32_t how) noexcept override { return CoreClose(how); }
    HRESULT Detach(uint32_t level) noexcept override { return m_lower->Detach(level); }
    HRESULT Clone(IUnknown*, REFIID, void** ppv) noexcept override {
        if (ppv != nullptr) *ppv = nullptr;
        return E_NOTIMPL;
    }
    // IVeskRawSocket
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept override {
        return CoreOpen(thread, af, type, protocol);
    }
    HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override {
        return m_lower->GetSockAddress(pHost, pAddr, pPort, af);
    }
    HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        return m_lower->GetSockOpt(index, level, optname, value);
    }
    HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        return m_lower->SetSockOpt(index, level, optname, value);
    }

protected:
    void LastRelease() noexcept override { CoreClose(0); }
};

}  // namespace msgsock
