/*
 * Relays one FTP session between a client and a server that the client names while logging in.
 * StartFtpxSession creates the session, and one shared operation carries the log-in, one request
 * at a time, until the host's operation is completed. The host then passes a sink to Invoke, and
 * both control connections are read in parallel. A passive or active command opens a port route;
 * the connection arriving there is joined to a second one made here. Completions enter through
 * OnMessage, take m_lock and are sorted by operation number and m_state.
 */
#include "ftpx_server_handler.h"

#include <cassert>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "ftpx_text.h"
#include "net_agent.h"
#include "pal/winsock.h"
#include "tavrin/codes.h"
#include "tavrin/net_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/address_text.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"
#include "tavrin/sdk/object_setter.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/text.h"
#include "tavrin/wire_values.h"

namespace gavrel {

namespace {

using namespace ftpx;

constinit vesksdk::CModuleLogger g_logger("CVNetProxyServerHandler(ftpx)");

// The numeric order is part of the logic: values below kRelaying belong to the log-in, kRelaying
// and above to an established session. kEnded is also above kRelaying, so a test for an
// established session has to exclude it, as Invoke and EndLocked do.
enum State : uint16_t {
    kNoLogin = 0,
    kUserGiven = 1,
    kProxyPassword = 2,
    kLoggedIn = 3,
    kConnectingOpen = 4,
    kConnectingUser = 5,
    kGreeted = 6,
    kUserSent = 7,
    kServerPassword = 8,
    kPassSent = 9,
    kRelaying = 10,
    kPassiveSent = 11,
    kDataWaiting = 13,
    kDataConnecting = 14,
    kEnded = 0xFFFF,  // the host's operation completed with a failure
};

// Operation numbers (lparam1 of their completions).
constexpr uint32_t kSide0 = 0;  // data toward the client
// A data number is also the index into m_operations and m_dataSockets, and the opposite side is
// computed as 1 - side, so the two have to stay 0 and 1.
constexpr uint32_t kSide1 = 1;  // data toward the server
constexpr uint32_t kClientControl = 2;
constexpr uint32_t kServerControl = 3;
// A completion whose number is 4 or more has no slot, and CompletedLocked drops it. That is how
// the writes numbered kReplyWrite end.
constexpr uint32_t kOperations = 4;
constexpr uint32_t kReplyWrite = 4;  // a one-shot write of a multi-line reply; its completion is dropped

// The mode tells who connects to the proxy's port: the client in passive mode, the server in
// active mode.
constexpr uint32_t kModePassive = 0;
constexpr uint32_t kModeActive = 1;

constexpr uint8_t kPlain = 0;
// Implicit means the client's socket was a TLS one when the session started; explicit means TLS
// was found on the client control later, during the log-in.
constexpr uint8_t kImplicitTls = 1;
constexpr uint8_t kExplicitTls = 2;

constexpr uint32_t kBindFlags = 0x10001;  // source untouched by the destination; shared address
constexpr uint32_t kAnyThread = 0xFFFFFFFFu;
constexpr uint32_t kSmallBlock = 8192;
constexpr uint32_t kBlockFactor = 8;
constexpr int32_t kDataConnectTimeout = 5000;
constexpr uint32_t kEndOfStream = 1;
constexpr uint32_t kDisconnected = 10101;  // the protocol socket's peer closed between messages
constexpr uint32_t kHolderSsl = 5;
constexpr uint32_t kWriteHandle = 1;  // IVeskIoDevice::GetHandle: the handle sends go out on

// Relay sink answers.
constexpr HRESULT kRelayWrite = 0;
// This chunk is still written; DataWrittenLocked then ends the data connection.
constexpr HRESULT kRelayLastChunk = 1;

// Questions for AskHostLocked: whether an account may log in, whether the proxy may connect
// somewhere, whether it may open a port. The lan forms are for the client's side: kTcpBindLan for
// the passive port the client will use, kTcpConnectLan for the active connection back to the
// client.
constexpr std::string_view kAccountVerify = "gavrel/ftp.account.verify";
constexpr std::string_view kTcpConnect = "gavrel/ftp.tcp.connect";
constexpr std::string_view kTcpConnectLan = "gavrel/ftp.tcp.connect: lan";
constexpr std::string_view kTcpBind = "gavrel/ftp.tcp.bind";
constexpr std::string_view kTcpBindLan = "gavrel/ftp.tcp.bind: lan";

// Replies the proxy writes itself.
constexpr std::string_view kOk = "OK";
constexpr std::string_view kStopped = "Service is stopped now.";
constexpr std::string_view kLoggedInText = "Login successful.";
constexpr std::string_view kPasswordPlease = "Please specify the password.";
constexpr std::string_view kOpenFirst = "Please open host first.";
constexpr std::string_view kSequence = "Error command sequence";
constexpr std::string_view kForbidden = "Forbidden";
constexpr std::string_view kInternal = "Internal Server Error";
constexpr std::string_view kLoginFirst = "Please login first.";
constexpr std::string_view kCannotLogin = "User can't login.";
constexpr std::string_view kUseEpsv = "Use EPSV.";

// These numbers serve as the result of the host's operation or of the session. They are not 0, so
// they cannot be taken for S_OK.
constexpr HRESULT kCodeQuit = 221;
constexpr HRESULT kCodeForbidden = 403;
constexpr HRESULT kCodeInternal = 500;
constexpr HRESULT kCodeCannotLogin = 530;

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// Clearing bit 0x20 makes a lower-case letter upper case: 'u' (0x75) becomes 'U' (0x55). Name
// therefore has to be given in capitals. The lengths are compared first, so a longer command with
// the same beginning does not match.
bool Is(std::string_view command, std::string_view name) noexcept {
    if (command.size() != name.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        if ((command[i] & ~0x20) != name[i]) return false;
    }
    return true;
}

// An IPv4-mapped address becomes its IPv4 form.
void Normalise(uint8_t* address, uint32_t* family) noexcept {
    // Bytes 12 to 15 move to the front and the rest is zeroed, so an IPv4 address has the same
    // form whichever kind of socket reported it. Without this, Peer::Same would see two families
    // for one client.
    if (*family == VESK_AF_INET6 && std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::memmove(address, address + 12, 4);
        std::memset(address + 4, 0, 12);
        *family = VESK_AF_INET;
    }
}

// An address text as normalised bytes; false for a name.
bool AddressOf(const std::string& text, uint8_t* address, uint32_t* family) noexcept {
    // The bytes are cleared before the text is judged, but *family is written only on success.
    // Callers preset it to 0 and can later tell an address from a name by it.
    std::memset(address, 0, 16);
    const int32_t af = vesksdk::GetAddressFamily(text.data(), static_cast<int32_t>(text.size()));
    if (af != VESK_AF_INET && af != VESK_AF_INET6) return false;
    if (vesksdk::ParseAddress(text, address, static_cast<uint32_t>(af)) < 0) return false;
    *family = static_cast<uint32_t>(af);
    Normalise(address, family);
    return true;
}

// The far end of a control connection, with which data addresses and data connections are
// compared. While the family is 0, Same answers false, so an unknown peer matches nothing.
struct Peer {
    uint8_t address[16] = {};
    uint32_t family = 0;  // 0: unknown
    bool Same(const uint8_t* other, uint32_t otherFamily) const noexcept {
        return family != 0 && family == otherFamily &&
               std::memcmp(address, other, family == VESK_AF_INET ? 4 : 16) == 0;
    }
};

// Methods whose names end in Locked expect m_lock to be held, and the host's sinks are called
// while it is held. A sink can call back into the session during such a call, which is why
// DataReadLocked checks the state again afterwards.
class CVNetProxyFtpxServerHandler final
    : public vesksdk::CComObjectChain<CVNetProxyFtpxServerHandler, vesksdk::CCloseOnLastReleaseObject,
                                      IVeskIoBridge, IVeskIoObject>,
      public vesksdk::vesk_message_events_impl {
public:
    HRESULT Start(CVeskNetAgent* agent, IVeskTcpSocket* socket, IVeskNetIoOperation* op,
                  uint32_t timeout) noexcept;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    // IVeskIoBridge
    HRESULT Invoke(uint64_t lparam1, IVeskMessageEvents* events) noexcept override;
    // IVeskIoBridge and IVeskIoObject
    HRESULT Close(uint32_t how) noexcept override;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

protected:
    // When the last reference goes, both control connections are closed, so a host that simply
    // drops the session does not leave them open.
    void LastRelease() noexcept override { Close(0); }

private:
    HRESULT CompletedLocked(uint32_t number, uint32_t action, IVeskIoOperation* op) noexcept;
    void LoginCompletedLocked(uint32_t number, uint32_t action, IVeskIoOperation* op) noexcept;
    void ClientCommandLocked(const std::string& command, const std::string& argument) noexcept;
    void LoginCommandLocked(const std::string& command, const std::string& argument) noexcept;
    void TargetLocked(const std::string& command, const std::string& argument) noexcept;
    void RelayCommandLocked(const std::string& command, const std::string& argument) noexcept;
    void PortLocked(const std::string& argument) noexcept;
    void ServerReplyLocked(const std::string& code, const std::string& text) noexcept;
    void LoginReplyLocked(const std::string& code, const std::string& text) noexcept;
    void PassiveReplyLocked(const std::string& code, const std::string& text) noexcept;
    void EstablishedLocked() noexcept;

    // Data connection.
    HRESULT AcceptedLocked(IVeskIoOperation* accept) noexcept;
    void DataConnectedLocked(uint32_t side, uint32_t error) noexcept;
    void DataReadLocked(uint32_t side, IVeskIoOperation* op) noexcept;
    void DataWrittenLocked(uint32_t side, IVeskIoOperation* op) noexcept;
    void ReadSideLocked(uint32_t side) noexcept;
    void GiveUpDataLocked() noexcept;

    HRESULT AskHostLocked(std::string_view type, const std::string& context, uint32_t family,
                          std::string* answer, CInterfacePtr<IUnknown>* object) noexcept;
    // The proxy's own reply to the client (queued behind what was written before).
    void ReplyLocked(uint32_t code, std::string_view text) noexcept;
    // A server reply passed on, multi-line ones too.
    void PassReplyLocked(const std::string& code, const std::string& text) noexcept;
    void ToServerLocked(const std::string& command, const std::string& argument) noexcept;
    void ReadClientLocked() noexcept;
    void ReadServerLocked() noexcept;
    void ReadControlsLocked() noexcept;
    // Before the session is established: the host's operation completes with code.
    void FailLocked(HRESULT code) noexcept;
    // After it: the relay sink is told the session's end.
    void CloseSessionLocked(HRESULT code) noexcept;
    // For steps that both phases share, such as control reads and writes: the failure goes to
    // whoever is waiting, the host's operation during the log-in and the relay sink afterwards. In
    // an ended session FailLocked returns at once.
    void EndLocked(HRESULT code) noexcept {
        if (m_state < kRelaying || m_state == kEnded) {
            FailLocked(code);
        } else {
            CloseSessionLocked(code);
        }
    }
    // The local address of a socket as text, in its normalised family.
    static std::string LocalAddressText(IVeskRawSocket* socket) noexcept;
    std::string Scheme(bool tls) const { return tls ? "ssl://" : "tcp://"; }
    // The argument is stored as the client typed it, hence both spellings. When true, the
    // questions to the host use the TLS scheme, and a data socket made here is wrapped in TLS.
    bool ProtectedData() const noexcept { return m_protection == "P" || m_protection == "p"; }

    common::CMutex m_lock;
    // The port held open by the agent for the expected data connection. It is emptied when that
    // connection arrives and handed back by GiveUpDataLocked and Close.
    PortRoute m_route;
    // Slots 0 and 1 last as long as a data connection, slots 2 and 3 from EstablishedLocked to
    // Close. A completion counts only while its operation is still in its slot, so emptying or
    // replacing a slot disowns what is in flight.
    CInterfacePtr<IVeskIoOperation> m_operations[kOperations];
    bool m_pending[kOperations] = {};            // that operation is queued on its device
    CInterfacePtr<IVeskNetIoOperation> m_login;  // the log-in dialogue, bound to the host's operation
    CInterfacePtr<IVeskMessageEvents> m_relaySink;
    // Taken from the host's operation in Start; AskHostLocked sends its questions here.
    CInterfacePtr<IVeskMessageEvents> m_hostSink;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    CInterfacePtr<CVeskNetAgent> m_agent;
    CInterfacePtr<IVeskNetwork> m_network;
    // Index kSide0 is the data connection to the client, kSide1 the one to the server. The
    // operation of a side reads from its own socket and writes to the other one.
    CInterfacePtr<IVeskRawSocket> m_dataSockets[2];
    CInterfacePtr<IVeskTcpSocket> m_client;
    CInterfacePtr<INet> m_clientControl;
    CInterfacePtr<INet> m_serverControl;
    // The full read size of each side, kept because the buffer is narrowed to the received bytes
    // before they are written on.
    uint32_t m_dataSizes[2] = {};
    // Set when reading that side has met its end; the data connection is given up once both are
    // set.
    bool m_finished[2] = {};
    uint32_t m_mode = kModePassive;
    uint32_t m_clientFamily = VESK_AF_INET;
    uint32_t m_serverFamily = VESK_AF_INET;
    uint16_t m_state = kNoLogin;
    uint8_t m_tls = kPlain;
    bool m_extended = false;  // the client's passive command was EPSV
    // The relay sink asked to stop after the current chunk. It is shared by both directions: the
    // next completed write of either one ends the data connection.
    bool m_stop = false;
    bool m_closed = false;  // the relay sink was told the end
    // Taken from the agent in Start. When set, the address in a PORT command or a passive reply is
    // not compared with the peer of the control connection.
    bool m_bounce = false;
    std::string m_user;
    std::string m_protection;
    std::string m_serverHost;
    std::string m_dataHost;
    // The port the proxy opens and announces, which the host's answer may change; m_parsedPort is
    // the one the other party named and the proxy connects to. With 50000 named and 40001
    // answered, the proxy announces 40001 and connects to 50000.
    uint16_t m_dataPort = 0;
    uint16_t m_parsedPort = 0;
    uint32_t m_dataFamily = VESK_AF_INET;  // of the data host the other side is connected at
    Peer m_clientPeer;
    Peer m_serverPeer;
};

// Puts an FTP protocol socket over the accepted one, binds the log-in operation to the host's and
// lets the greeting go out. S_OK means that the dialogue has started and goes on in completions.
// After another result StartFtpxSession cleans up.
HRESULT CVNetProxyFtpxServerHandler::Start(CVeskNetAgent* agent, IVeskTcpSocket* socket,
                                           IVeskNetIoOperation* op, uint32_t timeout) noexcept {
    common::CMutexGuard guard(m_lock);
    m_agent = agent;
    m_client = socket;
    m_network = agent->Network();
    m_bounce = agent->FtpBounce();
    if (!m_network) return E_NOTIMPL;
    IUnknown* lower = socket;
    if (m_network->CreateVeskPtlSocket(vesksdk::MakeStringPair("ftp"), &lower, vesksdk::MakeStringPair("tcp"),
                                       vesksdk::PutVoid(m_clientControl)) != S_OK ||
        !m_clientControl)
        return E_NOTIMPL;
    // Without this sink AskHostLocked answers E_NOTIMPL, which callers take as a refusal, so no
    // log-in can succeed.
    vesksdk::HolderGetInto(op, HOLDER_OP_SINK, 1, &m_hostSink);
    uint32_t family = 0;
    socket->GetSockAddress(nullptr, nullptr, nullptr, &family);
    m_clientFamily = family == VESK_AF_INET6 ? VESK_AF_INET6 : VESK_AF_INET;
    op->GetPeerAddress(nullptr, m_clientPeer.address, nullptr, &m_clientPeer.family);
    Normalise(m_clientPeer.address, &m_clientPeer.family);
    // A dual-stack listener's IPv4 client is an IPv4 client.
    if (m_clientPeer.family == VESK_AF_INET) m_clientFamily = VESK_AF_INET;
    m_serverFamily = m_clientFamily;
    m_tls = vesksdk::IsSslSocket(socket) ? kImplicitTls : kPlain;
    // The host receives the session as the completed object of its own operation. It is set before
    // the dialogue starts, so it is in place whenever EstablishedLocked completes that operation.
    op->SetCompletedObject(static_cast<IVeskIoObject*>(this));
    // The frame is created on the thread that the client's socket names, and the sockets opened
    // later are given the same thread.
    if (vesksdk::HolderGetInto(socket, HOLDER_THREAD, kAnyThread, &m_thread) != S_OK || !m_thread)
        return ERROR_INVALID_HANDLE;
    if (const HRESULT hr = m_thread->CreateTavrin(GetMessageEvents(), 0, m_frame.put()); hr != S_OK)
        return hr;
    HRESULT hr = m_network->CreateVeskIoOperation(m_frame.get(), OP_TYPE_NO_FAMILY, 0,
                                                  vesksdk::IidOf(m_login), vesksdk::PutVoid(m_login));
    if (hr == S_OK)
        hr = m_thread->BindVeskIoOperation(op, m_login.get(), kBindFlags, static_cast<int32_t>(timeout));
    // The operation is marked as a write of the client control. When Attach completes it,
    // LoginCompletedLocked takes this as the sign to read the first command.
    if (hr == S_OK) hr = m_login->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
    if (hr == S_OK) hr = m_login->SetOpParam1(kClientControl);
    if (hr == S_OK) hr = m_clientControl->Attach(m_thread.get(), 1, 0, nullptr, nullptr, m_login.get());
    // S_FALSE means queued, which counts as started; StartFtpxSession tests for S_OK alone, so the
    // two are merged here.
    return hr == S_FALSE ? S_OK : hr;
}

// Index 0 gives the client's socket, index 1 the server control. S_FALSE with a null *ppv means
// there is none at the moment: no server has been chosen yet, or the session was closed.
HRESULT CVNetProxyFtpxServerHandler::Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    common::CMutexGuard guard(m_lock);
    if (index == 0) {
        if (!m_client) return S_FALSE;
        return m_client->QueryInterface(riid, ppv);
    }
    if (index == 1) {
        if (!m_serverControl) return S_FALSE;
        return m_serverControl->QueryInterface(riid, ppv);
    }
    return E_NOTIMPL;
}

HRESULT CVNetProxyFtpxServerHandler::Invoke(uint64_t, IVeskMessageEvents* events) noexcept {
    VESK_LOG(g_logger, 3, "Invoke: events=" << vesksdk::Ptr(events));
    if (events == nullptr) return E_INVALIDARG;
    common::CMutexGuard guard(m_lock);
    // Accepted once, in an established session that still has its frame. The sink also opens the
    // gate for the control reads: in the relay phase ReadClientLocked and ReadServerLocked do
    // nothing without it, so no command is relayed before the host listens.
    if (!m_frame || m_relaySink || m_state < kRelaying || m_state == kEnded) return E_ACCESSDENIED;
    m_relaySink = events;
    ReadControlsLocked();
    return S_OK;
}

// The value of how decides about the control connections: 0 closes both, 1 leaves the client's
// open, another value leaves the server's open. Data sockets are closed in each case. The first
// caller takes m_frame and does the work; later ones get S_FALSE.
HRESULT CVNetProxyFtpxServerHandler::Close(uint32_t how) noexcept {
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_frame) return S_FALSE;
        frame = std::move(m_frame);
    }
    // Called without m_lock: a completion that waits for the lock can enter, finds m_frame empty
    // and returns.
    Detach(frame.get());
    PortRoute route;
    CInterfacePtr<CVeskNetAgent> agent;
    CInterfacePtr<IVeskRawSocket> sockets[2];
    CInterfacePtr<IVeskIoOperation> operations[kOperations];
    CInterfacePtr<IVeskNetIoOperation> login;
    CInterfacePtr<IVeskMessageEvents> sinks[2];
    CInterfacePtr<INet> clientControl;
    CInterfacePtr<INet> serverControl;
    CInterfacePtr<IVeskTcpSocket> client;
    {
        // The members move into locals under the lock. The closes below and the final releases at
        // the end of the method then happen outside it.
        common::CMutexGuard guard(m_lock);
        route = std::exchange(m_route, PortRoute{});
        agent = std::move(m_agent);
        for (int i = 0; i < 2; ++i) sockets[i] = std::move(m_dataSockets[i]);
        for (uint32_t i = 0; i < kOperations; ++i) operations[i] = std::move(m_operations[i]);
        login = std::move(m_login);
        sinks[0] = std::move(m_relaySink);
        sinks[1] = std::move(m_hostSink);
        clientControl = std::move(m_clientControl);
        serverControl = std::move(m_serverControl);
        client = std::move(m_client);
    }
    if (agent) agent->RemovePortRoute(route);
    for (auto& socket : sockets) {
        if (socket) socket->Close(0);
    }
    if (how != 1) {
        // The protocol socket stands over the client's socket and is closed in its place. The bare
        // socket is closed here only if Start did not get as far as a protocol socket.
        if (clientControl) {
            clientControl->Close(0);
        } else if (client) {
            client->Close(0);
        }
    }
    if (serverControl && (how == 0 || how == 1)) serverControl->Close(0);
    return S_OK;
}

