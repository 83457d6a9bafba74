/*
 * Drives the server end of a named pipe in front of a raw device that does the actual reads and
 * writes. Open creates the pipe handle, ties it to the thread's I/O engine and hands it to the
 * device through Attach. Accept then posts a connect step, which comes back through OnMessage to
 * StartConnect. m_state goes from closed to open to accepting, and Close or Detach bring it back
 * to closed, so a second accept needs a new Open.
 */
#include "vesk_named_pipe.h"

#include <string>

#include "log_text.h"
#include "pal/handles.h"
#include "pal/ioport.h"
#include "pal/pipes.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace pindle {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskNamedPipe");

constexpr uint32_t kHeldSelf = 5;
constexpr uint32_t kReadHandle = 0;
constexpr uint32_t kWriteHandle = 1;
// The value -1 with all bits set. Both this and 0 mean that there is no event to close or to put
// into an OVERLAPPED.
constexpr uint64_t kNoWaitHandle = ~uint64_t{0};
constexpr uint64_t kActionAccept = 16;
constexpr uint32_t kMessagePipeMode = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE;
constexpr const char* kKindPipe = "pipe";

}  // namespace

CVeskNamedPipe* CVeskNamedPipe::New(IVeskRawDevice* device, bool isStream) noexcept {
    // The constructor may throw but this method may not: the catch turns a throw into null, just
    // as nothrow does for a failed allocation.
    try {
        auto* pipe = new (std::nothrow) CVeskNamedPipe(device, isStream);
        if (pipe != nullptr) pipe->AddRef();
        return pipe;
    } catch (...) {
        return nullptr;
    }
}

std::span<const vesksdk::QIEntry> CVeskNamedPipe::InterfaceTable() noexcept {
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CVeskNamedPipe, IVeskNamedPipe>(),
        vesksdk::QIFace<CVeskNamedPipe, IVeskIoDevice, IVeskNamedPipe>(),
        vesksdk::QIFace<CVeskNamedPipe, IObjectHolder, IVeskNamedPipe>(),
        vesksdk::QIFace<CVeskNamedPipe, IVeskIoObject>(),
        vesksdk::QIFace<CVeskNamedPipe, IDataRwInvoke>(),
        vesksdk::QIFace<CVeskNamedPipe, IDataTransmit>(),
    };
    return kTable;
}

CVeskNamedPipe::CVeskNamedPipe(IVeskRawDevice* device, bool isStream)
    : m_device(device), m_isStream(isStream ? 1 : 0), m_waitHandle(kNoWaitHandle) {}

// The wait handle is the one handle this object closes itself; the pipe handle went to the device
// in Attach.
CVeskNamedPipe::~CVeskNamedPipe() { DropWaitHandle(); }

HRESULT CVeskNamedPipe::QueryInterface(REFIID riid, void** ppv) noexcept {
    // IUnknown is missing from the table because it is answered here. COM compares objects by this
    // pointer, so it has to be the same face on every query.
    if (ppv != nullptr && riid == IID_IUnknown) {
        IDataTransmit* face = this;
        face->AddRef();
        *ppv = face;
        return S_OK;
    }
    return CComObject::QueryInterface(riid, ppv);
}

HANDLE CVeskNamedPipe::DeviceHandle(uint32_t index) noexcept {
    uint64_t handle = 0;
    if (m_device->GetHandle(index, &handle) != S_OK) return INVALID_HANDLE_VALUE;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
}

void CVeskNamedPipe::DropWaitHandle() noexcept {
    // Swapping in -1 in one atomic step means that two threads dropping at once cannot close the
    // same event twice: the second one gets -1 back.
    const uint64_t wait = m_waitHandle.exchange(kNoWaitHandle, std::memory_order_acq_rel);
    if (wait != 0 && wait != kNoWaitHandle)
        CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wait)));
}

HRESULT CVeskNamedPipe::Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept {
    if (index == kHeldSelf) {
        if (ppv == nullptr) return E_INVALIDARG;
        return QueryInterface(riid, ppv);
    }
    return m_device->Get(index, reserved, riid, ppv);
}

HRESULT CVeskNamedPipe::Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept {
    return m_device->Set(index, reserved, object);
}

