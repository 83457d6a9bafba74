// The raw socket base's file transmissions (queue 2): head, file bytes and tail as one transmit-file
// request per operation, started as a device step like every other request.
#include <algorithm>

#include "pal/handles.h"
#include "pal/synch.h"
#include "raw_socket.h"
#include "socket_routines.h"
#include "tavrin/codes.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"

namespace telvor {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskRawSocket");

constexpr uint32_t kQueueTransmit = 2;
constexpr uint32_t kBindSharedArea = 0x20001;  // link kind 1, the buffer area shared

// Zero and all ones both stand for "no event", the latter being the value TransmitFileQueue puts
// in before it asks the port. Callers therefore only have to test for null.
HANDLE EventOf(uint64_t value) noexcept {
    return value == 0 || value == ~uint64_t{0} ? nullptr
                                               : reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

}  // namespace

// Asks the socket for the function once and keeps the pointer. The lock is not held during the
// query, so two threads may both ask; the first pointer stored wins and both return that one. A
// failed query stores null, so the next call asks again.
LPFN_TRANSMITFILE CVeskRawSocket::TransmitFileEntry() noexcept {
    SOCKET s;
    {
        common::CMutexGuard guard(m_lock);
        if (m_transmitFile != nullptr) return m_transmitFile;
        s = m_handles[1];
    }
    if (s == INVALID_SOCKET) return nullptr;
    const LPFN_TRANSMITFILE entry = GetTransmitFileFunction(s);
    common::CMutexGuard guard(m_lock);
    if (m_transmitFile == nullptr) m_transmitFile = entry;
    return m_transmitFile;
}

bool CVeskRawSocket::HasFileReadController() noexcept {
    common::CMutexGuard guard(m_lock);
    return static_cast<bool>(m_fileReadController);
}

// The first controller given stays for good; a later call changes nothing.
void CVeskRawSocket::SetFileReadController(ISpeedController* controller) noexcept {
    common::CMutexGuard guard(m_lock);
    if (!m_fileReadController) m_fileReadController = controller;
}

HANDLE CVeskRawSocket::TransmitEvent() noexcept {
    common::CMutexGuard guard(m_lock);
    return EventOf(m_transmitEvent);
}

// Wraps the transmission in an internal one-shot operation that carries all StartTransmit later
// reads back: the file handle as its first parameter, the buffer entries, and the offset in its
// own OVERLAPPED block. The object is either a text or the caller's operation, and the text
// interface is tried first. Without a file, the call is an ordinary Write and the object must be
// an operation.
HRESULT CVeskRawSocket::TransmitFileQueue(IUnknown* object, HANDLE file, uint64_t offset) noexcept {
    if (file == nullptr) {
        CInterfaceQIPtr<IVeskIoOperation> operation(object);
        if (!operation) return E_INVALIDARG;
        return Write(operation.get(), 0);
    }
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> thread;
    SOCKET s;
    bool ask;
    {
        // The members are copied under the lock so that the calls below run without it, while the
        // two references keep frame and thread alive.
        common::CMutexGuard guard(m_lock);
        frame = m_frame;
        thread = m_thread;
        s = m_handles[1];
        ask = !m_transmitEventAsked;
    }
    if (!frame || !thread || s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    if (ask) {
        // The APC engine learns of a transmission's end through an event; a completion port needs none.
        uint64_t event = ~uint64_t{0};
        CInterfaceQIPtr<Iocp> port(thread.get());
        if (port) port->AssociateHandle(reinterpret_cast<HANDLE>(s), 0, &event);
        bool kept = false;
        {
            // The port was asked outside the lock, so another thread may have stored its event
            // meanwhile, or the frame may be gone. Only one event is kept; the one that lost is
            // closed below, or its handle would leak.
            common::CMutexGuard guard(m_lock);
            if (!m_transmitEventAsked && m_frame) {
                m_transmitEvent = event;
                m_transmitEventAsked = kept = true;
            }
        }
        if (!kept && EventOf(event) != nullptr) CloseHandle(EventOf(event));
    }
    CInterfacePtr<IVeskIoOperation> internal;
    if (const HRESULT hr = frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, OP_FLAG_ONE_SHOT, internal.put());
        hr != S_OK)
        return hr;
    internal->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_TRANSMIT);
    internal->SetOpParam1(reinterpret_cast<uintptr_t>(file));
    if (CInterfaceQIPtr<IStringSetter> text(object); text) {
        tagSTRING value{};
        if (text->Get(&value) != S_OK || value.length == 0) return E_INVALIDARG;
        if (value.text != nullptr) {
            if (const HRESULT hr =
                    internal->AllocIoBuffer(0, value.text, 0, value.length, value.length, nullptr);
                hr != S_OK)
                return hr;
            if (const HRESULT hr = internal->SetIoBuffer(0, value.length, value.length); hr != S_OK)
                return hr;
        } else {
            // A null pointer with a length marks bytes to take from the file. A text of length
            // 4096 without characters thus asks for 4096 file bytes with no head or tail.
            const IoBufferEntry entry{value.length, nullptr};
            if (const HRESULT hr = internal->SetIoBuffers(&entry, 1, value.length); hr != S_OK) return hr;
        }
    } else {
        CInterfaceQIPtr<IVeskIoOperation> caller(object);
        if (!caller) return E_INVALIDARG;
        // The link does two jobs: the caller's own entries serve as head, file range and tail, and
        // TransmitCompleted finds the caller through it to complete it.
        if (const HRESULT hr = thread->BindVeskIoOperation(caller.get(), internal.get(), kBindSharedArea, 0);
            hr != S_OK)
            return hr;
        caller->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
    }
    void* block = nullptr;
    if (const HRESULT hr = internal->GetIoParams(0, &block); hr != S_OK || block == nullptr)
        return E_UNEXPECTED;
    auto* request = static_cast<OVERLAPPED*>(block);
    // The 64-bit offset is split into halves: 0x100001000 gives Offset 0x1000 and OffsetHigh 1.
    request->Offset = static_cast<DWORD>(offset);
    request->OffsetHigh = static_cast<DWORD>(offset >> 32);
    try {
        common::CMutexGuard guard(m_lock);
        // The frame is tested again because it may have been dropped since the copy above; nothing
        // may be queued after that.
        if (!m_frame) return ERROR_INVALID_HANDLE;
        m_queues[kQueueTransmit].push_back(Entry{internal, false});
        // Only the request that finds the queue empty starts it. Later ones wait behind the first,
        // so their order is kept.
        if (m_queues[kQueueTransmit].size() > 1) return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // A refusal has completed the caller's operation already.
    Pump(kQueueTransmit);
    return S_OK;
}

// Sends as much of the area as the speed controller grants, spending the grant on head, file and
// tail in that order. S_OK means the whole area was handed over, S_FALSE only a part, and
// ERROR_TIMEOUT that no bytes were granted; other values are errors.
HRESULT CVeskRawSocket::StartTransmit(IoStepBlock* step, IVeskIoOperation* operation) noexcept {
    tag_OSBUFFER_IOAREA* area = step->area;
    if (area == nullptr) return E_INVALIDARG;
    uint32_t budget = area->size;
    // Operations flagged with OP_FLAG_CALLER_STEPS bypass the controller and get the full size as
    // budget.
    if ((step->flag & OP_FLAG_CALLER_STEPS) == 0) {
        CInterfacePtr<ISpeedController> controller;
        {
            common::CMutexGuard guard(m_lock);
            controller = m_controllers[1];
        }
        if (controller) {
            uint32_t granted = area->size;
            if (controller->Acquire(area->size, &granted) == S_FALSE) return ERROR_TIMEOUT;
            budget = std::min(granted, area->size);
        }
    }
    // A grant of 0 is treated like a refusal. An empty area also has budget 0 but goes on, since
    // it has nothing to wait for.
    if (budget == 0 && area->size != 0) return ERROR_TIMEOUT;
    // Up to three entries: head (or the file), then tail (or the file after a head), then a tail after it.
    uint32_t left = budget;
    // Takes an entry's share from what is left of the budget. With 1000 granted, a head of 200, a
    // file range of 5000 and a tail of 50 become 200, 800 and 0, and the step returns S_FALSE.
    auto cut = [&left](const IoBufferEntry& entry) noexcept {
        const uint32_t take = std::min(entry.length, left);
        left -= take;
        return take;
    };
    TRANSMIT_FILE_BUFFERS buffers{};
    DWORD fileBytes = 0;
    const IoBufferEntry* entries = area->entries;
    const uint32_t count = std::min<uint32_t>(area->count, 3);
    bool head = false;
    bool fileSecond = false;
    if (count > 0) {
        if (entries[0].pointer != nullptr) {
            buffers.Head = entries[0].pointer;
            buffers.HeadLength = cut(entries[0]);
            head = true;
        } else {
            fileBytes = cut(entries[0]);
        }
    }
    if (count > 1) {
        if (entries[1].pointer != nullptr) {
            buffers.Tail = entries[1].pointer;
            buffers.TailLength = cut(entries[1]);
        } else if (head) {
            fileBytes = cut(entries[1]);
            fileSecond = true;
        }
    }
    if (count > 2 && fileSecond && entries[2].pointer != nullptr) {
        buffers.Tail = entries[2].pointer;
        buffers.TailLength = cut(entries[2]);
    }
    uint64_t lparam1 = 0;
    operation->GetOpParams(nullptr, &lparam1, nullptr);
    // The request starts where the operation's own block says.
    void* block = nullptr;
    if (operation->GetIoParams(0, &block) == S_OK && block != nullptr) {
        step->overlapped->Offset = static_cast<OVERLAPPED*>(block)->Offset;
        step->overlapped->OffsetHigh = static_cast<OVERLAPPED*>(block)->OffsetHigh;
    }
    const HANDLE event = TransmitEvent();
    step->overlapped->hEvent = event;
    // Cleared before the request starts: a signal left by an earlier transmission would pass for
    // this one's end, and clearing it afterwards could wipe out a real one.
    if (event != nullptr) ResetEvent(event);
    const LPFN_TRANSMITFILE entry = TransmitFileEntry();
    const SOCKET s = Handle(1);
    // A missing function has two causes, told apart by the handle: the socket is gone, or it
    // offers no such function.
    if (entry == nullptr) return s == INVALID_SOCKET ? ERROR_INVALID_HANDLE : WSAEOPNOTSUPP;
    const bool withBuffers = buffers.HeadLength != 0 || buffers.TailLength != 0;
    // A count of 0 is no file at all, never "the whole file".
    const HANDLE file = fileBytes != 0 ? reinterpret_cast<HANDLE>(static_cast<uintptr_t>(lparam1)) : nullptr;
    if (!entry(s, file, fileBytes, 0, step->overlapped, withBuffers ? &buffers : nullptr, 0)) {
        const int error = WSAGetLastError();
        // ERROR_IO_PENDING is the normal course of an overlapped request, whose end is reported
        // later. Any other error means nothing was started, and an error of 0 becomes WSAEINVAL so
        // that a failure cannot read as S_OK.
        if (error != ERROR_IO_PENDING) {
            const HRESULT code = error != 0 ? static_cast<HRESULT>(error) : static_cast<HRESULT>(WSAEINVAL);
            VESK_LOG(g_logger, 5,
                     vesksdk::ObjectTag(this) << "post opdata: " << step->overlapped
                                              << " to send, hSocket: " << s << ", lErrorCode: " << code);
            return code;
        }
    }
    return budget >= area->size ? S_OK : S_FALSE;
}

// Passes the end of an internal operation on to the caller's operation linked to it. A
// transmission made from a text was never linked in TransmitFileQueue, so it ends here once its
// bytes are counted.
void CVeskRawSocket::TransmitCompleted(IVeskIoOperation* operation) noexcept {
    uint32_t error = 0;
    uint32_t fileBytes = 0;
    operation->GetCompletedResult(&error, nullptr, &fileBytes);
    CInterfacePtr<ISpeedController> controller;
    {
        common::CMutexGuard guard(m_lock);
        controller = m_fileReadController;
    }
    // Reported before the link is looked up, so that transmissions without a caller count too.
    if (fileBytes != 0 && controller) controller->Update(fileBytes);
    CInterfacePtr<IVeskIoOperation> caller;
    if (!vesksdk::GetLinkedVeskIoOperation(operation, true, vesksdk::IidOf(caller),
                                           vesksdk::PutVoid(caller)) ||
        !caller) {
        return;
    }
    void* area = nullptr;
    // The byte count must be in the caller's area before the completion below, which may let its
    // receiver read the area at once.
    if (caller->GetIoParams(2, &area) == S_OK && area != nullptr)
        static_cast<tag_OSBUFFER_IOAREA*>(area)->fileBytes = fileBytes;
    vesksdk::CompleteVeskIoOperation(caller.get(), error, nullptr);
}

}  // namespace telvor
