/*
 * Runs a socket's reads, writes and transmissions as overlapped Winsock calls, in three queues
 * numbered 0, 1 and 2. Queue or Pump hands the first entry to Run, which posts it to the thread;
 * the step returns through OnMessage as MSG_IOSTART, and StartStep begins the transfer.
 * MSG_IOCOMPLETE leads to Completed, which removes the entry and starts the next. m_lock guards
 * the queues and the frame, while handles and controllers are also read without it. The frame
 * marks the socket as open: Attach sets it, Shut clears it, and Queue refuses work without it.
 */
#include "raw_socket.h"

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "default_family.h"
#include "log_text.h"
#include "pal/handles.h"
#include "sock_records.h"
#include "socket_routines.h"
#include "tavrin/codes.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/sock_address.h"
#include "tavrin/sdk/string_pair.h"
#include "vesk_network.h"

namespace telvor {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskRawSocket");

constexpr uint32_t kQueueTransmit = 2;
constexpr uint32_t kStackBuffers = 5;

// A failed call must not answer 0, which would read as S_OK, so WSAEINVAL takes its place. Call
// this before anything else can change the thread's last error.
HRESULT LastSocketError() noexcept {
    const int error = WSAGetLastError();
    return error != 0 ? static_cast<HRESULT>(error) : static_cast<HRESULT>(WSAEINVAL);
}

SOCKET ToSocket(HANDLE handle) noexcept { return reinterpret_cast<SOCKET>(handle); }
HANDLE ToHandle(SOCKET s) noexcept { return reinterpret_cast<HANDLE>(s); }

// A single limiter made by the core, or a twin whose parent is the network's controller of that direction.
CInterfacePtr<ISpeedController> NewController(InstancesManager* manager, uint64_t param) noexcept {
    CInterfacePtr<ISpeedController> controller;
    if (manager != nullptr) {
        manager->NewInstance(nullptr, param, vesksdk::IidOf(controller), vesksdk::PutVoid(controller));
    }
    return controller;
}

}  // namespace

// The caller owns the reference added here and takes it over without adding another, as Clone
// does.
CVeskRawSocket* CVeskRawSocket::New(CVeskNetwork* network, uint8_t kind, ITavrinThread* thread,
                                    IVeskDnsResolver* resolver) noexcept {
    try {
        auto* socket = new (std::nothrow) CVeskRawSocket(network, kind, thread, resolver);
        if (socket != nullptr) socket->AddRef();
        return socket;
    } catch (...) {
        return nullptr;
    }
}

std::span<const vesksdk::QIEntry> CVeskRawSocket::InterfaceTable() noexcept {
    // IDataTransmit is reached by the wrapping sockets directly, never through QueryInterface.
    return vesksdk::ChainedInterfaceTable<CVeskRawSocket, IVeskRawSocket, IVeskIoObject, IDataRwInvoke,
                                          IVeskIoResult>();
}

// Each direction gets a twin controller that joins two limits: the network's controller as the
// shared parent and a single limiter of the socket's own. A direction whose twin cannot be made is
// passed over.
CVeskRawSocket::CVeskRawSocket(CVeskNetwork* network, uint8_t kind, ITavrinThread* thread,
                               IVeskDnsResolver* resolver)
    : m_thread(thread), m_resolver(resolver), m_network(network), m_kind(kind), m_family(DefaultFamily()) {
    if (network == nullptr) return;
    CInterfacePtr<InstancesManager> manager = network->Manager();
    for (uint32_t direction = 0; direction < 2; ++direction) {
        CInterfacePtr<ISpeedController> twin = NewController(manager.get(), SPEED_PAIR);
        if (!twin || SetControllerLocked(direction, twin.get()) != S_OK) continue;
        if (CInterfacePtr<ISpeedController> parent = network->Controller(direction)) {
            twin->Set(HOLDER_SPEED_SHARED, 0, parent.get());
        }
        if (CInterfacePtr<ISpeedController> own = NewController(manager.get(), SPEED_SINGLE)) {
            twin->Set(HOLDER_SPEED_OWN, 0, own.get());
        }
    }
}

CVeskRawSocket::~CVeskRawSocket() = default;

