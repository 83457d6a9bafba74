#include "tcp_listener.h"

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "accept_params.h"
#include "bind_flags.h"
#include "default_family.h"
#include "log_text.h"
#include "pal/sysinfo.h"
#include "raw_socket.h"
#include "sock_records.h"
#include "socket_routines.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/sock_address.h"
#include "tavrin/sdk/string_pair.h"
#include "tcp_socket.h"
#include "tcplink_manager.h"
#include "vesk_network.h"

namespace telvor {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskTcpSocketListener");

// Out of descriptors, the listener stops waiting for connections (the one waiting in the backlog would
// wake the wait at once, for ever) and tries again after a pause that doubles up to its longest.
constexpr uint64_t kRetryTimer = 1;
constexpr uint32_t kFirstPauseMs = 20;
constexpr uint32_t kLongestPauseMs = 500;

HRESULT LastSocketError() noexcept {
    const int error = WSAGetLastError();
    return error != 0 ? static_cast<HRESULT>(error) : static_cast<HRESULT>(WSAEINVAL);
}

bool IsClosed(IVeskIoOperation* op) noexcept { return op->GetOwnerThread(nullptr) == S_FALSE; }

// The retry after a pause, posted to the listener's thread: it starts a pool wait, which must not happen
// under the listener's events adapter (a pool delivery takes the adapter under its record's lock).
class CRetryStep final
    : public vesksdk::CComObject<CRetryStep, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CRetryStep(CVeskTcpSocketListener* listener) noexcept : m_listener(listener) {}
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override {
        m_listener->Retry();
        return S_OK;
    }

private:
    CInterfacePtr<CVeskTcpSocketListener> m_listener;
};

}  // namespace

CVeskTcpSocketListener* CVeskTcpSocketListener::New(CVeskNetwork* network, uint32_t backlog) noexcept {
    try {
        auto* listener = new (std::nothrow) CVeskTcpSocketListener(network, backlog);
        if (listener != nullptr) listener->AddRef();
        return listener;
    } catch (...) {
        return nullptr;
    }
}

CVeskTcpSocketListener::CVeskTcpSocketListener(CVeskNetwork* network, uint32_t backlog)
    : m_companions(CVeskRawSocket::New(network, kSocketStream, nullptr, nullptr), false),
      m_network(network),
      m_backlog(backlog),
      m_family(DefaultFamily()) {
    if (!m_companions) throw std::bad_alloc();
}

CVeskTcpSocketListener::~CVeskTcpSocketListener() = default;

SOCKET CVeskTcpSocketListener::Socket(uint32_t* family) noexcept {
    common::CMutexGuard guard(m_lock);
    if (family != nullptr) *family = m_family;
    return m_socket;
}

HRESULT CVeskTcpSocketListener::Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    switch (index) {
        case HOLDER_READ_CONTROLLER:
        case HOLDER_WRITE_CONTROLLER:
        case HOLDER_RESOLVER:
            return m_companions->Get(index, reserved, riid, ppv);
        case HOLDER_SELF:
            return QueryInterface(riid, ppv);
        case HOLDER_FACTORY:
            if (m_network == nullptr) return S_FALSE;
            return static_cast<IVeskNetwork*>(m_network)->QueryInterface(riid, ppv);
        case HOLDER_THREAD: {
            CInterfacePtr<ITavrinThread> thread;
            {
                common::CMutexGuard guard(m_lock);
                thread = m_thread;
            }
            if (!thread) return S_FALSE;
            return thread->QueryInterface(riid, ppv);
        }
        default:
            return E_NOTIMPL;
    }
}