HRESULT CVNetProxyFtpxServerHandler::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                               IUnknown** object) noexcept {
    // The action is in the low 16 bits of lparam2; a message with something in the upper 32 bits
    // is left to others.
    if (message != MSG_IOCOMPLETE || (lparam2 >> 32) != 0) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
    if (!op) return E_NOTIMPL;
    // A sink may let go of this session while it is asked: the session lives to the end of the call.
    CInterfacePtr<CVNetProxyFtpxServerHandler> self(this);
    common::CMutexGuard guard(m_lock);
    // After Close the completion counts as handled, but nothing is done with it.
    if (!m_frame) return S_OK;
    return CompletedLocked(static_cast<uint32_t>(lparam1), static_cast<uint32_t>(lparam2 & 0xFFFF), op.get());
}

HRESULT CVNetProxyFtpxServerHandler::CompletedLocked(uint32_t number, uint32_t action,
                                                     IVeskIoOperation* op) noexcept {
    // This test comes first because the accept operation belongs to the port route and has no slot
    // here; the identity test further down would drop it.
    if (action == IO_ACCEPT) return AcceptedLocked(op);
    if (m_login && op == static_cast<IVeskIoOperation*>(m_login.get())) {
        LoginCompletedLocked(number, action, op);
        return S_OK;
    }
    // A late completion of an operation given up (995 after a cancel) acts on nothing.
    if (number >= kOperations || op != m_operations[number].get()) return S_OK;
    // Cleared before the outcome is examined, so the handlers below can queue the same operation
    // again.
    m_pending[number] = false;
    if (m_closed) return S_OK;
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    if (number == kSide0 || number == kSide1) {
        if (action == IO_CONNECT) {
            DataConnectedLocked(number, error);
        } else if (action == IO_READ) {
            DataReadLocked(number, op);
        } else if (action == IO_WRITE) {
            DataWrittenLocked(number, op);
        }
        return S_OK;
    }
    // A failed control read ends the session. A peer that closed between messages and an end of
    // stream are normal ends, reported as S_OK; another error reaches the relay sink with its own
    // number.
    if (error != 0) {
        CloseSessionLocked(error == kDisconnected || error == kEndOfStream ? S_OK
                                                                           : static_cast<HRESULT>(error));
        return S_OK;
    }
    if (action == IO_WRITE) {
        // Only the log-in operation writes with a completion: nothing to do.
        return S_OK;
    }
    CInterfacePtr<INetmsg> msg;
    op->GetCompletedObject(0, vesksdk::IidOf(msg), vesksdk::PutVoid(msg));
    if (!msg) {
        CloseSessionLocked(VESK_E_PROTOCOL);
        return S_OK;
    }
    tagSTRING first{}, second{};
    msg->GetStartLine(&first, &second, nullptr);
    // Both texts are copied, because the handlers queue the next read on this operation while they
    // still hold them.
    const std::string a(vesksdk::ViewOf(first)), b(vesksdk::ViewOf(second));
    if (number == kClientControl) {
        ClientCommandLocked(a, b);
    } else {
        ServerReplyLocked(a, b);
    }
    return S_OK;
}

