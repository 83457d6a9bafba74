// The event and the socks pool: each thread runs an APC engine waiting on up to 63 handles (or socket
// events); threads are made when no thread has a free wait and retire once plenty are free.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "engine/uapc_engine.h"
#include "operation/overlapped_record.h"
#include "pal/winsock.h"
#include "pool/thread_pool.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {

constinit vesksdk::CModuleLogger g_eventLogger("CThreadPool(event)");
constinit vesksdk::CModuleLogger g_socksLogger("CThreadPool(socks)");

constexpr int32_t kWaitsPerThread = CUapc::kSlots - 1;
constexpr int32_t kRetireAbove = 93;  // free waits a pool keeps before an empty thread retires
constexpr size_t kParkedEvents = 64;  // events of ended accept waits kept for their sockets' next waits

// A socket's event, selected for the socket's wait record.
struct SocketEvent {
    const SocksProcTable* table = nullptr;
    SOCKET socket = INVALID_SOCKET;
    HANDLE event = nullptr;
    long mask = 0;
};

// One wait of a pool thread, held by its record: releasing the record's contents gives the wait back,
// wherever that happens (delivery, sweep, drain). A socks wait also owns its socket event.
class CWaitSlot final : public vesksdk::CComObject<CWaitSlot, vesksdk::CMultiThreadModelObject, IUnknown> {
public:
    explicit CWaitSlot(PoolThreadPtr thread) noexcept : m_thread(std::move(thread)) {}
    ~CWaitSlot() override;

    void SetSocketEvent(const SocketEvent& socket) noexcept { m_socket = socket; }
    const SocketEvent& Socket() const noexcept { return m_socket; }
    // The cancel of a socks wait: no more events, and the waiting thread is woken.
    void Unselect() noexcept {
        if (m_socket.event == nullptr || m_unselected.exchange(true)) return;
        m_socket.table->eventSelect(m_socket.socket, m_socket.event, 0);
        m_socket.table->setEvent(m_socket.event);
    }

private:
    PoolThreadPtr m_thread;
    SocketEvent m_socket;
    std::atomic<bool> m_unselected{false};
};

// The APC engine of a pool thread.
class CPoolUapc : public CUapc {
public:
    CPoolUapc() noexcept : CUapc(0) {}
};

// The engine of a socks thread: a cancelled wait deselects its socket first.
class CSocksUapc final : public CPoolUapc {
public:
    void CancelRequest(IUnknown* device, COverlappedex* record) noexcept override {
        if (device != nullptr && record->Kind() == STEP_WAIT) static_cast<CWaitSlot*>(device)->Unselect();
        CPoolUapc::CancelRequest(device, record);
    }
};

class CWaitPoolCore : public CPoolCore {
public:
    CWaitPoolCore(vesksdk::CModuleLogger& logger, const char* prefix) noexcept
        : CPoolCore(logger), m_prefix(prefix) {}

    // The event of a socket wait that ended, deselected already: true when the pool keeps it for the
    // socket's next wait, false when the caller closes it.
    virtual bool Park(const SocketEvent&) noexcept { return false; }

    int32_t FreeSlots() noexcept {
        common::CMutexGuard guard(m_lock);
        return m_freeSlots;
    }