HRESULT CVeskTcpSocketListener::ReplaceThreads(uint32_t count) noexcept {
    if (count == 0) {
        SYSTEM_INFO info{};
        GetSystemInfo(&info);
        count = info.dwNumberOfProcessors != 0 ? info.dwNumberOfProcessors : 1;
    }
    CInterfacePtr<InstancesManager> manager = m_network != nullptr ? m_network->Manager() : nullptr;
    if (!manager) return E_NOTIMPL;
    std::vector<CInterfacePtr<ITavrinThread>> threads;
    try {
        threads.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            CInterfacePtr<ITavrinThread> thread;
            const HRESULT hr = manager->NewInstance(nullptr, ENGINE_FROM_SETTING, vesksdk::IidOf(thread),
                                                    vesksdk::PutVoid(thread));
            if (hr != S_OK) return hr;
            threads.push_back(std::move(thread));
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    {
        common::CMutexGuard guard(m_lock);
        m_threads.swap(threads);
        m_next = 0;
    }
    return S_OK;  // the threads held before are released here, outside the lock
}

HRESULT CVeskTcpSocketListener::Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept {
    switch (index) {
        case HOLDER_READ_CONTROLLER:
        case HOLDER_WRITE_CONTROLLER:
        case HOLDER_READ_LIMITER:
        case HOLDER_WRITE_LIMITER:
        case HOLDER_RESOLVER:
            return m_companions->Set(index, reserved, object);
        case HOLDER_THREAD: {
            if (object == nullptr) return ReplaceThreads(reserved);
            CInterfaceQIPtr<ITavrinThread> thread(object);
            if (!thread) return E_INVALIDARG;
            try {
                common::CMutexGuard guard(m_lock);
                m_threads.emplace_back(thread.get());
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
            return S_OK;
        }
        default:
            return E_NOTIMPL;
    }
}

HRESULT CVeskTcpSocketListener::IsOpened(IStringSetter* kind) noexcept {
    if (kind != nullptr) kind->Set(vesksdk::MakeStringPair("socket"));
    return Socket() != INVALID_SOCKET ? S_OK : S_FALSE;
}

HRESULT CVeskTcpSocketListener::GetHandle(uint32_t, uint64_t* handle) noexcept {
    const SOCKET s = Socket();
    if (handle != nullptr) *handle = s;
    return s == INVALID_SOCKET ? S_FALSE : S_OK;
}

HRESULT CVeskTcpSocketListener::Open(ITavrinThread* thread, int32_t af, int32_t type,
                                     int32_t protocol) noexcept {
    VESK_LOG(g_logger, 3,
             "Open: thread=" << thread << ", af=" << af << ", type=" << type << ", protocol=" << protocol);
    CInterfacePtr<ITavrinThread> owner;
    uint32_t family;
    {
        common::CMutexGuard guard(m_lock);
        if (m_socket != INVALID_SOCKET) return S_FALSE;  // open already
        if (!m_thread) m_thread = thread;
        owner = m_thread;
        if (af != VESK_AF_UNSPEC) m_family = static_cast<uint32_t>(af);
        family = m_family;
    }
    if (!owner) return E_INVALIDARG;
    CInterfacePtr<ITavrin> frame;
    if (const HRESULT hr = owner->CreateTavrin(GetMessageEvents(), 0, frame.put()); hr != S_OK) return hr;
    const SOCKET s = socket(static_cast<int>(family), type, protocol);
    if (s == INVALID_SOCKET) {
        const HRESULT error = LastSocketError();
        VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "call createsocket, lErrorCode: " << error);
        frame->Shutdown();
        return error;
    }
    ULONG on = 1;
    ioctlsocket(s, FIONBIO, &on);
    if (CInterfaceQIPtr<Iocp> port(owner.get()); port) {
        port->AssociateHandle(reinterpret_cast<HANDLE>(s), 0, nullptr);
    }
    {
        common::CMutexGuard guard(m_lock);
        if (m_socket == INVALID_SOCKET) {
            m_socket = s;
            m_frame = std::move(frame);
            return S_OK;
        }
    }
    // Another Open won the race.
    closesocket(s);
    frame->Shutdown();
    return S_FALSE;
}

HRESULT CVeskTcpSocketListener::GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                                               uint32_t* af) noexcept {
    VESK_LOG(
        g_logger, 3,
        "GetSockAddress: pHost=" << pHost << ", pAddr=" << pAddr << ", pPort=" << pPort << ", af=" << af);
    uint32_t family = 0;
    const SOCKET s = Socket(&family);
    if (s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    if (af != nullptr) *af = family;
    return GetLocalSockAddress(s, family, pHost, pAddr, pPort);
}

HRESULT CVeskTcpSocketListener::GetSockOpt(uint32_t, int32_t level, int32_t optname,
                                           tagSTRING* value) noexcept {
    const SOCKET s = Socket();
    if (s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    if (value == nullptr) return E_INVALIDARG;
    int length = static_cast<int>(value->length);
    if (getsockopt(s, level, optname, const_cast<char*>(value->text), &length) != 0) return LastSocketError();
    return S_OK;
}

HRESULT CVeskTcpSocketListener::SetSockOpt(uint32_t, int32_t level, int32_t optname,
                                           tagSTRING* value) noexcept {
    const SOCKET s = Socket();
    if (s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    if (value == nullptr) return E_INVALIDARG;
    if (setsockopt(s, level, optname, value->text, static_cast<int>(value->length)) != 0)
        return LastSocketError();
    return S_OK;
}

HRESULT CVeskTcpSocketListener::Bind(tagSTRING host, uint32_t port, uint32_t reuse,
                                     IVeskIoOperation* op) noexcept {
    VESK_LOG(g_logger, 3,
             "Bind: host=" << LogText(host) << ", port=" << port << ", reuse=" << reuse
                           << ", lpVeskIoOperation=" << op);
    uint32_t family = 0;
    const SOCKET s = Socket(&family);
    if (s == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    vesksdk::SockAddressRecord local{};
    vesksdk::SockAddressRecord* record = BindRecordOf(op, &local);
    if (reuse != 0) {
        // Shared with the connections this listener's clones make from its port, even a chosen one.
        const int value = static_cast<int>(reuse);
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&value), sizeof(value));
    }
    HRESULT hr = BindSockAddress(s, family, vesksdk::ViewOf(host), static_cast<uint16_t>(port), reuse, record,
                                 static_cast<IVeskRawSocket*>(this));
    if (hr == S_OK) {
        uint16_t bound = 0;
        vesksdk::GetAddressPort(record, &bound);
        uint32_t backlog;
        {
            common::CMutexGuard guard(m_lock);
            if (m_localPort == 0) m_localPort = bound;
            backlog = m_backlog;
        }
        if (listen(s, static_cast<int>(backlog)) != 0) {
            hr = LastSocketError();
            VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "call listen return -1, lErrorCode: " << hr);
        }
    }
    if (op == nullptr) return hr;
    return vesksdk::CompleteVeskIoOperation(op, static_cast<uint32_t>(hr), nullptr);
}

HRESULT CVeskTcpSocketListener::Accept(IVeskIoOperation* op) noexcept {
    VESK_LOG(g_logger, 3, "Accept: lpVeskIoOperation=" << op);
    if (op == nullptr) return E_INVALIDARG;
    if (Socket() == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_ACCEPT);
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<IVeskIoOperation> acceptOp;
    SOCKET s;
    bool waiting;
    Pending dropped;
    try {
        common::CMutexGuard guard(m_lock);
        if (m_socket == INVALID_SOCKET) return ERROR_INVALID_HANDLE;
        DropClosedLocked();
        if (m_acceptOp && IsClosed(m_acceptOp.get())) {
            // Its wait went with a cancelled operation, and no drop notice came: those still waiting learn
            // it now, and this one starts a new wait.
            dropped.swap(m_pending);
            m_acceptOp = CInterfacePtr<IVeskIoOperation>();
            m_waiting = false;
        }
        m_pending.emplace_back(op);
        if (m_pending.size() > 1) return S_OK;  // it waits its turn
        frame = m_frame;
        thread = m_thread;
        acceptOp = m_acceptOp;
        s = m_socket;
        waiting = m_waiting;
        m_waiting = true;  // before the wait starts: its first event may come before WaitAccept returns
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    for (const auto& other : dropped) vesksdk::CompleteVeskIoOperation(other.get(), ERROR_CANCELLED, nullptr);
    const HRESULT hr = StartWait(op, frame.get(), thread.get(), acceptOp, s, waiting);
    if (hr == S_OK) return S_OK;
    // Not waited for: the caller learns it from the result, and those queued behind it meanwhile complete
    // with it. One that a drop notice took out already was completed there.
    Pending failed;
    {
        common::CMutexGuard guard(m_lock);
        if (std::erase_if(m_pending, [op](const auto& p) { return p.get() == op; }) == 0) return S_OK;
        if (!waiting) {
            m_waiting = false;
            failed.swap(m_pending);
        }
    }
    for (const auto& other : failed)
        vesksdk::CompleteVeskIoOperation(other.get(), static_cast<uint32_t>(hr), nullptr);
    return hr;
}

HRESULT CVeskTcpSocketListener::StartWait(IVeskIoOperation* op, ITavrin* frame, ITavrinThread* thread,
                                          CInterfacePtr<IVeskIoOperation> acceptOp, SOCKET s,
                                          bool waiting) noexcept {
    HRESULT hr = S_OK;
    if (!acceptOp) {
        hr = frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, acceptOp.put());
        if (hr == S_OK) {
            common::CMutexGuard guard(m_lock);
            m_acceptOp = acceptOp;
        }
    }
    if (hr == S_OK && !waiting) {
        // A wait that ended may not have let go of the accept operation yet; the new one must not share it.
        thread->BindVeskIoOperation(acceptOp.get(), nullptr, 0, 0);
    }
    // The caller's operation completes when the accept operation does, which shares its address buffer.
    if (hr == S_OK) hr = thread->BindVeskIoOperation(op, acceptOp.get(), kBindAheadFlags, 0);
    if (hr == S_OK && !waiting) {
        CInterfacePtr<IVeskTcplinkManager> manager;
        hr = m_network != nullptr ? vesksdk::HolderGetInto(m_network, HOLDER_LINK_MANAGER, 0, &manager)
                                  : E_NOTIMPL;
        if (hr == S_OK && !manager) hr = E_NOTIMPL;
        if (hr == S_OK) {
            hr = static_cast<CVeskTcplinkManager*>(manager.get())
                     ->WaitAccept(s, GetMessageEvents(), acceptOp.get());
        }
    }
    return hr;
}

void CVeskTcpSocketListener::PostRetry() noexcept {
    CInterfacePtr<ITavrinThread> thread;
    {
        common::CMutexGuard guard(m_lock);
        thread = m_thread;
    }
    IVeskMessageEvents* step = nullptr;
    if (!thread || vesksdk::CreateObject<CRetryStep>(&step, this) != S_OK) return;
    thread->Post(nullptr, step, MSG_EXECUTE, 0, 0, nullptr);
    step->Release();
}

// Still out of descriptors, the next accept pauses again; a failed start tries again later.
void CVeskTcpSocketListener::Retry() noexcept {
    CInterfacePtr<IVeskIoOperation> first;
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<IVeskIoOperation> acceptOp;
    SOCKET s = INVALID_SOCKET;
    Pending dropped;
    {
        common::CMutexGuard guard(m_lock);
        DropClosedLocked();
        if (m_acceptOp && IsClosed(m_acceptOp.get())) {
            // Cancelled with the first one meanwhile: as for a wait that went so, the others learn it.
            dropped.swap(m_pending);
            m_acceptOp = CInterfacePtr<IVeskIoOperation>();
        }
        // Closed, or a new Accept started the wait meanwhile, or nobody waits.
        if (m_socket != INVALID_SOCKET && !m_waiting && !m_pending.empty() && m_acceptOp) {
            first = m_pending.front();
            frame = m_frame;
            thread = m_thread;
            acceptOp = m_acceptOp;
            s = m_socket;
            m_waiting = true;
        }
    }
    for (const auto& op : dropped) vesksdk::CompleteVeskIoOperation(op.get(), ERROR_CANCELLED, nullptr);
    if (!first) return;
    const HRESULT hr = StartWait(first.get(), frame.get(), thread.get(), acceptOp, s, false);
    if (hr == S_OK) return;
    uint32_t pause = 0;
    Pending failed;
    {
        common::CMutexGuard guard(m_lock);
        m_waiting = false;
        if (hr == WSAEMFILE) {
            pause = NextPauseLocked();
        } else {
            failed.swap(m_pending);  // as a refused Accept: whoever waits learns why
        }
    }
    for (const auto& op : failed)
        vesksdk::CompleteVeskIoOperation(op.get(), static_cast<uint32_t>(hr), nullptr);
    if (pause != 0) frame->CreateTimer(kRetryTimer, 0, pause, 0);
}

uint32_t CVeskTcpSocketListener::NextPauseLocked() noexcept {
    m_pauseMs = m_pauseMs == 0 ? kFirstPauseMs : std::min(m_pauseMs * 2, kLongestPauseMs);
    return m_pauseMs;
}

void CVeskTcpSocketListener::LogOutOfDescriptors() noexcept {
    VESK_LOG(g_logger, 4,
             vesksdk::ObjectTag(static_cast<IVeskTcpSocketListener*>(this))
                 << "accept paused, out of descriptors, lErrorCode: " << WSAEMFILE);
}

void CVeskTcpSocketListener::DropClosedLocked() noexcept {
    while (!m_pending.empty() && IsClosed(m_pending.front().get())) m_pending.pop_front();
}

CInterfacePtr<IVeskIoDevice> CVeskTcpSocketListener::DeviceForLocked(IVeskIoOperation* op) noexcept {
    // The device an operation holds is a pattern (a protocol device over a socket, say): each connection
    // gets a clone of it, so the pattern serves every accept it is given to.
    CInterfacePtr<IVeskIoDevice> pattern;
    vesksdk::HolderGetInto(op, HOLDER_OP_DEVICE, 0, &pattern);
    CInterfacePtr<IVeskIoDevice> device;
    if (pattern) {
        pattern->Clone(nullptr, vesksdk::IidOf(device), vesksdk::PutVoid(device));
    } else {
        Clone(nullptr, vesksdk::IidOf(device), vesksdk::PutVoid(device));
    }
    return device;
}

HRESULT CVeskTcpSocketListener::AcceptEvent(const WSANETWORKEVENTS* events, IUnknown** pair) noexcept {
    bool episode = false;
    uint32_t pause = 0;
    CInterfacePtr<ITavrin> frame;
    const HRESULT hr = AcceptNext(events, pair, &episode, &pause, &frame);
    if (pause == 0) return hr;
    // The wait ends (the connection stays in the backlog); the pending operations wait for the retry.
    if (episode) LogOutOfDescriptors();
    if (frame) frame->CreateTimer(kRetryTimer, 0, pause, 0);
    return hr;
}

HRESULT CVeskTcpSocketListener::AcceptNext(const WSANETWORKEVENTS* events, IUnknown** pair, bool* episode,
                                           uint32_t* pause, CInterfacePtr<ITavrin>* frame) noexcept {
    common::CMutexGuard guard(m_lock);
    if (!m_acceptOp || pair[0] != static_cast<IUnknown*>(m_acceptOp.get())) return S_FALSE;  // a stray wait
    DropClosedLocked();
    // Accepted only for a waiting operation: a connection nobody asked for stays with the system.
    if (m_pending.empty() || m_socket == INVALID_SOCKET) {
        m_waiting = false;
        return S_FALSE;
    }
    if (events->iErrorCode[FD_ACCEPT_BIT] != 0) return S_OK;
    // The peer goes to the operation itself: it may not share the accept operation's record yet.
    IVeskIoOperation* first = m_pending.front().get();
    void* param = nullptr;
    if (first->GetIoParams(1, &param) != S_OK || param == nullptr) return S_OK;
    auto* record = static_cast<vesksdk::SockAddressRecord*>(param);
    vesksdk::SetAddressFamily(record, m_family, true);
    const SOCKET accepted = accept(m_socket, reinterpret_cast<sockaddr*>(&record->address), &record->length);
    if (accepted == INVALID_SOCKET) {
        if (WSAGetLastError() != WSAEMFILE) return S_OK;  // gone again, or nothing there
        *episode = m_pauseMs == 0;
        *pause = NextPauseLocked();
        *frame = m_frame;
        m_waiting = false;
        return S_FALSE;
    }
    m_pauseMs = 0;  // the episode is over
    CInterfacePtr<IVeskIoDevice> device = DeviceForLocked(first);
    CAcceptdparams* params = device ? CAcceptdparams::New(device.get(), accepted, first) : nullptr;
    if (params == nullptr) {
        closesocket(accepted);
        if (!IsClosed(first)) return S_OK;  // no device: the next connection may find one
    }
    // The pool hands it back with MSG_EXECUTE once this wait is re-armed or ended, then releases it.
    pair[1] = params;
    m_pending.pop_front();
    if (!m_pending.empty()) return S_OK;
    m_waiting = false;
    return S_FALSE;
}

HRESULT CVeskTcpSocketListener::BindFirst() noexcept {
    for (;;) {
        CInterfacePtr<IVeskIoOperation> first;
        CInterfacePtr<IVeskIoOperation> acceptOp;
        CInterfacePtr<ITavrinThread> thread;
        {
            common::CMutexGuard guard(m_lock);
            DropClosedLocked();
            if (m_pending.empty() || !m_acceptOp || !m_thread) return S_OK;
            first = m_pending.front();
            acceptOp = m_acceptOp;
            thread = m_thread;
        }
        const HRESULT hr = thread->BindVeskIoOperation(first.get(), acceptOp.get(), kBindAheadFlags, 0);
        if (hr == S_OK || !IsClosed(first.get())) return hr;
    }
}

HRESULT CVeskTcpSocketListener::HandOver(IUnknown* params) noexcept {
    static_cast<CAcceptdparams*>(params)->Adopt();
    return BindFirst();
}

HRESULT CVeskTcpSocketListener::WaitDropped(IUnknown* operation) noexcept {
    Pending dropped;
    CInterfacePtr<IVeskIoOperation> acceptOp;
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        // The notice of an earlier wait whose operation went already.
        if (!m_acceptOp || static_cast<IUnknown*>(m_acceptOp.get()) != operation) return S_OK;
        dropped.swap(m_pending);
        acceptOp = std::move(m_acceptOp);
        m_waiting = false;
        frame = m_frame;
    }
    // Whoever still waits learns that no connection will come; a cancelled one is closed and gets nothing.
    for (const auto& op : dropped) vesksdk::CompleteVeskIoOperation(op.get(), ERROR_CANCELLED, nullptr);
    // Off the frame's list when the pool dropped the wait on its own (closed with a cancel already).
    if (frame) frame->CancelVeskIoOperation(acceptOp.get());
    return S_OK;
}