// The log-in operation serves both control connections, so its number, set before each request,
// tells whose line has arrived. A failure on either connection completes the host's operation with
// that error.
void CVNetProxyFtpxServerHandler::LoginCompletedLocked(uint32_t number, uint32_t action,
                                                       IVeskIoOperation* op) noexcept {
    // The session is established or has ended, so a completion that was still on its way has no
    // dialogue left to drive.
    if (m_state >= kRelaying) return;
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    if (error != 0) {
        FailLocked(static_cast<HRESULT>(error));
        return;
    }
    if (action == IO_WRITE) {
        // The greeting went out: the first command is read.
        ReadClientLocked();
        return;
    }
    CInterfacePtr<INetmsg> msg;
    op->GetCompletedObject(0, vesksdk::IidOf(msg), vesksdk::PutVoid(msg));
    if (!msg) {
        FailLocked(VESK_E_PROTOCOL);
        return;
    }
    tagSTRING first{}, second{};
    msg->GetStartLine(&first, &second, nullptr);
    const std::string a(vesksdk::ViewOf(first)), b(vesksdk::ViewOf(second));
    // The server's greeting arrives as the message of the connect itself, so a completed connect
    // is treated like a reply.
    if (action == IO_CONNECT || number == kServerControl) {
        LoginReplyLocked(a, b);
    } else {
        ClientCommandLocked(a, b);
    }
}

