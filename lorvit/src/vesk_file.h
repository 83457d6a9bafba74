#pragma once

// The file: a raw device of kind "file" (whose steps walk the file position) with what files add: opening by
// a host's path, the size, growing or cutting to a size, flushing, and a transmit that writes at a position.
// Size changes and flushes run at once, or as steps on the frame thread that complete an operation (they
// finish inside the step, which then hands itself back through an event that is already set).
//
// Growing reserves the file's blocks (the layer's FileAllocationInfo) before the size is set, unless the
// "lorvit_fastalloc" setting is 0; the new bytes read back as zeros and no privilege is asked for. Where the
// file system cannot reserve, the size is set the plain way without a word.

#include <atomic>
#include <span>
#include <string>

#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace lorvit {

class CVeskFileSystem;
class CVeskRawDevice;

class CVeskFile final : public vesksdk::CComObject<CVeskFile, vesksdk::CCloseOnLastReleaseObject, IVeskFile,
                                                   IVeskIoObject, IDataRwInvoke, IDataTransmit>,
                        public vesksdk::vesk_message_events_impl {
public:
    // A new file over device (which it holds) with one reference; null when it cannot be made.
    static CVeskFile* New(CVeskRawDevice* device) noexcept;
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    explicit CVeskFile(CVeskRawDevice* device);
    ~CVeskFile() override;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override;
    // IVeskIoDevice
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
    // IVeskFile
    HRESULT GetFileSize(uint64_t* pFileSize) noexcept override;
    HRESULT SetFileSize(uint64_t FileSize, IVeskIoOperation* lpVeskIoOperation) noexcept override;
    HRESULT FlushBuffer(IVeskIoOperation* lpVeskIoOperation) noexcept override;
    // IDataTransmit: writes data, a text or an operation at a file position.
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t position) noexcept override;
    // The device's steps and completions; size and flush steps are the file's own.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

private:
    void LastRelease() noexcept override { Close(0); }

    // Gives each of the device's combining controllers a limiter of this file and the plug-in's.
    void ChainControllers() noexcept;
    HRESULT PostStep(uint64_t value, IVeskIoOperation* operation) noexcept;
    // Hands a step that finished inside MSG_IOSTART back to the core, as its engine expects.
    HRESULT FinishInline(OVERLAPPED* overlapped) noexcept;
    HANDLE StepHandle() const noexcept;
    HRESULT Allocate(uint64_t size) noexcept;
    HRESULT Flush() noexcept;
    // A one-shot file operation on the device's frame for Transmit.
    HRESULT NewWrite(CInterfacePtr<IVeskFileIoOperation>* out) noexcept;

    static constexpr int kEngineUnknown = 0;
    static constexpr int kEnginePort = 1;
    static constexpr int kEngineApc = 2;

    CInterfacePtr<CVeskRawDevice> m_device;
    std::atomic<int> m_engine{kEngineUnknown};  // of the device's thread, learnt at the first step
    common::CMutex m_lock;                      // the path
    std::string m_path;                         // as last opened, never relative
};

}  // namespace lorvit