// Needs m_lock held, except in the constructor. Controllers are used without the lock or a
// reference, so one that was ever set stays in m_keptControllers: a thread that loaded the old
// pointer can still use it after a replacement.
HRESULT CVeskRawSocket::SetControllerLocked(uint32_t direction, ISpeedController* controller) noexcept {
    try {
        bool kept = false;
        for (const auto& known : m_keptControllers) kept = kept || known.get() == controller;
        if (!kept) m_keptControllers.emplace_back(controller);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_controllers[direction & 1].store(controller, std::memory_order_release);
    return S_OK;
}

// Only the lowest bit of index counts: 0 reads, 1 writes. The transmit queue's 2 would give the
// read handle, so GetOverlappedResult turns it into 1 first.
SOCKET CVeskRawSocket::Handle(uint32_t index) noexcept {
    return m_handles[index & 1].load(std::memory_order_acquire);
}

HRESULT CVeskRawSocket::Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    // The core asks for a controller after every transfer: no lock and no lookup for it.
    if (index <= HOLDER_WRITE_CONTROLLER) {
        ISpeedController* controller = Controller(index);
        if (controller == nullptr) return S_FALSE;
        if (riid != IID_ISpeedController) return controller->QueryInterface(riid, ppv);
        controller->AddRef();
        *ppv = controller;
        return S_OK;
    }
    CInterfacePtr<IUnknown> object;
    {
        common::CMutexGuard guard(m_lock);
        switch (index) {
            case HOLDER_FRAME:
                if (!m_frame) return S_FALSE;
                if (riid == IID_ITavrin) {  // asked by every step the core starts
                    m_frame->AddRef();
                    *ppv = m_frame.get();
                    return S_OK;
                }
                object = m_frame.get();
                break;
            case HOLDER_SELF:
                return QueryInterface(riid, ppv);
            case HOLDER_FACTORY:
                if (m_network == nullptr) return S_FALSE;
                return static_cast<IVeskNetwork*>(m_network)->QueryInterface(riid, ppv);
            case HOLDER_THREAD:
                object = m_thread.get();
                break;
            case HOLDER_RESOLVER:
                object = m_resolver.get();
                break;
            default:
                return E_NOTIMPL;
        }
    }
    // The network is asked with the lock released. Another thread may store a resolver meanwhile,
    // so the second look keeps the one stored first and both threads answer with the same object.
    if (!object && index == HOLDER_RESOLVER && m_network != nullptr) {
        CInterfacePtr<IVeskDnsResolver> resolver;
        if (const HRESULT hr = vesksdk::HolderGetInto(m_network, HOLDER_RESOLVER, 0, &resolver); hr != S_OK) {
            return hr;
        }
        common::CMutexGuard guard(m_lock);
        if (!m_resolver) m_resolver = resolver;
        object = m_resolver.get();
    }
    if (!object) return S_FALSE;
    return object->QueryInterface(riid, ppv);
}

HRESULT CVeskRawSocket::Set(uint32_t index, uint32_t, IUnknown* object) noexcept {
    switch (index) {
        case HOLDER_READ_CONTROLLER:
        case HOLDER_WRITE_CONTROLLER: {
            CInterfaceQIPtr<ISpeedController> controller(object);
            if (!controller) return E_INVALIDARG;
            common::CMutexGuard guard(m_lock);
            return SetControllerLocked(index, controller.get());
        }
        case HOLDER_READ_LIMITER:
        case HOLDER_WRITE_LIMITER: {
            // A limiter goes into the own slot of the controller in place and leaves its shared
            // parent alone. The subtraction relies on the write key following the read key
            // directly.
            ISpeedController* controller = Controller(index - HOLDER_READ_LIMITER);
            if (controller == nullptr) return E_NOTIMPL;
            return controller->Set(HOLDER_SPEED_OWN, 0, object);
        }
        case HOLDER_RESOLVER: {
            CInterfaceQIPtr<IVeskDnsResolver> resolver(object);
            // Null clears the resolver, and the next Get asks the network for one again.
            if (object != nullptr && !resolver) return E_INVALIDARG;
            common::CMutexGuard guard(m_lock);
            m_resolver = resolver.get();
            return S_OK;
        }
        default:
            return E_NOTIMPL;
    }
}

HRESULT CVeskRawSocket::IsOpened(IStringSetter* kind) noexcept {
    if (kind != nullptr) kind->Set(vesksdk::MakeStringPair("socket"));
    common::CMutexGuard guard(m_lock);
    return m_frame ? S_OK : S_FALSE;
}

HRESULT CVeskRawSocket::GetBlockSize(uint32_t* size) noexcept {
    if (size != nullptr) *size = m_blockSize;
    return m_kind == kSocketStream ? S_OK : S_FALSE;
}

HRESULT CVeskRawSocket::GetHandle(uint32_t index, uint64_t* handle) noexcept {
    const SOCKET s = Handle(index);
    if (handle != nullptr) *handle = s;
    return s == INVALID_SOCKET ? S_FALSE : S_OK;
}

