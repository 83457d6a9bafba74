#include "tcp_socket.h"

#include <string>

#include "bind_flags.h"
#include "connect_events.h"
#include "connect_params.h"
#include "file_transmit.h"
#include "log_text.h"
#include "socket_routines.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/sdk/strings_stack.h"
#include "tcplink_manager.h"

namespace telvor {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskTcpSocket");

// Bind flags: the internal operation shares the caller's address buffer (0x10000), and its delivery
// leaves the caller linked (bit 0): the connect steps complete it themselves.
constexpr uint32_t kHeaderStream = 40;
constexpr uint32_t kHeaderDatagram = 28;

// The host text without surrounding blanks and brackets, up to a NUL; the "%scope" stays.
std::string_view TrimHost(tagSTRING host) noexcept {
    if (host.text == nullptr) return {};
    std::string_view view(host.text, host.length);
    view = view.substr(0, view.find('\0'));
    const auto cut = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '[' || c == ']';
    };
    while (!view.empty() && cut(view.front())) view.remove_prefix(1);
    while (!view.empty() && cut(view.back())) view.remove_suffix(1);
    return view;
}

// A blocking wait's milliseconds: negative time-outs are minus microseconds, rounded up.
uint32_t WaitMilliseconds(int32_t timeout) noexcept {
    if (timeout >= 0) return static_cast<uint32_t>(timeout);
    const uint64_t micro = static_cast<uint64_t>(-static_cast<int64_t>(timeout));
    return static_cast<uint32_t>((micro + 999) / 1000);
}

}  // namespace

HRESULT CVeskTcpSocket::New(CVeskRawSocket* socket, uint16_t localPort, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (socket == nullptr) return E_INVALIDARG;
    IVeskTcpSocket* made = nullptr;
    if (const HRESULT hr = vesksdk::CreateObject<CVeskTcpSocket>(&made, socket, localPort); hr != S_OK) {
        return hr;
    }
    CInterfacePtr<IVeskTcpSocket> owned(made, false);
    return owned->QueryInterface(riid, ppv);
}

CVeskTcpSocket::CVeskTcpSocket(CVeskRawSocket* socket, uint16_t localPort)
    : m_socket(socket), m_localPort(localPort) {}

CVeskTcpSocket::~CVeskTcpSocket() {
    // A socket never closed still detaches its connect's sink: the pool's wait may outlive it.
    Drop();
}

HRESULT CVeskTcpSocket::Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept {
    if (index == HOLDER_SELF) {
        if (ppv == nullptr) return E_INVALIDARG;
        return QueryInterface(riid, ppv);
    }
    return m_socket->Get(index, reserved, riid, ppv);
}

HRESULT CVeskTcpSocket::GetBlockSize(uint32_t* size) noexcept {
    uint32_t inner = 0;
    m_socket->GetBlockSize(&inner);
    const bool stream = m_socket->Kind() == kSocketStream;
    const uint32_t header = stream ? kHeaderStream : kHeaderDatagram;
    if (size != nullptr) *size = inner > header ? inner - header : 0;
    return stream ? S_OK : S_FALSE;
}

CInterfacePtr<CVeskTcplinkManager> CVeskTcpSocket::Links() noexcept {
    CInterfacePtr<IObjectHolder> network;
    if (vesksdk::HolderGetInto(m_socket.get(), HOLDER_FACTORY, 0, &network) != S_OK || !network) {
        return {};
    }
    CInterfacePtr<IVeskTcplinkManager> links;
    vesksdk::HolderGetInto(network.get(), HOLDER_LINK_MANAGER, 0, &links);
    // The link manager of the plug-in's own network object is always its own manager.
    return CInterfacePtr<CVeskTcplinkManager>(static_cast<CVeskTcplinkManager*>(links.get()));
}

