/*
 * Runs the proxy agent in the host: it accepts SOCKS and FTP clients, passes each connection to
 * the agent plug-in, answers the plug-in's events and relays the sessions it sets up. Start makes
 * the frame thread first, then the listeners and their waiting accept operations, whose
 * completions return through OnMessage. A client passes through Accepted, SetUp and RelayEnded,
 * while HostEvent decides what its session may do. m_mutex guards the session and listener maps
 * and the recorded lists. Stop belongs after Start, even a failed one, because it releases
 * whatever Start had made.
 */
#include "agent_server.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "pal/stop_signals.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/address_text.h"
#include "tavrin/sdk/frame_thread_start.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/text.h"

namespace host {

namespace {

constexpr std::string_view kNetworkName = "com.app.telvor";
constexpr std::string_view kAgentName = "com.app.gavrel";
constexpr std::string_view kSocks = "socks";
constexpr std::string_view kFtp = "ftp";
constexpr std::string_view kTcpBind = "gavrel/socks.tcp.bind";
constexpr std::string_view kAccountPrefix = "gavrel/socks.account.";
constexpr std::string_view kFtpAccountPrefix = "gavrel/ftp.account.";
constexpr std::string_view kFtpTcpBind = "gavrel/ftp.tcp.bind";
constexpr std::string_view kFtpTcpBindLan = "gavrel/ftp.tcp.bind: lan";
constexpr std::string_view kFtpTcpConnect = "gavrel/ftp.tcp.connect";
constexpr std::string_view kFtpTcpConnectLan = "gavrel/ftp.tcp.connect: lan";
// As the agent_ftp value this leaves m_ftpListener null, which later steps test before they use
// it.
constexpr std::string_view kOff = "off";

// lparam1 of the server's own operations.
constexpr uint64_t kListenerAccept = 1;  // the SOCKS listener; after Connect, the session's set-up
constexpr uint64_t kBindAccept = 2;      // a BIND listener's one connection
constexpr uint64_t kFtpAccept = 3;       // the FTP proxy listener; after Connect, the session's set-up
// MSG_EXECUTE requests on the server's thread.
constexpr uint64_t kStop = 1;
// Accept operations kept waiting on each listener, so several clients can arrive before the first
// is handled.
constexpr int kAccepts = 4;
constexpr uint32_t kSetUpWaitMs = 30000;

// Counts what a session relays and hands its end to the server.
class CRelaySink final
    : public vesksdk::CComObject<CRelaySink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    CRelaySink(CAgentServer* server, IVeskIoBridge* bridge) noexcept : m_server(server), m_bridge(bridge) {}

    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown**) noexcept override {
        // The server's answer to the chunk goes back to the bridge as the result of this request.
        if (message == MSG_REQUEST) return m_server->Chunk(lparam2);
        if (message == MSG_STATE) {
            // The bridge pointer is the key under which SetUp stored the session; the low 32 bits
            // of lparam2 are kept as its end code.
            m_server->RelayEnded(m_bridge, static_cast<uint32_t>(lparam2));
            return S_OK;
        }
        return E_NOTIMPL;
    }

private:
    CAgentServer* m_server;   // outlives every session: Stop ends them first
    IVeskIoBridge* m_bridge;  // the server holds it
};

}  // namespace

// Stops at the first step that fails and leaves what was made in the members, for Stop to release.
// The order matters: the network plug-in makes the listeners, which open on m_thread, and accept
// operations need m_frame.
bool CAgentServer::Start(InstancesManager* manager, uint32_t engine) {
    if (manager->Verify(vesksdk::MakeStringPair(kNetworkName)) != S_OK ||
        vesksdk::GetInstanceInto(manager, kNetworkName, &m_network) != S_OK || !m_network) {
        fprintf(stderr, "tavrin-host: the socket plug-in did not start\n");
        return false;
    }
    if (manager->Verify(vesksdk::MakeStringPair(kAgentName)) != S_OK ||
        vesksdk::GetInstanceInto(manager, kAgentName, &m_agent) != S_OK || !m_agent) {
        fprintf(stderr, "tavrin-host: the agent plug-in did not start\n");
        return false;
    }
    if (vesksdk::StartFrameThread(manager, engine, nullptr, m_thread.put()) != S_OK ||
        m_thread->CreateTavrin(this, 8, m_frame.put()) != S_OK) {
        fprintf(stderr, "tavrin-host: no frame thread for the agent\n");
        return false;
    }
    if (!OpenListener(m_settings.socks, "SOCKS", &m_listener, &m_port, &m_address, &m_family)) return false;
    uint32_t ftpFamily = 0;
    if (m_settings.ftp != kOff &&
        !OpenListener(m_settings.ftp, "FTP", &m_ftpListener, &m_ftpPort, &m_ftpAddress, &ftpFamily))
        return false;
    // Each round puts one more operation on the SOCKS listener and, if there is one, on the FTP
    // listener.
    for (int i = 0; i < kAccepts; ++i) {
        if (!Accept() || (m_ftpListener && !Accept(kFtpAccept))) {
            fprintf(stderr, "tavrin-host: a listener took no accept operation\n");
            return false;
        }
    }
    return true;
}

