/*
 * Runs overlapped reads and writes on a file or device, one at a time per direction and in queue
 * order. Open or Attach creates a frame on the owner thread and publishes the handles. Read and
 * Write append to a queue whose head Start posts; the frame then calls OnMessage, where
 * MSG_IOSTART issues the system call and MSG_IOCOMPLETE removes the head and starts the next.
 * Close and Detach end this through Shut, after which the device can be attached again. m_lock
 * guards queues, frame and thread and is not held across Post, while the handles are atomics.
 */
#include "vesk_raw_device.h"

#include <string>
#include <utility>

#include "log_text.h"
#include "pal/handles.h"
#include "pal/ioport.h"
#include "pal/sysinfo.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"
#include "vesk_file_system.h"

namespace lorvit {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskRawDevice");

constexpr uint32_t kHeldReadController = 0;
constexpr uint32_t kHeldWriteController = 1;
constexpr uint32_t kHeldReadFirst = 2;
constexpr uint32_t kHeldWriteFirst = 3;
constexpr uint32_t kHeldFrame = 4;
constexpr uint32_t kHeldSelf = 5;
constexpr uint32_t kHeldPlugin = 6;
constexpr uint32_t kHeldThread = 7;
constexpr uint64_t kCombiningController = 1;
constexpr uint32_t kDefaultReadSize = 1024;
constexpr uint32_t kParamArea = 2;
constexpr uint8_t kStepDevice = STEP_FILE | 1;  // a device step without a file position
constexpr HRESULT kCancelled = 1223;            // ERROR_CANCELLED: the operation was closed meanwhile

uint32_t PageSize() noexcept {
    // Asked of the system once; the static's initialisation is thread-safe, so concurrent first
    // callers are fine.
    static const uint32_t size = [] {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        return static_cast<uint32_t>(info.dwPageSize);
    }();
    return size;
}

}  // namespace

CVeskRawDevice* CVeskRawDevice::New(CVeskFileSystem* plugin, const char* kind,
                                    ITavrinThread* thread) noexcept {
    try {
        auto* device = new (std::nothrow) CVeskRawDevice(plugin, kind, thread);
        // The result carries one reference for the caller, which is why callers wrap it in a
        // CInterfacePtr with false.
        if (device != nullptr) device->AddRef();
        return device;
    } catch (...) {
        return nullptr;
    }
}

std::span<const vesksdk::QIEntry> CVeskRawDevice::InterfaceTable() noexcept {
    // IVeskIoDevice and IObjectHolder are answered through the IVeskRawDevice face, which settles
    // which base pointer callers get.
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CVeskRawDevice, IVeskRawDevice>(),
        vesksdk::QIFace<CVeskRawDevice, IVeskIoDevice, IVeskRawDevice>(),
        vesksdk::QIFace<CVeskRawDevice, IObjectHolder, IVeskRawDevice>(),
        vesksdk::QIFace<CVeskRawDevice, IVeskIoObject>(),
        vesksdk::QIFace<CVeskRawDevice, IDataRwInvoke>(),
        vesksdk::QIFace<CVeskRawDevice, IDataTransmit>(),
        vesksdk::QIFace<CVeskRawDevice, IVeskIoResult>(),
    };
    return kTable;
}

CVeskRawDevice::CVeskRawDevice(CVeskFileSystem* plugin, const char* kind, ITavrinThread* thread)
    : m_thread(thread), m_plugin(plugin), m_kind(kind) {
    CInterfacePtr<InstancesManager> manager = plugin != nullptr ? plugin->Manager() : nullptr;
    // Without a manager both controllers stay null: Get then answers S_FALSE for indexes 0 and 1,
    // and Set answers E_NOTIMPL for 2 and 3.
    if (!manager) return;
    for (auto& controller : m_controllers) {
        manager->NewInstance(nullptr, kCombiningController, IID_ISpeedController,
                             reinterpret_cast<void**>(controller.put()));
    }
}

CVeskRawDevice::~CVeskRawDevice() = default;