    // A wait ended: its thread has a slot again, and an empty thread retires when plenty are free.
    void ReturnSlot(CPoolThread& thread) noexcept {
        bool retire = false;
        {
            common::CMutexGuard guard(m_lock);
            --thread.waits;
            if (m_ending) return;
            ++m_freeSlots;
            if (thread.waits == static_cast<uint32_t>(kWaitsPerThread - 1)) {
                for (const PoolThreadPtr& candidate : m_threads) {
                    if (candidate.get() == &thread) AddFree(candidate);
                }
            }
            if (thread.waits == 0 && m_freeSlots > kRetireAbove) {
                std::erase_if(m_free, [&](const PoolThreadPtr& p) { return p.get() == &thread; });
                Forget(&thread);
                m_freeSlots -= kWaitsPerThread;
                retire = true;
            }
        }
        if (retire) thread.Engine()->Wake();
    }

protected:
    // Makes the wait record on a thread with a free slot, links it below the operation's record and posts
    // it. A given socket event belongs to the record from then on (closed here on failure).
    HRESULT Submit(COverlappedex* source, IVeskMessageEvents* events, uint32_t message, uint8_t kind,
                   uint64_t lparam1, uint64_t lparam2, IUnknown* object, HANDLE handle,
                   const SocketEvent* socket) noexcept {
        auto dropEvent = [socket] {
            if (socket == nullptr) return;
            socket->table->eventSelect(socket->socket, socket->event, 0);
            socket->table->closeEvent(socket->event);
        };
        std::unique_lock<common::CMutex> sourceLock(source->Lock());
        if ((source->FlagsLocked() & kRecClosed) != 0) {
            dropEvent();
            return S_FALSE;
        }
        PoolThreadPtr thread;
        HRESULT hr = S_OK;
        {
            common::CMutexGuard guard(m_lock);
            thread = Reserve(&hr);
        }
        if (!thread) {
            dropEvent();
            return hr;
        }
        auto* slot = new (std::nothrow) CWaitSlot(thread);
        if (slot == nullptr) {
            ReturnSlot(*thread);
            dropEvent();
            return E_OUTOFMEMORY;
        }
        slot->AddRef();
        if (socket != nullptr) slot->SetSocketEvent(*socket);
        COverlappedex* record = COverlappedex::NewMessage(message, lparam1, lparam2, events, object);
        if (record == nullptr) {
            slot->Release();
            return E_OUTOFMEMORY;
        }
        record->SetKind(kind);
        record->Request().hEvent = handle;
        record->ExchangeDeviceLocked(CInterfacePtr<IUnknown>(slot, false));  // the slot's reference
        record->ExchangeAddressBufferLocked(source->AddressBufferLocked());
        record->ChangeFlagsLocked(kRecRequestOutstanding | kRecQueued);
        record->SetEngine(thread->Engine());
        record->AddRef();
        const bool linked = COverlappedex::Link(source, record);
        // Posted outside the operation's lock: the engine takes the new record's lock, which a delivery
        // holds while its sink may reach the operation.
        sourceLock.unlock();
        if (!linked) {
            record->Release();
            return ERROR_CANCELLED;
        }
        return thread->Engine()->Post(record, false);
    }

    // Delivers one record the engine handed out.
    virtual void Deliver(CPoolThread& thread, COverlappedex* record) noexcept = 0;

    void Run(CPoolThread& thread) noexcept override {
        CBaseMessagePump* engine = thread.Engine();
        for (;;) {
            if (engine->Wait(INFINITE) == E_ABORT) return;
            while (COverlappedex* record = engine->TakeReady()) {
                Deliver(thread, record);
                record->Release();
            }
        }
    }

    // What every kind does after its sink answered: a follow-up object, and a wait that ended.
    static void Finish(COverlappedex* record, IUnknown* followUp, IVeskMessageEvents* sink,
                       bool closed) noexcept {
        if (followUp != nullptr) {
            if (sink != nullptr) sink->OnMessage(MSG_EXECUTE, 0, 0, &followUp);
            followUp->Release();
        }
        if (closed) {
            record->Unlink(2);
            record->ReleaseContents();
        }
    }

    void Names(const CPoolThread&, char* full, size_t fullSize, char* os,
               size_t osSize) const noexcept override {
        snprintf(full, fullSize, "%sthread.%u.%p", m_prefix, GetCurrentThreadId(),
                 static_cast<const void*>(this));
        snprintf(os, osSize, "%s.%u", m_prefix, GetCurrentThreadId());
    }