// Opens and binds one listener and reports the port and address it really has. Family 23 is IPv6
// and 2 is IPv4.
bool CAgentServer::OpenListener(const std::string& where, const char* what,
                                CInterfacePtr<IVeskTcpSocketListener>* out, uint16_t* outPort,
                                std::string* address, uint32_t* outFamily) {
    std::string host;
    uint16_t port = 0;
    vesksdk::SplitHostPort(where, &host, &port);
    uint32_t family = host.find(':') != std::string::npos || (host.empty() && where.find('[') == 0) ? 23 : 2;
    // An empty host listens on all addresses, so it must be asked for with "*" or brackets. An
    // address that merely lacks its host is refused.
    if (host.empty() && where.rfind("*", 0) != 0 && where.rfind("[", 0) != 0) {
        fprintf(stderr, "tavrin-host: agent %s address %s is no host:port\n", what, where.c_str());
        return false;
    }
    if (where.rfind("[", 0) == 0) family = 23;
    // "[::]" is the empty host of family 23: one dual-stack listener for IPv6 and IPv4 clients.
    if (host == "::") host.clear();
    // Written straight into the caller's pointer, so a listener that fails part way is still there
    // for Stop.
    CInterfacePtr<IVeskTcpSocketListener>& listener = *out;
    HRESULT hr =
        m_network->CreateVeskTcpSocketListener(vesksdk::MakeStringPair("backlog=128"), listener.put());
    // Each step runs only if the one before succeeded, so hr holds the first failure for the
    // message below.
    if (hr == S_OK)
        hr = listener->Open(m_thread.get(), static_cast<int32_t>(family), VESK_SOCK_STREAM, VESK_IPPROTO_TCP);
    if (hr == S_OK) hr = listener->Bind(vesksdk::MakeStringPair(host), port, 0, nullptr);
    // With port 0 the system chooses the port at Bind, so the real one can be read only after it.
    if (hr == S_OK) hr = listener->GetSockAddress(nullptr, nullptr, outPort, nullptr);
    if (hr != S_OK) {
        fprintf(stderr, "tavrin-host: no %s listener on %s (%d)\n", what, where.c_str(),
                static_cast<int>(hr));
        return false;
    }
    // An empty host is shown as the address that stands for all of its family. IPv6 text gets
    // brackets, as in "[::]:1080".
    const std::string shown = host.empty() ? std::string(family == 23 ? "::" : "0.0.0.0") : host;
    *address = (family == 23 ? "[" + shown + "]" : shown) + ":" + std::to_string(*outPort);
    *outFamily = family;
    return true;
}

// Puts a new operation on the listener that which names. S_FALSE counts as success too, as it does
// in Bind.
bool CAgentServer::Accept(uint64_t which) noexcept {
    CInterfacePtr<IVeskNetIoOperation> op;
    if (m_network->CreateVeskIoOperation(m_frame.get(), OP_TYPE_DEFAULT, 0, vesksdk::IidOf(op),
                                         vesksdk::PutVoid(op)) != S_OK)
        return false;
    // Set before the operation is handed over, because its completion brings this value back as
    // lparam1. The same operation then serves Connect, so the set-up's completion carries it as
    // well.
    op->SetOpParam1(which);
    const HRESULT hr = (which == kFtpAccept ? m_ftpListener : m_listener)->Accept(op.get());
    return hr == S_OK || hr == S_FALSE;
}

