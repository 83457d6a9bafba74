#pragma once

// The directory watcher: a folder opened as a raw device, whose adapter serves the watcher. Each Commit arms
// one change request on the frame thread; when it completes with records, they are rewritten for the host in
// buffer 0 (code page -1: the system's own records are left there) before the owner hears of it.
//
// Names use "/" between folder levels ("sub/f.txt"), as paths do on this system; a host written for
// Windows, which expects "\", has to translate. Code pages 0, 1 and 3 travel with the request as 65001 (the
// same text here): the core reads 0 and 1 on a step as its direction.

#include <span>

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"

namespace lorvit {

class CVeskRawDevice;

inline constexpr uint32_t kChangeRequestLength = 1024;  // what the system may write per request
inline constexpr uint32_t kChangeBufferSize = 2048;     // each buffer: room for 1024 bytes in UTF-8
inline constexpr uint32_t kSystemRecords = static_cast<uint32_t>(-1);  // Commit's code page: no rewrite

class CVeskFileWatcher final
    : public vesksdk::CComObject<CVeskFileWatcher, vesksdk::CCloseOnLastReleaseObject, IVeskFileWatcher>,
      public vesksdk::vesk_message_events_impl {
public:
    // A watcher over the open folder device (which it holds), with one reference; null when out of memory.
    static CVeskFileWatcher* New(CVeskRawDevice* device, uint32_t watchSubtree, uint32_t filter) noexcept;
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    CVeskFileWatcher(CVeskRawDevice* device, uint32_t watchSubtree, uint32_t filter);
    ~CVeskFileWatcher() override;

    HRESULT Commit(IVeskIoOperation* lpVeskIoOperation, uint32_t Codepage) noexcept override;
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

private:
    // Closing the folder shuts its frame: a request still armed ends there.
    void LastRelease() noexcept override;
    HRESULT Start(const IoStepBlock* step, IVeskIoOperation* operation) noexcept;
    void Rewrite(IVeskIoOperation* operation, uint32_t codepage) noexcept;

    CInterfacePtr<CVeskRawDevice> m_device;
    const uint32_t m_filter;
    const uint32_t m_subtree;
};

}  // namespace lorvit
