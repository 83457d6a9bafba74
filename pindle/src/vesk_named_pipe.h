#pragma once

// The server end of a named pipe as a device: CreateNamedPipeA makes the pipe, a raw device of the file
// plug-in carries every read and write on its handle, and Accept waits for one client as a step on the frame
// thread (ConnectNamedPipe). One accept per Open.

#include <atomic>
#include <span>

#include "tavrin/codes.h"
#include "tavrin/ipc_interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace pindle {

class CVeskNamedPipe final
    : public vesksdk::CComObject<CVeskNamedPipe, vesksdk::CCloseOnLastReleaseObject, IVeskNamedPipe,
                                 IVeskIoObject, IDataRwInvoke, IDataTransmit>,
      public vesksdk::vesk_message_events_impl {
public:
    // A closed pipe over device with one reference; null when memory is short.
    static CVeskNamedPipe* New(IVeskRawDevice* device, bool isStream) noexcept;
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    CVeskNamedPipe(IVeskRawDevice* device, bool isStream);
    ~CVeskNamedPipe() override;

    // IUnknown answers the IDataTransmit face.
    HRESULT QueryInterface(REFIID riid, void** ppv) noexcept override;
    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override;
    // IVeskIoDevice (Close, Read and Write also serve IVeskIoObject and IDataRwInvoke)
    HRESULT IsOpened(IStringSetter* kind) noexcept override;
    HRESULT GetBlockSize(uint32_t* size) noexcept override;
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override;
    HRESULT Read(IVeskIoOperation* lpVeskIoOperation) noexcept override;
    HRESULT Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept override;
    HRESULT Close(uint32_t how) noexcept override;
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE hDeviceHandle,
                   HANDLE hDeviceHandle2, IVeskIoOperation* lpVeskIoOperation) noexcept override;
    HRESULT Detach(uint32_t Level) noexcept override;
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override;
    // IVeskNamedPipe
    HRESULT Open(ITavrinThread* thread, tagSTRING name, uint32_t mode, uint32_t IsStream, uint32_t imax,
                 uint32_t osize, uint32_t isize, uint32_t timeout,
                 SECURITY_ATTRIBUTES* security) noexcept override;
    HRESULT Accept(IVeskIoOperation* lVeskIoOperation) noexcept override;
    // IDataTransmit
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t count) noexcept override;
    // The connect step and its completion, on the frame thread.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

private:
    enum State : uint32_t { kClosed = 0, kOpen = 1, kAccepting = 2 };

    // The last outside reference closes the pipe first.
    void LastRelease() noexcept override { Close(0); }

    // The device's handle of index, or INVALID_HANDLE_VALUE.
    HANDLE DeviceHandle(uint32_t index) noexcept;
    // Closes the wait handle when it is an event of ours.
    void DropWaitHandle() noexcept;
    HRESULT StartConnect(const IoStepBlock* step) noexcept;

    const CInterfacePtr<IVeskRawDevice> m_device;
    std::atomic<uint32_t> m_isStream;
    std::atomic<uint32_t> m_state{kClosed};
    // What the thread's AssociateHandle handed back: an event on an APC engine, -1 on a port; -1 when none.
    std::atomic<uint64_t> m_waitHandle;
    common::CMutex m_lock;  // the thread
    CInterfacePtr<ITavrinThread> m_thread;
};

}  // namespace pindle
