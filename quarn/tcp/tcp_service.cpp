/*
 * Keeps a stock of accepts posted on a listener, reads the first bytes of each new connection and
 * offers it to the layers. Everything enters through OnMessage, which holds the link to the
 * application service for its whole run: a start message tops up the accepts, a completed accept
 * leads to a first read, a completed read leads to an offer, and a timer retries failed accepts.
 * Operations come from the frame's cache, and those no layer keeps go back to it. m_outstanding
 * ties the steps together, so each path that posts, completes or drops an accept must adjust it.
 */
#include "tcp_service.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "app_service.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/wire_values.h"

namespace quarn::tcp {

namespace {

constinit vesksdk::CModuleLogger g_logger("CTcpService_impl");

inline constexpr uint32_t kAcceptsPosted = 8;
inline constexpr uint32_t kRetryTimer = 1;
inline constexpr uint32_t kFirstRetryMs = 100;
inline constexpr uint32_t kLastRetryMs = 1000;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kWsaNotSocket = 10038;

// The listener is gone: retrying cannot succeed.
bool ListenerGone(uint32_t error) {
    return error == ERROR_CANCELLED || error == kErrorInvalidHandle || error == kWsaNotSocket;
}

class CTcpService_impl final
    : public vesksdk::CComObjectChain<CTcpService_impl, vesksdk::CMultiThreadModelObject, IVeskMessageEvents>,
      public CServiceBase {
public:
    CTcpService_impl(CAppService* app, ITavrinThread* thread, IVeskTcpSocketListener* listener,
                     const ServiceOptions& options) noexcept
        : m_link(app), m_thread(thread), m_listener(listener), m_listenerRaw(listener), m_options(options) {}

    IVeskMessageEvents* Events() noexcept override { return this; }
    void Stop() noexcept override {
        m_link.Cut();
        // No callback runs past the cut: what it used can go, so no pending operation keeps this alive.
        std::deque<CInterfacePtr<IVeskIoOperation>> retry;
        {
            common::CMutexGuard guard(m_lock);
            // The swap takes the operations out under the lock, but they are released when the
            // method ends, after the lock is gone.
            retry.swap(m_retry);
        }
        m_listener = CInterfacePtr<IVeskTcpSocketListener>();
        m_thread = CInterfacePtr<ITavrinThread>();
    }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        // The link's mutex stays locked until this method returns, so messages from different
        // threads are handled one at a time and Stop on another thread waits.
        CAppLink::Use app(m_link);
        if (!app) return E_NOTIMPL;
        switch (message) {
            case MSG_STATE:
                // Only a state message carrying this application service's own address, as Invoke
                // sends it, is obeyed.
                if (lparam1 != reinterpret_cast<uintptr_t>(static_cast<IQuarn*>(app.get()))) return E_NOTIMPL;
                return OnState(app.get(), lparam2 != 0);
            case MSG_REQUEST:
                if (object == nullptr) return E_INVALIDARG;
                return app->Network()->CreateVeskIoOperation(
                    app->Frame(), app->Family(), 0, IID_IVeskIoOperation, reinterpret_cast<void**>(object));
            case MSG_TIMER:
                if (lparam1 == kRetryTimer) RetryAccepts(app.get());
                return S_OK;
            case MSG_IOCOMPLETE:
                return OnComplete(app.get(), lparam2, object);
            default:
                return E_NOTIMPL;
        }
    }

private:
    HRESULT OnState(CAppService* app, bool start) noexcept {
        // The layers get the address of a local copy, so one that writes through it cannot change
        // m_listenerRaw.
        IUnknown* listener = m_listenerRaw;
        // Layers hear of a start before the first accept is posted. A stop cancels nothing here:
        // operations that complete later are turned away by the state checks.
        app->NotifyLayers(start ? 1 : 0, start ? &listener : nullptr);
        if (!start) return S_OK;
        CInterfacePtr<IMemoryPool> pool = app->Pool();
        // The pool is set before TopUp takes operations from the frame.
        app->Frame()->Set(HOLDER_FRAME_MEMORY_POOL, 0, pool.get());
        TopUp(app);
        return S_OK;
    }

    // Posts accepts until eight are outstanding: a start after a pause adds only what went meanwhile.
    void TopUp(CAppService* app) noexcept {
        // The state is read again on each round, so a pause from another thread ends the loop. If
        // three of eight accepts completed during a pause, the next start posts three.
        while (m_outstanding < kAcceptsPosted && app->State() == kQuarnRunning) {
            CInterfacePtr<IVeskIoOperation> op;
            if (app->Frame()->Pop(2, op.put()) != S_OK || !op) return;
            // Counted before the call, so that a completion arriving while Accept still runs would
            // find its accept in the count; a failure takes it back.
            ++m_outstanding;
            if (const HRESULT hr = m_listener->Accept(op.get()); hr != S_OK) {
                --m_outstanding;
                VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "call Accept, lErrorCode: " << hr);
                // Leaving the loop keeps a listener that refuses every accept from making it spin.
                return;
            }
        }
    }

    void RetryAccepts(CAppService* app) noexcept {
        std::deque<CInterfacePtr<IVeskIoOperation>> retry;
        {
            common::CMutexGuard guard(m_lock);
            retry.swap(m_retry);
            // Cleared together with the list, so that the next failure arms a new timer.
            m_timerSet = false;
        }
        for (auto& op : retry) {
            // Waiting operations are still counted as outstanding, so one that is not posted again
            // must be subtracted. TopUp then fills the gap.
            if (app->State() != kQuarnRunning || m_listener->Accept(op.get()) != S_OK) --m_outstanding;
        }
        TopUp(app);
    }