void CVNetProxyFtpxServerHandler::ClientCommandLocked(const std::string& command,
                                                      const std::string& argument) noexcept {
    VESK_LOG(g_logger, 3, vesksdk::ObjectTag(this) << "client: " << command << ", state " << m_state);
    if (m_state < kRelaying) {
        LoginCommandLocked(command, argument);
    } else {
        RelayCommandLocked(command, argument);
    }
}

// A plain USER and its PASS log in to the proxy; then USER name@host, or OPEN or SITE with a host,
// names the server. If one of these forms comes first, the anonymous account is checked and the
// proxy asks for no password. A branch that continues leaves exactly one new request under way,
// because client and server share the operation.
void CVNetProxyFtpxServerHandler::LoginCommandLocked(const std::string& command,
                                                     const std::string& argument) noexcept {
    const bool user = Is(command, "USER");
    // An @ or # marks a USER that names its server too, so it is not taken for an account of the
    // proxy.
    const bool targeted = user && argument.find_first_of("@#") != std::string::npos;
    switch (m_state) {
        case kNoLogin: {
            if (Is(command, "PROT")) {
                // Answered here and kept for the proxy's own data connections; no server is
                // connected yet that could be told.
                m_protection = argument;
                ReplyLocked(200, kOk);
                ReadClientLocked();
                return;
            }
            if (Is(command, "QUIT")) {
                ReplyLocked(221, kStopped);
                FailLocked(kCodeQuit);
                return;
            }
            if (!user && !Is(command, "SITE") && !Is(command, "OPEN")) {
                ReplyLocked(400, kOpenFirst);
                ReadClientLocked();
                return;
            }
            if (user && !targeted) {
                m_state = kUserGiven;
            } else {
                // No proxy account was given, so the anonymous one is put to the host. A refusal
                // leaves the state as it is, and the client can still log in with USER and PASS.
                if (AskHostLocked(kAccountVerify, m_agent->AnonymousAccount(), 0, nullptr, nullptr) != S_OK) {
                    ReplyLocked(530, kLoginFirst);
                    ReadClientLocked();
                    return;
                }
                m_state = kLoggedIn;
            }
            // A client control that turned to TLS shows its TLS socket.
            if (m_tls == kPlain) {
                // This has to be known before the call below, which may lead straight to
                // TargetLocked, where m_tls chooses the server's transport.
                CInterfacePtr<ISsl> ssl;
                if (vesksdk::HolderGetInto(m_clientControl.get(), kHolderSsl, 1, &ssl) == S_OK && ssl)
                    m_tls = kExplicitTls;
            }
            // The same command is handled again in its new state: a plain USER is stored and the
            // password requested, the other forms go to TargetLocked. The state is no longer
            // kNoLogin, so the recursion is one level deep.
            LoginCommandLocked(command, argument);
            return;
        }
        case kUserGiven:
            m_user = argument;
            m_state = kProxyPassword;
            ReplyLocked(331, kPasswordPlease);
            ReadClientLocked();
            return;
        case kProxyPassword:
            if (!Is(command, "PASS")) {
                ReplyLocked(400, kSequence);
                ReadClientLocked();
                return;
            }
            // The host gets name and password as one text joined by a colon. A refusal here ends
            // the log-in, whereas a refused anonymous account lets the client try again.
            if (AskHostLocked(kAccountVerify, m_user + ":" + argument, 0, nullptr, nullptr) != S_OK) {
                ReplyLocked(530, kCannotLogin);
                FailLocked(kCodeCannotLogin);
                return;
            }
            m_state = kLoggedIn;
            ReplyLocked(230, kLoggedInText);
            ReadClientLocked();
            return;
        case kLoggedIn:
            TargetLocked(command, argument);
            return;
        case kGreeted:
        case kServerPassword:
            if (!Is(command, m_state == kGreeted ? "USER" : "PASS")) {
                ReplyLocked(400, kSequence);
                ReadClientLocked();
                return;
            }
            // The right side still reads the old state: kGreeted becomes kUserSent,
            // kServerPassword becomes kPassSent. The client is not read again until
            // LoginReplyLocked has handled the server's answer.
            m_state = m_state == kGreeted ? kUserSent : kPassSent;
            ToServerLocked(command, argument);
            ReadServerLocked();
            return;
        default:
            ReplyLocked(400, kSequence);
            ReadClientLocked();
            return;
    }
}

// Finds the server in the command, asks the host for permission and starts the connect. If the
// target cannot be read or is refused, the state stays kLoggedIn and the client may name another.
// Failures from the socket set-up onward end the log-in.
void CVNetProxyFtpxServerHandler::TargetLocked(const std::string& command,
                                               const std::string& argument) noexcept {
    std::string target;
    const bool userForm = Is(command, "USER");
    if (userForm) {
        std::string user;
        if (!SplitUserTarget(argument, &user, &target)) {
            ReplyLocked(400, kOpenFirst);
            ReadClientLocked();
            return;
        }
        // Replaces the proxy account's name. LoginReplyLocked sends this one to the server once
        // the greeting has come.
        m_user = std::move(user);
    } else if (Is(command, "SITE") || Is(command, "OPEN")) {
        target = argument;
    } else {
        ReplyLocked(400, kOpenFirst);
        ReadClientLocked();
        return;
    }
    std::string host;
    uint16_t port = 0;
    // Only implicit TLS changes the default port; with explicit TLS the server is still reached on
    // the plain one.
    if (!SplitTarget(target, m_tls == kImplicitTls ? kImplicitTlsPort : kPlainPort, &host, &port)) {
        ReplyLocked(400, kOpenFirst);
        ReadClientLocked();
        return;
    }
    uint8_t address[16];
    uint32_t family = 0;
    // A literal address settles family and peer at once. For a name, family stays 0: the connect
    // uses the client's family, and the peer is filled in from the connection itself.
    m_serverFamily = AddressOf(host, address, &family) ? family : m_clientFamily;
    m_serverPeer = Peer{};
    if (family != 0) {
        std::memcpy(m_serverPeer.address, address, sizeof address);
        m_serverPeer.family = family;
    }
    // Brackets separate the colons of an IPv6 address from the one before the port. Host files
    // with port 2121 makes the question end in files:2121.
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    std::string answer;
    CInterfacePtr<IUnknown> object;
    if (AskHostLocked(kTcpConnect, Scheme(m_tls == kImplicitTls) + shown + ":" + std::to_string(port), 0,
                      &answer, &object) != S_OK) {
        ReplyLocked(403, kForbidden);
        ReadClientLocked();
        return;
    }
    // The host may supply a socket of its own along with its permission; otherwise a TCP socket is
    // made here.
    CInterfacePtr<IVeskRawSocket> lower;
    if (object) vesksdk::QueryInto(object.get(), &lower);
    HRESULT hr = S_OK;
    if (!lower) {
        CInterfacePtr<IVeskTcpSocket> tcp;
        hr = m_network->CreateVeskTcpSocket(tcp.put());
        if (hr == S_OK) lower = tcp.get();
    }
    // Implicit TLS is the protocol socket's "ssl" transport; after AUTH TLS its "tls" one.
    const char* transport = m_tls == kImplicitTls ? "ssl" : m_tls == kExplicitTls ? "tls" : "tcp";
    if (hr == S_OK) {
        IUnknown* inner = lower.get();
        hr = m_network->CreateVeskPtlSocket(vesksdk::MakeStringPair("ftp"), &inner,
                                            vesksdk::MakeStringPair(transport),
                                            vesksdk::PutVoid(m_serverControl));
        if (hr == S_OK && !m_serverControl) hr = E_NOTIMPL;
    }
    if (hr != S_OK) {
        // No working protocol socket stands over this socket, so it is closed directly.
        if (lower) lower->Close(0);
        ReplyLocked(500, kInternal);
        FailLocked(kCodeInternal);
        return;
    }
    m_serverHost = host;
    CInterfaceQIPtr<IVeskTcpSocket> tcp(m_serverControl.get());
    hr = m_serverControl->Open(m_thread.get(), static_cast<int32_t>(m_serverFamily), VESK_SOCK_STREAM,
                               VESK_IPPROTO_TCP);
    if (hr == S_OK && !tcp) hr = E_NOINTERFACE;
    // The two forms treat the greeting differently, so the state has to be set before the connect
    // can complete: after OPEN or SITE the client sees it, after USER it does not.
    m_state = userForm ? kConnectingUser : kConnectingOpen;
    m_login->SetOpParam1(kServerControl);
    // The connect passes 0 as its own time-out; the log-in has the one that Start gave to
    // BindVeskIoOperation.
    if (hr == S_OK) hr = tcp->Connect(vesksdk::MakeStringPair(host), port, 0, m_login.get(), 0);
    if (hr != S_OK && hr != S_FALSE) FailLocked(hr);
}