// Puts the operation at the end of its queue and starts it only when it is alone there. If writes
// B and C arrive while A is in flight, both answer S_FALSE and wait, and Completed starts B once A
// has left the queue.
HRESULT CVeskRawSocket::Queue(uint32_t queue, IVeskIoOperation* operation) noexcept {
    if (operation == nullptr) return E_INVALIDARG;
    operation->SetOpParams(MSG_IOCOMPLETE, nullptr, queue == 0 ? IO_READ : IO_WRITE);
    // While this option is on, a write gets its parameters and the answer S_FALSE but does not
    // enter the queue.
    if (queue == 1 && m_option0 != 0) return S_FALSE;
    // The step shares the operation's buffer area; one made later would never reach the step.
    void* area = nullptr;
    if (const HRESULT hr = operation->GetIoParams(2, &area); hr != S_OK) return hr;
    CInterfacePtr<IVeskIoOperation> first;
    CInterfacePtr<ITavrinThread> thread;
    try {
        common::CMutexGuard guard(m_lock);
        // Checked under the same lock in which Shut clears the frame and empties the queues, so no
        // entry can slip in after a close.
        if (!m_frame) return ERROR_INVALID_HANDLE;
        m_queues[queue].push_back(Entry{CInterfacePtr<IVeskIoOperation>(operation), false});
        if (m_queues[queue].size() > 1) return S_FALSE;  // it waits its turn
        bool busy = false;
        if (!TakeFirstLocked(queue, &first, &thread, &busy)) return busy ? S_FALSE : S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return Run(queue, std::move(first), std::move(thread));
}

HRESULT CVeskRawSocket::Read(IVeskIoOperation* lpVeskIoOperation) noexcept {
    return Queue(0, lpVeskIoOperation);
}

HRESULT CVeskRawSocket::Write(IVeskIoOperation* lpVeskIoOperation, uint64_t) noexcept {
    return Queue(1, lpVeskIoOperation);
}

// Marks the first entry as in flight but leaves it in the queue, where it holds back later ones
// until Completed or Run removes it. On false, busy tells a running entry from an empty queue. The
// caller holds m_lock.
bool CVeskRawSocket::TakeFirstLocked(uint32_t queue, CInterfacePtr<IVeskIoOperation>* operation,
                                     CInterfacePtr<ITavrinThread>* thread, bool* busy) noexcept {
    auto& entries = m_queues[queue];
    *busy = !entries.empty() && entries.front().inFlight;
    if (entries.empty() || *busy) return false;
    Entry& first = entries.front();
    first.inFlight = true;
    *operation = first.operation;
    *thread = m_thread;
    return true;
}

HRESULT CVeskRawSocket::Pump(uint32_t queue) noexcept {
    CInterfacePtr<IVeskIoOperation> operation;
    CInterfacePtr<ITavrinThread> thread;
    {
        common::CMutexGuard guard(m_lock);
        bool busy = false;
        if (!TakeFirstLocked(queue, &operation, &thread, &busy)) return busy ? S_FALSE : S_OK;
    }
    return Run(queue, std::move(operation), std::move(thread));
}

// Posts the operation, then goes on with the entries behind it. For reads and writes S_OK removes
// the entry and takes the next: with three entries all answered S_OK, the loop posts three times,
// finds the queue empty and returns S_OK. S_FALSE leaves the entry in place until its completion.
// The lock is not held across Post, and this method takes it itself.
HRESULT CVeskRawSocket::Run(uint32_t queue, CInterfacePtr<IVeskIoOperation> operation,
                            CInterfacePtr<ITavrinThread> thread) noexcept {
    const bool stream = m_kind != kSocketDatagram || queue == kQueueTransmit;
    // Transmissions have a step kind of their own. A datagram write repeats, as its record 0 may
    // count further peers to send to; reads and stream writes take the routine step.
    const uint32_t kind = queue == kQueueTransmit ? STEP_TRANSMIT
                          : !stream && queue == 1 ? STEP_REPEAT
                                                  : STEP_ROUTINE;
    std::optional<HRESULT> refusal;  // the caller's own request was refused with this
    for (;;) {
        if (!thread) return ERROR_INVALID_HANDLE;
        const HRESULT hr = thread->Post(operation.get(), GetMessageEvents(), MSG_IOSTART, kind, queue,
                                        static_cast<IVeskRawSocket*>(this));
        if (hr == S_FALSE) return refusal ? *refusal : S_FALSE;  // under way
        // Transmissions share one event: the next starts only once this one completed and left the queue.
        if (queue == kQueueTransmit && hr == S_OK) return refusal ? *refusal : S_OK;
        // Made only when a refused stream queue is emptied: the common path allocates nothing.
        std::optional<std::deque<Entry>> dropped;
        CInterfacePtr<IVeskIoOperation> refused;
        std::optional<HRESULT> finish;  // nothing more to start: the answer
        {
            common::CMutexGuard guard(m_lock);
            auto& entries = m_queues[queue];
            // The lock was free during Post, so a completion or a close may have removed the entry
            // already; popping without this comparison would throw out a neighbour.
            if (!entries.empty() && entries.front().operation.get() == operation.get()) {
                // Bytes behind a refused stream request would follow a gap, so the whole queue is
                // taken out. Datagrams stand alone: only the one entry leaves and the next gets
                // its turn.
                if (stream && hr != S_OK) {
                    try {
                        dropped.emplace().swap(entries);
                    } catch (const std::bad_alloc&) {
                        // Without room for the rest, only the refused one leaves; the next is started below.
                        dropped.reset();
                        refused = std::move(entries.front().operation);
                        entries.pop_front();
                    }
                } else {
                    entries.pop_front();
                }
            }
            if (!dropped) {
                bool busy = false;
                if (!TakeFirstLocked(queue, &operation, &thread, &busy)) finish = busy ? S_FALSE : S_OK;
            }
        }
        if (refused) {
            if (queue == kQueueTransmit) {
                vesksdk::CompleteLinkedVeskIoOperation(refused.get(), static_cast<uint32_t>(hr), nullptr);
            } else {
                vesksdk::CompleteVeskIoOperation(refused.get(), static_cast<uint32_t>(hr), nullptr);
            }
            if (!refusal) refusal = hr;
        }
        if (finish) return refusal ? *refusal : *finish;
        if (!dropped) continue;
        // Every operation taken out of a refused stream queue completes once: the refused one with the
        // refusal, the ones behind it as cancelled.
        for (size_t i = 0; i < dropped->size(); ++i) {
            const auto error = i == 0 ? static_cast<uint32_t>(hr) : ERROR_CANCELLED;
            // A transmission's own operation is internal: the caller's bound ahead of it is told.
            if (queue == kQueueTransmit) {
                vesksdk::CompleteLinkedVeskIoOperation((*dropped)[i].operation.get(), error, nullptr);
            } else {
                vesksdk::CompleteVeskIoOperation((*dropped)[i].operation.get(), error, nullptr);
            }
        }
        return hr;
    }
}

// Takes the operation off its queue and starts the next. A report for an operation that is not at
// the front, a null one included, removes nothing, and Pump then leaves an entry already in flight
// alone.
void CVeskRawSocket::Completed(uint32_t queue, IVeskIoOperation* operation) noexcept {
    if (queue > kQueueTransmit) queue &= 1;
    CInterfacePtr<IVeskIoOperation> finished;
    bool more = false;
    {
        common::CMutexGuard guard(m_lock);
        auto& entries = m_queues[queue];
        if (!entries.empty() && entries.front().operation.get() == operation) {
            finished = std::move(entries.front().operation);
            entries.pop_front();
        }
        // One queued later than this finds the queue empty and starts itself.
        more = !entries.empty();
    }
    // A transmission's own operation reports again when it is delivered itself; only the first report counts.
    if (queue == kQueueTransmit && finished) TransmitCompleted(finished.get());
    // Dropped before Pump and outside the lock, as the last reference may run the operation's
    // destructor.
    finished = CInterfacePtr<IVeskIoOperation>();
    if (more) Pump(queue);
}

// MSG_IOSTART carries the step block in lparam1 and the step kind in lparam2; MSG_IOCOMPLETE
// carries the queue number in lparam2. MSG_REQUEST uses object the other way, as the place for a
// new operation.
HRESULT CVeskRawSocket::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                  IUnknown** object) noexcept {
    switch (message) {
        case MSG_IOSTART: {
            CInterfaceQIPtr<IVeskIoOperation> operation(object != nullptr ? *object : nullptr);
            if (!operation || lparam1 == 0) return E_INVALIDARG;
            return StartStep(reinterpret_cast<IoStepBlock*>(lparam1), static_cast<uint32_t>(lparam2),
                             operation.get());
        }
        case MSG_REQUEST: {
            CInterfacePtr<ITavrin> frame;
            {
                common::CMutexGuard guard(m_lock);
                frame = m_frame;
            }
            if (m_network == nullptr || !frame || object == nullptr) return E_NOTIMPL;
            return m_network->CreateVeskIoOperation(frame.get(), OP_TYPE_NO_FAMILY, 0, IID_IVeskIoOperation,
                                                    reinterpret_cast<void**>(object));
        }
        case MSG_IOCOMPLETE: {
            CInterfaceQIPtr<IVeskIoOperation> operation(object != nullptr ? *object : nullptr);
            Completed(static_cast<uint32_t>(lparam2), operation.get());
            return S_OK;
        }
        default:
            return E_NOTIMPL;
    }
}

