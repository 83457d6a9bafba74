/*
 * Implements the shared engine of a message socket: reads wait in a queue and are answered from
 * bytes buffered in m_in, while internal operations on a private frame move data to and from the
 * lower socket. Pump is the centre: it serves the front read, or starts one lower read whose
 * completion comes back through OnMessage and LowerReadDone and pumps again. Writes and connects
 * follow the same round trip, with the caller's operation parked until the internal one completes.
 * State is guarded by m_lock, which is released before the lower socket is called or a caller's
 * operation is completed.
 */
#include "msg_core.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"

namespace msgsock {

namespace {

constexpr uint32_t kLowerReadSize = 16384;

}  // namespace

CMsgCore::CMsgCore(IVeskTcpSocket* lower, IVeskNetwork* network, bool tls) noexcept
    : m_lower(lower), m_network(network), m_tls(tls) {}

CMsgCore::~CMsgCore() = default;

void CMsgCore::SetThread(ITavrinThread* thread) noexcept {
    if (thread == nullptr) return;
    common::CMutexGuard guard(m_lock);
    // The first thread stays; later ones are ignored because the frame is created once, on this
    // thread.
    if (!m_thread) m_thread = thread;
}

HRESULT CMsgCore::CoreGet(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept {
    if (index == 5) {
        // The TLS object of a TLS connection.
        if (ppv == nullptr) return E_INVALIDARG;
        *ppv = nullptr;
        if (!m_tls) return E_NOTIMPL;
        CInterfaceQIPtr<ISsl> ssl(m_lower.get());
        if (!ssl) return E_NOTIMPL;
        return ssl->QueryInterface(riid, ppv);
    }
    return m_lower->Get(index, flags, riid, ppv);
}

HRESULT CMsgCore::CoreOpen(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept {
    SetThread(thread);
    return m_lower->Open(thread, af, type, protocol);
}

// Creates the frame on first use, then an operation on it, preferring the network object and
// falling back to the frame itself. The thread comes from SetThread or from the owner of hint.
// StartLowerRead passes no hint, so without a thread or frame from earlier it gets E_HANDLE.
HRESULT CMsgCore::NewInternalOp(IVeskIoOperation* hint, CInterfacePtr<IVeskIoOperation>* out) noexcept {
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        if (m_closed) return ERROR_INVALID_HANDLE;
        if (!m_thread && hint != nullptr) {
            void* owner = nullptr;
            if (hint->GetOwnerThread(&owner) == S_OK && owner != nullptr)
                m_thread = CInterfacePtr<ITavrinThread>(static_cast<ITavrinThread*>(owner), false);
        }
        if (!m_frame) {
            if (!m_thread) return E_HANDLE;
            if (const HRESULT hr = m_thread->CreateTavrin(GetMessageEvents(), 8, m_frame.put()); hr != S_OK)
                return hr;
        }
        // The local reference keeps the frame alive outside the lock even if CoreClose takes
        // m_frame meanwhile.
        frame = m_frame;
    }
    if (m_network) {
        CInterfacePtr<IVeskNetIoOperation> net;
        if (m_network->CreateVeskIoOperation(frame.get(), 0, 0, IID_IVeskNetIoOperation,
                                             vesksdk::PutVoid(net)) == S_OK &&
            net) {
            *out = CInterfacePtr<IVeskIoOperation>(net.get());
            return S_OK;
        }
    }
    return frame->CreateVeskIoOperation(0, 0, out->put());
}

HRESULT CMsgCore::WriteBytes(const std::string& bytes, IVeskIoOperation* caller, uint32_t action) noexcept {
    CInterfacePtr<IVeskIoOperation> op;
    if (const HRESULT hr = NewInternalOp(caller, &op); hr != S_OK) return hr;
    const auto n = static_cast<uint32_t>(bytes.size());
    if (const HRESULT hr = op->AllocIoBuffer(0, bytes.data(), 0, n, n, nullptr); hr != S_OK) return hr;
    if (const HRESULT hr = op->SetIoBuffer(0, n, n); hr != S_OK) return hr;
    if (caller != nullptr) caller->SetOpParams(MSG_IOCOMPLETE, nullptr, action);
    try {
        // The job is recorded before the write starts, because the completion may arrive before
        // Write returns and WriteDone finds the caller only through this map. The entry also holds
        // the internal operation, so its pointer stays valid as the key.
        common::CMutexGuard guard(m_lock);
        m_writes.emplace(op.get(), WriteJob{op, CInterfacePtr<IVeskIoOperation>(caller), action});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = m_lower->Write(op.get(), 0);
    // S_FALSE counts as started. On a real failure the entry is removed, so the caller learns of
    // it from the return value alone and not from a completion too.
    if (hr != S_OK && hr != S_FALSE) {
        common::CMutexGuard guard(m_lock);
        m_writes.erase(op.get());
        return hr;
    }
    return S_OK;
}

// Reading the error also clears it. CoreRead and CoreWrite ask here first, so a failed write
// without a caller surfaces as the result of the next read or write, which is then not queued.
HRESULT CMsgCore::TakeWriteError() noexcept {
    common::CMutexGuard guard(m_lock);
    return static_cast<HRESULT>(std::exchange(m_writeError, 0));
}

HRESULT CMsgCore::CoreWrite(IVeskIoOperation* op, uint64_t ttl) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    if (const HRESULT hr = TakeWriteError(); hr != S_OK) return hr;
    // Bytes of the caller go out behind the heads queued before them.
    return m_lower->Write(op, ttl);
}

// caller must not be null. It is parked in m_connectCaller before Connect so that a quick
// completion finds it, and dropped again if the connect does not start, so that CoreClose will not
// complete it later.
HRESULT CMsgCore::ConnectInternal(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* caller,
                                  int32_t timeout) noexcept {
    CInterfacePtr<IVeskIoOperation> op;
    if (const HRESULT hr = NewInternalOp(caller, &op); hr != S_OK) return hr;
    caller->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
    {
        common::CMutexGuard guard(m_lock);
        m_connectCaller = caller;
    }
    const HRESULT hr = m_lower->Connect(host, port, priority, op.get(), timeout);
    if (hr != S_OK && hr != S_FALSE) {
        common::CMutexGuard guard(m_lock);
        m_connectCaller = CInterfacePtr<IVeskIoOperation>();
    }
    return hr;
}

void CMsgCore::OnConnected(IVeskIoOperation* caller, uint32_t error) noexcept {
    Delivery d;
    d.error = error;
    Complete(caller, IO_CONNECT, d);
}

HRESULT CMsgCore::CoreRead(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    if (const HRESULT hr = TakeWriteError(); hr != S_OK) return hr;
    ReadJob job;
    job.op = op;
    op->GetIoBufferSize(&job.requested, nullptr);
    return QueueRead(std::move(job), false);
}

// Returns S_FALSE when other reads were already waiting and S_OK when the queue was empty, even if
// Pump has completed the job by then. The data and any later error arrive through the operation
// itself.
HRESULT CMsgCore::QueueRead(ReadJob job, bool front) noexcept {
    bool queued = false;
    try {
        common::CMutexGuard guard(m_lock);
        if (m_closed) return ERROR_INVALID_HANDLE;
        queued = !m_reads.empty();
        if (front) {
            m_reads.push_front(std::move(job));
        } else {
            m_reads.push_back(std::move(job));
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    Pump();
    return queued ? S_FALSE : S_OK;
}

// Data is attached even when there is an error, but the object only on success. The result must be
// set before the post, since the owner may look at the operation as soon as it arrives.
void CMsgCore::Complete(IVeskIoOperation* op, uint32_t action, const Delivery& d) noexcept {
    if (op == nullptr) return;
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, action);
    const auto n = static_cast<uint32_t>(d.data.size());
    if (n != 0) op->AllocIoBuffer(0, d.data.data(), 0, n, n, nullptr);
    op->SetTransferred(n);
    op->SetCompletedResult(d.error);
    if (d.error == 0 && d.object) op->SetCompletedObject(d.object.get());
    vesksdk::PostVeskIoOperationToOwner(op);
}

// Each round decides under the lock what happens to the front read and acts on it after unlocking.
// The loop ends when the queue is empty or the front read must wait for lower bytes.
void CMsgCore::Pump() noexcept {
    for (;;) {
        ReadJob job;
        Delivery d;
        bool pass = false;
        bool stop = false;
        {
            common::CMutexGuard guard(m_lock);
            if (m_reads.empty()) return;
            ReadJob& front = m_reads.front();
            Serve s = Serve::NeedMore;
            if (m_tunnel != 0) {
                // Bytes pass raw: the buffered ones first, then straight from the lower socket.
                if (!m_in.empty()) {
                    // A requested size of 0 or 1 takes everything buffered. With 300 bytes
                    // buffered, a request for 100 gets 100 and leaves 200 for the next read, while
                    // a request for 1 gets all 300.
                    const size_t n =
                        front.requested <= 1 ? m_in.size() : std::min<size_t>(front.requested, m_in.size());
                    d.data.assign(m_in, 0, n);
                    m_in.erase(0, n);
                    s = Serve::Deliver;
                } else if (m_lowerError != 0 || m_eof) {
                    d.error = m_lowerError != 0 ? m_lowerError : kDisconnected;
                    s = Serve::Deliver;
                } else if (!m_lowerReading) {
                    // With nothing buffered and no internal read under way, the caller's own
                    // operation goes to the lower socket. While an internal read is pending the
                    // job waits instead, since that read will bring the earlier bytes.
                    pass = true;
                }
            } else {
                try {
                    s = ServeLocked(front, &d);
                } catch (const std::bad_alloc&) {
                    d = Delivery();
                    d.error = static_cast<uint32_t>(E_OUTOFMEMORY);
                    s = Serve::Deliver;
                }
                // Errors and end of stream count only once the protocol cannot answer from the
                // buffer, so bytes that came before the failure are still delivered.
                if (s == Serve::NeedMore && m_lowerError != 0) {
                    d = Delivery();
                    d.error = m_lowerError;
                    s = Serve::Deliver;
                } else if (s == Serve::NeedMore && m_eof) {
                    d = Delivery();
                    d.error = kDisconnected;
                    s = Serve::Deliver;
                }
            }
            if (s == Serve::NeedMore && !pass) {
                // Testing and setting the flag under one lock lets a single Pump start the lower
                // read; any other that finds it set stops. The job stays in the queue, and the
                // empty local job.op leads to StartLowerRead below.
                stop = m_lowerReading;
                m_lowerReading = true;
            } else {
                job = std::move(front);
                m_reads.pop_front();
            }
        }
        AfterServe();
        if (stop) return;
        if (pass) {
            const HRESULT hr = m_lower->Read(job.op.get());
            if (hr != S_OK && hr != S_FALSE) {
                d.error = static_cast<uint32_t>(hr);
                Complete(job.op.get(), IO_READ, d);
            }
            continue;
        }
        if (!job.op) {
            StartLowerRead();
            return;
        }
        if (d.closeLower) m_lower->Close(0);
        // Marking the end makes later reads that lack bytes finish with kDisconnected instead of
        // starting a read on the closed socket.
        if (d.closeLower) {
            common::CMutexGuard guard(m_lock);
            m_eof = true;
        }
        Complete(job.op.get(), job.action, d);
    }
}

// Expects m_lowerReading to have been set by Pump. If the read cannot start, the flag is cleared
// and the error kept, and the second Pump then fails the waiting reads with it rather than trying
// again.
void CMsgCore::StartLowerRead() noexcept {
    CInterfacePtr<IVeskIoOperation> op;
    HRESULT hr = NewInternalOp(nullptr, &op);
    if (hr == S_OK) {
        static const std::vector<char> zeros(kLowerReadSize);
        hr = op->AllocIoBuffer(0, zeros.data(), 0, kLowerReadSize, kLowerReadSize, nullptr);
        if (hr == S_OK) hr = op->SetIoBuffer(0, kLowerReadSize, 1);
        if (hr == S_OK) {
            hr = m_lower->Read(op.get());
            if (hr == S_FALSE) hr = S_OK;
        }
    }
    if (hr != S_OK) {
        {
            common::CMutexGuard guard(m_lock);
            m_lowerReading = false;
            m_lowerError = static_cast<uint32_t>(hr);
        }
        Pump();
    }
}

void CMsgCore::LowerReadDone(IVeskIoOperation* op) noexcept {
    uint32_t error = 0;
    uint32_t transferred = 0;
    op->GetCompletedResult(&error, &transferred, nullptr);
    void* data = nullptr;
    if (error == 0 && transferred != 0) op->GetIoBufferObject(0, nullptr, &data);
    try {
        common::CMutexGuard guard(m_lock);
        // Cleared before the append, so that running out of memory there does not leave the flag
        // set and block further reads. The handler can lock again because unwinding has released
        // the first guard.
        m_lowerReading = false;
        if (error == 0 && transferred != 0 && data != nullptr) {
            m_in.append(static_cast<const char*>(data), transferred);
        } else if (error == 0 || error == static_cast<uint32_t>(S_FALSE) || error == kDisconnected) {
            // The lower socket ends its stream with nothing transferred.
            m_eof = true;
        } else {
            m_lowerError = error;
        }
    } catch (const std::bad_alloc&) {
        common::CMutexGuard guard(m_lock);
        m_lowerError = static_cast<uint32_t>(E_OUTOFMEMORY);
    }
    Pump();
}

void CMsgCore::WriteDone(IVeskIoOperation* op) noexcept {
    WriteJob job;
    {
        common::CMutexGuard guard(m_lock);
        auto it = m_writes.find(op);
        // An operation that is no longer in the map, as after CoreClose, is ignored.
        if (it == m_writes.end()) return;
        job = std::move(it->second);
        m_writes.erase(it);
    }
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    if (job.caller) {
        Delivery d;
        d.error = error;
        Complete(job.caller.get(), job.action, d);
    } else if (error != 0) {
        common::CMutexGuard guard(m_lock);
        // The first error is kept: if writes fail with 5 and then 7, the next call reports 5.
        if (m_writeError == 0) m_writeError = error;
    }
}

HRESULT CMsgCore::OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept {
    if (message != MSG_IOCOMPLETE || object == nullptr) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskIoOperation> op(*object);
    if (!op) return E_NOTIMPL;
    switch (lparam2) {
        case IO_READ:
            LowerReadDone(op.get());
            break;
        case IO_WRITE:
            WriteDone(op.get());
            break;
        case IO_CONNECT: {
            CInterfacePtr<IVeskIoOperation> caller;
            {
                common::CMutexGuard guard(m_lock);
                caller = std::move(m_connectCaller);
            }
            uint32_t error = 0;
            op->GetCompletedResult(&error, nullptr, nullptr);
            if (caller) OnConnected(caller.get(), error);
            break;
        }
        default:
            break;
    }
    // The internal operation is done with: the core closes it.
    return E_NOTIMPL;
}

HRESULT CMsgCore::CoreSetTunnelMode(uint32_t enable) noexcept {
    {
        common::CMutexGuard guard(m_lock);
        m_tunnel = enable;
    }
    // Reads already waiting are served again under the new mode, so buffered bytes reach them
    // without another lower read.
    Pump();
    return S_OK;
}

// The first call takes the queue, frame and pending connect out under the lock, so no other path
// can complete the same operation twice; later calls return S_FALSE. The lower socket is closed
// before the waiting reads and connect finish with ERROR_CANCELLED, and the frame is shut down
// last.
HRESULT CMsgCore::CoreClose(uint32_t how) noexcept {
    std::deque<ReadJob> reads;
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<IVeskIoOperation> connecting;
    {
        common::CMutexGuard guard(m_lock);
        if (m_closed) return S_FALSE;
        m_closed = true;
        reads.swap(m_reads);
        frame = std::move(m_frame);
        connecting = std::move(m_connectCaller);
        m_writes.clear();
    }
    const HRESULT hr = m_lower->Close(how);
    Delivery cancelled;
    cancelled.error = ERROR_CANCELLED;
    for (auto& job : reads) Complete(job.op.get(), job.action, cancelled);
    if (connecting) Complete(connecting.get(), IO_CONNECT, cancelled);
    if (frame) frame->Shutdown();
    vesk_message_events_impl::Detach(frame.get());
    return hr;
}

}  // namespace msgsock
