#include "vesk_file.h"

#include <utility>

#include "host_path.h"
#include "log_text.h"
#include "pal/errors.h"
#include "pal/file_info.h"
#include "pal/handles.h"
#include "pal/ioport.h"
#include "pal/synch.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"
#include "vesk_file_system.h"
#include "vesk_raw_device.h"

namespace lorvit {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskFile");

// Sizes and flushes finish inside their step: the step carries an event that is already set, which hands the
// record back to the core at once (a started step is otherwise handed back only by its request's packet or
// routine). lparam2 is the size, or kFlushMark for a flush.
constexpr uint8_t kStepInline = STEP_DEVICE_WAIT;
constexpr uint64_t kFlushMark = ~uint64_t{0};
constexpr uint64_t kLargestSize = INT64_MAX;
constexpr uint32_t kBindShareArea = 0x20000;  // the bound operation's buffers are written
constexpr uint32_t kTransmitOpFlags = OP_FLAG_ONE_SHOT;
constexpr std::string_view kDevicePrefix = "\\\\.\\";

}  // namespace

CVeskFile* CVeskFile::New(CVeskRawDevice* device) noexcept {
    if (device == nullptr) return nullptr;
    try {
        auto* file = new (std::nothrow) CVeskFile(device);
        if (file == nullptr) return nullptr;
        file->AddRef();
        file->ChainControllers();
        return file;
    } catch (...) {
        return nullptr;
    }
}

std::span<const vesksdk::QIEntry> CVeskFile::InterfaceTable() noexcept {
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CVeskFile, IVeskFile>(),
        vesksdk::QIFace<CVeskFile, IVeskRawDevice, IVeskFile>(),
        vesksdk::QIFace<CVeskFile, IVeskIoDevice, IVeskFile>(),
        vesksdk::QIFace<CVeskFile, IObjectHolder, IVeskFile>(),
        vesksdk::QIFace<CVeskFile, IVeskIoObject>(),
        vesksdk::QIFace<CVeskFile, IDataRwInvoke>(),
        vesksdk::QIFace<CVeskFile, IDataTransmit>(),
    };
    return kTable;
}

CVeskFile::CVeskFile(CVeskRawDevice* device) : m_device(device) {}

CVeskFile::~CVeskFile() {
    // The device may outlive this file in a frame's hands for a moment: it must not call back here.
    if (m_device) m_device->SetHandler(nullptr);
}

void CVeskFile::ChainControllers() noexcept {
    CVeskFileSystem* plugin = m_device->Plugin();
    CInterfacePtr<InstancesManager> manager = plugin != nullptr ? plugin->Manager() : nullptr;
    for (uint32_t side : {HOLDER_READ_CONTROLLER, HOLDER_WRITE_CONTROLLER}) {
        CInterfacePtr<ISpeedController> combining;
        vesksdk::HolderGetInto(static_cast<IVeskRawDevice*>(m_device.get()), side, 0, &combining);
        if (!combining) continue;
        if (plugin != nullptr) {
            CInterfacePtr<ISpeedController> shared;
            vesksdk::HolderGetInto(static_cast<IObjectHolder*>(plugin), side, 0, &shared);
            if (shared) combining->Set(HOLDER_SPEED_SHARED, 0, shared.get());
        }
        CInterfacePtr<ISpeedController> own;
        if (manager) {
            manager->NewInstance(nullptr, SPEED_SINGLE, IID_ISpeedController, vesksdk::PutVoid(own));
        }
        if (own) combining->Set(HOLDER_SPEED_OWN, 0, own.get());
    }
}

HRESULT CVeskFile::Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept {
    if (index == HOLDER_SELF) {
        if (ppv == nullptr) return E_INVALIDARG;
        return QueryInterface(riid, ppv);
    }
    return m_device->Get(index, reserved, riid, ppv);
}

HRESULT CVeskFile::Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept {
    return m_device->Set(index, reserved, object);
}

HRESULT CVeskFile::IsOpened(IStringSetter* kind) noexcept { return m_device->IsOpened(kind); }