void CVeskTcpSocket::Drop() noexcept {
    CInterfacePtr<IVeskIoOperation> connecting;
    CInterfacePtr<IStringsStack> addresses;
    CInterfacePtr<IDataTransmit> transmitter;
    CInterfacePtr<CConnectEvents> events;
    {
        common::CMutexGuard guard(m_lock);
        connecting = std::move(m_connecting);
        addresses = std::move(m_addresses);
        transmitter = std::move(m_transmitter);
        events = std::move(m_events);
    }
    if (events) events->Detach();
    if (!connecting) return;
    // The pool's drop notice never reaches a detached adapter: the slot goes back here, before the frame's
    // shut-down drops the wait.
    if (CInterfacePtr<CVeskTcplinkManager> links = Links()) links->ReleaseSlot(connecting.get());
    vesksdk::CompleteLinkedVeskIoOperation(connecting.get(), ERROR_CANCELLED, nullptr);
}

HRESULT CVeskTcpSocket::Close(uint32_t) noexcept {
    if (m_socket->IsOpened(nullptr) != S_OK) return S_FALSE;
    Drop();
    return m_socket->Close(0);
}

HRESULT CVeskTcpSocket::Detach(uint32_t Level) noexcept {
    VESK_LOG(g_logger, 3, "Detach: Level=" << Level);
    if (m_socket->IsOpened(nullptr) != S_OK) return S_FALSE;
    Drop();
    return m_socket->Detach(0);
}

HRESULT CVeskTcpSocket::Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                               IVeskIoOperation* op) noexcept {
    const HRESULT hr = m_socket->Attach(thread, type, copy, h1, h2, op);
    // The base points its adapter at itself when it attaches.
    if (m_socket->IsOpened(nullptr) == S_OK) m_socket->SetTarget(this);
    return hr;
}

HRESULT CVeskTcpSocket::Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept {
    const HRESULT hr = m_socket->Open(thread, af, type, protocol);
    if (hr != S_OK) return hr;
    m_socket->SetTarget(this);
    if (type == VESK_SOCK_DGRAM) m_socket->SetKind(kSocketConnectedDatagram);
    return hr;
}

HRESULT CVeskTcpSocket::Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    if (existing != nullptr) return existing->QueryInterface(riid, ppv);
    CInterfacePtr<IVeskRawSocket> owned;
    if (const HRESULT hr = m_socket->Clone(nullptr, vesksdk::IidOf(owned), vesksdk::PutVoid(owned));
        hr != S_OK)
        return hr;
    // A raw socket base clones into a raw socket base.
    return New(static_cast<CVeskRawSocket*>(owned.get()), 0, riid, ppv);
}

