// The built-in "udp" layer: the service as an ordinary UDP socket. Offered datagrams wait (at most eight)
// for the host's reads; writes go to the service's paced sender keyed by this layer.
#include <deque>

#include "tavrin/codes.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_stubs.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/mutex.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/wire_values.h"
#include "udp_service.h"

namespace quarn::udp {

namespace {

// Checked after the append, so the list briefly holds nine and the oldest is the one given up.
// With no read pending, d1 to d9 leave d2 to d9 for later reads.
inline constexpr size_t kMostBuffered = 8;

// Yields null when there is no manager or the instance can't be made. The constructor carries on
// regardless, so users of the result test it first.
CInterfacePtr<ISpeedController> NewTwins(InstancesManager* manager) noexcept {
    CInterfacePtr<ISpeedController> controller;
    if (manager != nullptr) {
        manager->NewInstance(nullptr, SPEED_PAIR, vesksdk::IidOf(controller), vesksdk::PutVoid(controller));
    }
    return controller;
}

// Offers enter through OnMessage and host reads through Read. Each appends to its own list under
// m_lock and then calls Deliver, so whichever side arrives second triggers the completion. The
// layer counts as open while it holds a thread: Open sets it, Close takes it away, and without it
// offers are turned down.
class CVeskUdpSocket final
    : public vesksdk::CComObjectChain<CVeskUdpSocket, vesksdk::CCloseOnLastReleaseObject,
                                      vesksdk::CVeskUdpSocketStub<IVeskUdpSocket>, IVeskIoObject,
                                      IDataRwInvoke, IDataTransmit, IVeskMessageEvents> {
public:
    CVeskUdpSocket(InstancesManager* manager, IVeskMessageEvents* events, IDataTransmit* transmit,
                   IVeskRawSocket* socket) noexcept
        : m_events(events), m_socket(socket), m_transmit(transmit) {
        // Slot 0 is for reading and slot 1 for writing, the order Set relies on when it turns a
        // holder index into an array index.
        m_controllers[0] = NewTwins(manager);
        m_controllers[1] = NewTwins(manager);
    }

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override {
        if (ppv == nullptr) return E_POINTER;
        *ppv = nullptr;
        if (index == HOLDER_SELF) return QueryInterface(riid, ppv);
        // The local pointer keeps the thread alive through the query even if Close runs meanwhile.
        // An unopened layer answers S_FALSE with *ppv already null.
        if (index == HOLDER_THREAD) {
            CInterfacePtr<ITavrinThread> thread = Thread();
            return thread ? thread->QueryInterface(riid, ppv) : S_FALSE;
        }
        return m_socket->Get(index, flags, riid, ppv);
    }
    HRESULT Set(uint32_t index, uint32_t, IUnknown* object) noexcept override {
        if (index != HOLDER_READ_LIMITER && index != HOLDER_WRITE_LIMITER) return E_NOTIMPL;
        // The subtraction works only while HOLDER_WRITE_LIMITER directly follows
        // HOLDER_READ_LIMITER. The caller's object goes inside the controller and does not replace
        // it.
        const CInterfacePtr<ISpeedController>& twin = m_controllers[index - HOLDER_READ_LIMITER];
        return twin ? twin->Set(HOLDER_SPEED_OWN, 0, object) : E_NOTIMPL;
    }
    // IVeskIoDevice
    HRESULT IsOpened(IStringSetter* kind) noexcept override {
        // The socket supplies only the kind text. Its own answer is ignored, because open or not
        // depends on this layer's thread.
        m_socket->IsOpened(kind);
        return Thread() ? S_OK : S_FALSE;
    }
    HRESULT GetBlockSize(uint32_t* size) noexcept override {
        if (size != nullptr) m_socket->GetBlockSize(size);
        return S_FALSE;
    }
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override {
        return m_socket->GetHandle(index, handle);
    }
    HRESULT Read(IVeskIoOperation* op) noexcept override {
        if (op == nullptr) return E_INVALIDARG;
        // Set before the operation is queued: once it is in m_reads, a Deliver on another thread
        // may complete it at once.
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
        try {
            common::CMutexGuard guard(m_lock);
            m_reads.emplace_back(op);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        Deliver();
        return S_OK;
    }
    // The layer's IVeskUdpSocket pointer is the key under which the sender queues this write, so
    // two layers are separate peers that take turns. The ttl is passed on unchanged; the tests use
    // it as a queue number, with 0 going first within a layer.
    HRESULT Write(IVeskIoOperation* op, uint64_t ttl) noexcept override {
        if (op == nullptr) return E_INVALIDARG;
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
        // Refused only once the service is gone (E_ABORT): the write would never complete.
        return m_transmit->Transmit(op, static_cast<IVeskUdpSocket*>(this), ttl);
    }
    // Everything is moved into locals under the lock and released after it, so no foreign code
    // runs while m_lock is held. A second call finds nothing left and does no harm, which matters
    // because LastRelease calls this too.
    HRESULT Close(uint32_t) noexcept override {
        std::deque<CInterfacePtr<IVeskIoOperation>> reads;
        std::deque<CInterfacePtr<IVeskIoOperation>> datagrams;
        CInterfacePtr<ITavrinThread> thread;
        {
            common::CMutexGuard guard(m_lock);
            thread.Attach(m_thread.Detach());
            reads.swap(m_reads);
            datagrams.swap(m_datagrams);
        }
        for (auto& datagram : datagrams) vesksdk::RecycleVeskIoOperation(datagram.get(), 0);
        // Pending reads are let go without a completion.
        return S_OK;
    }
    HRESULT Attach(ITavrinThread*, uint32_t, uint32_t, HANDLE, HANDLE, IVeskIoOperation*) noexcept override {
        return E_ACCESSDENIED;
    }
    HRESULT Detach(uint32_t) noexcept override { return E_ACCESSDENIED; }
    // IVeskRawSocket
    HRESULT Open(ITavrinThread* thread, int32_t, int32_t, int32_t) noexcept override {
        common::CMutexGuard guard(m_lock);
        // The first thread stays until Close; a later Open succeeds without replacing it. A null
        // thread fails only if none is held yet.
        if (!m_thread) m_thread = thread;
        return m_thread ? S_OK : E_INVALIDARG;
    }
    HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override {
        return m_socket->GetSockAddress(pHost, pAddr, pPort, af);
    }
    // IVeskUdpSocket
    HRESULT Bind(tagSTRING, uint32_t, uint32_t, IVeskIoOperation*) noexcept override { return S_OK; }
    // IDataTransmit
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override {
        // Goes straight to the service's socket, if that offers IDataTransmit, whereas Write uses
        // m_transmit.
        CInterfaceQIPtr<IDataTransmit> transmit(m_socket.get());
        return transmit ? transmit->Transmit(object, data, length) : E_NOTIMPL;
    }
    // The layer face: a datagram offered by the service.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        // E_NOTIMPL means not taken: on those paths this method leaves the slot and its reference
        // with the caller.
        if (message != MSG_REQUEST || object == nullptr || !Thread()) return E_NOTIMPL;
        // The host is asked without m_lock held, so it may call Read from inside its handler. Any
        // answer but S_OK declines the datagram; with no host events, it is accepted unasked.
        if (m_events && m_events->OnMessage(
                            MSG_REQUEST, reinterpret_cast<uintptr_t>(static_cast<IVeskMessageEvents*>(this)),
                            lparam2, object) != S_OK) {
            return E_NOTIMPL;
        }
        CInterfaceQIPtr<IVeskIoOperation> datagram(*object);
        if (!datagram) return E_NOTIMPL;
        CInterfacePtr<IVeskIoOperation> dropped;
        try {
            common::CMutexGuard guard(m_lock);
            m_datagrams.emplace_back(datagram.get());
            // The evicted datagram is moved out here and recycled only after the lock is released.
            if (m_datagrams.size() > kMostBuffered) {
                dropped = std::move(m_datagrams.front());
                m_datagrams.pop_front();
            }
        } catch (const std::bad_alloc&) {
            return E_NOTIMPL;
        }
        if (dropped) vesksdk::RecycleVeskIoOperation(dropped.get(), 0);
        // Taken: the slot's reference is ours to drop.
        (*object)->Release();
        *object = nullptr;
        Deliver();
        return S_OK;
    }

private:
    // Returns datagrams still waiting for recycling when the host lets go of the layer without
    // closing it.
    void LastRelease() noexcept override { Close(0); }

    // Returns a counted copy, so the caller can use the thread after the lock is gone.
    CInterfacePtr<ITavrinThread> Thread() {
        common::CMutexGuard guard(m_lock);
        return m_thread;
    }

    // Pairs the oldest read with the oldest datagram while both wait.
    void Deliver() noexcept {
        // Both ends of a pair leave under one lock, so two threads can't share a datagram or a
        // read. Copying and completing happen outside it, since a completion may lead the host to
        // call Read again.
        for (;;) {
            CInterfacePtr<IVeskIoOperation> read;
            CInterfacePtr<IVeskIoOperation> datagram;
            {
                common::CMutexGuard guard(m_lock);
                if (m_reads.empty() || m_datagrams.empty()) return;
                read = std::move(m_reads.front());
                m_reads.pop_front();
                datagram = std::move(m_datagrams.front());
                m_datagrams.pop_front();
            }
            // The received bytes become the datagram's request again, then move over with the peer address
            // (3: copy, clear both areas, hand the address buffer over).
            uint32_t bytes = 0;
            // For the ten bytes of "from socat" this gives 10, and the next call becomes
            // SetIoBuffer(0, 10, 10), limiting the copy to what arrived rather than the whole
            // buffer.
            datagram->GetCompletedResult(nullptr, &bytes, nullptr);
            datagram->SetIoBuffer(0, bytes, bytes);
            uint32_t written = 0;
            datagram->WriteTo(3, read.get(), &written, nullptr, nullptr);
            vesksdk::RecycleVeskIoOperation(datagram.get(), 1);
            vesksdk::CompleteVeskIoOperation(read.get(), 0, nullptr);
        }
    }

    CInterfacePtr<IVeskMessageEvents> m_events;
    CInterfacePtr<IVeskRawSocket> m_socket;
    CInterfacePtr<IDataTransmit> m_transmit;
    CInterfacePtr<ISpeedController> m_controllers[2];
    common::CMutex m_lock;  // guards the thread and both lists
    CInterfacePtr<ITavrinThread> m_thread;
    // Once every running Deliver has returned, at least one of the two lists is empty.
    std::deque<CInterfacePtr<IVeskIoOperation>> m_reads;
    std::deque<CInterfacePtr<IVeskIoOperation>> m_datagrams;
    vesksdk::ObjectsLeakerEntry m_live{static_cast<IVeskUdpSocket*>(this), "udp::CVeskUdpSocket"};
};

}  // namespace

// On failure *layer keeps its old value. On success the caller gets the IVeskMessageEvents face,
// the one datagrams are offered through.
HRESULT NewUdpLayer(InstancesManager* manager, IVeskMessageEvents* events, IDataTransmit* transmit,
                    IVeskRawSocket* socket, CInterfacePtr<IVeskMessageEvents>* layer) noexcept {
    auto* made = new (std::nothrow) CVeskUdpSocket(manager, events, transmit, socket);
    if (made == nullptr) return E_OUTOFMEMORY;
    *layer = static_cast<IVeskMessageEvents*>(made);
    return S_OK;
}

}  // namespace quarn::udp