    void TakeQueued(std::vector<COverlappedex*>&) noexcept override {
        m_free.clear();
        m_freeSlots = 0;
    }

private:
    // Pool lock held: a thread with a free wait (a new one when none has), its wait counted.
    PoolThreadPtr Reserve(HRESULT* error) noexcept {
        if (m_ending) {
            *error = ERROR_CANCELLED;
            return nullptr;
        }
        PoolThreadPtr thread;
        if (!m_free.empty()) {
            thread = m_free.front();
        } else {
            thread = StartThread(0, error);
            if (!thread) return nullptr;
            if (!AddFree(thread)) {
                *error = E_OUTOFMEMORY;
                return nullptr;  // the thread stays listed and serves the next post
            }
            m_freeSlots += kWaitsPerThread;
        }
        ++thread->waits;
        --m_freeSlots;
        if (thread->waits == static_cast<uint32_t>(kWaitsPerThread)) m_free.erase(m_free.begin());
        return thread;
    }

    bool AddFree(const PoolThreadPtr& thread) noexcept {
        try {
            m_free.push_back(thread);
            return true;
        } catch (...) {
            return false;
        }
    }

    const char* m_prefix;
    std::vector<PoolThreadPtr> m_free;  // threads with a free wait, in the order they got one
    int32_t m_freeSlots = 0;
};

CWaitSlot::~CWaitSlot() {
    auto& core = static_cast<CWaitPoolCore&>(m_thread->Core());
    if (m_socket.event != nullptr) {
        if (!m_unselected.load()) m_socket.table->eventSelect(m_socket.socket, m_socket.event, 0);
        // Closed only now that no wait table holds it: a closed handle's number may be reused.
        if (!core.Park(m_socket)) m_socket.table->closeEvent(m_socket.event);
    }
    core.ReturnSlot(*m_thread);
}

class CEventPoolCore final : public CWaitPoolCore {
public:
    CEventPoolCore() noexcept : CWaitPoolCore(g_eventLogger, "event") {}

    HRESULT Post(IVeskIoOperation* operation, IVeskMessageEvents* events, uint32_t message, uint64_t lparam1,
                 uint64_t lparam2, IUnknown* object) noexcept override {
        const uint8_t kind = message == 0 ? static_cast<uint8_t>(lparam1) : STEP_WAIT;
        // Only a handle-wait kind has a handle to wait on.
        if (operation == nullptr || lparam2 == 0 || !IsHandleWaitKind(kind)) return E_INVALIDARG;
        COverlappedex* source = nullptr;
        if (const HRESULT hr = ResolvePost(operation, &events, &source); hr != S_OK) return hr;
        if (message == 0) message = MSG_STATE;
        return Submit(source, events, message, kind, 0, lparam2, object,
                      reinterpret_cast<HANDLE>(static_cast<uintptr_t>(lparam2)), nullptr);
    }

protected:
    std::unique_ptr<CBaseMessagePump> MakeEngine() noexcept override {
        return std::unique_ptr<CBaseMessagePump>(new (std::nothrow) CPoolUapc());
    }

    void Deliver(CPoolThread&, COverlappedex* record) noexcept override {
        // The record's own handle-wait delivery: under its lock, re-armed on 0, closed otherwise.
        record->Deliver();
        if ((record->Flags() & kRecClosed) != 0) record->Unlink(2);
    }
};

class CSocksPoolCore final : public CWaitPoolCore {
public:
    CSocksPoolCore(IDllOpContext* context, const SocksProcTable& table) noexcept
        : CWaitPoolCore(g_socksLogger, "socks"), m_context(context), m_table(table) {}
    ~CSocksPoolCore() override {
        for (const SocketEvent& parked : m_parked) m_table.closeEvent(parked.event);
    }