HRESULT CVeskTcpSocketListener::OnMessage(uint32_t message, uint64_t lparam1, uint64_t,
                                          IUnknown** object) noexcept {
    switch (message) {
        case MSG_IOCOMPLETE:
            if (lparam1 == 0 || object == nullptr) return E_INVALIDARG;
            return AcceptEvent(reinterpret_cast<const WSANETWORKEVENTS*>(lparam1), object);
        case MSG_EXECUTE:
            if (object == nullptr || *object == nullptr) return E_INVALIDARG;
            return HandOver(*object);
        case MSG_STATE:
            return WaitDropped(object != nullptr ? *object : nullptr);
        case MSG_TIMER:
            if (lparam1 == kRetryTimer) PostRetry();
            return S_FALSE;  // once
        default:
            return E_NOTIMPL;
    }
}

HRESULT CVeskTcpSocketListener::Close(uint32_t) noexcept {
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        if (m_socket == INVALID_SOCKET) return S_FALSE;
        frame = m_frame;
    }
    // No callback runs after this; the pool's wait ends with the frame's operations.
    vesk_message_events_impl::Detach(frame.get());
    Pending dropped;
    CInterfacePtr<IVeskIoOperation> acceptOp;
    SOCKET s;
    {
        common::CMutexGuard guard(m_lock);
        dropped.swap(m_pending);
        acceptOp = std::move(m_acceptOp);
        m_waiting = false;
        frame = std::move(m_frame);
        s = m_socket;
        m_socket = INVALID_SOCKET;
    }
    closesocket(s);
    return S_OK;  // the pending operations are released here, not completed
}

