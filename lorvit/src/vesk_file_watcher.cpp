/*
 * Watches a folder for changes, one request per Commit. Commit attaches a buffer and posts the
 * operation to the device's thread with the code page in the place of the direction; the frame
 * then calls OnMessage, where MSG_IOSTART arms the system request through Start and MSG_IOCOMPLETE
 * converts the records through Rewrite. The watcher receives these calls because it installs
 * itself as the device's handler, so its requests bypass the device's read and write queues. For
 * kSystemRecords the system writes straight into buffer 0; otherwise it writes into buffer 1 and
 * Rewrite fills buffer 0.
 */
#include "vesk_file_watcher.h"

#include "change_records.h"
#include "pal/dir_changes.h"
#include "pal/errors.h"
#include "tavrin/codes.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/codepage.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/wire_values.h"
#include "vesk_raw_device.h"

namespace lorvit {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskFileWatcher");

constexpr uint8_t kStepWatch = STEP_FILE_BIT | STEP_DEVICE;  // the APC engine hands it an I/O routine
constexpr uint32_t kParamArea = 2;
constexpr uint32_t kOwnBuffer = 0;
constexpr uint32_t kSystemBuffer = 1;  // the buffer attached under key 0

// The code page the request carries: never 0 or 1, which the core would take for a direction.
uint32_t PostedCodePage(uint32_t codepage) noexcept {
    // For example, Commit with code page 0 posts 65001, and that is the value Start and OnMessage
    // later see. Code page -1 passes through unchanged, so it can still be recognised as
    // kSystemRecords.
    switch (codepage) {
        case 0:
        case 1:
        case 3:
            return vesksdk::kCodePageUtf8;
        default:
            return codepage;
    }
}

}  // namespace

CVeskFileWatcher* CVeskFileWatcher::New(CVeskRawDevice* device, uint32_t watchSubtree,
                                        uint32_t filter) noexcept {
    if (device == nullptr) return nullptr;
    try {
        auto* watcher = new (std::nothrow) CVeskFileWatcher(device, watchSubtree, filter);
        // The caller receives this first reference. A null result leaves the device untouched, and
        // CreateVeskFileWatcher then closes it.
        if (watcher != nullptr) watcher->AddRef();
        return watcher;
    } catch (...) {
        return nullptr;
    }
}

std::span<const vesksdk::QIEntry> CVeskFileWatcher::InterfaceTable() noexcept {
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CVeskFileWatcher, IVeskFileWatcher>(),
    };
    return kTable;
}

CVeskFileWatcher::CVeskFileWatcher(CVeskRawDevice* device, uint32_t watchSubtree, uint32_t filter)
    : m_device(device), m_filter(filter), m_subtree(watchSubtree) {
    // The folder is already open when the watcher is made, so its frame exists and this call
    // redirects the callbacks at once. The destructor passes null, which makes the device its own
    // handler again.
    m_device->SetHandler(this);
}

CVeskFileWatcher::~CVeskFileWatcher() { m_device->SetHandler(nullptr); }

void CVeskFileWatcher::LastRelease() noexcept { m_device->Close(0); }

HRESULT CVeskFileWatcher::Commit(IVeskIoOperation* lpVeskIoOperation, uint32_t Codepage) noexcept {
    VESK_TRACE(g_logger, "Commit: lpVeskIoOperation=" << lpVeskIoOperation << ", Codepage=" << Codepage);
    CInterfaceQIPtr<IVeskIoOperation> operation(lpVeskIoOperation);
    if (!operation) return E_INVALIDARG;
    void* area = nullptr;
    // The pointer itself is not used; the call is here so that the buffer area exists before the
    // step is posted.
    if (const HRESULT hr = operation->GetIoParams(kParamArea, &area); hr != S_OK) return hr;
    // Start must pick the same index from the posted code page. PostedCodePage keeps the two in
    // step, since it never turns another value into kSystemRecords or the reverse.
    const uint32_t index = Codepage == kSystemRecords ? kOwnBuffer : kSystemBuffer;
    if (const HRESULT hr = operation->AllocIoBuffer(index, nullptr, 0, 0, kChangeBufferSize, nullptr);
        hr != S_OK)
        return hr;
    operation->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
    CInterfacePtr<ITavrinThread> thread = m_device->Thread();
    // The device has had no thread yet, so there is nowhere to post the request.
    if (!thread) return ERROR_INVALID_HANDLE;
    return thread->Post(operation.get(), m_device->GetMessageEvents(), MSG_IOSTART, kStepWatch,
                        PostedCodePage(Codepage), static_cast<IVeskRawDevice*>(m_device.get()));
}