HRESULT CVeskNamedPipe::IsOpened(IStringSetter* kind) noexcept {
    if (kind != nullptr) kind->Set(vesksdk::MakeStringPair(kKindPipe));
    // The device is given null so that it cannot replace the kind set above. The kind is written
    // even when the pipe is closed.
    return m_device->IsOpened(nullptr);
}

HRESULT CVeskNamedPipe::GetBlockSize(uint32_t* size) noexcept {
    if (size != nullptr) m_device->GetBlockSize(size);
    // The return value tells the pipe's type and not the device's success: S_OK for a stream,
    // S_FALSE for messages.
    return m_isStream.load(std::memory_order_acquire) != 0 ? S_OK : S_FALSE;
}

HRESULT CVeskNamedPipe::GetHandle(uint32_t index, uint64_t* handle) noexcept {
    return m_device->GetHandle(index, handle);
}

HRESULT CVeskNamedPipe::Read(IVeskIoOperation* lpVeskIoOperation) noexcept {
    return m_device->Read(lpVeskIoOperation);
}

HRESULT CVeskNamedPipe::Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept {
    return m_device->Write(lpVeskIoOperation, ttl);
}

HRESULT CVeskNamedPipe::Open(ITavrinThread* thread, tagSTRING name, uint32_t mode, uint32_t IsStream,
                             uint32_t imax, uint32_t osize, uint32_t isize, uint32_t timeout,
                             SECURITY_ATTRIBUTES* security) noexcept {
    // The line names security before timeout; the call takes timeout first.
    VESK_LOG(g_logger, 3,
             "Open: thread=" << vesksdk::Ptr(thread) << ", name=" << LogText(name) << ", mode=" << mode
                             << ", IsStream=" << IsStream << ", imax=" << imax << ", osize=" << osize
                             << ", isize=" << isize << ", security=" << vesksdk::Ptr(security)
                             << ", timeout=" << timeout);
    if (m_state.load(std::memory_order_acquire) != kClosed) return S_FALSE;
    std::string text;
    try {
        // CreateNamedPipeA needs a terminated string, while a tagSTRING is a pointer with a
        // length, so the name is copied.
        text = vesksdk::ViewOf(name);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // Overlapped mode is added whatever the caller passed, because the connect step works with an
    // OVERLAPPED. A stream passes 0, which is byte type and byte read mode.
    const HANDLE pipe =
        CreateNamedPipeA(text.c_str(), mode | FILE_FLAG_OVERLAPPED, IsStream != 0 ? 0 : kMessagePipeMode,
                         imax, osize, isize, timeout, security);
    if (pipe == INVALID_HANDLE_VALUE) {
        // Read before logging, which could change the last error. The plain Win32 code is
        // returned, a positive number that FAILED() does not catch, so callers have to compare
        // with S_OK.
        const auto error = static_cast<HRESULT>(GetLastError());
        VESK_LOG(g_logger, 5,
                 vesksdk::ObjectTag(this) << "open " << LogText(name) << ", lErrorCode: " << error);
        return error;
    }
    CInterfacePtr<ITavrinThread> owner(thread);
    // Without a thread argument, the one kept from an earlier Attach is used.
    if (!owner) {
        common::CMutexGuard guard(m_lock);
        owner = m_thread;
    }
    uint64_t wait = kNoWaitHandle;
    // A thread that offers no Iocp leaves wait at -1, the value for no event.
    if (CInterfaceQIPtr<Iocp> port(owner.get()); port) port->AssociateHandle(pipe, 0, &wait);
    DropWaitHandle();
    m_waitHandle.store(wait, std::memory_order_release);
    m_isStream.store(IsStream != 0 ? 1 : 0, std::memory_order_release);
    // One handle can serve both directions. PIPE_ACCESS_DUPLEX is 3, which contains inbound (1)
    // and outbound (2), so both variables get the pipe; with inbound alone the write handle stays
    // invalid.
    const HANDLE readHandle = (mode & PIPE_ACCESS_INBOUND) != 0 ? pipe : INVALID_HANDLE_VALUE;
    const HANDLE writeHandle = (mode & PIPE_ACCESS_OUTBOUND) != 0 ? pipe : INVALID_HANDLE_VALUE;
    // Attach switches the state to open, after which Accept may run, so the wait handle and the
    // stream flag have to be stored before this call.
    const HRESULT hr = Attach(thread, 0, 0, readHandle, writeHandle, nullptr);
    if (hr != S_OK) {
        // Nobody took the pipe: it goes with its wait handle.
        DropWaitHandle();
        CloseHandle(pipe);
    }
    return hr;
}

HRESULT CVeskNamedPipe::Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE hDeviceHandle,
                               HANDLE hDeviceHandle2, IVeskIoOperation* lpVeskIoOperation) noexcept {
    VESK_LOG(g_logger, 3,
             "Attach: thread=" << vesksdk::Ptr(thread) << ", type=" << type << ", copy=" << copy
                               << ", hDeviceHandle=" << vesksdk::Ptr(hDeviceHandle) << "/"
                               << vesksdk::Ptr(hDeviceHandle2)
                               << ", lpVeskIoOperation=" << vesksdk::Ptr(lpVeskIoOperation));
    // An open pipe adopts nothing, whatever the handles: the caller keeps them.
    if (m_state.load(std::memory_order_acquire) != kClosed) {
        // The operation is completed although nothing was attached, so that its owner is not left
        // waiting.
        if (lpVeskIoOperation != nullptr) vesksdk::CompleteVeskIoOperation(lpVeskIoOperation, 0, nullptr);
        return S_FALSE;
    }
    CInterfacePtr<ITavrinThread> owner;
    {
        common::CMutexGuard guard(m_lock);
        // The first thread is kept, also across Close and Detach; a different one passed later
        // does not replace it.
        if (!m_thread) m_thread = thread;
        owner = m_thread;
    }
    // Nothing has been taken over at this point, so the handles remain the caller's. Open relies
    // on this when it closes its pipe after a failure.
    if (!owner) return E_INVALIDARG;
    // Close and Detach cut the message events, so they have to be aimed at this object again
    // before an Accept can post its step.
    SetTarget(this);
    m_device->Attach(owner.get(), type, copy, hDeviceHandle, hDeviceHandle2, nullptr);
    m_state.store(kOpen, std::memory_order_release);
    if (lpVeskIoOperation != nullptr) vesksdk::CompleteVeskIoOperation(lpVeskIoOperation, 0, nullptr);
    return S_OK;
}