    // A listener waits again each time its accept operations ran out and a new one came: the event of its
    // last wait is kept for that, so waiting again takes no descriptor (none may be left). Only accept
    // waits: a connect waits once per socket.
    bool Park(const SocketEvent& socket) noexcept override {
        // A socket that is gone refuses even a deselect.
        if (socket.mask != FD_ACCEPT || m_table.eventSelect(socket.socket, socket.event, 0) != 0)
            return false;
        std::vector<HANDLE> gone;
        bool kept = false;
        {
            std::scoped_lock lock(m_parkLock);
            SweepLocked(&gone);
            // One a socket: a wait that ended late finds its successor's event kept already.
            const bool known = std::any_of(m_parked.begin(), m_parked.end(), [&](const SocketEvent& parked) {
                return parked.socket == socket.socket;
            });
            if (!known && m_parked.size() < kParkedEvents) {
                try {
                    m_parked.push_back(socket);
                    kept = true;
                } catch (...) {
                }
            }
        }
        for (HANDLE event : gone) m_table.closeEvent(event);
        return kept;
    }

    HRESULT Post(IVeskIoOperation* operation, IVeskMessageEvents* events, uint32_t message, uint64_t lparam1,
                 uint64_t lparam2, IUnknown* object) noexcept override {
        if (operation == nullptr || lparam2 == INVALID_SOCKET || lparam1 == 0) return E_INVALIDARG;
        COverlappedex* source = nullptr;
        if (const HRESULT hr = ResolvePost(operation, &events, &source); hr != S_OK) return hr;
        if (message == 0) {
            common::CMutexGuard guard(source->Lock());
            message = source->Message();
        }
        if (message <= 4) return E_INVALIDARG;
        const long mask = static_cast<long>(lparam1);
        SocketEvent socket{&m_table, static_cast<SOCKET>(lparam2), Unpark(static_cast<SOCKET>(lparam2), mask),
                           mask};
        if (socket.event == nullptr) socket.event = m_table.createEvent();
        if (socket.event == nullptr) {
            // Out of descriptors is a condition of the socket path, where it reads 10024.
            const int error = WSAGetLastError();
            return error == ERROR_TOO_MANY_OPEN_FILES ? WSAEMFILE : error;
        }
        // A socket the layer does not know fails here, before anything is armed.
        if (m_table.eventSelect(socket.socket, socket.event, static_cast<long>(lparam1)) != 0) {
            const int error = WSAGetLastError();
            m_table.closeEvent(socket.event);
            return error;
        }
        // The record waits on no handle yet: its thread arms it, after the connect pre-delivery if any.
        return Submit(source, events, message, 16, lparam1, lparam2, object, nullptr, &socket);
    }

protected:
    std::unique_ptr<CBaseMessagePump> MakeEngine() noexcept override {
        return std::unique_ptr<CBaseMessagePump>(new (std::nothrow) CSocksUapc());
    }

    void Deliver(CPoolThread& thread, COverlappedex* record) noexcept override {
        CWaitSlot* slot;
        {
            common::CMutexGuard guard(record->Lock());
            slot = static_cast<CWaitSlot*>(record->DeviceLocked());
            if (slot != nullptr) slot->AddRef();
        }
        if (slot == nullptr) {  // closed and emptied already
            record->ReleaseContents();
            return;
        }
        const SocketEvent socket = slot->Socket();
        const bool first = record->Request().hEvent == nullptr;
        if (first && (record->Param1() & FD_CONNECT) == 0) {
            Arm(thread, record, socket.event, 0);
            slot->Release();
            return;
        }
        uint64_t operationLparam2 = 0;
        if (COverlappedex* upstream = record->Take(2, false)) {
            {
                common::CMutexGuard guard(upstream->Lock());
                operationLparam2 = upstream->Param2();
            }
            upstream->Release();
        }
        IUnknown* pair[2] = {nullptr, nullptr};
        IVeskMessageEvents* sink = nullptr;
        bool closed;
        {
            common::CMutexGuard guard(record->Lock());
            closed = (record->FlagsLocked() & kRecClosed) != 0;
            sink = record->SinkLocked();
            if (!closed && sink != nullptr) {
                sink->AddRef();
                // Enumerating resets the event with the events it reports, so one that comes later still
                // wakes the next wait: no reset of our own.
                WSANETWORKEVENTS happened{};
                if (first) {
                    happened.iErrorCode[FD_CONNECT_BIT] = 1;
                } else {
                    m_table.enumNetworkEvents(socket.socket, socket.event, &happened);
                }
                pair[0] = record->ObjectLocked();
                const HRESULT answer = sink->OnMessage(
                    record->Message(), reinterpret_cast<uintptr_t>(&happened), operationLparam2, pair);
                if (answer == S_OK && record->ErrorCodeLocked() == 0) {
                    Arm(thread, record, socket.event, first ? 0 : 1);
                } else {
                    record->ChangeFlagsLocked(kRecClosed);
                    record->ChangeFlagsLocked(0, kRecRequestOutstanding);
                    closed = true;
                }
            } else {
                sink = nullptr;
            }
        }
        slot->Release();
        Finish(record, pair[1], sink, closed);
        if (sink != nullptr) sink->Release();
    }

private:
    // The kept event of socket for a new wait of mask, reset; null when there is none.
    HANDLE Unpark(SOCKET socket, long mask) noexcept {
        if (mask != FD_ACCEPT) return nullptr;
        HANDLE event = nullptr;
        std::vector<HANDLE> gone;
        {
            std::scoped_lock lock(m_parkLock);
            for (auto it = m_parked.begin(); it != m_parked.end(); ++it) {
                if (it->socket == socket) {
                    event = it->event;
                    m_parked.erase(it);
                    break;
                }
            }
            SweepLocked(&gone);
        }
        for (HANDLE old : gone) m_table.closeEvent(old);
        if (event != nullptr) m_table.resetEvent(event);  // a cancel set it
        return event;
    }

