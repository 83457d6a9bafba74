/*
 * Runs a service over the application's UDP socket, with receiving and sending on separate
 * threads. On the frame thread, OnMessage reacts to the start notice by posting receives, and as
 * they complete it posts replacements and offers the datagrams to the layers. Transmit only queues
 * a write under the lock; SendLoop, on its own thread, takes queued writes peer by peer and hands
 * them to the socket at a fixed interval that grows when a write fails. Init must succeed before
 * use, and Stop must run before the object is destroyed, because it joins the send thread.
 */
#include "udp_service.h"

#include <algorithm>
#include <array>
#include <deque>
#include <list>
#include <map>
#include <thread>
#include <utility>

#include "app_service.h"
#include "pal/handles.h"
#include "pal/synch.h"
#include "pal/threads.h"
#include "pal/winsock.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/clock.h"
#include "tavrin/sdk/frame_pump_adapter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/wire_values.h"

namespace quarn::udp {

namespace {

constinit vesksdk::CModuleLogger g_logger("CUdpService_impl");

inline constexpr uint32_t kReceivesPosted = 8;
inline constexpr uint32_t kQueues = 16;
// Equal to 4294967295 * 1000, in microseconds like the other waits given to WaitMessage; used
// while no peer has a write queued.
inline constexpr uint64_t kWaitForever = 4294967295000ull;
// Socket buffers are sized to hold this many datagrams of mss bytes: an mss of 1400 asks for
// 1433600 bytes.
inline constexpr uint32_t kBufferPerMss = 1024;
// A busy socket slows the pace by this much per answer, up to kSlowestInterval.
inline constexpr uint64_t kBusyStepUs = 2000;
inline constexpr uint64_t kSlowestIntervalUs = 100000;
// A send more than this many intervals late restarts the schedule from now.
inline constexpr uint64_t kMostIntervalsBehind = 4;
inline constexpr uint32_t kWsaWouldBlock = 10035;
inline constexpr uint32_t kWriteUnderWay = 1;

// Writes waiting for one peer key. queued is the sum of the sizes of all the queues, so zero means
// the entry can be erased. rotation counts up freely and is masked to a queue index; its wrap at
// 2^32 is harmless because that is a multiple of 16.
struct Peer {
    std::array<std::deque<CInterfacePtr<IVeskIoOperation>>, kQueues> queues;
    uint32_t rotation = 0;
    uint32_t queued = 0;
};

class CUdpService_impl;

// The send thread's events sink: keeps the thread's start object, which keeps its loop running.
class CSendEvents final
    : public vesksdk::CComObjectChain<CSendEvents, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CSendEvents(CUdpService_impl* service) noexcept : m_service(service) {}
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

private:
    CUdpService_impl* m_service;  // outlives the thread: Stop joins it
};

class CUdpService_impl final
    : public vesksdk::CComObjectChain<CUdpService_impl, vesksdk::CMultiThreadModelObject, IVeskMessageEvents,
                                      IDataTransmit>,
      public CServiceBase {
public:
    CUdpService_impl(CAppService* app, const ServiceOptions& options) noexcept
        : m_link(app), m_socket(app->Socket()), m_manager(app->Manager()), m_mss(options.mss) {
        // obw counts millions of bits per second and must not be zero, since it ends up as the
        // divisor below. With obw 100 and mss 1400 this gives 12500000 bytes per second and an
        // interval of 112 us. The floor of 1 keeps the schedule moving when the division rounds
        // down to 0.
        const uint64_t bytesPerSecond = uint64_t{options.obw} * 1000000 / 8;
        m_interval = std::max<uint64_t>(1, uint64_t{options.mss} * 1000000 / bytesPerSecond);
    }
    // The event is closed here and not in Stop, because a Transmit that passed its stopping check
    // may still signal it while Stop runs. The thread must already be joined: destroying a
    // joinable std::thread terminates the process.
    ~CUdpService_impl() override {
        if (m_wake != nullptr) CloseHandle(m_wake);
    }

    HRESULT Init() noexcept {
        RaiseBuffer(0, SO_RCVBUF);
        RaiseBuffer(1, SO_SNDBUF);
        // Writes go out at once: the service does the pacing.
        char off = 0;
        tagSTRING value{1, &off};
        m_socket->SetSockOpt(1, VESK_SOL_DEVICE, VESK_DEVICE_WRITE_HOLD, &value);
        // Auto-reset and initially unset. A signal that arrives between the send loop's check for
        // work and its wait stays pending, so the wake-up is not lost.
        m_wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (m_wake == nullptr) return E_OUTOFMEMORY;
        IVeskMessageEvents* events = nullptr;
        if (const HRESULT hr = vesksdk::CreateObject<CSendEvents>(&events, this); hr != S_OK) return hr;
        m_sendEvents.Attach(events);
        try {
            // Started last, since the loop reads the wake event, the events sink and the interval
            // without a lock.
            m_sender = std::thread([this] { SendLoop(); });
        } catch (const std::system_error&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    IVeskMessageEvents* Events() noexcept override { return this; }
    IDataTransmit* Transmit() noexcept override { return this; }

    // The order matters: cut the link so that OnMessage refuses new work, set the stop flag, let
    // the send loop end, join it, and only then drop the queues and the socket it was using. The
    // null and joinable checks let this also run after an Init that failed halfway.
    void Stop() noexcept override {
        m_link.Cut();
        CInterfacePtr<IUnknown> kept;
        {
            common::CMutexGuard guard(m_lock);
            m_stopping = true;
            // Moved out under the lock but released after it, so that whatever the release
            // triggers does not run with m_lock held.
            kept.Attach(m_kept.Detach());
        }
        // The last reference to the send thread's frame thread ends its loop.
        kept = CInterfacePtr<IUnknown>();
        if (m_wake != nullptr) SetEvent(m_wake);
        if (m_sender.joinable()) m_sender.join();
        // Swapped out so that the queued operations are released when this function returns,
        // outside the lock. Transmit already answers E_ABORT, so nothing refills the map.
        std::map<uint64_t, Peer> peers;
        {
            common::CMutexGuard guard(m_lock);
            peers.swap(m_peers);
            m_active.clear();
        }
        // Neither the frame thread nor the send thread uses the socket any more.
        m_socket = CInterfacePtr<IVeskRawSocket>();
        m_manager = CInterfacePtr<InstancesManager>();
    }

    // The start notice of the send thread's frame thread: its object keeps the loop running.
    void Keep(IUnknown* object) noexcept {
        CInterfacePtr<IUnknown> old(object);
        {
            common::CMutexGuard guard(m_lock);
            if (!m_stopping) std::swap(old, m_kept);
        }
    }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        CAppLink::Use app(m_link);
        if (!app) return E_NOTIMPL;
        switch (message) {
            case MSG_STATE:
                // State notices about objects other than the application service are declined.
                if (lparam1 != reinterpret_cast<uintptr_t>(static_cast<IQuarn*>(app.get()))) return E_NOTIMPL;
                return OnState(app.get(), lparam2 != 0);
            case MSG_REQUEST:
                if (object == nullptr) return E_INVALIDARG;
                return app->Network()->CreateVeskIoOperation(
                    app->Frame(), app->Family(), 0, IID_IVeskIoOperation, reinterpret_cast<void**>(object));
            case MSG_IOCOMPLETE:
                return OnReceived(app.get(), lparam2, object);
            default:
                return E_NOTIMPL;
        }
    }

    // object: a write operation; data: the peer key; length: the queue (its low 4 bits).
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override {
        CInterfaceQIPtr<IVeskIoOperation> op(object);
        if (!op) return E_INVALIDARG;
        const auto key = reinterpret_cast<uintptr_t>(data);
        bool wake = false;
        try {
            common::CMutexGuard guard(m_lock);
            if (m_stopping) return E_ABORT;
            auto [entry, made] = m_peers.try_emplace(key);
            Peer& peer = entry->second;
            peer.queues[length & (kQueues - 1)].emplace_back(op.get());
            ++peer.queued;
            // A key joins the active list when its count goes from 0 to 1, so it is listed once
            // however many writes follow. The thread needs a signal only if the list was empty;
            // otherwise it is already timing the next send.
            if (peer.queued == 1) {
                wake = m_active.empty();
                m_active.push_back(key);
            }
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        if (wake) SetEvent(m_wake);
        return S_OK;
    }

private:
    // Enlarges a socket buffer but never shrinks one that is already big enough. If the size can't
    // be read, it is set anyway, and a failure to set it is logged and tolerated.
    void RaiseBuffer(uint32_t index, int32_t name) noexcept {
        const uint32_t wanted = m_mss * kBufferPerMss;
        uint32_t size = 0;
        tagSTRING value{sizeof(size), reinterpret_cast<const char*>(&size)};
        if (m_socket->GetSockOpt(index, SOL_SOCKET, name, &value) == S_OK && size >= wanted) return;
        size = wanted;
        value = tagSTRING{sizeof(size), reinterpret_cast<const char*>(&size)};
        if (const HRESULT hr = m_socket->SetSockOpt(index, SOL_SOCKET, name, &value); hr != S_OK) {
            VESK_LOG(g_logger, 4,
                     vesksdk::ObjectTag(this) << "call SetSockOpt " << name << ", lErrorCode: " << hr);
        }
    }

    HRESULT OnState(CAppService* app, bool start) noexcept {
        IUnknown* socket = m_socket.get();
        // The layers get the socket before the first receive is posted, so they are ready when
        // datagrams are offered. On a stop they get null and no receives are added.
        app->NotifyLayers(start ? 1 : 0, start ? &socket : nullptr);
        if (!start) return S_OK;
        CInterfacePtr<IMemoryPool> pool = app->Pool();
        app->Frame()->Set(HOLDER_FRAME_MEMORY_POOL, 0, pool.get());
        TopUp(app);
        return S_OK;
    }

    // Posts receives until eight are outstanding.
    void TopUp(CAppService* app) noexcept {
        while (m_outstanding < kReceivesPosted && app->State() == kQuarnRunning) {
            CInterfacePtr<IVeskIoOperation> op;
            // Slot 3 of the frame thread is where OnReceived puts finished operations back for
            // reuse.
            if (app->Frame()->Pop(3, op.put()) != S_OK || !op) return;
            if (op->AllocIoBuffer(0, nullptr, 0, 0, m_mss, nullptr) != S_OK ||
                op->SetIoBuffer(0, m_mss, 0) != S_OK) {
                return;
            }
            // Counted before the call, so a completion always has a matching count to take off.
            ++m_outstanding;
            if (const HRESULT hr = m_socket->Read(op.get()); hr != S_OK) {
                --m_outstanding;
                VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "call Read, lErrorCode: " << hr);
                return;
            }
        }
    }

    HRESULT OnReceived(CAppService* app, uint64_t action, IUnknown** object) noexcept {
        if (action != IO_READ || object == nullptr) return E_NOTIMPL;
        // Taken off before the state check, so the count stays right for receives that complete
        // while the service is not running.
        --m_outstanding;
        if (app->State() != kQuarnRunning) return E_NOTIMPL;
        // Refilled before the datagram is offered, from 7 back to 8, so the socket keeps receives
        // posted while the layers work.
        TopUp(app);
        CInterfaceQIPtr<IVeskIoOperation> op(*object);
        if (!op) return E_NOTIMPL;
        uint32_t error = 0;
        uint32_t bytes = 0;
        op->GetCompletedResult(&error, &bytes, nullptr);
        if (error != 0) return E_NOTIMPL;  // 10040: longer than mss, dropped
        app->Offer(bytes, object);
        // Looked up again because Offer is given the pointer's address and may take the operation.
        // What remains goes back to slot 3.
        CInterfaceQIPtr<IVeskIoOperation> left(*object);
        if (left) return app->Frame()->Add(left.get(), 3);
        return S_OK;
    }

    // The next write: the head peer's queue 0 first, else its queues in turn; the peer then goes to the
    // tail, so peers take turns.
    CInterfacePtr<IVeskIoOperation> NextWrite() {
        common::CMutexGuard guard(m_lock);
        CInterfacePtr<IVeskIoOperation> op;
        if (m_active.empty()) return op;
        const uint64_t key = m_active.front();
        m_active.pop_front();
        const auto found = m_peers.find(key);
        if (found == m_peers.end()) return op;
        Peer& peer = found->second;
        auto* queue = &peer.queues[0];
        // Sixteen tries from any starting point visit all the queues. With rotation 0 and writes
        // in queues 2 and 5, this call stops at 2 and leaves rotation at 3, so the next one
        // reaches 5 before 2 comes round again.
        for (uint32_t tries = 0; queue->empty() && tries < kQueues; ++tries) {
            queue = &peer.queues[peer.rotation++ & (kQueues - 1)];
        }
        if (!queue->empty()) {
            op = std::move(queue->front());
            queue->pop_front();
            --peer.queued;
        }
        // An idle peer is forgotten, which bounds the map to peers with work and restarts their
        // rotation at 0. The peer reference is invalid after the erase.
        if (peer.queued == 0) {
            m_peers.erase(found);
        } else {
            m_active.push_back(key);
        }
        return op;
    }

    bool HasActive() {
        common::CMutexGuard guard(m_lock);
        return !m_active.empty();
    }

    void Slow(HRESULT hr) noexcept {
        // From 112 us the first step gives 2112; from 99000 it gives 100000, the cap. An interval
        // that began above the cap, such as 120000, stays as it is. The pace is not raised again
        // later.
        const uint64_t slower = std::min(m_interval + kBusyStepUs, std::max(kSlowestIntervalUs, m_interval));
        if (slower == m_interval) return;
        m_interval = slower;
        VESK_LOG(g_logger, 4,
                 vesksdk::ObjectTag(this)
                     << "socket busy, interval now " << m_interval << " us, lErrorCode: " << hr);
    }

    // Waits for a message, the wake event or the due time, whichever comes first. E_ABORT ends the
    // loop, S_FALSE leads to a possible send, and other results mean there are messages to pump.
    void SendLoop() noexcept {
        pal::SetThreadName("quarn-send");
        pal::SetFineTimerSlack();
        CInterfacePtr<vesksdk::CFrameMessagePump1> pump(
            vesksdk::NewFrameMessagePump(m_manager.get(), nullptr, ENGINE_FROM_SETTING, m_sendEvents.get()),
            false);
        if (!pump) return;
        const auto item = reinterpret_cast<uintptr_t>(m_wake);
        uint64_t due = 0;
        for (;;) {
            uint64_t wait = kWaitForever;
            if (HasActive()) {
                const uint64_t now = vesksdk::GetMicroseconds();
                wait = due > now ? due - now : 0;
            }
            const HRESULT hr = pump->WaitMessage(item, wait);
            if (hr == E_ABORT) break;
            if (hr != S_FALSE) {
                pump->PumpMessage(nullptr);
                continue;
            }
            // Read again because the wait may have taken a long time.
            const uint64_t now = vesksdk::GetMicroseconds();
            if (now < due) continue;  // woken early by a new write: the pace holds
            CInterfacePtr<IVeskIoOperation> op = NextWrite();
            if (!op) continue;
            const HRESULT written = m_socket->Write(op.get(), 0);
            op = CInterfacePtr<IVeskIoOperation>();
            // 1: under way (the socket's frame thread sends it); 0: sent.
            if (written != S_OK && written != static_cast<HRESULT>(kWriteUnderWay)) Slow(written);
            // Advancing from the old due time lets short delays be caught up. With an interval of
            // 112 and due at 1000, a send at 1300 moves due to 1112 and the next writes go at
            // once; at 1600 the limit of 1560 is passed, so due becomes 1712 and the backlog is
            // not sent as a burst. The initial due of 0 is reset the same way.
            due += m_interval;
            if (due + kMostIntervalsBehind * m_interval < now) due = now + m_interval;
        }
    }

    CAppLink m_link;
    CInterfacePtr<IVeskRawSocket> m_socket;
    CInterfacePtr<InstancesManager> m_manager;
    CInterfacePtr<IVeskMessageEvents> m_sendEvents;
    const uint32_t m_mss;
    uint64_t m_interval;  // send thread only, after the start
    HANDLE m_wake = nullptr;
    std::thread m_sender;
    uint32_t m_outstanding = 0;  // receives posted and not completed; frame thread only
    common::CMutex m_lock;       // guards the peers, the active list, the kept object and the stop
    std::map<uint64_t, Peer> m_peers;
    // Keys of peers with queued writes, in the order they get their turn.
    std::deque<uint64_t> m_active;
    CInterfacePtr<IUnknown> m_kept;
    bool m_stopping = false;
    vesksdk::ObjectsLeakerEntry m_live{static_cast<IVeskMessageEvents*>(this), "CUdpService_impl"};
};

// Only a start notice that carries an object is acted on; a stop notice is accepted without
// effect, because Stop releases the kept object itself.
HRESULT CSendEvents::OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept {
    if (message != MSG_STATE) return E_NOTIMPL;
    if (lparam2 != 0 && object != nullptr && *object != nullptr) m_service->Keep(*object);
    return S_OK;
}

}  // namespace

// Both results refer to one object: events holds a reference, while service is a plain pointer
// that is valid only as long as some reference remains. They are written only on success.
HRESULT NewUdpService(CAppService* app, ITavrinThread*, const ServiceOptions& options,
                      CInterfacePtr<IVeskMessageEvents>* events, CServiceBase** service) noexcept {
    auto* made = new (std::nothrow) CUdpService_impl(app, options);
    if (made == nullptr) return E_OUTOFMEMORY;
    CInterfacePtr<IVeskMessageEvents> holder(static_cast<IVeskMessageEvents*>(made));
    if (const HRESULT hr = made->Init(); hr != S_OK) {
        made->Stop();
        return hr;
    }
    *events = holder;
    *service = made;
    return S_OK;
}

}  // namespace quarn::udp