HRESULT CVeskNamedPipe::Accept(IVeskIoOperation* lVeskIoOperation) noexcept {
    VESK_LOG(g_logger, 3, "Accept: lVeskIoOperation=" << vesksdk::Ptr(lVeskIoOperation));
    if (lVeskIoOperation == nullptr) return E_INVALIDARG;
    uint32_t expected = kOpen;
    // One caller wins the step from open to accepting; a second accept, or one on a closed pipe,
    // is refused. The state does not go back to open when the connect ends.
    if (!m_state.compare_exchange_strong(expected, kAccepting, std::memory_order_acq_rel))
        return E_ACCESSDENIED;
    // Set before Post, because the operation may already be running on the frame thread by the
    // time Post returns.
    lVeskIoOperation->SetOpParams(MSG_IOCOMPLETE, nullptr, kActionAccept);
    CInterfacePtr<ITavrinThread> thread;
    {
        common::CMutexGuard guard(m_lock);
        // Copied under the lock and used outside it, so the lock is not held while Post runs.
        thread = m_thread;
    }
    if (!thread) return E_ACCESSDENIED;
    return thread->Post(lVeskIoOperation, GetMessageEvents(), MSG_IOSTART, STEP_DEVICE_WAIT,
                        m_waitHandle.load(std::memory_order_acquire),
                        static_cast<IVeskRawDevice*>(m_device.get()));
}