HRESULT CVeskFile::GetBlockSize(uint32_t* size) noexcept { return m_device->GetBlockSize(size); }

HRESULT CVeskFile::GetHandle(uint32_t index, uint64_t* handle) noexcept {
    return m_device->GetHandle(index, handle);
}

HRESULT CVeskFile::Read(IVeskIoOperation* lpVeskIoOperation) noexcept {
    return m_device->Read(lpVeskIoOperation);
}

HRESULT CVeskFile::Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept {
    return m_device->Write(lpVeskIoOperation, ttl);
}

HRESULT CVeskFile::Close(uint32_t how) noexcept { return m_device->Close(how); }

HRESULT CVeskFile::Detach(uint32_t Level) noexcept { return m_device->Detach(Level); }

HRESULT CVeskFile::Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE hDeviceHandle,
                          HANDLE hDeviceHandle2, IVeskIoOperation* lpVeskIoOperation) noexcept {
    m_device->SetHandler(this);
    return m_device->Attach(thread, type, copy, hDeviceHandle, hDeviceHandle2, lpVeskIoOperation);
}

HRESULT CVeskFile::Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    if (existing != nullptr) return existing->QueryInterface(riid, ppv);
    *ppv = nullptr;
    CInterfacePtr<CVeskRawDevice> device;
    if (const HRESULT hr = m_device->Clone(nullptr, IID_IVeskRawDevice, vesksdk::PutVoid(device)); hr != S_OK)
        return hr;
    // The clone's controllers get limiters of their own, in place of the ones the device clone shares.
    CInterfacePtr<CVeskFile> copy(New(device.get()), false);
    if (!copy) return E_OUTOFMEMORY;
    try {
        common::CMutexGuard guard(m_lock);
        copy->m_path = m_path;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return copy->QueryInterface(riid, ppv);
}

HRESULT CVeskFile::Open(ITavrinThread* thread, tagSTRING path, uint32_t access, uint32_t shared,
                        void* security, uint32_t create, uint32_t flags) noexcept {
    if (m_device->IsOpened(nullptr) == S_OK) return S_FALSE;
    std::string name;
    try {
        if (path.text != nullptr && path.length != 0) {
            CVeskFileSystem* plugin = m_device->Plugin();
            CInterfacePtr<InstancesManager> manager = plugin != nullptr ? plugin->Manager() : nullptr;
            std::string converted = FilePath(manager.get(), path);
            if (converted.empty()) return E_INVALIDARG;
            common::CMutexGuard guard(m_lock);
            m_path = std::move(converted);
        }
        common::CMutexGuard guard(m_lock);
        if (m_path.empty()) return E_INVALIDARG;
        name.reserve(kDevicePrefix.size() + m_path.size());
        name.append(kDevicePrefix).append(m_path);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_device->SetHandler(this);
    return m_device->Open(thread, vesksdk::MakeStringPair(name), access, shared, security, create, flags);
}

HRESULT CVeskFile::GetFileSize(uint64_t* pFileSize) noexcept {
    VESK_TRACE(g_logger, "GetFileSize: pFileSize=" << pFileSize);
    if (pFileSize == nullptr) return E_INVALIDARG;
    if (m_device->IsOpened(nullptr) != S_OK) return ERROR_INVALID_HANDLE;
    HANDLE h = m_device->HandleOf(IO_READ);
    if (h == INVALID_HANDLE_VALUE) h = m_device->HandleOf(IO_WRITE);
    DWORD high = 0;
    const DWORD low = ::GetFileSize(h, &high);
    if (low == INVALID_FILE_SIZE) {
        // A low half of all ones is a size too; the last error tells.
        if (const auto error = static_cast<HRESULT>(GetLastError()); error != 0) {
            VESK_FAILURE(g_logger, this, "call GetFileSize, hFile: " << h, error);
            return error;
        }
    }
    *pFileSize = (uint64_t{high} << 32) | low;
    return S_OK;
}

static HANDLE ReadyEvent() noexcept {
    // Made once and never closed: steps of any frame may still wait on it while the process ends.
    static const HANDLE event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    return event;
}

HRESULT CVeskFile::PostStep(uint64_t value, IVeskIoOperation* operation) noexcept {
    CInterfacePtr<ITavrinThread> thread = m_device->Thread();
    CInterfacePtr<ITavrin> frame = m_device->Frame();
    if (!thread || !frame) return ERROR_INVALID_HANDLE;
    if (m_engine.load(std::memory_order_acquire) == kEngineUnknown) {
        // A completion-port thread answers -1; the other engine hands out an event, which is not needed.
        uint64_t out = 0;
        if (CInterfaceQIPtr<Iocp> port(thread.get()); port) port->AssociateHandle(StepHandle(), 0, &out);
        if (out != ~uint64_t{0} && out != 0)
            CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(out)));
        m_engine.store(out == ~uint64_t{0} ? kEnginePort : kEngineApc, std::memory_order_release);
    }
    // The owner hears of it as of a write. The frame as object: the step's answer is the result, with no
    // request for the core to ask after.
    operation->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
    return thread->Post(operation, m_device->GetMessageEvents(), MSG_IOSTART, kStepInline, value,
                        frame.get());
}

