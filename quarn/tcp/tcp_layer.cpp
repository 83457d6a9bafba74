// The built-in "tcp" layer: each offered connection completes the host's oldest pending accept with a
// socket that replays the bytes the service read first.
#include <deque>

#include "tavrin/codes.h"
#include "tavrin/quarn_interfaces.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tcp_service.h"
#include "tcp_socket.h"

namespace quarn::tcp {

namespace {

constinit vesksdk::CModuleLogger g_logger("VeskTcpSocketLayer");

// Bit 30: no link between the two; 0x10000: the offered operation's address buffer (the peer) moves over.
inline constexpr uint32_t kBindMoveAddress = 0x40010000;

// Pairs two streams: Accept queues the host's operations at the back, and OnMessage takes the
// front one for a connection the service offers. The lock covers the queue alone and is not held
// during calls to the host, the thread or the sockets.
class CVeskTcpSocketLayer final
    : public vesksdk::CComObjectChain<CVeskTcpSocketLayer, vesksdk::CMultiThreadModelObject,
                                      IVeskQuarnSocketListener> {
public:
    CVeskTcpSocketLayer(IVeskNetwork* network, IVeskMessageEvents* events) noexcept
        : m_network(network), m_events(events) {}

    HRESULT CreateVeskTcpSocket(tagSTRING argv, IVeskTcpSocket** ppObject) noexcept override {
        VESK_LOG(
            g_logger, 3,
            "CreateVeskTcpSocket: argv=" << vesksdk::ViewOf(argv) << ", ppObject=" << vesksdk::Ptr(ppObject));
        // The argument text is only logged; the network makes the socket without it.
        return m_network->CreateVeskTcpSocket(ppObject);
    }

    HRESULT Accept(IVeskIoOperation* op) noexcept override {
        VESK_LOG(g_logger, 3, "Accept: lpVeskIoOperation=" << vesksdk::Ptr(op));
        if (op == nullptr) return E_INVALIDARG;
        // Set before the operation is queued, because from then on another thread may take it and
        // complete it.
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_ACCEPT);
        try {
            common::CMutexGuard guard(m_lock);
            m_pending.emplace_back(op);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        // Without a waiting accept the offer is declined at once, so the next layer can have the
        // connection and the host's sink is not asked in vain.
        if (message != MSG_REQUEST || object == nullptr || !HasPending()) return E_NOTIMPL;
        // The host can turn a connection down here: an answer other than S_OK leaves the accept
        // queued for the next one. Without a sink the connection goes ahead. No lock of this layer
        // is held, so the sink may call Accept.
        if (m_events && m_events->OnMessage(
                            MSG_REQUEST, reinterpret_cast<uintptr_t>(static_cast<IVeskMessageEvents*>(this)),
                            lparam2, object) != S_OK) {
            return E_NOTIMPL;
        }
        CInterfaceQIPtr<IVeskIoOperation> offered(*object);
        if (!offered) return E_NOTIMPL;
        CInterfacePtr<IVeskIoOperation> pending;
        {
            common::CMutexGuard guard(m_lock);
            // The queue was unlocked since HasPending looked, so it may be empty by now.
            if (m_pending.empty()) return E_NOTIMPL;
            pending = std::move(m_pending.front());
            m_pending.pop_front();
        }
        CInterfacePtr<ITavrinThread> owner;
        if (pending->GetOwnerThread(vesksdk::PutVoid(owner)) != S_OK || !owner) return E_NOTIMPL;
        // The peer address must be on the pending operation before that is posted, or the host
        // would see its accept complete without it.
        owner->BindVeskIoOperation(offered.get(), pending.get(), kBindMoveAddress, 0);
        CInterfacePtr<IBuffer> buffer;
        void* data = nullptr;
        // This buffer holds the bytes already read from the connection: data is where they begin
        // and lparam2 how many there are. The new socket receives all three.
        offered->GetIoBufferObject(0, buffer.put(), &data);
        CInterfacePtr<IVeskTcpSocket> accepted;
        if (offered->GetCompletedObject(1, IID_IVeskTcpSocket, vesksdk::PutVoid(accepted)) != S_OK ||
            !accepted) {
            // The accept has already left the queue, so it is completed with an error; otherwise
            // the host would wait for it forever.
            vesksdk::CompleteVeskIoOperation(pending.get(), E_NOTIMPL, nullptr);
            return E_NOTIMPL;
        }
        auto* made = new (std::nothrow)
            CVeskTcpSocket(accepted.get(), buffer.get(), static_cast<uint32_t>(lparam2), data);
        if (made == nullptr) return E_OUTOFMEMORY;
        CInterfacePtr<IVeskTcpSocket> socket(static_cast<IVeskTcpSocket*>(made));
        // The socket is attached before the post, since the host may look for it as soon as the
        // operation arrives. *object is left in place, so the TCP service returns the offered
        // operation to the frame's cache.
        pending->SetCompletedObject(socket.get());
        owner->PostVeskIoOperation(pending.get());
        return S_OK;
    }

private:
    bool HasPending() {
        common::CMutexGuard guard(m_lock);
        return !m_pending.empty();
    }

    CInterfacePtr<IVeskNetwork> m_network;
    CInterfacePtr<IVeskMessageEvents> m_events;
    common::CMutex m_lock;  // guards the pending accepts
    std::deque<CInterfacePtr<IVeskIoOperation>> m_pending;
    vesksdk::ObjectsLeakerEntry m_live{static_cast<IVeskQuarnSocketListener*>(this), "CVeskTcpSocketLayer"};
};

}  // namespace

HRESULT NewTcpLayer(IVeskNetwork* network, IVeskMessageEvents* events,
                    CInterfacePtr<IVeskMessageEvents>* layer) noexcept {
    auto* made = new (std::nothrow) CVeskTcpSocketLayer(network, events);
    if (made == nullptr) return E_OUTOFMEMORY;
    *layer = static_cast<IVeskMessageEvents*>(made);
    return S_OK;
}

}  // namespace quarn::tcp