HRESULT CVeskTcpSocket::Connect(tagSTRING host, uint32_t port, uint32_t priority,
                                IVeskIoOperation* lpVeskIoOperation, int32_t timeout) noexcept {
    VESK_LOG(g_logger, 3,
             "Connect: host=" << LogText(host) << ", port=" << port << ", priority=" << priority
                              << ", lpVeskIoOperation=" << lpVeskIoOperation << ", timeout=" << timeout);
    const auto portNumber = static_cast<uint16_t>(port);
    if (portNumber == 0) return E_INVALIDARG;
    const SOCKET s = m_socket->Handle(1);
    if (s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    const std::string_view text = TrimHost(host);
    if (text.empty()) return E_INVALIDARG;
    if (m_socket->Kind() == kSocketConnectedDatagram) {
        vesksdk::SockAddressRecord record{};
        vesksdk::SetAddressText(&record, text, true);
        vesksdk::SetAddressPort(&record, portNumber);
        return ConnectSockAddress(s, m_socket->Family(), &record);
    }
    if (m_localPort != 0) {
        // A refused bind leaves the connect to go out from another port; BindSockAddress logs it.
        vesksdk::SockAddressRecord bound{};
        BindSockAddress(s, m_socket->Family(), {}, m_localPort, 1, &bound, this);
    }
    if (lpVeskIoOperation == nullptr) return ConnectBlocking(text, portNumber, s, timeout);
    return ConnectQueued(text, portNumber, priority, lpVeskIoOperation, timeout);
}

HRESULT CVeskTcpSocket::ConnectBlocking(std::string_view host, uint16_t port, SOCKET s,
                                        int32_t timeout) noexcept {
    vesksdk::SockAddressRecord record{};
    vesksdk::SetAddressText(&record, host, true);
    vesksdk::SetAddressPort(&record, port);
    const HRESULT hr = ConnectSockAddress(s, m_socket->Family(), &record);
    if (hr != WSAEWOULDBLOCK) return hr;
    int32_t error = 0;
    if (WaitSocketReady(INVALID_SOCKET, s, WaitMilliseconds(timeout), &error) == 2) return S_OK;
    if (error == 0) error = WSAETIMEDOUT;
    VESK_LOG(g_logger, 4,
             vesksdk::ObjectTag(this)
                 << "call select " << host << ", hSocket: " << s << ", lErrorCode: " << error);
    return error;
}

HRESULT CVeskTcpSocket::ConnectQueued(std::string_view host, uint16_t port, uint32_t priority,
                                      IVeskIoOperation* op, int32_t timeout) noexcept {
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> thread;
    if (vesksdk::HolderGetInto(m_socket.get(), HOLDER_FRAME, 0, &frame) != S_OK || !frame ||
        vesksdk::HolderGetInto(m_socket.get(), HOLDER_THREAD, 0, &thread) != S_OK || !thread) {
        return ERROR_INVALID_HANDLE;
    }
    CInterfacePtr<IVeskIoOperation> internal;
    if (const HRESULT hr = frame->Pop(0, internal.put()); hr != S_OK || !internal) {
        return hr != S_OK ? hr : E_OUTOFMEMORY;
    }
    CInterfaceQIPtr<IVeskNetIoOperation> net(internal.get());
    if (!net) {
        vesksdk::RecycleVeskIoOperation(internal.get(), 0);
        return E_NOINTERFACE;
    }
    // Stamped before the bind: once bound, its time-out may deliver it at once on its own thread.
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
    if (const HRESULT hr = thread->BindVeskIoOperation(op, internal.get(), kBindAheadFlags, timeout);
        hr != S_OK) {
        vesksdk::RecycleVeskIoOperation(internal.get(), 0);
        return hr;
    }
    net->SetPort(port);
    const bool literal = net->SetHost(vesksdk::MakeStringPair(host), 1) == S_OK;
    CInterfacePtr<IStringsStack> addresses;
    if (literal) {
        addresses = CInterfacePtr<IStringsStack>(vesksdk::CStringsStack::New(), false);
        if (!addresses || addresses->Add(vesksdk::MakeStringPair(host)) != S_OK) addresses = nullptr;
    }
    CInterfacePtr<CConnectEvents> events;
    {
        IVeskMessageEvents* made = nullptr;
        if (vesksdk::CreateObject<CConnectEvents>(&made, this, internal.get()) == S_OK) {
            events = CInterfacePtr<CConnectEvents>(static_cast<CConnectEvents*>(made), false);
        }
    }
    const bool listed = events && (!literal || addresses);
    {
        common::CMutexGuard guard(m_lock);
        m_connecting = internal;
        m_events = std::move(events);
        // Moved, never shared: a strings stack counts its references without atomics.
        m_addresses = std::move(addresses);
        m_lastError = 0;
        m_priority = priority;
    }
    // From here the caller's operation completes whatever happens.
    HRESULT hr = E_OUTOFMEMORY;
    if (literal) {
        if (listed) hr = Queue(internal.get(), priority);
    } else if (listed) {
        internal->SetOpParam1(priority);
        CInterfacePtr<IVeskDnsResolver> resolver;
        hr = vesksdk::HolderGetInto(m_socket.get(), HOLDER_RESOLVER, 0, &resolver);
        if (hr == S_OK && !resolver) hr = VESK_E_NONAME;
        if (hr == S_OK) hr = resolver->Commit(internal.get(), m_socket->Family());
    }
    if (hr != S_OK) {
        EndConnect(internal.get(), static_cast<uint32_t>(hr));
        vesksdk::RecycleVeskIoOperation(internal.get(), 0);
    }
    return S_OK;
}

HRESULT CVeskTcpSocket::Queue(IVeskIoOperation* internal, uint32_t priority) noexcept {
    CInterfacePtr<CVeskTcplinkManager> links = Links();
    if (!links) return S_FALSE;
    CInterfacePtr<CConnectEvents> events;
    {
        common::CMutexGuard guard(m_lock);
        if (m_connecting.get() == internal) events = m_events;
    }
    if (!events) return ERROR_CANCELLED;  // the socket closed meanwhile
    return links->QueueConnect(m_socket->Handle(1), priority, internal, events.get());
}

void CVeskTcpSocket::EndConnect(IVeskIoOperation* internal, uint32_t error) noexcept {
    CInterfacePtr<IVeskIoOperation> ended;
    CInterfacePtr<IStringsStack> addresses;
    CInterfacePtr<CConnectEvents> events;
    {
        common::CMutexGuard guard(m_lock);
        if (m_connecting.get() == internal) {
            ended = std::move(m_connecting);
            addresses = std::move(m_addresses);
            events = std::move(m_events);
        }
    }
    // The wait's record may keep the sink after the socket went; it must not reach the socket then.
    if (events) events->Detach();
    vesksdk::CompleteLinkedVeskIoOperation(internal, error, nullptr);
}

HRESULT CVeskTcpSocket::Resolved(IVeskIoOperation* internal, uint64_t priority) noexcept {
    uint32_t error = 0;
    internal->GetCompletedResult(&error, nullptr, nullptr);
    CInterfacePtr<IStringsStack> addresses;
    if (error == 0) {
        internal->GetCompletedObject(1, vesksdk::IidOf(addresses), vesksdk::PutVoid(addresses));
        // An answer without a list leaves nothing to connect to.
        if (!addresses) error = static_cast<uint32_t>(VESK_E_NONAME);
    }
    {
        common::CMutexGuard guard(m_lock);
        if (m_connecting.get() == internal) m_addresses = std::move(addresses);
    }
    if (error == 0) {
        const HRESULT hr = Queue(internal, static_cast<uint32_t>(priority));
        if (hr == S_OK) return S_OK;
        error = static_cast<uint32_t>(hr);
    }
    EndConnect(internal, error);
    return E_NOTIMPL;  // the core closes the internal operation
}

HRESULT CVeskTcpSocket::ConnectEvent(IVeskIoOperation* internal, const WSANETWORKEVENTS* events,
                                     IUnknown** pair) noexcept {
    if (events == nullptr) return S_OK;
    const bool first = events->lNetworkEvents == 0;
    // The pool's first delivery carries 1 for "not tried yet"; later ones are FD_CONNECT's outcome.
    if (!first && (events->lNetworkEvents & FD_CONNECT) == 0) return S_OK;
    int32_t error = events->iErrorCode[FD_CONNECT_BIT];
    if (first && error != 1) return S_OK;
    if (error != 0) {
        const SOCKET s = m_socket->Handle(1);
        uint32_t lastError = 0;
        {
            common::CMutexGuard guard(m_lock);
            if (!first) m_lastError = static_cast<uint32_t>(error);
        }
        void* param = nullptr;
        internal->GetIoParams(1, &param);
        auto* record = static_cast<vesksdk::SockAddressRecord*>(param);
        for (;;) {
            std::string text;
            {
                // The list is only touched under the lock: its count is not atomic.
                common::CMutexGuard guard(m_lock);
                vesksdk::CStringSetterRef out(1, &text);
                if (!m_addresses || m_addresses->Pop(&out) != S_OK) {
                    lastError = m_lastError;
                    break;
                }
            }
            HRESULT hr = WSAEADDRNOTAVAIL;
            // A text that is no address is a failed attempt: the cleared record would reach this host.
            if (record != nullptr && vesksdk::SetAddressText(record, text, true)) {
                hr = ConnectSockAddress(s, m_socket->Family(), record);
            }
            if (hr == S_OK || hr == WSAEWOULDBLOCK) return S_OK;  // FD_CONNECT tells the outcome
            common::CMutexGuard guard(m_lock);
            m_lastError = static_cast<uint32_t>(hr);
        }
        error = static_cast<int32_t>(lastError != 0 ? lastError : static_cast<uint32_t>(VESK_E_NONAME));
        LogConnectFail(static_cast<uint32_t>(error));
    }
    if (CInterfacePtr<CVeskTcplinkManager> links = Links()) links->ReleaseSlot(internal);
    CConnectparams* params = CConnectparams::New(internal, static_cast<uint32_t>(error));
    if (params == nullptr) {
        EndConnect(internal, E_OUTOFMEMORY);
    } else {
        pair[1] = params;
    }
    return S_FALSE;  // the wait ends; the follow-up completes the caller
}

void CVeskTcpSocket::LogConnectFail(uint32_t error) noexcept {
    VESK_LOG(g_logger, 4, vesksdk::ObjectTag(this) << "connect fail, lErrorCode: " << error);
}

void CVeskTcpSocket::ConnectRefused(IVeskIoOperation* internal, uint32_t error) noexcept {
    bool next = false;
    uint32_t priority = 0;
    {
        common::CMutexGuard guard(m_lock);
        if (m_connecting.get() != internal) return;
        m_lastError = error;
        priority = m_priority;
        // The address this admission would have tried is spent; the next admission tries the next one, or
        // ends with this error when none is left.
        std::string spent;
        vesksdk::CStringSetterRef out(1, &spent);
        next = m_addresses && m_addresses->Pop(&out) == S_OK;
    }
    if (next && Queue(internal, priority) == S_OK) return;
    LogConnectFail(error);
    EndConnect(internal, error);
    vesksdk::RecycleVeskIoOperation(internal, 0);
}

HRESULT CVeskTcpSocket::Finished(IUnknown* object) noexcept {
    auto* params = static_cast<CConnectparams*>(object);
    EndConnect(params->Operation(), params->Error());
    // This step runs inside the pool's delivery, whose wait record lets go of the operation only afterwards:
    // a frame's cache refuses a linked operation (and logs it), so such a one is simply released.
    if (params->Operation()->IsPending() == S_OK) vesksdk::RecycleVeskIoOperation(params->Operation(), 0);
    return S_OK;
}

HRESULT CVeskTcpSocket::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                  IUnknown** object) noexcept {
    if (message == MSG_IOCOMPLETE && lparam2 == IO_RESOLVE) {
        CInterfaceQIPtr<IVeskIoOperation> internal(object != nullptr ? *object : nullptr);
        if (!internal) return E_INVALIDARG;
        return Resolved(internal.get(), lparam1);
    }
    return m_socket->OnMessage(message, lparam1, lparam2, object);
}

