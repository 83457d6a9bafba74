#pragma once

// The server end of an IPC connection: Open makes \\.\pipe\ipc.<name>.<own pid> as a named pipe, Accept
// answers one client's connect request, and heartbeats watch the connection; the packet engine is CIpcEnd's.

#include <span>

#include "ipc_end.h"
#include "tavrin/ipc_interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object.h"

namespace pindle {

class CVeskIpcDeviceListener final
    : public vesksdk::CComObject<CVeskIpcDeviceListener, vesksdk::CCloseOnLastReleaseObject,
                                 IVeskIpcDeviceListener, IVeskIoObject, IDataRwInvoke, IDataTransmit>,
      public CIpcEnd {
public:
    // A listener over the named pipe with the heartbeat interval keepAlive (ms, 0: none) and one reference;
    // null when memory is short.
    static CVeskIpcDeviceListener* New(IVeskIpcChannel* channel, IVeskNamedPipe* pipe, ITavrinThread* thread,
                                       uint32_t keepAlive, uint32_t cap) noexcept;
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    CVeskIpcDeviceListener(IVeskIpcChannel* channel, IVeskNamedPipe* pipe, uint32_t keepAlive,
                           uint32_t cap) noexcept;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override;
    // IVeskIoDevice (Close, Read and Write also serve IVeskIoObject and IDataRwInvoke)
    HRESULT IsOpened(IStringSetter* kind) noexcept override { return EndIsOpened(kind); }
    HRESULT GetBlockSize(uint32_t* size) noexcept override { return EndGetBlockSize(size); }
    HRESULT GetHandle(uint32_t, uint64_t*) noexcept override { return E_NOTIMPL; }
    HRESULT Read(IVeskIoOperation* op) noexcept override { return EndRead(op); }
    HRESULT Write(IVeskIoOperation* op, uint64_t) noexcept override { return EndWrite(op); }
    HRESULT Close(uint32_t) noexcept override { return EndClose(); }
    HRESULT Attach(ITavrinThread*, uint32_t, uint32_t, HANDLE, HANDLE, IVeskIoOperation*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT Detach(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override;
    // IVeskIpcDeviceListener
    HRESULT Open(ITavrinThread* thread, tagSTRING name) noexcept override { return EndOpen(thread, name); }
    HRESULT Accept(IVeskIoOperation* lpVeskIoOperation) noexcept override {
        return EndAccept(lpVeskIoOperation);
    }
    // IDataTransmit
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t count) noexcept override {
        return EndTransmit(object, data, count);
    }

private:
    // The last outside reference closes the listener first.
    void LastRelease() noexcept override { EndClose(); }
};

}  // namespace pindle