// Looks up a companion by index. Something known but absent, such as the frame of a closed device,
// gives S_FALSE with a null *ppv, while an unknown index gives E_NOTIMPL. S_FALSE passes
// SUCCEEDED(), so callers must compare with S_OK or test the pointer.
HRESULT CVeskRawDevice::Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    CInterfacePtr<IUnknown> object;
    {
        common::CMutexGuard guard(m_lock);
        switch (index) {
            case kHeldReadController:
            case kHeldWriteController:
                object = m_controllers[index].get();
                break;
            case kHeldFrame:
                if (!m_frame) return S_FALSE;
                // For controllers, frame and thread only a reference is taken here; their
                // QueryInterface runs below, after the lock is gone.
                object = m_frame.get();
                break;
            case kHeldSelf:
                return QueryInterface(riid, ppv);
            case kHeldPlugin:
                if (m_plugin == nullptr) return S_FALSE;
                return static_cast<IVeskFileSystem*>(m_plugin)->QueryInterface(riid, ppv);
            case kHeldThread:
                if (!m_thread) return S_FALSE;
                object = m_thread.get();
                break;
            default:
                return E_NOTIMPL;
        }
    }
    if (!object) return S_FALSE;
    return object->QueryInterface(riid, ppv);
}

// Indexes 0 and 1 replace a direction's whole combining controller. Indexes 2 and 3 keep it and
// place the object in its slot 0, so index 3 reaches m_controllers[1]->Set(0, 0, object).
HRESULT CVeskRawDevice::Set(uint32_t index, uint32_t, IUnknown* object) noexcept {
    switch (index) {
        case kHeldReadController:
        case kHeldWriteController: {
            CInterfaceQIPtr<ISpeedController> controller(object);
            // A null object ends here too, so a controller cannot be cleared through this call.
            if (!controller) return E_INVALIDARG;
            common::CMutexGuard guard(m_lock);
            m_controllers[index] = controller.get();
            return S_OK;
        }
        case kHeldReadFirst:
        case kHeldWriteFirst: {
            CInterfacePtr<ISpeedController> controller;
            {
                common::CMutexGuard guard(m_lock);
                controller = m_controllers[index - kHeldReadFirst];
            }
            // Happens when the device was built without a manager and no controller has been set
            // since.
            if (!controller) return E_NOTIMPL;
            return controller->Set(0, 0, object);
        }
        default:
            return E_NOTIMPL;
    }
}

HRESULT CVeskRawDevice::IsOpened(IStringSetter* kind) noexcept {
    // The kind is reported whether or not the device is open; only the return value tells that.
    if (kind != nullptr) kind->Set(vesksdk::MakeStringPair(m_kind));
    common::CMutexGuard guard(m_lock);
    return m_frame ? S_OK : S_FALSE;
}

HRESULT CVeskRawDevice::GetBlockSize(uint32_t* size) noexcept {
    if (size != nullptr) *size = PageSize();
    return S_OK;
}

HRESULT CVeskRawDevice::GetHandle(uint32_t index, uint64_t* handle) noexcept {
    if (index > 1) return E_INVALIDARG;
    const HANDLE h = Handle(index);
    if (handle != nullptr) *handle = reinterpret_cast<uintptr_t>(h);
    // On a direction without a handle the caller still receives INVALID_HANDLE_VALUE in *handle,
    // together with S_FALSE.
    return h == INVALID_HANDLE_VALUE ? S_FALSE : S_OK;
}