HRESULT CVeskNamedPipe::StartConnect(const IoStepBlock* step) noexcept {
    // A one-way pipe has one handle, whichever direction it serves.
    HANDLE pipe = DeviceHandle(kReadHandle);
    if (pipe == INVALID_HANDLE_VALUE) pipe = DeviceHandle(kWriteHandle);
    OVERLAPPED* ov = step->overlapped;
    // The engine's event (APC engine) is what the core waits on; -1 would mean "no port packet".
    const uint64_t wait = step->direction;
    if (wait != 0 && wait != kNoWaitHandle)
        ov->hEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wait));
    // With an OVERLAPPED the usual answer is zero with ERROR_IO_PENDING: the client is still
    // awaited and the completion follows later, hence S_FALSE. Other codes, ERROR_PIPE_CONNECTED
    // among them, go back as the step's result.
    if (ConnectNamedPipe(pipe, ov)) return S_FALSE;
    const auto error = static_cast<HRESULT>(GetLastError());
    if (error == ERROR_IO_PENDING) return S_FALSE;
    VESK_LOG(g_logger, 5,
             vesksdk::ObjectTag(this) << "call ConnectNamedPipe return 0, hPipe: " << vesksdk::Ptr(pipe)
                                      << ", lErrorCode: " << error);
    return error;
}

HRESULT CVeskNamedPipe::OnMessage(uint32_t message, uint64_t lparam1, uint64_t, IUnknown**) noexcept {
    switch (message) {
        case MSG_IOSTART:
            if (lparam1 == 0) return E_INVALIDARG;
            return StartConnect(reinterpret_cast<const IoStepBlock*>(lparam1));
        case MSG_IOCOMPLETE:
            return S_OK;  // the accept goes on to its owner with action code 16
        default:
            return E_NOTIMPL;
    }
}

HRESULT CVeskNamedPipe::Close(uint32_t) noexcept {
    // A closed pipe is left alone, so LastRelease can call Close even after the owner has done so.
    if (m_state.load(std::memory_order_acquire) == kClosed) return S_FALSE;
    // No connect step runs after this.
    vesk_message_events_impl::Detach(nullptr);
    const HANDLE writeHandle = DeviceHandle(kWriteHandle);
    // Waits until the client has read what was written, and blocks for as long as it does not. It
    // has to come before the disconnect, which throws unread data away.
    if (writeHandle != INVALID_HANDLE_VALUE) FlushFileBuffers(writeHandle);
    DisconnectNamedPipe(writeHandle != INVALID_HANDLE_VALUE ? writeHandle : DeviceHandle(kReadHandle));
    DropWaitHandle();
    m_state.store(kClosed, std::memory_order_release);
    // The device goes last, because the flush and the disconnect still use its handles.
    return m_device->Close(0);
}

HRESULT CVeskNamedPipe::Detach(uint32_t Level) noexcept {
    if (m_state.load(std::memory_order_acquire) == kClosed) return S_FALSE;
    // Unlike Close, this neither flushes nor disconnects, so the client is not cut off here; the
    // device deals with the handles according to Level.
    vesk_message_events_impl::Detach(nullptr);
    DropWaitHandle();
    m_state.store(kClosed, std::memory_order_release);
    return m_device->Detach(Level);
}

HRESULT CVeskNamedPipe::Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    if (existing != nullptr) return existing->QueryInterface(riid, ppv);
    CInterfacePtr<IVeskRawDevice> device;
    if (const HRESULT hr =
            m_device->Clone(nullptr, IID_IVeskRawDevice, reinterpret_cast<void**>(device.put()));
        hr != S_OK) {
        return hr;
    }
    if (!device) return E_FAIL;
    // The clone starts closed over its own device. Only the stream flag is carried over, not the
    // thread, the state or the wait handle.
    CInterfacePtr<CVeskNamedPipe> pipe(New(device.get(), m_isStream.load(std::memory_order_acquire) != 0),
                                       false);
    if (!pipe) return E_OUTOFMEMORY;
    return pipe->QueryInterface(riid, ppv);
}

HRESULT CVeskNamedPipe::Transmit(IUnknown* object, const void* data, uint64_t count) noexcept {
    // Transmit is not part of the raw device's own interface, so it is queried for; a device
    // without it yields E_INVALIDARG.
    CInterfaceQIPtr<IDataTransmit> transmit(m_device.get());
    if (!transmit) return E_INVALIDARG;
    return transmit->Transmit(object, data, count);
}

}  // namespace pindle