// The first digit decides: 2 moves on, 3 after USER asks the client for the server's password, and
// other digits end the log-in. The whole number becomes the result, so a 530 completes the host's
// operation with 530. An empty code counts as digit 0 and fails.
void CVNetProxyFtpxServerHandler::LoginReplyLocked(const std::string& code,
                                                   const std::string& text) noexcept {
    const char kind = code.empty() ? '0' : code[0];
    const auto number = static_cast<HRESULT>(std::strtoul(code.c_str(), nullptr, 10));
    switch (m_state) {
        case kConnectingOpen:
        case kConnectingUser:
            if (kind != '2') {
                PassReplyLocked(code, text);
                FailLocked(number);
                return;
            }
            if (m_serverPeer.family == 0) {
                // A named server: its peer is the address the connection reached.
                m_login->GetPeerAddress(nullptr, m_serverPeer.address, nullptr, &m_serverPeer.family);
                Normalise(m_serverPeer.address, &m_serverPeer.family);
            }
            if (m_state == kConnectingOpen) {
                PassReplyLocked(code, text);
                m_state = kGreeted;
                ReadClientLocked();
            } else {
                // The greeting is kept back: the client has already sent USER and waits for one
                // reply, which will be the server's answer to that USER.
                m_state = kUserSent;
                ToServerLocked("USER", m_user);
                ReadServerLocked();
            }
            return;
        case kUserSent:
            PassReplyLocked(code, text);
            if (kind == '3') {
                m_state = kServerPassword;
                ReadClientLocked();
            } else if (kind == '2') {
                EstablishedLocked();
            } else {
                FailLocked(number);
            }
            return;
        case kPassSent:
            PassReplyLocked(code, text);
            if (kind == '2') {
                EstablishedLocked();
            } else {
                FailLocked(number);
            }
            return;
        default:
            PassReplyLocked(code, text);
            ReadServerLocked();
            return;
    }
}

// Replaces the shared operation with one for each control connection, so that client and server
// can be read at the same time. Reading itself waits for Invoke.
void CVNetProxyFtpxServerHandler::EstablishedLocked() noexcept {
    for (uint32_t number : {kClientControl, kServerControl}) {
        CInterfacePtr<IVeskIoOperation>& op = m_operations[number];
        HRESULT hr = m_network->CreateVeskIoOperation(m_frame.get(), OP_TYPE_NO_FAMILY, 0, vesksdk::IidOf(op),
                                                      vesksdk::PutVoid(op));
        if (hr == S_OK) hr = op->SetOpParam1(number);
        if (hr != S_OK) {
            FailLocked(hr);
            return;
        }
    }
    // Set before the completion, because the host may call Invoke as soon as its operation is
    // done, and Invoke refuses a state below kRelaying.
    m_state = kRelaying;
    vesksdk::CompleteLinkedVeskIoOperation(m_login.get(), 0, nullptr);
}

// Commands go through as they are, except those that set up a data connection: they name an
// address, which the proxy has to exchange for one of its own.
void CVNetProxyFtpxServerHandler::RelayCommandLocked(const std::string& command,
                                                     const std::string& argument) noexcept {
    const bool passive = Is(command, "PASV") || Is(command, "EPSV");
    const bool active = Is(command, "PORT") || Is(command, "EPRT");
    if (m_state != kRelaying) {
        // Active mode: the transfer command reaches the server while the data port waits.
        if (passive || active) {
            // A second set-up would overwrite the route and ports of the one in progress, so it is
            // refused until that one has connected or been given up.
            ReplyLocked(400, kSequence);
        } else {
            ToServerLocked(command, argument);
        }
        ReadClientLocked();
        return;
    }
    if (passive) {
        // Remembered for PassiveReplyLocked, which answers the client in the form it asked for,
        // whichever form the server was asked in.
        m_extended = Is(command, "EPSV");
        m_mode = kModePassive;
        m_state = kPassiveSent;
        // The server's family chooses the command: PASV from a client becomes EPSV toward an IPv6
        // server.
        ToServerLocked(m_serverFamily == VESK_AF_INET ? "PASV" : "EPSV",
                       m_extended ? argument : std::string());
        // The client is not read on here. Its next command waits until the data connection has
        // been made or given up.
        ReadServerLocked();
        return;
    }
    if (active) {
        PortLocked(argument);
        return;
    }
    ToServerLocked(command, argument);
    ReadClientLocked();
}

// Prepares active mode: the server is told a port of the proxy, and the proxy later connects to
// the address the client named. The refusals below leave the session in kRelaying, and the server
// has not heard of the command by then. An argument that cannot be parsed ends the session.
void CVNetProxyFtpxServerHandler::PortLocked(const std::string& argument) noexcept {
    std::string host;
    uint16_t port = 0;
    if (!ParseDataAddress(argument, &host, &port)) {
        CloseSessionLocked(VESK_E_PROTOCOL);
        return;
    }
    uint8_t address[16];
    uint32_t family = 0;
    // The data connection goes only to the client itself.
    if (!m_bounce && (!AddressOf(host, address, &family) || !m_clientPeer.Same(address, family))) {
        ReplyLocked(403, kForbidden);
        ReadClientLocked();
        return;
    }
    m_dataHost = host;
    m_parsedPort = port;
    m_dataPort = port;
    // With m_bounce set, the address is not parsed above and family is still 0; the client's
    // family is used then.
    m_dataFamily = family != 0 ? family : m_clientFamily;
    std::string answer;
    // For port 50000 the question ends in *:50000. The server's family goes along, since the
    // server is the one that will connect to this port.
    if (AskHostLocked(kTcpBind, Scheme(ProtectedData()) + "*:" + std::to_string(m_dataPort), m_serverFamily,
                      &answer, nullptr) != S_OK) {
        ReplyLocked(403, kForbidden);
        ReadClientLocked();
        return;
    }
    std::string bindHost;
    uint16_t bindPort = m_dataPort;
    ParseAnswerAddress(answer, &bindHost, &bindPort);
    // If the host names no address, the server is told the one the proxy already uses on the
    // control connection to it.
    if (bindHost.empty()) bindHost = LocalAddressText(m_serverControl.get());
    m_dataPort = bindPort;
    // The route is registered before the server learns the port, so a connection that follows at
    // once is expected.
    m_route = m_agent->AddPortRoute(m_dataPort, GetMessageEvents());
    if (m_route.IsEnd()) {
        ReplyLocked(403, kForbidden);
        ReadClientLocked();
        return;
    }
    m_mode = kModeActive;
    m_state = kDataWaiting;
    // A colon marks an IPv6 address, for which PORT has no form.
    if (bindHost.find(':') != std::string::npos) {
        ToServerLocked("EPRT", ExtendedPortArgument(bindHost, m_dataPort));
    } else {
        ToServerLocked("PORT", PortArgument(bindHost, m_dataPort));
    }
    // The server connects only after the transfer command: the client is read on.
    ReadClientLocked();
    // On success the proxy writes no reply of its own: the server's answer to PORT or EPRT is read
    // here and passed on by ServerReplyLocked.
    ReadServerLocked();
}