// Appends an operation to a direction's queue and starts it if nothing is ahead of it. With A and
// then B queued for reading, A makes the size 1 and is posted, and B makes it 2 and returns
// S_FALSE. When A completes, Completed removes it and posts B.
HRESULT CVeskRawDevice::Queue(uint32_t direction, IVeskIoOperation* operation) noexcept {
    if (operation == nullptr) return E_INVALIDARG;
    // Must be called with m_lock held, because it reads m_frame. On a closed device a read is
    // refused with E_ACCESSDENIED and a write with ERROR_INVALID_HANDLE.
    const auto refusal = [&]() -> HRESULT {
        if (!m_frame) return direction == 0 ? E_ACCESSDENIED : ERROR_INVALID_HANDLE;
        if (direction == 1 && Handle(1) == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
        return S_OK;
    };
    {
        common::CMutexGuard guard(m_lock);
        if (const HRESULT hr = refusal(); hr != S_OK) return hr;
    }
    operation->SetOpParams(MSG_IOCOMPLETE, nullptr, direction == 0 ? IO_READ : IO_WRITE);
    // The step shares the operation's buffer area, which must exist before the step is posted.
    void* area = nullptr;
    if (const HRESULT hr = operation->GetIoParams(kParamArea, &area); hr != S_OK) return hr;
    try {
        common::CMutexGuard guard(m_lock);
        // Checked a second time because the lock was free during the calls on the operation, and
        // Close may have run meanwhile. An entry added after that would sit in the queue of a
        // closed device.
        if (const HRESULT hr = refusal(); hr != S_OK) return hr;
        m_queues[direction].push_back(OperationEntry{CInterfacePtr<IVeskIoOperation>(operation), false});
        // Something is already ahead, and its completion will reach this entry through Start.
        if (m_queues[direction].size() > 1) return S_FALSE;  // it waits its turn
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = Start(direction);
    return hr == kCancelled ? S_OK : hr;
}

HRESULT CVeskRawDevice::Read(IVeskIoOperation* lpVeskIoOperation) noexcept {
    return Queue(0, lpVeskIoOperation);
}

HRESULT CVeskRawDevice::Write(IVeskIoOperation* lpVeskIoOperation, uint64_t) noexcept {
    return Queue(1, lpVeskIoOperation);
}

// Posts the head of one direction's queue and goes on until a step stays under way or the queue is
// empty. S_FALSE means a step is pending, S_OK that nothing is left. Called from Queue for a first
// entry and from Completed for the following ones, without m_lock held.
HRESULT CVeskRawDevice::Start(uint32_t direction) noexcept {
    // Files and devices use different step kinds, since a device step has no file position.
    const uint64_t kind = IsFile() ? STEP_FILE : kStepDevice;
    for (;;) {
        CInterfacePtr<IVeskIoOperation> operation;
        CInterfacePtr<ITavrinThread> thread;
        {
            common::CMutexGuard guard(m_lock);
            auto& entries = m_queues[direction];
            if (entries.empty()) return S_OK;
            OperationEntry& head = entries.front();
            // The head is already under way, so its completion will continue the queue.
            if (head.started) return S_FALSE;
            // Only the caller that marks the head posts it, so the direction keeps its order.
            head.started = true;
            // Local references keep the operation and the thread alive during Post even if Close
            // empties the queue.
            operation = head.operation;
            thread = m_thread;
        }
        if (!thread) return ERROR_INVALID_HANDLE;
        // Posted without the lock: the core takes its frame's and the record's locks inside Post, and its
        // frame thread holds those while it calls this device back.
        const HRESULT hr = thread->Post(operation.get(), GetMessageEvents(), MSG_IOSTART, kind, direction,
                                        static_cast<IVeskRawDevice*>(this));
        if (hr == S_FALSE) return S_FALSE;  // under way; message 8 starts the next
        // Finished at once or refused: the next one goes.
        CInterfacePtr<IVeskIoOperation> finished;
        // Taken after finished is declared, so the guard is destroyed first and the reference is
        // dropped outside the lock.
        common::CMutexGuard guard(m_lock);
        auto& entries = m_queues[direction];
        // During Post the queue may have been emptied by Shut, or its head removed by a
        // completion. Comparing the pointers keeps a different operation from being popped in its
        // place.
        if (!entries.empty() && entries.front().operation.get() == operation.get()) {
            finished = std::move(entries.front().operation);
            entries.pop_front();
        }
    }
}

// Removes a finished operation and moves its direction on. A completion that does not match the
// head pops nothing; if that head is already under way, Start sees its mark and returns without
// posting it twice.
void CVeskRawDevice::Completed(uint32_t direction, IVeskIoOperation* operation) noexcept {
    CInterfacePtr<IVeskIoOperation> finished;
    {
        common::CMutexGuard guard(m_lock);
        auto& entries = m_queues[direction];
        if (entries.empty()) return;
        if (entries.front().operation.get() == operation) {
            finished = std::move(entries.front().operation);
            entries.pop_front();
        }
    }
    // Releases the finished operation outside the lock and before the next one is posted.
    finished = CInterfacePtr<IVeskIoOperation>();
    Start(direction);
}

HRESULT CVeskRawDevice::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                  IUnknown** object) noexcept {
    switch (message) {
        case MSG_IOSTART: {
            // May run inside Post on the frame thread: takes no lock of the device.
            CInterfaceQIPtr<IVeskIoOperation> operation(object != nullptr ? *object : nullptr);
            if (!operation || lparam1 == 0) return E_INVALIDARG;
            return StartStep(reinterpret_cast<IoStepBlock*>(lparam1), operation.get());
        }
        case MSG_IOCOMPLETE: {
            // The value is the direction given to Post and indexes the two queues, so anything
            // above 1 is ignored.
            if (lparam2 > 1) return S_OK;
            CInterfaceQIPtr<IVeskIoOperation> operation(object != nullptr ? *object : nullptr);
            Completed(static_cast<uint32_t>(lparam2), operation.get());
            return S_OK;
        }
        default:
            return E_NOTIMPL;
    }
}

// Issues the system call for one posted step. S_FALSE means the transfer is pending or did not
// cover the area's whole size, S_OK that it did, and other values are the system's error. It runs
// on the frame thread and depends on the handles being readable without m_lock.
HRESULT CVeskRawDevice::StartStep(IoStepBlock* step, IVeskIoOperation* operation) noexcept {
    tag_OSBUFFER_IOAREA* area = step->area;
    if (area == nullptr) return E_INVALIDARG;
    const uint32_t direction = static_cast<uint32_t>(step->direction & 1);
    // A read posted without a buffer gets one of 1024 bytes. A write without one has nothing to
    // send and is refused by the next check.
    if (direction == 0 && area->count == 0) {
        if (const HRESULT hr = operation->SetIoBuffer(0, kDefaultReadSize, 0); hr != S_OK) return hr;
    }
    // Checked after SetIoBuffer as well, because entries[0] is read next.
    if (area->count == 0 || area->entries == nullptr) return E_INVALIDARG;
    // One step moves the first entry only.
    const IoBufferEntry entry = area->entries[0];
    const HANDLE h = Handle(direction);
    const auto routine = reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(step->routine);
    OVERLAPPED* ov = step->overlapped;
    DWORD bytes = 0;
    BOOL ok;
    // With a completion routine the Ex calls are used, and the system runs the routine when the
    // transfer ends. Without one, the plain calls report through the OVERLAPPED.
    if (routine != nullptr) {
        ok = direction == 0 ? ReadFileEx(h, entry.pointer, entry.length, ov, routine)
                            : WriteFileEx(h, entry.pointer, entry.length, ov, routine);
    } else {
        ok = direction == 0 ? ReadFile(h, entry.pointer, entry.length, &bytes, ov)
                            : WriteFile(h, entry.pointer, entry.length, &bytes, ov);
    }
    // With an area size of 4096 and a first entry of 4096 this gives S_OK; with a size of 8192 and
    // the same entry it gives S_FALSE.
    if (ok) return area->size != entry.length ? S_FALSE : S_OK;
    const HRESULT error = static_cast<HRESULT>(GetLastError());
    // Pending is the normal course of an overlapped call, not a failure, so it is neither logged
    // nor returned as an error.
    if (error == ERROR_IO_PENDING) return S_FALSE;
    const uint64_t offset = (uint64_t{ov->OffsetHigh} << 32) | ov->Offset;
    VESK_FAILURE(g_logger, this,
                 "post opdata: " << static_cast<const void*>(ov) << " to "
                                 << (direction == 0 ? "recv" : "send")
                                 << (IsFile() ? ", hFile: " : ", hDevice: ") << h << "/" << offset,
                 error);
    // System errors are returned as plain positive codes, which FAILED() does not recognise.
    // Callers have to compare with S_OK, as the code here does.
    return error;
}

HRESULT CVeskRawDevice::GetOverlappedResult(uint32_t index, OVERLAPPED* overlapped,
                                            uint32_t* transferred) noexcept {
    DWORD bytes = 0;
    // A one-way device has one handle: a result asked of the missing one is the other's.
    HANDLE h = Handle(index & 1);
    // On a device opened for reading only, index 1 finds no handle and falls back to the one of
    // index 0.
    if (h == INVALID_HANDLE_VALUE) h = Handle((index & 1) ^ 1);
    // The leading :: selects the system function; without it the name would mean this method.
    // FALSE asks for the result without waiting.
    if (::GetOverlappedResult(h, overlapped, &bytes, FALSE)) {
        if (transferred != nullptr) *transferred = bytes;
        return S_OK;
    }
    const auto error = static_cast<HRESULT>(GetLastError());
    // The end of a file is a read that moved nothing.
    if (IsFile() && index == 0 && error == static_cast<HRESULT>(ERROR_HANDLE_EOF)) return S_OK;
    return error;
}

// Opens a path and attaches the handle to the device as its owner. An already open device answers
// S_FALSE and is left as it is. That first test only saves work: Attach decides again under the
// lock when two callers race.
HRESULT CVeskRawDevice::Open(ITavrinThread* thread, tagSTRING path, uint32_t access, uint32_t shared,
                             void* security, uint32_t create, uint32_t flags) noexcept {
    VESK_TRACE(g_logger, "Open: thread=" << thread << ", path=" << LogText(path) << ", access=" << access
                                         << ", shared=" << shared << ", security=" << security
                                         << ", create=" << create << ", flags=" << flags);
    {
        common::CMutexGuard guard(m_lock);
        if (m_frame) return S_FALSE;
    }
    if (path.text == nullptr || path.length == 0) return E_INVALIDARG;
    std::string name;
    try {
        // Copied because the incoming text comes with a length, while CreateFileA needs a
        // terminating zero.
        name.assign(path.text, path.length);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // FILE_FLAG_OVERLAPPED is added whatever the caller asks for, since each step passes an
    // OVERLAPPED and the handle is tied to the thread's port.
    const HANDLE h = CreateFileA(name.c_str(), access, shared, static_cast<SECURITY_ATTRIBUTES*>(security),
                                 create, flags | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const auto error = static_cast<HRESULT>(GetLastError());
        VESK_FAILURE(g_logger, this,
                     "open " << LogText(name) << ", dwDesiredAccess: " << access
                             << ", dwShareMode: " << shared << ", dwCreationDisposition: " << create,
                     error);
        return error;
    }
    HANDLE readHandle = h;
    HANDLE writeHandle = h;
    // The generic bits decide which directions exist: GENERIC_READ alone leaves the write handle
    // invalid, so Queue refuses writes. Access without either bit, such as FILE_LIST_DIRECTORY,
    // keeps the handle for both.
    if ((access & (GENERIC_READ | GENERIC_WRITE)) != 0) {
        readHandle = (access & GENERIC_READ) != 0 ? h : INVALID_HANDLE_VALUE;
        writeHandle = (access & GENERIC_WRITE) != 0 ? h : INVALID_HANDLE_VALUE;
    }
    // A copy value of 0 makes the device the owner, so Close will close the handle.
    const HRESULT hr = Attach(thread, 0, 0, readHandle, writeHandle, nullptr);
    // A handle nobody took is not left behind.
    if (hr != S_OK) CloseHandle(h);
    return hr;
}

// Binds handles to a new frame on the owner thread and marks the device open. The handles may be
// equal, or one may be INVALID_HANDLE_VALUE for a one-way device. A non-zero copy leaves their
// ownership with the caller, so Shut will not close them. An operation passed along is completed
// with error 0 once the device is open, or at once if it already was.
HRESULT CVeskRawDevice::Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE hDeviceHandle,
                               HANDLE hDeviceHandle2, IVeskIoOperation* lpVeskIoOperation) noexcept {
    VESK_TRACE(g_logger, "Attach: thread=" << thread << ", type=" << type << ", copy=" << copy
                                           << ", hDeviceHandle=" << hDeviceHandle << "/" << hDeviceHandle2
                                           << ", lpVeskIoOperation=" << lpVeskIoOperation);
    CInterfacePtr<ITavrinThread> owner;
    bool open = false;
    {
        common::CMutexGuard guard(m_lock);
        open = static_cast<bool>(m_frame);
        if (!open) {
            // The first thread stays for the device's lifetime: Shut does not clear it, so a later
            // Attach with another thread still uses the first. A null thread is accepted when one
            // is already known, as in a clone.
            if (!m_thread) m_thread = thread;
            owner = m_thread;
        }
    }
    if (open) {
        if (lpVeskIoOperation != nullptr) vesksdk::CompleteVeskIoOperation(lpVeskIoOperation, 0, nullptr);
        return S_FALSE;
    }
    if (!owner) return E_INVALIDARG;
    vesksdk::vesk_message_events_impl* handler = m_handler.load(std::memory_order_acquire);
    // The callback target is set before the frame exists, because CreateTavrin receives
    // GetMessageEvents() and may call back from then on. A handler set earlier through SetHandler
    // takes precedence over the device.
    SetTarget(handler != nullptr ? handler : this);
    CInterfacePtr<ITavrin> frame;
    if (const HRESULT hr = owner->CreateTavrin(GetMessageEvents(), 0, frame.put()); hr != S_OK) return hr;
    if (!frame) return E_FAIL;
    // Associated once each; a handle already associated elsewhere is refused harmlessly by the layer.
    if (CInterfaceQIPtr<Iocp> port(owner.get()); port) {
        if (hDeviceHandle != INVALID_HANDLE_VALUE) port->AssociateHandle(hDeviceHandle, 0, nullptr);
        // Open passes the same handle twice for two-way access, and it must be associated just
        // once.
        if (hDeviceHandle2 != INVALID_HANDLE_VALUE && hDeviceHandle2 != hDeviceHandle) {
            port->AssociateHandle(hDeviceHandle2, 0, nullptr);
        }
    }
    {
        common::CMutexGuard guard(m_lock);
        // The frame was created without the lock, so the state has to be tested again before it is
        // stored.
        if (m_frame) {
            // Another Attach won meanwhile; this frame goes.
            frame->Shutdown();
            return S_FALSE;
        }
        m_frame = std::move(frame);
        // Stored as atomics because StartStep needs them on the frame thread, where it must not
        // take m_lock.
        m_handles[0].store(hDeviceHandle, std::memory_order_release);
        m_handles[1].store(hDeviceHandle2, std::memory_order_release);
        m_copy = copy;
    }
    if (lpVeskIoOperation != nullptr) vesksdk::CompleteVeskIoOperation(lpVeskIoOperation, 0, nullptr);
    return S_OK;
}

// Redirects the frame's callbacks to another object, or back to the device when handler is null.
// With no frame yet, the value is only kept, and Attach applies it. The handler is held as a bare
// pointer, so its owner must reset it before going away, as the watcher's destructor does.
void CVeskRawDevice::SetHandler(vesksdk::vesk_message_events_impl* handler) noexcept {
    m_handler.store(handler, std::memory_order_release);
    common::CMutexGuard guard(m_lock);
    if (m_frame) SetTarget(handler != nullptr ? handler : this);
}

CInterfacePtr<ITavrinThread> CVeskRawDevice::Thread() noexcept {
    common::CMutexGuard guard(m_lock);
    return m_thread;
}

CInterfacePtr<ITavrin> CVeskRawDevice::Frame() noexcept {
    common::CMutexGuard guard(m_lock);
    return m_frame;
}

// Takes the device down in a fixed order: callbacks stop, the state is emptied under the lock,
// handles are closed, then frame and queued operations are released. A second call finds no frame
// and returns S_FALSE. closeHandles separates Close from Detach, which leaves the handles open.
HRESULT CVeskRawDevice::Shut(bool closeHandles) noexcept {
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_frame) return S_FALSE;
        frame = m_frame;
    }
    // No callback runs after this; the steps in flight end with the frame's shut-down.
    vesk_message_events_impl::Detach(frame.get());
    std::deque<OperationEntry> taken[2];
    HANDLE handles[2];
    bool owned = false;
    {
        common::CMutexGuard guard(m_lock);
        // Swapped into locals, so the operations are released after the lock is gone.
        taken[0].swap(m_queues[0]);
        taken[1].swap(m_queues[1]);
        // The exchange hands each handle to one caller. If two Close calls get this far together,
        // the second receives INVALID_HANDLE_VALUE and closes nothing.
        handles[0] = m_handles[0].exchange(INVALID_HANDLE_VALUE, std::memory_order_acq_rel);
        handles[1] = m_handles[1].exchange(INVALID_HANDLE_VALUE, std::memory_order_acq_rel);
        owned = m_copy == 0;
        // From here on Queue refuses new operations, so nothing can enter the emptied queues until
        // the next Attach.
        m_frame = CInterfacePtr<ITavrin>();
    }
    if (closeHandles && owned) {
        // For a two-way device both slots hold the same handle, and the comparison keeps it from
        // being closed twice.
        if (handles[1] != INVALID_HANDLE_VALUE && handles[1] != handles[0]) CloseHandle(handles[1]);
        if (handles[0] != INVALID_HANDLE_VALUE) CloseHandle(handles[0]);
    }
    // The device is closed once its frame goes; queued operations are released without a completion.
    frame = CInterfacePtr<ITavrin>();
    taken[0].clear();
    taken[1].clear();
    return S_OK;
}