HRESULT CVeskTcpSocket::ConnectMessage(IVeskIoOperation* internal, uint32_t message, uint64_t lparam1,
                                       uint64_t lparam2, IUnknown** object) noexcept {
    if (internal == nullptr) return E_INVALIDARG;
    switch (message) {
        case MSG_IOCOMPLETE:
            if (lparam2 == CVeskTcplinkManager::kConnectRefused) {
                ConnectRefused(internal, static_cast<uint32_t>(lparam1));
                return S_OK;
            }
            if (lparam2 != IO_CONNECT || object == nullptr) return E_NOTIMPL;
            return ConnectEvent(internal, reinterpret_cast<const WSANETWORKEVENTS*>(lparam1), object);
        case MSG_STATE:
            // The pool dropped the wait: the time-out closed the internal operation.
            if (CInterfacePtr<CVeskTcplinkManager> links = Links()) links->ReleaseSlot(internal);
            return S_OK;
        case MSG_EXECUTE:
            // The follow-up of the connect event's CConnectparams, the only object this wait hands over.
            return object != nullptr && *object != nullptr ? Finished(*object) : E_INVALIDARG;
        default:
            return E_NOTIMPL;
    }
}

HRESULT CVeskTcpSocket::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    if (data == nullptr) return m_socket->Transmit(object, nullptr, length);
    // Files go through a transmitter made on first use.
    CInterfacePtr<IDataTransmit> transmitter;
    {
        common::CMutexGuard guard(m_lock);
        transmitter = m_transmitter;
    }
    if (!transmitter) {
        if (const HRESULT hr = NewFileTransmit(m_socket.get(), transmitter.put()); hr != S_OK) return hr;
        common::CMutexGuard guard(m_lock);
        if (m_transmitter) {
            transmitter = m_transmitter;
        } else {
            m_transmitter = transmitter;
        }
    }
    return transmitter->Transmit(object, data, length);
}

}  // namespace telvor