// Ends the listeners, then the sessions, then releases the interfaces. A second call finds null
// pointers and empty maps and does nothing.
void CAgentServer::Stop() {
    // The listeners and the frame are closed on their own thread, where m_stopping is also set, so
    // that no completion starts another accept.
    if (m_thread) vesksdk::RunOnThread(m_thread.get(), this, kStop, 0, kSetUpWaitMs);
    std::map<IVeskIoBridge*, CInterfacePtr<IVeskIoBridge>> sessions;
    std::map<uint16_t, CInterfacePtr<IVeskTcpSocketListener>> listeners;
    {
        std::scoped_lock lock(m_mutex);
        // The maps are emptied under the lock but closed outside it, as closing may report back to
        // RelayEnded, which takes this lock. It then finds no entry and returns, so these sessions
        // add no end code.
        sessions.swap(m_sessions);
        listeners.swap(m_bindListeners);
    }
    for (auto& [raw, bridge] : sessions) bridge->Close(0);
    for (auto& [port, listener] : listeners) listener->Close(0);
    sessions.clear();
    listeners.clear();
    m_listener = nullptr;
    m_ftpListener = nullptr;
    m_frame = nullptr;
    m_agent = nullptr;
    m_network = nullptr;
    // The thread goes last, after the listeners opened on it and the frame it made.
    m_thread = nullptr;
}

// Codes of clients turned away, either at once by Connect or later when the set-up failed. A copy
// is returned, because other threads may add to the list once the lock is gone.
std::vector<uint32_t> CAgentServer::Refusals() {
    std::scoped_lock lock(m_mutex);
    return m_refusals;
}

// In the order the sessions ended; those that Stop took out of the map are not in it.
std::vector<uint32_t> CAgentServer::EndCodes() {
    std::scoped_lock lock(m_mutex);
    return m_endCodes;
}

// Account events appear as their type alone, others as type, blank and context.
std::vector<std::string> CAgentServer::Events() {
    std::scoped_lock lock(m_mutex);
    return m_events;
}

// The result decides what becomes of a completed operation: S_OK keeps it in use, E_NOTIMPL leaves
// it to the core to close.
HRESULT CAgentServer::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                IUnknown** object) noexcept {
    if (message == MSG_EXECUTE && lparam1 == kStop) {
        // Set before the listeners close, so that accepts completed by the closing are not started
        // again.
        m_stopping = true;
        if (m_listener) m_listener->Close(0);
        if (m_ftpListener) m_ftpListener->Close(0);
        if (m_frame) m_frame->Shutdown();
        return S_OK;
    }
    // lparam2 names the sender, which for FTP is the key of its entry in m_ftpSessions.
    if (message == MSG_REQUEST && lparam1 == 0)
        return HostEvent(lparam2, object != nullptr ? *object : nullptr);
    if (message != MSG_IOCOMPLETE || object == nullptr || *object == nullptr) {
        return message == MSG_STATE ? S_OK : E_NOTIMPL;
    }
    CInterfaceQIPtr<IVeskIoOperation> op(*object);
    if (!op) return E_NOTIMPL;
    // Once stopping, a completion is not handled further and the core closes its operation.
    if (m_stopping) return E_NOTIMPL;
    if (lparam2 == IO_ACCEPT && (lparam1 == kListenerAccept || lparam1 == kFtpAccept)) {
        // S_OK follows, as the operation is by now waiting on Connect or back on the listener.
        Accepted(op.get(), lparam1);
        return S_OK;
    }
    if (lparam2 == IO_ACCEPT && lparam1 == kBindAccept) {
        BindAccepted(op.get());
        return E_NOTIMPL;
    }
    // SOCKS and FTP sessions are set up alike, so lparam1 is not looked at.
    if (lparam2 == IO_CONNECT) SetUp(op.get());
    // The operation is done with: the core closes it.
    return E_NOTIMPL;
}

