#pragma once

// The client end of an IPC connection: Connect opens \\.\pipe\ipc.<name>.<pid> on a raw device of the file
// plug-in and sends the connect request; the packet engine is CIpcEnd's.

#include <span>

#include "ipc_end.h"
#include "tavrin/ipc_interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object.h"

namespace pindle {

class CVeskIpcDevice final
    : public vesksdk::CComObject<CVeskIpcDevice, vesksdk::CCloseOnLastReleaseObject, IVeskIpcDevice,
                                 IVeskIoObject, IDataRwInvoke, IDataTransmit>,
      public CIpcEnd {
public:
    // An unconnected device over the raw device pipe, with one reference; null when memory is short.
    static CVeskIpcDevice* New(IVeskIpcChannel* channel, IVeskRawDevice* pipe, ITavrinThread* thread,
                               uint32_t cap) noexcept;
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    CVeskIpcDevice(IVeskIpcChannel* channel, IVeskRawDevice* pipe, uint32_t cap) noexcept;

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
    // IVeskIpcDevice
    HRESULT Connect(ITavrinThread* thread, tagSTRING name, uint32_t nPid, IVeskIoOperation* lpVeskIoOperation,
                    uint32_t timeout) noexcept override {
        return EndConnect(thread, name, nPid, lpVeskIoOperation, timeout);
    }
    // IDataTransmit
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t count) noexcept override {
        return EndTransmit(object, data, count);
    }

private:
    // The last outside reference closes the device first.
    void LastRelease() noexcept override { EndClose(); }
};

}  // namespace pindle