    // Takes out the kept events whose sockets are closed. A deselect with an event the socket is not
    // selected on changes nothing; only a socket that is gone refuses it.
    void SweepLocked(std::vector<HANDLE>* gone) noexcept {
        std::erase_if(m_parked, [&](const SocketEvent& parked) {
            if (m_table.eventSelect(parked.socket, parked.event, 0) == 0) return false;
            try {
                gone->push_back(parked.event);
                return true;
            } catch (...) {
                return false;
            }
        });
    }

    static void Arm(CPoolThread& thread, COverlappedex* record, HANDLE event, uint32_t first) noexcept {
        common::CMutexGuard guard(record->Lock());
        if ((record->FlagsLocked() & kRecClosed) != 0) return;
        record->Request().hEvent = event;
        thread.Engine()->Arm(first, record, event);
    }

    CInterfacePtr<IDllOpContext> m_context;
    SocksProcTable m_table;
    std::mutex m_parkLock;  // guards m_parked; the layer takes socket locks under it
    std::vector<SocketEvent> m_parked;
};

HRESULT Wrap(std::shared_ptr<CPoolCore> core, IThreadPool** ppPool) noexcept {
    if (ppPool == nullptr) return E_INVALIDARG;
    return vesksdk::CreateObject<CThreadPool>(ppPool, std::move(core));
}

}  // namespace

HRESULT NewEventThreadPool(IThreadPool** ppPool) noexcept {
    try {
        return Wrap(std::make_shared<CEventPoolCore>(), ppPool);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT NewSocksThreadPool(IDllOpContext* context, IThreadPool** ppPool) noexcept {
    if (ppPool != nullptr) *ppPool = nullptr;
    if (context == nullptr) return E_INVALIDARG;
    SocksProcTable table{};
    if (const HRESULT hr = context->GetProcTable(0, &table); hr != S_OK) return hr;
    if (table.createEvent == nullptr || table.eventSelect == nullptr || table.setEvent == nullptr ||
        table.resetEvent == nullptr || table.closeEvent == nullptr || table.enumNetworkEvents == nullptr) {
        return E_INVALIDARG;
    }
    try {
        return Wrap(std::make_shared<CSocksPoolCore>(context, table), ppPool);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

int32_t FreeWaitSlots(IThreadPool* pool) noexcept {
    auto* core = dynamic_cast<CWaitPoolCore*>(&static_cast<CThreadPool*>(pool)->Core());
    return core != nullptr ? core->FreeSlots() : 0;
}

}  // namespace mabrin
