#pragma once

// Bases that answer E_NOTIMPL from every operation of the large device and operation interfaces, so a class
// overrides only what it implements. Each is generic over the interface it finally implements (I), so layers
// stack: CVeskTcpSocketStub<> is IVeskTcpSocket with every slot from IObjectHolder::Get on answering
// E_NOTIMPL. IUnknown is left to the object base; list the stub as a face of CComObjectChain, which answers
// the chain of the stub's Interface:
//
//   class CPipe final : public vesksdk::CComObjectChain<CPipe, vesksdk::CMultiThreadModelObject,
//                                                       vesksdk::CVeskRawDeviceStub<>> {
//       HRESULT Read(IVeskIoOperation* op) noexcept override;  // the rest answer E_NOTIMPL
//   };
//
// The stubs add no virtual function of their own: the table of each face is the interface's, slot for slot.

#include "tavrin/device_interfaces.h"
#include "tavrin/results.h"

namespace vesksdk {

template <class I = IObjectHolder>
class CObjectHolderStub : public I {
public:
    using Interface = I;
    HRESULT Get(uint32_t, uint32_t, REFIID, void** ppv) noexcept override {
        if (ppv != nullptr) *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }

protected:
    ~CObjectHolderStub() = default;
};

template <class I = IVeskIoObject>
class CVeskIoObjectStub : public I {
public:
    using Interface = I;
    HRESULT Close(uint32_t) noexcept override { return E_NOTIMPL; }

protected:
    ~CVeskIoObjectStub() = default;
};

template <class I = IVeskIoDevice>
class CVeskIoDeviceStub : public CObjectHolderStub<I> {
public:
    HRESULT IsOpened(IStringSetter*) noexcept override { return E_NOTIMPL; }
    HRESULT GetBlockSize(uint32_t*) noexcept override { return E_NOTIMPL; }
    HRESULT GetHandle(uint32_t, uint64_t*) noexcept override { return E_NOTIMPL; }
    HRESULT Read(IVeskIoOperation*) noexcept override { return E_NOTIMPL; }
    HRESULT Write(IVeskIoOperation*, uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT Close(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Attach(ITavrinThread*, uint32_t, uint32_t, HANDLE, HANDLE, IVeskIoOperation*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT Detach(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Clone(IUnknown*, REFIID, void** ppv) noexcept override {
        if (ppv != nullptr) *ppv = nullptr;
        return E_NOTIMPL;
    }

protected:
    ~CVeskIoDeviceStub() = default;
};

template <class I = IVeskRawDevice>
class CVeskRawDeviceStub : public CVeskIoDeviceStub<I> {
public:
    HRESULT Open(ITavrinThread*, tagSTRING, uint32_t, uint32_t, void*, uint32_t, uint32_t) noexcept override {
        return E_NOTIMPL;
    }

protected:
    ~CVeskRawDeviceStub() = default;
};

template <class I = IVeskFile>
class CVeskFileStub : public CVeskRawDeviceStub<I> {
public:
    HRESULT GetFileSize(uint64_t*) noexcept override { return E_NOTIMPL; }
    HRESULT SetFileSize(uint64_t, IVeskIoOperation*) noexcept override { return E_NOTIMPL; }
    HRESULT FlushBuffer(IVeskIoOperation*) noexcept override { return E_NOTIMPL; }

protected:
    ~CVeskFileStub() = default;
};

template <class I = IVeskRawSocket>
class CVeskRawSocketStub : public CVeskIoDeviceStub<I> {
public:
    HRESULT Open(ITavrinThread*, int32_t, int32_t, int32_t) noexcept override { return E_NOTIMPL; }
    HRESULT GetSockAddress(IStringSetter*, void*, uint16_t*, uint32_t*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT GetSockOpt(uint32_t, int32_t, int32_t, tagSTRING*) noexcept override { return E_NOTIMPL; }
    HRESULT SetSockOpt(uint32_t, int32_t, int32_t, tagSTRING*) noexcept override { return E_NOTIMPL; }

protected:
    ~CVeskRawSocketStub() = default;
};

template <class I = IVeskTcpSocket>
class CVeskTcpSocketStub : public CVeskRawSocketStub<I> {
public:
    HRESULT Connect(tagSTRING, uint32_t, uint32_t, IVeskIoOperation*, int32_t) noexcept override {
        return E_NOTIMPL;
    }

protected:
    ~CVeskTcpSocketStub() = default;
};

template <class I = IVeskTcpSocketListener>
class CVeskTcpSocketListenerStub : public CVeskRawSocketStub<I> {
public:
    HRESULT Bind(tagSTRING, uint32_t, uint32_t, IVeskIoOperation*) noexcept override { return E_NOTIMPL; }
    HRESULT Accept(IVeskIoOperation*) noexcept override { return E_NOTIMPL; }

protected:
    ~CVeskTcpSocketListenerStub() = default;
};

template <class I = IVeskUdpSocket>
class CVeskUdpSocketStub : public CVeskRawSocketStub<I> {
public:
    HRESULT Bind(tagSTRING, uint32_t, uint32_t, IVeskIoOperation*) noexcept override { return E_NOTIMPL; }

protected:
    ~CVeskUdpSocketStub() = default;
};

template <class I = IVeskIoOperation>
class CVeskIoOperationStub : public CObjectHolderStub<I> {
public:
    HRESULT GetOwnerThread(void** ppThread) noexcept override {
        if (ppThread != nullptr) *ppThread = nullptr;
        return E_NOTIMPL;
    }
    HRESULT IsPending() noexcept override { return E_NOTIMPL; }
    HRESULT AllocIoBuffer(uint32_t, const void*, uint32_t, uint32_t, uint32_t, void**) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT GetIoBufferObject(uint32_t, IBuffer**, void**) noexcept override { return E_NOTIMPL; }
    HRESULT SetIoBufferObject(uint32_t, IBuffer*) noexcept override { return E_NOTIMPL; }
    HRESULT GetIoParams(uint32_t, void**) noexcept override { return E_NOTIMPL; }
    HRESULT GetOpParams(uint32_t*, uint64_t*, uint64_t*) noexcept override { return E_NOTIMPL; }
    HRESULT SetOpParams(uint32_t, const uint64_t*, uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT SetOpParam1(uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT GetIoBufferSize(uint32_t*, uint32_t*) noexcept override { return E_NOTIMPL; }
    HRESULT SetIoBufferSize(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT SetIoBuffer(uint32_t, uint32_t, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT ResetIoBuffers(uint32_t, void**) noexcept override { return E_NOTIMPL; }
    HRESULT SetIoBuffers(const IoBufferEntry*, uint32_t, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT AddIoBuffers(const IoBufferEntry*, uint32_t, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT WriteIoBuffers(const IoBufferEntry*, uint32_t*, uint32_t*, uint32_t*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT WriteTo(uint32_t, IVeskIoOperation*, uint32_t*, uint32_t*, uint32_t*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT GetCompletedResult(uint32_t*, uint32_t*, uint32_t*) noexcept override { return E_NOTIMPL; }
    HRESULT SetCompletedResult(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT SetTransferred(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Advance(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT GetCompletedObject(uint32_t, REFIID, void** ppv) noexcept override {
        if (ppv != nullptr) *ppv = nullptr;
        return E_NOTIMPL;
    }
    HRESULT SetCompletedObject(IUnknown*) noexcept override { return E_NOTIMPL; }

protected:
    ~CVeskIoOperationStub() = default;
};

template <class I = IVeskNetIoOperation>
class CVeskNetIoOperationStub : public CVeskIoOperationStub<I> {
public:
    HRESULT GetPeerAddress(IStringSetter*, void*, uint16_t*, uint32_t*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT SetPeerAddress(uint32_t, tagSTRING, const void*, uint32_t, uint32_t) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT GetHost(tagSTRING*) noexcept override { return E_NOTIMPL; }
    HRESULT SetHost(tagSTRING, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT GetPort(uint16_t*) noexcept override { return E_NOTIMPL; }
    HRESULT SetPort(uint32_t) noexcept override { return E_NOTIMPL; }

protected:
    ~CVeskNetIoOperationStub() = default;
};

template <class I = IVeskFileIoOperation>
class CVeskFileIoOperationStub : public CVeskIoOperationStub<I> {
public:
    HRESULT GetPosition(uint64_t*) noexcept override { return E_NOTIMPL; }
    HRESULT SetPosition(uint64_t) noexcept override { return E_NOTIMPL; }

protected:
    ~CVeskFileIoOperationStub() = default;
};

}  // namespace vesksdk