// Makes sure a read has a buffer, asks the direction's controller how much may move, cuts the
// buffer list to that size and passes it to the stream or datagram half.
HRESULT CVeskRawSocket::StartStep(IoStepBlock* step, uint32_t kind, IVeskIoOperation* operation) noexcept {
    if (kind == STEP_TRANSMIT) return StartTransmit(step, operation);
    tag_OSBUFFER_IOAREA* area = step->area;
    if (area == nullptr) return E_INVALIDARG;
    const uint32_t direction = static_cast<uint32_t>(step->direction & 1);
    // A read without buffers gets one of m_blockSize bytes. This comes before area->size is read,
    // since the new buffer gives the area its size.
    if (direction == 0 && area->count == 0) {
        if (const HRESULT hr = operation->SetIoBuffer(0, m_blockSize, 0); hr != S_OK) return hr;
    }
    uint32_t budget = area->size;
    if ((step->flag & OP_FLAG_CALLER_STEPS) == 0) {
        if (ISpeedController* controller = Controller(direction)) {
            uint32_t granted = area->size;
            if (controller->Acquire(area->size, &granted) == S_FALSE) return ERROR_TIMEOUT;
            // A stream may move less than asked, but not less than the area's minimum: of 65536
            // bytes with a minimum of 1024, a grant of 16384 gives 16384 and a grant of 100 gives
            // 1024. A datagram cannot be split, so it keeps its full size whatever was granted.
            if (m_kind == kSocketStream) budget = std::max(std::min(granted, area->size), area->minimum);
        }
    }
    // A stream transfer of no bytes would be taken by GetOverlappedResult for the end of the
    // direction, so none is started.
    if (budget == 0) return ERROR_TIMEOUT;
    // Winsock needs the WSABUF array only during the call, so a local one will do although the
    // transfer goes on. The data buffers themselves must last until completion.
    WSABUF local[kStackBuffers];
    std::vector<WSABUF> heap;
    WSABUF* buffers = local;
    if (area->count > kStackBuffers) {
        try {
            heap.resize(area->count);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        buffers = heap.data();
    }
    DWORD count = 0;
    uint32_t left = budget;
    // The last buffer is cut to what is left of the budget: entries of 4000 and 4000 bytes with a
    // budget of 6000 become 4000 and 2000. Empty entries take no slot, so count may be smaller
    // than area->count.
    for (uint32_t i = 0; i < area->count && left > 0; ++i) {
        const IoBufferEntry entry = area->entries[i];
        const uint32_t take = std::min(entry.length, left);
        if (take == 0) continue;
        buffers[count++] = WSABUF{take, static_cast<char*>(entry.pointer)};
        left -= take;
    }
    area->fileBytes = area->transferred + budget;
    if (m_kind == kSocketDatagram) return StartDatagram(step, operation, buffers, count);
    return StartStream(step, operation, buffers, count, budget >= area->size);
}

// A return of 0 and ERROR_IO_PENDING are treated alike, because an overlapped call reports its end
// separately in both cases; the byte count is fetched in GetOverlappedResult, not here.
HRESULT CVeskRawSocket::StartStream(IoStepBlock* step, IVeskIoOperation*, WSABUF* buffers, DWORD count,
                                    bool whole) noexcept {
    const bool send = (step->direction & 1) != 0;
    const SOCKET s = Handle(send ? 1 : 0);
    const auto routine = reinterpret_cast<LPWSAOVERLAPPED_COMPLETION_ROUTINE>(step->routine);
    DWORD bytes = 0;
    DWORD flags = 0;
    const int rc = send ? WSASend(s, buffers, count, &bytes, 0, step->overlapped, routine)
                        : WSARecv(s, buffers, count, &bytes, &flags, step->overlapped, routine);
    if (rc != 0) {
        const HRESULT error = LastSocketError();
        if (error != ERROR_IO_PENDING) {
            VESK_LOG(g_logger, 5,
                     vesksdk::ObjectTag(this)
                         << "post opdata: " << step->overlapped << " to " << (send ? "send" : "recv")
                         << ", hSocket: " << s << ", lErrorCode: " << error);
            return error;
        }
    }
    // S_FALSE tells that only part of the request was started, because the budget was below
    // area->size; S_OK that all of it was.
    return whole ? S_OK : S_FALSE;
}

// Sends to or receives from the peer in the operation's address record. That record must outlive
// this call: WSARecvFrom writes the sender's address and its length there when the datagram
// arrives, which may be long after the return.
HRESULT CVeskRawSocket::StartDatagram(IoStepBlock* step, IVeskIoOperation* operation, WSABUF* buffers,
                                      DWORD count) noexcept {
    void* param = nullptr;
    if (operation->GetIoParams(1, &param) != S_OK || param == nullptr) return E_INVALIDARG;
    auto* record = static_cast<vesksdk::SockAddressRecord*>(param);
    const auto routine = reinterpret_cast<LPWSAOVERLAPPED_COMPLETION_ROUTINE>(step->routine);
    DWORD bytes = 0;
    if ((step->direction & 1) != 0) {
        const SOCKET s = Handle(1);
        // The local host on this platform; refused as elsewhere, also in its mapped form.
        const bool unspecified = vesksdk::IsUnspecifiedAddress(record);
        // An IPv6 socket reaches an IPv4 peer through its mapped address.
        if (!unspecified && m_family == vesksdk::kFamilyInet6 && record->family == vesksdk::kFamilyInet) {
            uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
            uint16_t port = 0;
            const uint32_t further = record->count;  // record 0 counts the records still to send to
            vesksdk::CopyRawAddress(record, mapped + 12);
            vesksdk::GetAddressPort(record, &port);
            vesksdk::SetAddressFamily(record, vesksdk::kFamilyInet6, true);
            vesksdk::SetRawAddress(record, mapped);
            vesksdk::SetAddressPort(record, port);
            record->count = further;
            // Mapped peers need a dual-stack socket; one bound already keeps what its bind chose.
            AllowMappedPeers(s);
        }
        HRESULT error = S_OK;
        if (unspecified) {
            error = WSAEADDRNOTAVAIL;
        } else if (WSASendTo(s, buffers, count, &bytes, 0,
                             reinterpret_cast<const sockaddr*>(&record->address), record->length,
                             step->overlapped, routine) != 0) {
            error = LastSocketError();
            if (error == ERROR_IO_PENDING) error = S_OK;
        }
        if (error != S_OK) {
            // Formatting the address can throw, and this function is noexcept: without the catch,
            // a failed allocation for a log line would end the process.
            try {
                VESK_LOG(g_logger, 5,
                         vesksdk::ObjectTag(this)
                             << "send to " << LogText(vesksdk::FormatSockAddress(record, true))
                             << ", hSocket: " << s << ", lErrorCode: " << error);
            } catch (...) {
            }
        }
        return error;
    }
    const SOCKET s = Handle(0);
    // The record needs the socket's own family, as its length tells Winsock how much room the
    // sender's address has.
    if (record->family != m_family) vesksdk::SetAddressFamily(record, m_family, true);
    DWORD flags = 0;
    if (WSARecvFrom(s, buffers, count, &bytes, &flags, reinterpret_cast<sockaddr*>(&record->address),
                    &record->length, step->overlapped, routine) != 0) {
        const HRESULT error = LastSocketError();
        if (error != ERROR_IO_PENDING) {
            VESK_LOG(g_logger, 5,
                     vesksdk::ObjectTag(this) << "post opdata: " << step->overlapped
                                              << " to recv, hSocket: " << s << ", lErrorCode: " << error);
            return error;
        }
    }
    return S_OK;
}

HRESULT CVeskRawSocket::GetOverlappedResult(uint32_t index, OVERLAPPED* overlapped,
                                            uint32_t* transferred) noexcept {
    // A transmission ran on the write handle; only a receive or a send of nothing ends a direction.
    const SOCKET s = Handle(index == kQueueTransmit ? 1 : index);
    DWORD bytes = 0;
    DWORD flags = 0;
    if (!WSAGetOverlappedResult(s, overlapped, &bytes, FALSE, &flags)) return LastSocketError();
    if (transferred != nullptr) *transferred = bytes;
    // A stream receive of 0 bytes means the peer has sent its last. The index serves as the second
    // argument too: 0 is SD_RECEIVE and 1 is SD_SEND, so only the finished direction is shut.
    if (bytes == 0 && m_kind == kSocketStream && index < kQueueTransmit) shutdown(s, static_cast<int>(index));
    return S_OK;
}

// Creates one socket and attaches it as both read and write handle. VESK_AF_UNSPEC keeps the
// family set so far, which in a new object is the default one.
HRESULT CVeskRawSocket::Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept {
    VESK_LOG(g_logger, 3,
             "Open: thread=" << thread << ", af=" << af << ", type=" << type << ", protocol=" << protocol);
    {
        common::CMutexGuard guard(m_lock);
        if (m_frame) return S_FALSE;
        if (af != VESK_AF_UNSPEC) m_family = static_cast<uint32_t>(af);
    }
    const SOCKET s = socket(static_cast<int>(m_family), type, protocol);
    if (s == INVALID_SOCKET) {
        const HRESULT error = LastSocketError();
        VESK_LOG(g_logger, 5,
                 vesksdk::ObjectTag(this)
                     << "call CreateSocket return -1, af=" << m_family << ", lErrorCode: " << error);
        return error;
    }
    ULONG on = 1;
    ioctlsocket(s, FIONBIO, &on);
    const HRESULT hr = Attach(thread, 0, 0, ToHandle(s), ToHandle(s), nullptr);
    // Attach takes the socket over only with S_OK. S_FALSE means another thread attached first, so
    // the new socket has to be closed here as well.
    if (hr != S_OK) closesocket(s);
    return hr;
}

// Makes the frame, ties the handles to the completion port and opens the socket for work. On any
// result but S_OK the handles stay the caller's. The first thread is kept: later calls ignore
// their own argument. A nonzero copy keeps Shut from closing the handles.
HRESULT CVeskRawSocket::Attach(ITavrinThread* thread, uint32_t, uint32_t copy, HANDLE hDeviceHandle,
                               HANDLE hDeviceHandle2, IVeskIoOperation* lpVeskIoOperation) noexcept {
    VESK_LOG(g_logger, 3,
             "Attach: thread=" << thread << ", copy=" << copy << ", hDeviceHandle=" << hDeviceHandle << "/"
                               << hDeviceHandle2);
    CInterfacePtr<ITavrinThread> owner;
    {
        common::CMutexGuard guard(m_lock);
        if (m_frame) {
            if (lpVeskIoOperation != nullptr) vesksdk::CompleteVeskIoOperation(lpVeskIoOperation, 0, nullptr);
            return S_FALSE;
        }
        if (!m_thread) m_thread = thread;
        owner = m_thread;
    }
    if (!owner) return E_INVALIDARG;
    SetTarget(this);
    CInterfacePtr<ITavrin> frame;
    if (const HRESULT hr = owner->CreateTavrin(GetMessageEvents(), 8, frame.put()); hr != S_OK) return hr;
    const SOCKET first = ToSocket(hDeviceHandle);
    const SOCKET second = ToSocket(hDeviceHandle2);
    CInterfaceQIPtr<Iocp> port(owner.get());
    if (port) {
        if (first != INVALID_SOCKET) port->AssociateHandle(ToHandle(first), 0, nullptr);
        // A handle can be tied to a completion port only once, so a socket used in both directions
        // is associated a single time.
        if (second != INVALID_SOCKET && second != first) port->AssociateHandle(ToHandle(second), 0, nullptr);
    }
    {
        // Handles are published together with the frame and after the association: Queue lets
        // nothing through without the frame, so no queued transfer starts on a handle the port
        // does not know yet.
        common::CMutexGuard guard(m_lock);
        m_frame = std::move(frame);
        m_handles[0] = first;
        m_handles[1] = second;
        m_notOwned = copy != 0;
    }
    if (lpVeskIoOperation != nullptr) vesksdk::CompleteVeskIoOperation(lpVeskIoOperation, 0, nullptr);
    return S_OK;
}

// Serves Close, which also closes the handles it owns and gives up the transmission's file and
// event, and Detach, which leaves those alone. If two threads get past the first check, the later
// one finds the handles invalid and closes none twice.
HRESULT CVeskRawSocket::Shut(bool closeHandles) noexcept {
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_frame) return S_FALSE;
        frame = m_frame;
    }
    // No callback runs after this; requests in flight end with the frame's shut-down.
    vesk_message_events_impl::Detach(frame.get());
    std::deque<Entry> queues[3];
    SOCKET handles[2];
    bool owned = false;
    uint64_t event = 0;
    {
        common::CMutexGuard guard(m_lock);
        for (uint32_t i = 0; i < 3; ++i) queues[i].swap(m_queues[i]);
        handles[0] = m_handles[0];
        handles[1] = m_handles[1];
        owned = !m_notOwned;
        // Cleared before the sockets are closed: the system may give a closed socket's number to a
        // new one, and Handle must not go on returning it.
        m_handles[0] = m_handles[1] = INVALID_SOCKET;
        m_frame = CInterfacePtr<ITavrin>();
        if (closeHandles) {
            m_transmitFile = nullptr;
            event = std::exchange(m_transmitEvent, ~uint64_t{0});
            m_transmitEventAsked = false;
        }
    }
    if (event != 0 && event != ~uint64_t{0})
        CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(event)));
    if (closeHandles && owned) {
        const bool stream = m_kind != kSocketDatagram;
        // One socket for both directions skips this block and is closed once, by the next.
        // Separate handles each have their own direction shut first.
        if (handles[1] != handles[0] && handles[1] != INVALID_SOCKET) {
            if (stream) shutdown(handles[1], SD_SEND);
            closesocket(handles[1]);
        }
        if (handles[0] != INVALID_SOCKET) {
            if (stream) shutdown(handles[0], SD_RECEIVE);
            closesocket(handles[0]);
        }
    }
    return S_OK;
}