    HRESULT OnComplete(CAppService* app, uint64_t action, IUnknown** object) noexcept {
        CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
        if (!op) return E_NOTIMPL;
        uint32_t error = 0;
        uint32_t bytes = 0;
        op->GetCompletedResult(&error, &bytes, nullptr);
        if (action == IO_ACCEPT) {
            // The count drops before the state is looked at. Otherwise accepts that complete while
            // paused would keep their places, and the next start would post too few.
            --m_outstanding;
            if (app->State() != kQuarnRunning) return E_NOTIMPL;
            if (error != 0) return AcceptFailed(app, op.get(), error);
            m_retryMs = kFirstRetryMs;
            // Replaces the used accept before this connection's read begins, so the listener is
            // not left short meanwhile.
            TopUp(app);
            return FirstRead(op.get());
        }
        if (action != IO_READ || error != 0 || app->State() != kQuarnRunning) return E_NOTIMPL;
        // The answer is not needed: whether *object still holds the operation decides what happens
        // next.
        app->Offer(bytes, object);
        // What a layer left in place goes back to the cache, and with it a connection no layer took.
        CInterfaceQIPtr<IVeskIoOperation> left(*object);
        if (left) return app->Frame()->Add(left.get(), 3);
        return S_OK;
    }

    // A failed accept is tried again after a pause that doubles up to a second; a listener that is gone
    // ends it.
    HRESULT AcceptFailed(CAppService* app, IVeskIoOperation* op, uint32_t error) noexcept {
        if (ListenerGone(error)) return E_NOTIMPL;
        VESK_LOG(g_logger, 4,
                 vesksdk::ObjectTag(this)
                     << "accept retried in " << m_retryMs << " ms, lErrorCode: " << error);
        bool arm = false;
        try {
            common::CMutexGuard guard(m_lock);
            m_retry.emplace_back(op);
            // exchange returns the former flag, so only the first failure since the last timer
            // arms one. Eight accepts failing together share one timer, and the pause doubles once
            // for them all.
            arm = !std::exchange(m_timerSet, true);
        } catch (const std::bad_alloc&) {
            return E_NOTIMPL;
        }
        // Undoes the decrement made on completion: the operation still holds its place while it
        // waits, so TopUp posts no extra one.
        ++m_outstanding;
        if (arm) {
            app->Frame()->CreateTimer(kRetryTimer, 0, m_retryMs, 0);
            // Successive rounds wait 100, 200, 400, 800 and then 1000 ms, until an accept succeeds
            // and resets the pause.
            m_retryMs = std::min(m_retryMs * 2, kLastRetryMs);
        }
        return S_OK;
    }

    // The first bytes of a new connection, at most rcvsize and at least minsize within the time-out.
    HRESULT FirstRead(IVeskIoOperation* op) noexcept {
        CInterfacePtr<IVeskRawSocket> accepted;
        if (op->GetCompletedObject(0, IID_IVeskRawSocket, vesksdk::PutVoid(accepted)) != S_OK || !accepted) {
            return E_NOTIMPL;
        }
        // The option's upper bound is 2147483647, the largest int32_t, so the cast cannot turn
        // negative.
        const auto timeout = static_cast<int32_t>(m_options.timeout);
        if (m_thread->BindVeskIoOperation(op, nullptr, 0, timeout) != S_OK) return E_NOTIMPL;
        // With the default options the buffer is 32 bytes and the read completes once 16 have
        // arrived. Time-out and buffer must both be in place before Read is called.
        if (op->AllocIoBuffer(0, nullptr, 0, 0, m_options.rcvsize, nullptr) != S_OK ||
            op->SetIoBuffer(0, m_options.rcvsize, m_options.minsize) != S_OK) {
            return E_NOTIMPL;
        }
        const HRESULT hr = accepted->Read(op);
        return hr == S_OK ? S_OK : E_NOTIMPL;
    }

    CAppLink m_link;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<IVeskTcpSocketListener> m_listener;
    // Uncounted: m_listener keeps the object alive until Stop, and Stop lets go of it only after
    // the link is cut, when OnState can no longer run.
    IVeskTcpSocketListener* m_listenerRaw;  // whose address the layers get with the start
    const ServiceOptions m_options;
    uint32_t m_outstanding = 0;  // accepts posted and not completed; frame thread only
    uint32_t m_retryMs = kFirstRetryMs;
    common::CMutex m_lock;  // guards the retry list against Stop
    std::deque<CInterfacePtr<IVeskIoOperation>> m_retry;
    bool m_timerSet = false;
    vesksdk::ObjectsLeakerEntry m_live{static_cast<IVeskMessageEvents*>(this), "CTcpService_impl"};
};

}  // namespace

HRESULT NewTcpService(CAppService* app, ITavrinThread* thread, const ServiceOptions& options,
                      CInterfacePtr<IVeskMessageEvents>* events, CServiceBase** service) noexcept {
    CInterfaceQIPtr<IVeskTcpSocketListener> listener(app->Socket());
    if (!listener) return E_INVALIDARG;  // a stream socket that is no listener
    // The service gets app without a reference. The application service holds a reference to this
    // object, so a counted way back would form a cycle and neither would be freed.
    auto* made = new (std::nothrow) CTcpService_impl(app, thread, listener.get(), options);
    if (made == nullptr) return E_OUTOFMEMORY;
    *events = static_cast<IVeskMessageEvents*>(made);
    *service = made;
    return S_OK;
}

}  // namespace quarn::tcp