HRESULT CVeskRawDevice::Close(uint32_t) noexcept { return Shut(true); }

HRESULT CVeskRawDevice::Detach(uint32_t) noexcept { return Shut(false); }

// Makes a new, unopened device with the same plug-in, kind and thread, or simply queries existing
// when one is given. Handles, queues and the frame are not carried over.
HRESULT CVeskRawDevice::Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    if (existing != nullptr) return existing->QueryInterface(riid, ppv);
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ISpeedController> mine[2];
    {
        common::CMutexGuard guard(m_lock);
        thread = m_thread;
        // References are copied under the lock and the controllers are called after it, as in Get
        // and Set.
        mine[0] = m_controllers[0];
        mine[1] = m_controllers[1];
    }
    CInterfacePtr<CVeskRawDevice> copy(New(m_plugin, m_kind, thread.get()), false);
    if (!copy) return E_OUTOFMEMORY;
    // The clone shares this device's own limiters, never its combining controllers.
    for (uint32_t direction = 0; direction < 2; ++direction) {
        if (!mine[direction]) continue;
        CInterfacePtr<ISpeedController> first;
        // Slot 0 of a combining controller holds what Set stored there through index 2 or 3. If it
        // is empty, first stays null and the clone keeps its own default.
        mine[direction]->Get(0, 0, IID_ISpeedController, reinterpret_cast<void**>(first.put()));
        // Direction 0 goes to index 2 and direction 1 to index 3, which Set maps back to the
        // clone's controllers 0 and 1.
        if (first) copy->Set(kHeldReadFirst + direction, 0, first.get());
    }
    return static_cast<IVeskRawDevice*>(copy.get())->QueryInterface(riid, ppv);
}