HANDLE CVeskFile::StepHandle() const noexcept {
    const HANDLE h = m_device->HandleOf(IO_READ);
    return h != INVALID_HANDLE_VALUE ? h : m_device->HandleOf(IO_WRITE);
}

HRESULT CVeskFile::FinishInline(OVERLAPPED* overlapped) noexcept {
    overlapped->hEvent = ReadyEvent();  // the other engine waits on it
    if (m_engine.load(std::memory_order_acquire) != kEnginePort) return S_OK;
    // A completion port hands the step back with a packet: a request of no bytes brings it once done.
    if (ReadFile(StepHandle(), nullptr, 0, nullptr, overlapped)) return S_OK;
    const auto error = static_cast<HRESULT>(GetLastError());
    return error == static_cast<HRESULT>(ERROR_IO_PENDING) ? S_OK : error;
}

HRESULT CVeskFile::SetFileSize(uint64_t FileSize, IVeskIoOperation* lpVeskIoOperation) noexcept {
    VESK_TRACE(g_logger, "SetFileSize: FileSize=" << FileSize << ", lpVeskIoOperation=" << lpVeskIoOperation);
    if (m_device->IsOpened(nullptr) != S_OK) return ERROR_INVALID_HANDLE;
    if (FileSize > kLargestSize) return E_INVALIDARG;  // no file position reaches it
    if (lpVeskIoOperation != nullptr) return PostStep(FileSize, lpVeskIoOperation);
    return Allocate(FileSize);
}

HRESULT CVeskFile::FlushBuffer(IVeskIoOperation* lpVeskIoOperation) noexcept {
    VESK_TRACE(g_logger, "FlushBuffer: lpVeskIoOperation=" << lpVeskIoOperation);
    if (m_device->IsOpened(nullptr) != S_OK) return ERROR_INVALID_HANDLE;
    if (lpVeskIoOperation != nullptr) return PostStep(kFlushMark, lpVeskIoOperation);
    return Flush();
}