// A client connected: its connection goes to the agent with this operation, which completes when the
// session is set up or refused. A new operation waits for the next client.
void CAgentServer::Accepted(IVeskIoOperation* op, uint64_t which) noexcept {
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    CInterfacePtr<IVeskRawSocket> socket;
    if (error == 0) op->GetCompletedObject(1, vesksdk::IidOf(socket), vesksdk::PutVoid(socket));
    if (socket && which == kFtpAccept) {
        // The client's own address: the only host its active data connections may go to.
        uint8_t peer[16] = {};
        uint32_t family = 0;
        std::string text;
        if (CInterfaceQIPtr<IVeskNetIoOperation> net(op); net)
            net->GetPeerAddress(nullptr, peer, nullptr, &family);
        static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (family == 23 && std::memcmp(peer, kMapped, sizeof kMapped) == 0) {
            std::memmove(peer, peer + 12, 4);
            family = 2;
        }
        // If memory runs out the entry is missing, and FtpConnect then refuses this session's
        // connections.
        try {
            vesksdk::AddressToString(&text, peer, family);
            std::scoped_lock lock(m_mutex);
            // Stored before Connect, because the session's events may come as soon as the agent
            // has the socket, and FtpConnect refuses a sender it does not find. The server half
            // stays empty until the control connection is allowed.
            m_ftpSessions[reinterpret_cast<uint64_t>(socket.get())] = FtpSession{text, {}};
        } catch (const std::bad_alloc&) {
        }
    }
    if (socket) {
        // Counted before Connect, so a client the agent refuses is counted too.
        m_accepted.fetch_add(1);
        const HRESULT hr =
            m_agent->Connect(socket.get(), vesksdk::MakeStringPair(which == kFtpAccept ? kFtp : kSocks), op,
                             m_settings.timeout);
        if (hr != S_OK) {
            socket->Close(0);
            std::scoped_lock lock(m_mutex);
            m_refusals.push_back(static_cast<uint32_t>(hr));
        }
    }
    // Without a socket Connect never got the operation, so the same one goes back to its listener
    // and no new one is made.
    if (!socket || error != 0) {
        // The operation serves again.
        if (!m_stopping) (which == kFtpAccept ? m_ftpListener : m_listener)->Accept(op);
        return;
    }
    // The old operation now belongs to the set-up. A new one takes its place, which keeps the
    // number of waiting accepts steady.
    if (!m_stopping) Accept(which);
}

// Completion of Connect: with a bridge the session starts to relay, without one the client was
// refused and the error is recorded.
void CAgentServer::SetUp(IVeskIoOperation* op) noexcept {
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    CInterfacePtr<IVeskIoBridge> bridge;
    if (error == 0) op->GetCompletedObject(1, vesksdk::IidOf(bridge), vesksdk::PutVoid(bridge));
    if (!bridge) {
        std::scoped_lock lock(m_mutex);
        m_refusals.push_back(error);
        return;
    }
    IVeskMessageEvents* sink = nullptr;
    if (vesksdk::CreateObject<CRelaySink>(&sink, this, bridge.get()) != S_OK) {
        bridge->Close(0);
        return;
    }
    // false takes over the reference CreateObject returned, without adding another.
    CInterfacePtr<IVeskMessageEvents> relay(sink, false);
    try {
        std::scoped_lock lock(m_mutex);
        // The session must be in the map before Invoke, since it may end during that call and
        // RelayEnded would otherwise not find it.
        m_sessions.emplace(bridge.get(), bridge);
    } catch (const std::bad_alloc&) {
        // Not in the map, so neither RelayEnded nor Stop would close this bridge.
        bridge->Close(0);
        return;
    }
    m_relayed.fetch_add(1);
    // A relay that does not start is ended here. Should the sink report the end as well, the later
    // call finds no session and does nothing.
    if (bridge->Invoke(0, relay.get()) != S_OK)
        RelayEnded(bridge.get(), static_cast<uint32_t>(E_ACCESSDENIED));
}

// Ends a session once, however often its end is reported: the first call takes the entry out of
// the map, later ones return early.
void CAgentServer::RelayEnded(IVeskIoBridge* bridge, uint32_t code) noexcept {
    CInterfacePtr<IVeskIoBridge> ended;
    {
        std::scoped_lock lock(m_mutex);
        const auto found = m_sessions.find(bridge);
        if (found == m_sessions.end()) return;
        // Moving the reference out keeps the bridge alive after the erase, for the calls made
        // outside the lock.
        ended = std::move(found->second);
        m_sessions.erase(found);
        try {
            // Without memory only the record of the code is lost; the session still ends properly.
            m_endCodes.push_back(code);
        } catch (const std::bad_alloc&) {
        }
    }
    // The session is asked outside the lock: its events come in under its own lock, then take this one.
    CInterfacePtr<IVeskRawSocket> client;
    ended->Get(0, 0, vesksdk::IidOf(client), vesksdk::PutVoid(client));
    if (client) {
        std::scoped_lock lock(m_mutex);
        // The client socket's pointer was the key in Accepted. A SOCKS session has no entry, and
        // the erase then does nothing.
        m_ftpSessions.erase(reinterpret_cast<uint64_t>(client.get()));
    }
    m_ended.fetch_add(1);
    ended->Close(0);
}