// Sends data in one call. The object may be an operation, used directly with its own buffer or
// with data placed in it; a string holder, whose text replaces data and count; or null, in which
// case data and count are required. The result is that of Write, so S_FALSE means the operation is
// queued or under way.
HRESULT CVeskRawDevice::Transmit(IUnknown* object, const void* data, uint64_t count) noexcept {
    CInterfaceQIPtr<IVeskIoOperation> given(object);
    std::string text;
    // An object that is not an operation must be a string holder with text in it; empty text is
    // refused, as nothing would be sent.
    if (object != nullptr && !given) {
        CInterfaceQIPtr<IStringSetter> setter(object);
        tagSTRING value{};
        if (!setter || setter->Get(&value) != S_OK) return E_INVALIDARG;
        try {
            text.assign(vesksdk::ViewOf(value));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        data = text.data();
        count = text.size();
        if (count == 0) return E_INVALIDARG;
    } else if (object == nullptr && (data == nullptr || count == 0)) {
        return E_INVALIDARG;
    }
    // With a given operation and null data this test is skipped and count is ignored, because the
    // operation already carries its buffer.
    if (data != nullptr && (count == 0 || count > UINT32_MAX)) return E_INVALIDARG;  // never cut to 32 bits
    CInterfacePtr<IVeskIoOperation> operation(given.get());
    if (!operation) {
        CInterfacePtr<ITavrin> frame;
        {
            common::CMutexGuard guard(m_lock);
            // The local reference keeps the frame usable for the call below even if Close runs at
            // the same time.
            frame = m_frame;
        }
        if (!frame) return E_INVALIDARG;  // a closed device has no frame to make the operation
        if (const HRESULT hr = frame->CreateVeskIoOperation(0, 2, operation.put()); hr != S_OK) return hr;
        if (!operation) return E_FAIL;
    }
    if (data != nullptr) {
        // The cast loses nothing, because counts above UINT32_MAX were refused earlier.
        const auto size = static_cast<uint32_t>(count);
        if (const HRESULT hr = operation->AllocIoBuffer(0, data, 0, size, size, nullptr); hr != S_OK)
            return hr;
        if (const HRESULT hr = operation->SetIoBuffer(0, size, size); hr != S_OK) return hr;
    }
    return Write(operation.get(), 0);
}

}  // namespace lorvit