HRESULT CVeskTcpSocketListener::Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    if (existing != nullptr) return existing->QueryInterface(riid, ppv);
    CInterfacePtr<ITavrinThread> thread;
    uint32_t family;
    uint16_t localPort;
    {
        common::CMutexGuard guard(m_lock);
        thread = m_threads.empty() ? m_thread : m_threads[m_next++ % m_threads.size()];
        family = m_family;
        localPort = m_localPort;
    }
    CInterfacePtr<CVeskRawSocket> raw(CVeskRawSocket::New(m_network, kSocketStream, thread.get(), nullptr),
                                      false);
    if (!raw) return E_OUTOFMEMORY;
    raw->SetFamily(family);
    // One limit covers every accepted connection: the clones share the listener's own limiters.
    for (uint32_t direction = 0; direction < 2; ++direction) {
        CInterfacePtr<ISpeedController> mine;
        CInterfacePtr<ISpeedController> own;
        vesksdk::HolderGetInto(m_companions.get(), direction, 0, &mine);
        if (mine) vesksdk::HolderGetInto(mine.get(), HOLDER_SPEED_OWN, 0, &own);
        if (own) raw->Set(HOLDER_READ_LIMITER + direction, 0, own.get());
    }
    // It connects out from the listener's port.
    return CVeskTcpSocket::New(raw.get(), localPort, riid, ppv);
}

}  // namespace telvor