// Reads the event's type and context from the set, decides, and writes an answer back into the
// same set. Anything but S_OK refuses, so running out of memory refuses too.
HRESULT CAgentServer::HostEvent(uint64_t sender, IUnknown* object) noexcept {
    CInterfaceQIPtr<IKeyvalSetter> set(object);
    if (!set) return E_NOTIMPL;
    try {
        std::string type, context, answer;
        vesksdk::GetKeyvalString(set.get(), ";dattype", &type);
        vesksdk::GetKeyvalString(set.get(), ";context", &context);
        {
            // Accounts carry secrets: only their kind is noted.
            std::scoped_lock lock(m_mutex);
            const bool account = type.rfind(kAccountPrefix, 0) == 0 || type.rfind(kFtpAccountPrefix, 0) == 0;
            m_events.push_back(account ? type : type + " " + context);
        }
        HRESULT decided = S_OK;
        std::string family;
        vesksdk::GetKeyvalString(set.get(), ";af", &family);
        // A hook that returns true has the last word, and decided stays S_OK if it sets nothing.
        // Otherwise binds and FTP connections are handled here, as they need the server's sockets
        // and sessions, and the policy decides the rest.
        if (!m_hook || !m_hook(type, context, &decided, &answer)) {
            if (type == kTcpBind) {
                decided = Bind(context, &answer);
            } else if (type == kFtpTcpBind || type == kFtpTcpBindLan) {
                // An FTP data port listens in the family its peer uses: the loopback of that family.
                const bool v6 = family == "23" && m_settings.bind == "127.0.0.1";
                // Only the default IPv4 loopback is exchanged for "::1"; a bind host set to
                // something else is used as it is.
                decided = Bind(context, &answer, v6 ? "::1" : m_settings.bind);
            } else if (type == kFtpTcpConnect || type == kFtpTcpConnectLan) {
                decided = FtpConnect(sender, type, context);
            } else {
                decided = DecideAgentEvent(m_settings, type, context, &answer);
            }
        }
        // An IPv6 request's relay sockets are IPv6 ones: the loopback of that family.
        if (decided == S_OK && family == "23" && answer.find("://127.0.0.1:") != std::string::npos)
            answer.replace(answer.find("127.0.0.1"), 9, "[::1]");
        if (decided == S_OK && !answer.empty()) vesksdk::SetKeyvalString(set.get(), ";context", answer);
        return decided;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// An FTP session's connections: its control to a listed target, its data connections to the server that
// control reached (passive) or to the client itself (active).
HRESULT CAgentServer::FtpConnect(uint64_t sender, std::string_view type, std::string_view context) noexcept {
    const size_t scheme = context.find("://");
    std::string host;
    uint16_t port = 0;
    if (scheme == std::string_view::npos ||
        vesksdk::SplitHostPort(std::string(context.substr(scheme + 3)), &host, &port) == 0 || port == 0)
        return E_ACCESSDENIED;
    // Held to the end, so that looking up the server and storing it are one step for the session's
    // connections.
    std::scoped_lock lock(m_mutex);
    const auto found = m_ftpSessions.find(sender);
    if (found == m_ftpSessions.end()) return E_ACCESSDENIED;
    if (type == kFtpTcpConnectLan) return host == found->second.client ? S_OK : E_ACCESSDENIED;
    // Once the session has its server only the host is compared, since a passive data port is
    // chosen by the server. After a control connection to port 21 of a listed host, port 50123
    // there passes without being listed, and another host is refused.
    if (!found->second.server.empty()) return host == found->second.server ? S_OK : E_ACCESSDENIED;
    if (DecideAgentEvent(m_settings, type, context, nullptr) != S_OK) return E_ACCESSDENIED;
    // Stored when the connection is allowed, before it is made, so from here on the session is
    // held to this host.
    found->second.server = host;
    return S_OK;
}

// A listener of the server's own on the bind host; its one connection goes to the agent's route.
HRESULT CAgentServer::Bind(std::string_view, std::string* answer, const std::string& bindHost) noexcept {
    // An empty bindHost means the configured one.
    const std::string& bind = bindHost.empty() ? m_settings.bind : bindHost;
    const uint32_t family = bind.find(':') != std::string::npos ? 23 : 2;
    CInterfacePtr<IVeskTcpSocketListener> listener;
    CInterfacePtr<IVeskNetIoOperation> op;
    uint16_t port = 0;
    HRESULT hr = m_network->CreateVeskTcpSocketListener(vesksdk::MakeStringPair("backlog=1"), listener.put());
    if (hr == S_OK)
        hr = listener->Open(m_thread.get(), static_cast<int32_t>(family), VESK_SOCK_STREAM, VESK_IPPROTO_TCP);
    // Port 0 lets the system pick; the port read back next goes into the answer and is the key in
    // m_bindListeners.
    if (hr == S_OK) hr = listener->Bind(vesksdk::MakeStringPair(bind), 0, 0, nullptr);
    if (hr == S_OK) hr = listener->GetSockAddress(nullptr, nullptr, &port, nullptr);
    if (hr == S_OK)
        hr = m_network->CreateVeskIoOperation(m_frame.get(), OP_TYPE_DEFAULT, 0, vesksdk::IidOf(op),
                                              vesksdk::PutVoid(op));
    if (hr == S_OK) {
        op->SetOpParam1(kBindAccept);
        hr = listener->Accept(op.get());
        if (hr == S_FALSE) hr = S_OK;
    }
    if (hr != S_OK) {
        if (listener) listener->Close(0);
        return hr;
    }
    try {
        std::scoped_lock lock(m_mutex);
        // The map keeps the listener open after this call, until BindAccepted or Stop takes it
        // out.
        m_bindListeners[port] = listener;
        *answer = "tcp://" + (family == 23 ? "[" + bind + "]" : bind) + ":" + std::to_string(port);
    } catch (const std::bad_alloc&) {
        listener->Close(0);
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Passes a BIND listener's connection on to the agent and closes the listener, which serves only
// one.
void CAgentServer::BindAccepted(IVeskIoOperation* op) noexcept {
    CInterfacePtr<IVeskTcpSocketListener> listener;
    uint16_t port = 0;
    // The accepted connection's own port is its listener's, the route's key.
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    CInterfacePtr<IVeskRawSocket> socket;
    // After an error port stays 0, which matches no listener, and the agent is still told of the
    // completion.
    if (error == 0) op->GetCompletedObject(0, vesksdk::IidOf(socket), vesksdk::PutVoid(socket));
    if (socket) {
        uint16_t local = 0;
        socket->GetSockAddress(nullptr, nullptr, &local, nullptr);
        port = local;
    }
    {
        std::scoped_lock lock(m_mutex);
        const auto found = m_bindListeners.find(port);
        if (found != m_bindListeners.end()) {
            // Taken out under the lock but closed at the end, so the lock is not held while the
            // agent is called, which may send events that need it.
            listener = std::move(found->second);
            m_bindListeners.erase(found);
        }
    }
    IUnknown* object = op;
    // The port tells the agent which route the connection belongs to. If the agent does not take
    // it, the socket is fetched again and closed, so the peer is not left hanging.
    if (m_agent->OnMessage(MSG_IOCOMPLETE, port, IO_ACCEPT, &object) != S_OK) {
        CInterfacePtr<IVeskRawSocket> unclaimed;
        op->GetCompletedObject(1, vesksdk::IidOf(unclaimed), vesksdk::PutVoid(unclaimed));
        if (unclaimed) unclaimed->Close(0);
    }
    if (listener) listener->Close(0);
}

// Runs the agent until a stop signal. Returns 0 after a normal stop, 1 if the server object could
// not be made, and 2 if the settings could not be read or Start failed.
int RunAgent(InstancesManager* manager, IKeyvalSetter* settings) {
    AgentSettings read;
    if (!ReadAgentSettings(settings, &read)) return 2;
    IVeskMessageEvents* made = nullptr;
    if (vesksdk::CreateObject<CAgentServer>(&made, std::move(read)) != S_OK) return 1;
    CInterfacePtr<CAgentServer> server(static_cast<CAgentServer*>(made), false);
    if (!server->Start(manager, ENGINE_FROM_SETTING)) {
        // A failed Start may leave a running thread or an open listener behind.
        server->Stop();
        return 2;
    }
    printf("agent socks: listening on %s\n", server->Address().c_str());
    if (server->FtpPort() != 0) printf("agent ftp: listening on %s\n", server->FtpAddress().c_str());
    // Flushed before the long wait, so that a program reading the output through a pipe learns the
    // ports now.
    fflush(stdout);
    // This thread only waits; the clients are served on other threads.
    const int taken = pal::WaitStopSignal(-1);
    server->Stop();
    printf("agent: stopped by signal %d after %u sessions, %llu bytes relayed\n", taken, server->Accepted(),
           static_cast<unsigned long long>(server->Bytes()));
    fflush(stdout);
    return 0;
}

}  // namespace host