HRESULT CVeskRawSocket::Close(uint32_t) noexcept { return Shut(true); }

HRESULT CVeskRawSocket::Detach(uint32_t) noexcept { return Shut(false); }

// Makes a new, unopened socket with this one's thread, resolver, family, block size and write
// hold. Given an existing object, it only queries that. Handles and queued operations are not
// carried over.
HRESULT CVeskRawSocket::Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    if (existing != nullptr) return existing->QueryInterface(riid, ppv);
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<IVeskDnsResolver> resolver;
    {
        common::CMutexGuard guard(m_lock);
        thread = m_thread;
        resolver = m_resolver;
    }
    CInterfacePtr<CVeskRawSocket> copy(New(m_network, m_kind, thread.get(), resolver.get()), false);
    if (!copy) return E_OUTOFMEMORY;
    for (uint32_t direction = 0; direction < 2; ++direction) {
        ISpeedController* mine = Controller(direction);
        // The new socket's constructor may have given it a limiter of its own; handing over this
        // one's makes both sockets draw on the same limiter. Without one here, the new limiter
        // stays.
        CInterfacePtr<ISpeedController> own;
        if (mine) vesksdk::HolderGetInto(mine, HOLDER_SPEED_OWN, 0, &own);
        if (own) copy->Set(HOLDER_READ_LIMITER + direction, 0, own.get());
    }
    copy->m_family = m_family;
    copy->m_blockSize = m_blockSize;
    copy->m_option0 = m_option0;
    return static_cast<IVeskRawSocket*>(copy.get())->QueryInterface(riid, ppv);
}