HRESULT CVeskFile::Flush() noexcept {
    const HANDLE h = m_device->HandleOf(IO_WRITE);
    if (h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    if (FlushFileBuffers(h)) return S_OK;
    const auto error = static_cast<HRESULT>(GetLastError());
    if (error == static_cast<HRESULT>(ERROR_INVALID_HANDLE)) return S_OK;  // a handle without write access
    VESK_FAILURE(g_logger, nullptr, "call FlushFileBuffers return 0, hFile: " << h, error);
    return error;
}

HRESULT CVeskFile::Allocate(uint64_t size) noexcept {
    const HANDLE h = m_device->HandleOf(IO_WRITE);
    if (h == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
    DWORD high = 0;
    const DWORD low = ::GetFileSize(h, &high);
    const bool known = low != INVALID_FILE_SIZE || GetLastError() == 0;
    const bool grows = !known || size > ((uint64_t{high} << 32) | low);
    if (grows && FastAllocation()) {
        // Blocks reserved up front; a file system that cannot is sized the plain way below, silently.
        FILE_ALLOCATION_INFO info{};
        info.AllocationSize.QuadPart = static_cast<int64_t>(size);
        SetFileInformationByHandle(h, FileAllocationInfo, &info, sizeof info);
    }
    LONG sizeHigh = static_cast<LONG>(size >> 32);
    const DWORD at = SetFilePointer(h, static_cast<LONG>(static_cast<uint32_t>(size)), &sizeHigh, FILE_BEGIN);
    HRESULT error = S_OK;
    if (at == INVALID_SET_FILE_POINTER) error = static_cast<HRESULT>(GetLastError());
    if (error == S_OK && !SetEndOfFile(h)) error = static_cast<HRESULT>(GetLastError());
    if (error != S_OK) {
        VESK_FAILURE(g_logger, nullptr, "alloc filesize: " << size << ", hFile: " << h, error);
    }
    return error;
}

HRESULT CVeskFile::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                             IUnknown** object) noexcept {
    // Runs on the frame thread, maybe inside Post: takes no lock of the device.
    if (message == MSG_IOSTART && lparam1 != 0 && lparam2 == kStepInline) {
        const auto* step = reinterpret_cast<const IoStepBlock*>(lparam1);
        const HRESULT hr = step->direction == kFlushMark ? Flush() : Allocate(step->direction);
        if (hr != S_OK) return hr;  // completes the operation with it
        return FinishInline(step->overlapped);
    }
    return m_device->OnMessage(message, lparam1, lparam2, object);
}

HRESULT CVeskFile::NewWrite(CInterfacePtr<IVeskFileIoOperation>* out) noexcept {
    CInterfacePtr<ITavrin> frame = m_device->Frame();
    CVeskFileSystem* plugin = m_device->Plugin();
    if (!frame || plugin == nullptr) return E_INVALIDARG;  // a closed file has no frame to make it
    return plugin->CreateVeskIoOperation(frame.get(), OP_TYPE_DEFAULT, kTransmitOpFlags,
                                         IID_IVeskFileIoOperation, vesksdk::PutVoid(*out));
}

HRESULT CVeskFile::Transmit(IUnknown* object, const void* data, uint64_t position) noexcept {
    if (object == nullptr) {
        if (data != nullptr) return E_INVALIDARG;
        return Flush();
    }
    CInterfacePtr<IVeskFileIoOperation> file;
    if (CInterfaceQIPtr<IStringSetter> setter(object); setter) {
        tagSTRING text{};
        if (setter->Get(&text) != S_OK || text.text == nullptr || text.length == 0) return E_INVALIDARG;
        if (const HRESULT hr = NewWrite(&file); hr != S_OK) return hr;
        if (const HRESULT hr = file->AllocIoBuffer(0, text.text, 0, text.length, text.length, nullptr);
            hr != S_OK)
            return hr;
        if (const HRESULT hr = file->SetIoBuffer(0, text.length, text.length); hr != S_OK) return hr;
    } else if (CInterfaceQIPtr<IVeskFileIoOperation> own(object); own) {
        return m_device->Write(own.get(), 0);  // at its own position
    } else if (CInterfaceQIPtr<IVeskIoOperation> plain(object); plain) {
        CInterfacePtr<ITavrinThread> thread = m_device->Thread();
        if (!thread) return E_INVALIDARG;
        if (const HRESULT hr = NewWrite(&file); hr != S_OK) return hr;
        // The given operation's buffers are written, and its owner is told when the write completes.
        if (const HRESULT hr = thread->BindVeskIoOperation(plain.get(), file.get(), kBindShareArea, 0);
            hr != S_OK)
            return hr;
    } else {
        return E_INVALIDARG;
    }
    file->SetPosition(position);
    return m_device->Write(file.get(), 0);
}

}  // namespace lorvit