void CVNetProxyFtpxServerHandler::ServerReplyLocked(const std::string& code,
                                                    const std::string& text) noexcept {
    VESK_LOG(g_logger, 3, vesksdk::ObjectTag(this) << "server: " << code << ", state " << m_state);
    if (m_state == kPassiveSent) {
        PassiveReplyLocked(code, text);
        return;
    }
    PassReplyLocked(code, text);
    if ((m_state == kDataWaiting || m_state == kDataConnecting) && !code.empty() && code[0] >= '4') {
        // The server refused PORT or the transfer before connecting: no data connection will come.
        GiveUpDataLocked();
        return;
    }
    ReadServerLocked();
}

// Exchanges the server's passive port for one of the proxy's. A successful reply is not passed on;
// the client gets a new one with the proxy's port. When a step is refused, the client is told
// first, and GiveUpDataLocked then returns to kRelaying and resumes the control reads.
void CVNetProxyFtpxServerHandler::PassiveReplyLocked(const std::string& code,
                                                     const std::string& text) noexcept {
    if (code.empty() || code[0] != '2') {
        PassReplyLocked(code, text);
        GiveUpDataLocked();
        return;
    }
    std::string host;
    uint16_t port = 0;
    if (!ParseReplyDataAddress(text, &host, &port)) {
        CloseSessionLocked(VESK_E_PROTOCOL);
        return;
    }
    // An extended passive reply names just a port; the host is then the one the control connection
    // went to.
    if (host.empty()) host = m_serverHost;
    uint8_t address[16];
    uint32_t family = 0;
    // The data connection goes only to the server itself.
    if (!m_bounce && host != m_serverHost &&
        (!AddressOf(host, address, &family) || !m_serverPeer.Same(address, family)))
        host = m_serverHost;
    // An address that is not the server's own has been replaced by m_serverHost above, not refused
    // as in PortLocked.
    m_dataHost = host;
    m_parsedPort = port;
    m_dataPort = port;
    // Worked out again because host may have been replaced; a name gets the family of the control
    // connection.
    m_dataFamily = AddressOf(host, address, &family) ? family : m_serverFamily;
    std::string answer;
    if (AskHostLocked(kTcpBindLan, Scheme(ProtectedData()) + "*:" + std::to_string(m_dataPort),
                      m_clientFamily, &answer, nullptr) != S_OK) {
        ReplyLocked(403, kForbidden);
        GiveUpDataLocked();
        return;
    }
    std::string bindHost;
    uint16_t bindPort = m_dataPort;
    ParseAnswerAddress(answer, &bindHost, &bindPort);
    m_dataPort = bindPort;
    std::string reply;
    if (!m_extended) {
        // If the host names no address, the client is given the one at which it already reached
        // the proxy.
        const std::string shown = bindHost.empty() ? LocalAddressText(m_client.get()) : bindHost;
        // The plain passive reply has room for an IPv4 address only. A client that asked with PASV
        // on another family is told to use EPSV, and the session goes on.
        if (!PassiveText(shown, m_dataPort, &reply)) {
            ReplyLocked(425, kUseEpsv);
            GiveUpDataLocked();
            return;
        }
    } else {
        reply = ExtendedPassiveText(m_dataPort);
    }
    // As in active mode, the route has to exist before the port is announced.
    m_route = m_agent->AddPortRoute(m_dataPort, GetMessageEvents());
    if (m_route.IsEnd()) {
        ReplyLocked(403, kForbidden);
        GiveUpDataLocked();
        return;
    }
    m_state = kDataWaiting;
    // Neither control connection is being read from here on. DataConnectedLocked or
    // GiveUpDataLocked starts both reads again.
    ReplyLocked(m_extended ? 229 : 227, reply);
}

// Joins the connection that came in on the port to a second one, which is started here toward the
// other party. Nothing is read from the first until the second stands. S_FALSE says that the
// session was not waiting for a connection; otherwise the result is S_OK, even when the data
// connection is given up.
HRESULT CVNetProxyFtpxServerHandler::AcceptedLocked(IVeskIoOperation* accept) noexcept {
    // The route served its one connection.
    m_route = {};
    if (m_state != kDataWaiting || m_closed) return S_FALSE;
    uint32_t error = 0;
    accept->GetCompletedResult(&error, nullptr, nullptr);
    CInterfacePtr<IVeskTcpSocket> inbound;
    if (error == 0) accept->GetCompletedObject(1, vesksdk::IidOf(inbound), vesksdk::PutVoid(inbound));
    if (error != 0 || !inbound) {
        GiveUpDataLocked();
        return S_OK;
    }
    uint8_t address[16] = {};
    uint32_t family = 0;
    if (CInterfaceQIPtr<IVeskNetIoOperation> net(accept); net)
        net->GetPeerAddress(nullptr, address, nullptr, &family);
    Normalise(address, &family);
    // Only the party that was told the port may take it.
    const Peer& expected = m_mode == kModePassive ? m_clientPeer : m_serverPeer;
    if (!expected.Same(address, family)) {
        VESK_LOG(g_logger, 4, vesksdk::ObjectTag(this) << "data connection from a foreign peer refused");
        inbound->Close(0);
        GiveUpDataLocked();
        return S_OK;
    }
    // In passive mode the client has come in and the server is still to be connected; in active
    // mode it is the other way round.
    const uint32_t side = m_mode == kModePassive ? kSide0 : kSide1;
    const uint32_t other = 1 - side;
    // Stored before the steps that can fail, so GiveUpDataLocked or Close finds it and closes it.
    m_dataSockets[side] = inbound.get();
    const std::string shown = m_dataHost.find(':') != std::string::npos ? "[" + m_dataHost + "]" : m_dataHost;
    std::string answer;
    CInterfacePtr<IUnknown> object;
    if (AskHostLocked(m_mode == kModePassive ? kTcpConnect : kTcpConnectLan,
                      Scheme(ProtectedData()) + shown + ":" + std::to_string(m_parsedPort), 0, &answer,
                      &object) != S_OK) {
        // A refusal at this point ends the whole session, while a technical failure below costs
        // just the data connection.
        CloseSessionLocked(kCodeForbidden);
        return S_OK;
    }
    CInterfacePtr<IVeskRawSocket> socket;
    if (object) vesksdk::QueryInto(object.get(), &socket);
    HRESULT hr = S_OK;
    // TLS wrapping and Open are for a socket made here; one supplied by the host is connected as
    // it came.
    if (!socket) {
        CInterfacePtr<IVeskTcpSocket> tcp;
        hr = m_network->CreateVeskTcpSocket(tcp.put());
        if (hr == S_OK) socket = tcp.get();
        if (hr == S_OK && ProtectedData()) {
            IUnknown* inner = socket.get();
            CInterfacePtr<IVeskRawSocket> wrapped;
            hr = m_network->CreateVeskPtlSocket(vesksdk::MakeStringPair("ssl"), &inner,
                                                vesksdk::MakeStringPair("tls"), vesksdk::PutVoid(wrapped));
            if (hr != S_OK || !wrapped) {
                socket->Close(0);
                CloseSessionLocked(kCodeInternal);
                return S_OK;
            }
            socket = wrapped;
        }
        if (hr == S_OK)
            hr = socket->Open(m_thread.get(), static_cast<int32_t>(m_dataFamily), VESK_SOCK_STREAM,
                              VESK_IPPROTO_TCP);
    }
    CInterfaceQIPtr<IVeskTcpSocket> connector(socket.get());
    // A reference to the slot itself: the new operation is in place before the connect starts, and
    // its completion passes the identity test in CompletedLocked.
    CInterfacePtr<IVeskIoOperation>& op = m_operations[other];
    if (hr == S_OK && !connector) hr = E_NOINTERFACE;
    if (hr == S_OK)
        hr = m_network->CreateVeskIoOperation(m_frame.get(), OP_TYPE_NO_FAMILY, 0, vesksdk::IidOf(op),
                                              vesksdk::PutVoid(op));
    if (hr == S_OK) hr = op->SetOpParam1(other);
    if (hr != S_OK) {
        // This socket is not in m_dataSockets yet, so GiveUpDataLocked would not close it.
        if (socket) socket->Close(0);
        GiveUpDataLocked();
        return S_OK;
    }
    m_dataSockets[other] = socket;
    m_state = kDataConnecting;
    // Set before the call and taken back if it fails, so a completion that comes quickly does not
    // find the flag unset.
    m_pending[other] = true;
    hr = connector->Connect(vesksdk::MakeStringPair(m_dataHost), m_parsedPort, 0, op.get(),
                            kDataConnectTimeout);
    if (hr != S_OK && hr != S_FALSE) {
        m_pending[other] = false;
        GiveUpDataLocked();
    }
    return S_OK;
}