HRESULT CVeskRawSocket::GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                                       uint32_t* af) noexcept {
    VESK_LOG(
        g_logger, 3,
        "GetSockAddress: pHost=" << pHost << ", pAddr=" << pAddr << ", pPort=" << pPort << ", af=" << af);
    SOCKET s = Handle(0);
    if (s == INVALID_SOCKET) s = Handle(1);
    if (s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    if (af != nullptr) *af = m_family;
    return GetLocalSockAddress(s, m_family, pHost, pAddr, pPort);
}

HRESULT CVeskRawSocket::OwnOption(bool set, int32_t optname, tagSTRING* value) noexcept {
    const char* bytes = value->text;
    // Never read or written past the value's length.
    if (optname == VESK_DEVICE_WRITE_HOLD) {
        // For datagram sockets only. One byte is stored as it is, and a nonzero value makes Queue
        // hold back writes.
        if (m_kind != kSocketDatagram) return E_NOTIMPL;
        if (bytes == nullptr || value->length < 1) return E_INVALIDARG;
        if (set) {
            m_option0 = static_cast<uint8_t>(bytes[0]);
        } else {
            *const_cast<char*>(bytes) = static_cast<char>(m_option0);
        }
        return S_OK;
    }
    if (optname == VESK_DEVICE_BLOCK_SIZE) {
        if (bytes == nullptr || value->length != sizeof(uint32_t)) return E_INVALIDARG;
        if (set) {
            uint32_t size = 0;
            std::memcpy(&size, bytes, sizeof(size));
            if (size == 0) return E_INVALIDARG;  // a receive of nothing would be retried for ever
            m_blockSize = size;
        } else {
            std::memcpy(const_cast<char*>(bytes), &m_blockSize, sizeof(m_blockSize));
        }
        return S_OK;
    }
    return E_NOTIMPL;
}

HRESULT CVeskRawSocket::GetSockOpt(uint32_t index, int32_t level, int32_t optname,
                                   tagSTRING* value) noexcept {
    const SOCKET s = Handle(index);
    if (s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    if (value == nullptr) return E_INVALIDARG;
    if (level == VESK_SOL_DEVICE) return OwnOption(false, optname, value);
    int length = static_cast<int>(value->length);
    if (getsockopt(s, level, optname, const_cast<char*>(value->text), &length) != 0) return LastSocketError();
    return S_OK;
}

HRESULT CVeskRawSocket::SetSockOpt(uint32_t index, int32_t level, int32_t optname,
                                   tagSTRING* value) noexcept {
    const SOCKET s = Handle(index);
    if (s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    if (value == nullptr || value->text == nullptr || value->length == 0) return E_INVALIDARG;
    if (level == VESK_SOL_DEVICE) return OwnOption(true, optname, value);
    if (setsockopt(s, level, optname, value->text, static_cast<int>(value->length)) != 0)
        return LastSocketError();
    return S_OK;
}

// Accepts an operation, an object holding text, or plain bytes; the last two are turned into an
// operation, and Write then puts it in order with other writes. A given operation with null data
// sends its own buffers.
HRESULT CVeskRawSocket::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    // A datagram needs a peer, and the peer's address comes with the operation, so the other two
    // forms are refused.
    if (object == nullptr && m_kind == kSocketDatagram) return E_INVALIDARG;
    CInterfaceQIPtr<IVeskIoOperation> given(object);
    CInterfacePtr<IVeskIoOperation> operation(given.get());
    std::string copy;
    if (object != nullptr && !given) {
        CInterfaceQIPtr<IStringSetter> text(object);
        tagSTRING value{};
        if (!text || m_kind == kSocketDatagram || text->Get(&value) != S_OK) return E_INVALIDARG;
        try {
            copy.assign(vesksdk::ViewOf(value));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        data = copy.data();
        length = copy.size();
    } else if (object == nullptr && (data == nullptr || length == 0)) {
        return E_INVALIDARG;
    }
    if (!operation) {
        CInterfacePtr<ITavrin> frame;
        {
            common::CMutexGuard guard(m_lock);
            frame = m_frame;
        }
        if (!frame) return ERROR_INVALID_HANDLE;
        // The frame makes the missing operation, so these forms need an open socket. After Write
        // the queue's reference keeps it alive.
        if (const HRESULT hr =
                frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, OP_FLAG_ONE_SHOT, operation.put());
            hr != S_OK)
            return hr;
    }
    if (data != nullptr) {
        // Buffer sizes are 32 bits wide: the cast would cut 4294967296 to 0, so such a length is
        // refused, as is an empty send.
        if (length == 0 || length > UINT32_MAX) return E_INVALIDARG;
        const auto size = static_cast<uint32_t>(length);
        if (const HRESULT hr = operation->AllocIoBuffer(0, data, 0, size, size, nullptr); hr != S_OK)
            return hr;
        if (const HRESULT hr = operation->SetIoBuffer(0, size, size); hr != S_OK) return hr;
    }
    return Write(operation.get(), 0);
}

}  // namespace telvor
