#pragma once

// The raw device: one or two handles of the layer (a read and a write handle, often the same) on a frame
// thread, with a first-in first-out queue of operations per direction. The head of a queue runs as a device
// step of the core on the frame thread; the next starts once it completed, so each direction keeps the order
// it was queued in.
//
// A device of kind "file" posts step kind 32 (the core carries and advances the operation's file position);
// kind "device" posts kind 33, so a regular file opened as a raw device reads and writes at offset 0 every
// time. Files that walk are made by the file object.

#include <atomic>
#include <deque>
#include <span>

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace lorvit {

class CVeskFileSystem;

inline constexpr const char* kKindFile = "file";
inline constexpr const char* kKindDevice = "device";

class CVeskRawDevice final
    : public vesksdk::CComObject<CVeskRawDevice, vesksdk::CCloseOnLastReleaseObject, IVeskRawDevice,
                                 IVeskIoObject, IDataRwInvoke, IDataTransmit, IVeskIoResult>,
      public vesksdk::vesk_message_events_impl {
public:
    // A new unopened device of kind (kKindFile or kKindDevice) with one reference; thread may be null.
    static CVeskRawDevice* New(CVeskFileSystem* plugin, const char* kind, ITavrinThread* thread) noexcept;
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    CVeskRawDevice(CVeskFileSystem* plugin, const char* kind, ITavrinThread* thread);
    ~CVeskRawDevice() override;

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
    // IVeskRawDevice
    HRESULT Open(ITavrinThread* thread, tagSTRING path, uint32_t access, uint32_t shared, void* security,
                 uint32_t create, uint32_t flags) noexcept override;
    // IDataTransmit
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t count) noexcept override;
    // IVeskIoResult
    HRESULT GetOverlappedResult(uint32_t index, OVERLAPPED* overlapped,
                                uint32_t* transferred) noexcept override;
    // The events of the device's own frame and of the core's steps.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    bool IsFile() const noexcept { return m_kind[0] == 'f'; }

    // Points the device's adapter at handler (null: the device itself) now when open and at every later
    // Attach. The handler passes on what it does not serve to OnMessage, and outlives the device's frames.
    void SetHandler(vesksdk::vesk_message_events_impl* handler) noexcept;
    // The frame thread, the frame (null while closed) and a handle (INVALID_HANDLE_VALUE when none).
    CInterfacePtr<ITavrinThread> Thread() noexcept;
    CInterfacePtr<ITavrin> Frame() noexcept;
    HANDLE HandleOf(uint32_t index) const noexcept { return Handle(index); }
    CVeskFileSystem* Plugin() const noexcept { return m_plugin; }

private:
    // The last outside reference closes the device first.
    void LastRelease() noexcept override { Close(0); }

    struct OperationEntry {
        CInterfacePtr<IVeskIoOperation> operation;
        bool started = false;
    };

    HRESULT Queue(uint32_t direction, IVeskIoOperation* operation) noexcept;
    HRESULT Start(uint32_t direction) noexcept;
    HRESULT StartStep(IoStepBlock* step, IVeskIoOperation* operation) noexcept;
    void Completed(uint32_t direction, IVeskIoOperation* operation) noexcept;
    HRESULT Shut(bool closeHandles) noexcept;
    HANDLE Handle(uint32_t index) const noexcept {
        return m_handles[index & 1].load(std::memory_order_acquire);
    }

    std::deque<OperationEntry> m_queues[2];
    CInterfacePtr<ISpeedController> m_controllers[2];
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    CVeskFileSystem* m_plugin;  // not counted: the plug-in outlives its devices
    std::atomic<vesksdk::vesk_message_events_impl*> m_handler{nullptr};
    uint32_t m_copy = 0;
    const char* m_kind;
    // Written under the lock; read without it by the step handler, which must take no lock.
    std::atomic<HANDLE> m_handles[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    common::CMutex m_lock;  // the queues, their entries, the handles and the companions
};

}  // namespace lorvit