// Both connections stand: each side gets a new operation with its own buffer, and reading starts.
// The state returns to kRelaying for the length of the transfer, so further commands and replies
// pass in the meantime.
void CVNetProxyFtpxServerHandler::DataConnectedLocked(uint32_t, uint32_t error) noexcept {
    if (m_state != kDataConnecting) return;
    if (error != 0) {
        GiveUpDataLocked();
        return;
    }
    for (uint32_t side = 0; side < 2; ++side) {
        CInterfacePtr<IVeskIoOperation> op;
        HRESULT hr = m_network->CreateVeskIoOperation(m_frame.get(), m_serverFamily, 0, vesksdk::IidOf(op),
                                                      vesksdk::PutVoid(op));
        uint32_t size = 0;
        m_dataSockets[side]->GetBlockSize(&size);
        // A block size below 8192 is multiplied by 8: 1460 gives 11680. From 8192 on the size is
        // used as it is, and a reported 0 stays 0 here and becomes 8192 in the next step.
        if (size < kSmallBlock) size *= kBlockFactor;
        if (size == 0) size = kSmallBlock;
        m_dataSizes[side] = size;
        if (hr == S_OK) hr = op->SetOpParam1(side);
        if (hr == S_OK) hr = op->AllocIoBuffer(0, nullptr, 0, 0, size, nullptr);
        if (hr != S_OK) {
            GiveUpDataLocked();
            return;
        }
        // The connect operation may still be on its way out of the device: it is replaced, never reused.
        m_operations[side] = op;
        m_pending[side] = false;
        m_finished[side] = false;
    }
    m_stop = false;
    m_state = kRelaying;
    ReadControlsLocked();
    // A failed first read gives the data connection up and empties both slots while the state is
    // still kRelaying, so the slot has to be tested before the second side is read.
    for (uint32_t side = 0; side < 2 && m_state == kRelaying && m_operations[side]; ++side)
        ReadSideLocked(side);
}

void CVNetProxyFtpxServerHandler::ReadSideLocked(uint32_t side) noexcept {
    IVeskIoOperation* op = m_operations[side].get();
    assert(!m_pending[side]);
    // The buffer returns to its full size, since the last write had cut it down to the bytes it
    // carried.
    HRESULT hr = op->SetIoBuffer(0, m_dataSizes[side], 0);
    if (hr == S_OK) {
        m_pending[side] = true;
        hr = m_dataSockets[side]->Read(op);
    }
    if (hr != S_OK && hr != S_FALSE) {
        m_pending[side] = false;
        GiveUpDataLocked();
    }
}

// Moves one chunk across: the operation that read it also writes it to the other socket, and its
// side is not read again until that write is done. This keeps the order of the bytes and makes a
// slow receiver hold back its sender.
void CVNetProxyFtpxServerHandler::DataReadLocked(uint32_t side, IVeskIoOperation* op) noexcept {
    uint32_t error = 0, n = 0;
    op->GetCompletedResult(&error, &n, nullptr);
    const uint32_t other = 1 - side;
    if ((error == 0 || error == kEndOfStream) && n == 0) {
        // That side is finished: its end goes on as the other side's end of sending, and it is not read
        // again.
        m_finished[side] = true;
        uint64_t handle = 0;
        if (m_dataSockets[other]->GetHandle(kWriteHandle, &handle) == S_OK)
            shutdown(static_cast<SOCKET>(handle), SD_SEND);
        // The opposite direction ended earlier, and its last write had completed before its final
        // read was queued, so no bytes are left under way.
        if (m_finished[other]) GiveUpDataLocked();
        return;
    }
    if (error != 0) {
        GiveUpDataLocked();
        return;
    }
    // Narrows the buffer to what arrived: after a read of 300 bytes exactly 300 are written.
    op->SetIoBuffer(0, n, n);
    HRESULT answer = kRelayWrite;
    if (m_relaySink) {
        IUnknown* object = op;
        answer = m_relaySink->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(this), n, &object);
        // During the call the sink may have closed the session or ended the data connection. The
        // operation then no longer belongs to this side and must not be written.
        if (m_closed || !m_frame || op != m_operations[side].get()) return;
    }
    if (answer != kRelayWrite && answer != kRelayLastChunk) {
        GiveUpDataLocked();
        return;
    }
    if (answer == kRelayLastChunk) m_stop = true;
    m_pending[side] = true;
    if (const HRESULT hr = m_dataSockets[other]->Write(op, 0); hr != S_OK && hr != S_FALSE) {
        m_pending[side] = false;
        GiveUpDataLocked();
    }
}

void CVNetProxyFtpxServerHandler::DataWrittenLocked(uint32_t side, IVeskIoOperation* op) noexcept {
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    if (error != 0 || m_stop) {
        GiveUpDataLocked();
        return;
    }
    if (m_finished[side]) {
        if (m_finished[1 - side]) GiveUpDataLocked();
        return;
    }
    ReadSideLocked(side);
}

// Ends a data connection at whatever stage it is and goes back to relaying commands. Callers that
// owe the client a reply send it beforehand, since none is written here. Parts that do not exist
// yet are skipped, so it also serves when the set-up fails early.
void CVNetProxyFtpxServerHandler::GiveUpDataLocked() noexcept {
    VESK_LOG(g_logger, 3, vesksdk::ObjectTag(this) << "data connection given up, state " << m_state);
    if (m_agent) m_agent->RemovePortRoute(m_route);
    CInterfacePtr<IVeskIoOperation> ops[2];
    CInterfacePtr<IVeskRawSocket> sockets[2];
    for (uint32_t side = 0; side < 2; ++side) {
        // The slots are emptied before the cancel and the closes below, so a completion these
        // cause no longer matches a slot.
        ops[side] = std::move(m_operations[side]);
        sockets[side] = std::move(m_dataSockets[side]);
        m_pending[side] = false;
        m_finished[side] = false;
    }
    m_stop = false;
    // kPassiveSent, kDataWaiting and kDataConnecting fall back to kRelaying. kEnded is a higher
    // number and must not be revived, so it is excluded.
    if (m_state != kEnded && m_state >= kRelaying) m_state = kRelaying;
    // The cancelled operations complete later with 995; they are no longer ours, so nothing acts on them.
    for (uint32_t side = 0; side < 2; ++side) {
        if (ops[side] && m_frame) m_frame->CancelVeskIoOperation(ops[side].get());
    }
    for (auto& socket : sockets) {
        if (socket) socket->Close(0);
    }
    // Restarts the reads that were held back during a passive set-up; a read that is still pending
    // is left alone.
    if (!m_closed && m_state == kRelaying) ReadControlsLocked();
}