HRESULT CVeskFileWatcher::Start(const IoStepBlock* step, IVeskIoOperation* operation) noexcept {
    // The direction field holds the code page that Commit posted, not 0 or 1.
    const auto codepage = static_cast<uint32_t>(step->direction);
    void* data = nullptr;
    if (const HRESULT hr = operation->GetIoBufferObject(
            codepage == kSystemRecords ? kOwnBuffer : kSystemBuffer, nullptr, &data);
        hr != S_OK)
        return hr;
    if (data == nullptr) return E_INVALIDARG;
    const HANDLE directory = m_device->HandleOf(IO_READ);
    const auto routine = reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(step->routine);
    // The byte count argument is null because the request completes later and the count comes with
    // the completion. Only 1024 of the buffer's 2048 bytes are offered to the system.
    if (ReadDirectoryChangesW(directory, data, kChangeRequestLength, m_subtree != 0, m_filter, nullptr,
                              step->overlapped, routine)) {
        return S_OK;
    }
    const auto error = static_cast<HRESULT>(GetLastError());
    VESK_FAILURE(g_logger, this, "call ReadDirectoryChanges return 0, hFile: " << directory, error);
    return error;
}

void CVeskFileWatcher::Rewrite(IVeskIoOperation* operation, uint32_t codepage) noexcept {
    void* source = nullptr;
    // If either buffer cannot be had, the records are left unconverted; the method has no result
    // through which to say so.
    if (operation->GetIoBufferObject(kSystemBuffer, nullptr, &source) != S_OK || source == nullptr) return;
    void* destination = nullptr;
    if (operation->AllocIoBuffer(kOwnBuffer, nullptr, 0, 0, kChangeBufferSize, &destination) != S_OK ||
        destination == nullptr) {
        return;
    }
    // The source bound is the 1024 bytes the system was allowed to write, while the destination
    // may use all 2048, because names can grow in another code page.
    const RewriteResult result =
        RewriteChangeRecords(static_cast<const unsigned char*>(source), kChangeRequestLength, codepage,
                             static_cast<unsigned char*>(destination), kChangeBufferSize);
    if (result.stopped) {
        VESK_FAILURE(g_logger, this, "change records cut after " << result.records << " records",
                     ERROR_INVALID_PARAMETER);
    }
}

HRESULT CVeskFileWatcher::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                    IUnknown** object) noexcept {
    CInterfaceQIPtr<IVeskIoOperation> operation(object != nullptr ? *object : nullptr);
    switch (message) {
        case MSG_IOSTART:
            // Runs on the frame thread, maybe inside Post: takes no lock.
            if (!operation || lparam1 == 0) return E_INVALIDARG;
            return Start(reinterpret_cast<const IoStepBlock*>(lparam1), operation.get());
        case MSG_IOCOMPLETE: {
            const auto codepage = static_cast<uint32_t>(lparam2);
            // System records already lie in buffer 0, so there is nothing to convert.
            if (codepage == kSystemRecords || !operation) return S_OK;
            uint32_t error = 0;
            operation->GetCompletedResult(&error, nullptr, nullptr);
            if (error == 0) Rewrite(operation.get(), codepage);  // a failed request has no records
            return S_OK;
        }
        default:
            return E_NOTIMPL;
    }
}

}  // namespace lorvit