// Puts one question to the host as a set of key values and gets the decision within the same call.
// S_OK is the one result that counts as permission: callers treat a missing sink or a lack of
// memory like a refusal.
HRESULT CVNetProxyFtpxServerHandler::AskHostLocked(std::string_view type, const std::string& context,
                                                   uint32_t family, std::string* answer,
                                                   CInterfacePtr<IUnknown>* object) noexcept {
    if (!m_hostSink) return E_NOTIMPL;
    CInterfacePtr<IKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
    if (!set) return E_OUTOFMEMORY;
    // The method is noexcept, so an exception that left it would end the process; a lack of memory
    // is turned into a result here.
    try {
        vesksdk::SetKeyvalString(set.get(), ";dattype", type);
        vesksdk::SetKeyvalString(set.get(), ";context", context);
        if (family != 0) vesksdk::SetKeyvalString(set.get(), ";af", std::to_string(family));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    IUnknown* asked = set.get();
    const HRESULT decided =
        m_hostSink->OnMessage(MSG_REQUEST, 0, reinterpret_cast<uint64_t>(m_client.get()), &asked);
    if (decided != S_OK) return decided;
    try {
        // The answer comes back under the key that held the question, so a host that leaves it
        // untouched answers with the question's own text.
        if (answer != nullptr) vesksdk::GetKeyvalString(set.get(), ";context", answer);
        if (object != nullptr) {
            vesksdk::CObjectSetter setter(1);
            // An optional object from the host, used by callers as the socket for the connection
            // they asked about; they make one themselves if it is missing.
            set->Get(vesksdk::MakeStringPair(";resultp"), 0, 0, &setter);
            *object = setter.Object();
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CVNetProxyFtpxServerHandler::ReplyLocked(uint32_t code, std::string_view text) noexcept {
    const std::string number = std::to_string(code);
    m_clientControl->Request(vesksdk::MakeStringPair(number), vesksdk::MakeStringPair(text), nullptr,
                             nullptr);
}

void CVNetProxyFtpxServerHandler::PassReplyLocked(const std::string& code, const std::string& text) noexcept {
    if (text.find('\n') == std::string::npos) {
        m_clientControl->Request(vesksdk::MakeStringPair(code), vesksdk::MakeStringPair(text), nullptr,
                                 nullptr);
        return;
    }
    // A multi-line reply goes out as its lines, behind what was queued before.
    CInterfacePtr<IVeskIoOperation> op;
    std::string lines;
    try {
        lines = ReplyLines(code, text);
    } catch (const std::bad_alloc&) {
        return;
    }
    const auto n = static_cast<uint32_t>(lines.size());
    // One-shot and numbered outside the slots, so several such replies can be queued without being
    // tracked.
    HRESULT hr = m_network->CreateVeskIoOperation(m_frame.get(), OP_TYPE_NO_FAMILY, OP_FLAG_ONE_SHOT,
                                                  vesksdk::IidOf(op), vesksdk::PutVoid(op));
    if (hr == S_OK) hr = op->SetOpParam1(kReplyWrite);
    if (hr == S_OK) hr = op->AllocIoBuffer(0, lines.data(), 0, n, n, nullptr);
    if (hr == S_OK) hr = op->SetIoBuffer(0, n, n);
    if (hr == S_OK) hr = m_clientControl->Write(op.get(), 0);
    if (hr != S_OK && hr != S_FALSE) EndLocked(hr);
}

// A send that fails ends the session through EndLocked. Callers do not test for it: the reads they
// ask for next return at once in an ended session.
void CVNetProxyFtpxServerHandler::ToServerLocked(const std::string& command,
                                                 const std::string& argument) noexcept {
    const HRESULT hr = m_serverControl->Request(vesksdk::MakeStringPair(command),
                                                vesksdk::MakeStringPair(argument), nullptr, nullptr);
    if (hr == E_INVALIDARG) {
        // A command the line framing cannot carry is answered here.
        ReplyLocked(400, kSequence);
    } else if (hr != S_OK && hr != S_FALSE) {
        EndLocked(hr);
    }
}

// In the relay phase this can be called freely: with a read still pending, no operation or no
// relay sink it does nothing. The log-in phase has no pending flag, so the caller must be sure
// that the shared operation is idle.
void CVNetProxyFtpxServerHandler::ReadClientLocked() noexcept {
    if (m_closed || m_state == kEnded) return;
    HRESULT hr = S_OK;
    if (m_state < kRelaying) {
        m_login->SetOpParam1(kClientControl);
        hr = m_clientControl->Read(m_login.get());
    } else {
        if (m_pending[kClientControl] || !m_operations[kClientControl] || !m_relaySink) return;
        m_pending[kClientControl] = true;
        hr = m_clientControl->Read(m_operations[kClientControl].get());
        if (hr != S_OK && hr != S_FALSE) m_pending[kClientControl] = false;
    }
    if (hr != S_OK && hr != S_FALSE) EndLocked(hr);
}

// Follows the same rules as ReadClientLocked. A transfer usually brings two replies, such as 150
// and later 226; the read queued after the first one fetches the second.
void CVNetProxyFtpxServerHandler::ReadServerLocked() noexcept {
    if (m_closed || m_state == kEnded) return;
    HRESULT hr = S_OK;
    if (m_state < kRelaying) {
        m_login->SetOpParam1(kServerControl);
        hr = m_serverControl->Read(m_login.get());
    } else {
        if (m_pending[kServerControl] || !m_operations[kServerControl] || !m_relaySink) return;
        m_pending[kServerControl] = true;
        hr = m_serverControl->Read(m_operations[kServerControl].get());
        if (hr != S_OK && hr != S_FALSE) m_pending[kServerControl] = false;
    }
    if (hr != S_OK && hr != S_FALSE) EndLocked(hr);
}

// If the first read fails and ends the session, the second returns without touching its socket.
void CVNetProxyFtpxServerHandler::ReadControlsLocked() noexcept {
    ReadClientLocked();
    ReadServerLocked();
}

// Reports a failed log-in to the host, at most once. The state is set first, so a completion that
// this one causes finds the dialogue already over.
void CVNetProxyFtpxServerHandler::FailLocked(HRESULT code) noexcept {
    if (m_state == kEnded) return;
    m_state = kEnded;
    if (m_login) vesksdk::CompleteLinkedVeskIoOperation(m_login.get(), static_cast<uint32_t>(code), nullptr);
}

// Tells the relay sink the end of the session, once. m_closed is set first and turns later
// completions and reads into no-ops. The control sockets are not closed here; that is left to
// Close.
void CVNetProxyFtpxServerHandler::CloseSessionLocked(HRESULT code) noexcept {
    if (m_closed) return;
    m_closed = true;
    VESK_LOG(g_logger, 4, vesksdk::ObjectTag(this) << "session ends, lErrorCode: " << code);
    if (m_frame) m_frame->Cancel(0);
    // A reference of its own: the sink may call Close while it handles the message, and that
    // empties m_relaySink.
    CInterfacePtr<IVeskMessageEvents> sink = m_relaySink;
    if (sink)
        sink->OnMessage(MSG_STATE, reinterpret_cast<uint64_t>(this), static_cast<uint32_t>(code), nullptr);
}

// Gives an empty text when there is no socket or its address cannot be had. A mapped IPv4 address
// comes out in IPv4 form, so that PORT and the plain passive reply can carry it.
std::string CVNetProxyFtpxServerHandler::LocalAddressText(IVeskRawSocket* socket) noexcept {
    uint8_t address[16] = {};
    uint32_t family = 0;
    if (socket == nullptr || socket->GetSockAddress(nullptr, address, nullptr, &family) != S_OK) return {};
    Normalise(address, &family);
    std::string text;
    try {
        vesksdk::AddressToString(&text, address, family);
    } catch (const std::bad_alloc&) {
        text.clear();
    }
    return text;
}

}  // namespace

// S_OK says only that the session has started; how the log-in went is told later by the completion
// of op.
HRESULT StartFtpxSession(CVeskNetAgent* agent, IVeskTcpSocket* socket, IVeskNetIoOperation* op,
                         uint32_t timeout) noexcept {
    IVeskIoBridge* made = nullptr;
    if (const HRESULT hr = vesksdk::CreateObject<CVNetProxyFtpxServerHandler>(&made); hr != S_OK) return hr;
    CInterfacePtr<CVNetProxyFtpxServerHandler> handler(static_cast<CVNetProxyFtpxServerHandler*>(made),
                                                       false);
    const HRESULT hr = handler->Start(agent, socket, op, timeout);
    // With 1 the session lets go of its parts but leaves the client's socket open, so the caller
    // can still decide about it.
    if (hr != S_OK) handler->Close(1);
    return hr;
}

}  // namespace gavrel
