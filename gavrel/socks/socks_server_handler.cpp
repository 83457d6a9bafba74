/*
 * Runs one SOCKS 4, 4a or 5 session on an accepted client socket, from the first byte to the end
 * of the relay. One control operation alternates between reading a client message and writing a
 * reply, and m_state, set before the reply goes out, says what follows it. The host is asked about
 * accounts and requests through events. A finished negotiation completes the host's linked
 * operation; Invoke then starts the relay, where each side has an operation that is read from one
 * socket and written to the other. One mutex guards all this, and Close ends it by taking the
 * frame.
 */
#include "socks_server_handler.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "net_agent.h"
#include "pal/random_bytes.h"
#include "pal/winsock.h"
#include "socks_messages.h"
#include "tavrin/codes.h"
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
#include "tavrin/sdk/proxy_codec.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/sdk/text.h"

namespace gavrel {

namespace {

using namespace socks;

constinit vesksdk::CModuleLogger g_logger("CVNetProxySocksServerHandler(socks)");

// Session states. A failure reply keeps its code in a field of its own, so that no code can alias a state.
enum State : uint32_t {
    // The order counts: all values up to kSocks5Request are still negotiating, and
    // OnIoCompletedLocked tests for that with <=. A new negotiation state has to stay below
    // kConnecting.
    kFirstMessage = 0,
    kUserPassword = 1,
    kChallengeRequest = 2,
    kChallengeResponse = 3,
    kSocks5Request = 4,
    kConnecting = 5,
    kBindWaiting = 6,
    kRelaying = 7,
    kSuccessReply = 8,
    kFailureReply = 9,
};

// Operation numbers (lparam1 of their completions).
constexpr uint32_t kSide0 = 0;  // reads the client, writes the remote side
// The two side numbers also index m_relaySockets, m_relaySizes and m_finished, and 1 - side gives
// the opposite side, so they have to stay 0 and 1.
constexpr uint32_t kSide1 = 1;  // reads the remote side, writes the client
constexpr uint32_t kControl = 2;
constexpr uint32_t kOperations = 9;

constexpr uint32_t kBindFlags = 0x10001;        // source untouched by the destination; shared address
constexpr uint32_t kRebindFlags = 0x80000001u;  // the same, and the time-out disarmed
constexpr uint32_t kAnyThread = 0xFFFFFFFFu;
// The shortest first message that can be judged (a greeting without methods is already an error).
constexpr uint32_t kFirstMinimum = 2;
constexpr uint32_t kSmallBlock = 8192;
constexpr uint32_t kBlockFactor = 8;
// Four fixed bytes, a name's length byte, up to 255 bytes of name and the port make 262.
// SendReplyLocked fills an array of this size without counting, so its limit of 255 on names must
// hold.
constexpr uint32_t kMaxReply = 4 + 1 + 255 + 2;
constexpr uint32_t kDatagramRoom = 1500;    // the least a datagram relay reads
constexpr uint32_t kUdpHeader4 = 10;        // RSV, FRAG, ATYP, IPv4 address, port
constexpr uint32_t kUdpHeader6 = 22;        // the same with an IPv6 address
constexpr int32_t kSocketLevel = 0xFFFF;    // SOL_SOCKET as the interfaces number it
constexpr int32_t kReceiveBuffer = 0x1002;  // SO_RCVBUF
constexpr uint32_t kRelayReceiveBuffer = 0x170000;

// Reply codes.
constexpr uint8_t kReply5Ok = 0;
constexpr uint8_t kReply5Failure = 1;
constexpr uint8_t kReply5Refused = 2;
constexpr uint8_t kReply5Unreachable = 3;
constexpr uint8_t kReply4Ok = 90;
constexpr uint8_t kReply4Failed = 91;
constexpr uint8_t kReply4Account = 93;
constexpr uint8_t kAuthOk = 0;
constexpr uint8_t kAuthFailed = 1;

constexpr HRESULT kConnectionRefused = 10061;
constexpr uint32_t kEndOfStream = 1;  // a read that met the peer's end
constexpr uint32_t kWriteHandle = 1;  // IVeskIoDevice::GetHandle: the handle sends go out on

// Relay sink answers.
constexpr HRESULT kRelayWrite = 0;
// Both answers let the data in hand go out, and this one also ends its side. Any other value drops
// the data and ends the side.
constexpr HRESULT kRelayLastChunk = 1;

constexpr std::string_view kAccountVerify = "gavrel/socks.account.verify";
constexpr std::string_view kAccountGet = "gavrel/socks.account.get";
constexpr std::string_view kTcpConnect = "gavrel/socks.tcp.connect";
constexpr std::string_view kTcpBind = "gavrel/socks.tcp.bind";
constexpr std::string_view kUdpBind = "gavrel/socks.udp.bind";
constexpr std::string_view kUdpBindLan = "gavrel/socks.udp.bind: lan";

// The first 12 bytes of an IPv6 address that carries an IPv4 one; the IPv4 bytes then sit at
// offsets 12 to 15.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool IsZero(const uint8_t* bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// The host and port of an answer's address text: whatever follows "://" (or all of it).
void ParseAnswerAddress(const std::string& answer, std::string* host, uint16_t* port) {
    const size_t scheme = answer.find("://");
    std::string rest = scheme == std::string::npos ? answer : answer.substr(scheme + 3);
    host->clear();
    vesksdk::SplitHostPort(rest, host, port);
}

// One object serves one client connection. Methods whose names end in Locked run with m_lock held.
// A null m_frame means not started or already closed, and completions and Invoke turn away on it.
// The control and side operations are created on that frame, so it is the one thing to cancel or
// detach.
class CVNetProxySocksServerHandler final
    : public vesksdk::CComObjectChain<CVNetProxySocksServerHandler, vesksdk::CCloseOnLastReleaseObject,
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

    // vesk_message_events_impl: the completions of the session's operations and the routed inbound
    // connection.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

protected:
    void LastRelease() noexcept override { Close(0); }

private:
    void OnIoCompletedLocked(uint32_t number, uint32_t action, IVeskIoOperation* op) noexcept;
    void NegotiateLocked() noexcept;
    void FirstMessageLocked(const uint8_t* data, uint32_t size) noexcept;
    void UserPasswordLocked(const uint8_t* data, uint32_t size) noexcept;
    void ChallengeRequestLocked(const uint8_t* data, uint32_t size) noexcept;
    void ChallengeResponseLocked(const uint8_t* data, uint32_t size) noexcept;
    void RequestLocked(const uint8_t* data, uint32_t size) noexcept;
    // Puts the request to the host and starts it; a refusal sends the failure reply.
    void RunRequestLocked(Request& request) noexcept;
    void ConnectedLocked(uint32_t error) noexcept;
    // UDP ASSOCIATE: the relay's sockets (the host's or new ones) and the reply.
    void AssociateLocked(const Request& request, const std::string& answer, IUnknown* object) noexcept;
    HRESULT UdpSocketLocked(const std::string& host, uint16_t* port, IUnknown* object,
                            CInterfacePtr<IVeskRawSocket>* out) noexcept;
    void DatagramReadLocked(uint32_t number, IVeskIoOperation* op) noexcept;
    void AcceptedLocked(IVeskIoOperation* accept) noexcept;
    void WrittenLocked() noexcept;

    // Raises a host event; 0 allows. answer and object (may be null) receive ";context" and ";resultp".
    HRESULT AskHostLocked(std::string_view type, const std::string& context, uint32_t family,
                          std::string* answer, CInterfacePtr<IUnknown>* object) noexcept;
    bool ContinueReadLocked(uint32_t size, uint32_t missing) noexcept;
    void ReadNextLocked(uint32_t minimum) noexcept;
    // Writes a reply on the control operation; failing, the session ends with code.
    void SendLocked(const uint8_t* bytes, uint32_t length) noexcept;
    void SendReplyLocked(uint8_t code, const std::string& host, const uint8_t* address,
                         uint16_t port) noexcept;
    // The failure reply, after which the host's operation completes with code.
    void FailWithReplyLocked(HRESULT code, uint8_t reply5, uint8_t reply4) noexcept;
    // Completes the host's operation at once (no reply).
    void FailLocked(HRESULT code) noexcept;
    uint8_t ReplyAddressFamilyLocked() const noexcept;
    // The address of the client's connection on this side, in the request's family.
    void LocalAddressLocked(uint8_t* address) noexcept;

    // Relay.
    HRESULT StartRelayLocked() noexcept;
    void RelayReadLocked(uint32_t side, IVeskIoOperation* op) noexcept;
    void RelayWrittenLocked(uint32_t side, IVeskIoOperation* op) noexcept;
    void ReadSideLocked(uint32_t side) noexcept;
    void CloseRelayLocked(HRESULT code) noexcept;
    IVeskRawSocket* SideSocket(uint32_t side) const noexcept { return m_relaySockets[side].get(); }

    common::CMutex m_lock;
    PortRoute m_route;
    CInterfacePtr<IVeskIoOperation> m_operations[kOperations];
    CInterfacePtr<IVeskMessageEvents> m_relaySink;
    CInterfacePtr<IVeskMessageEvents> m_hostSink;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<IVeskTcpSocket> m_client;
    CInterfacePtr<IVeskRawSocket> m_relaySockets[2];
    CInterfacePtr<ITavrin> m_frame;
    CInterfacePtr<CVeskNetAgent> m_agent;
    CInterfacePtr<IVeskNetwork> m_network;
    uint32_t m_localFamily = kFamilyInet;
    // The family that replies and datagram headers are written in: the request's own for an
    // address, the client connection's for a SOCKS 5 name, and IPv4 for SOCKS 4.
    uint32_t m_requestFamily = kFamilyInet;
    uint32_t m_state = kFirstMessage;
    // Kept while the failure reply is on its way. The host's operation completes with this code
    // when that write ends, also when the write itself fails.
    HRESULT m_failure = 0;
    uint32_t m_relaySizes[2] = {};
    bool m_finished[2] = {};  // no more reads of that side
    bool m_relayClosed = false;
    uint8_t m_version = 0;
    uint8_t m_clientAddress[16] = {};
    uint8_t m_bindPeer[16] = {};   // BIND: the address the client named, all zero for any
    uint8_t m_expected[16] = {};   // method 3: the HMAC-MD5 of the challenge the client must answer
    uint16_t m_clientUdpPort = 0;  // UDP ASSOCIATE: the port the client declared
    bool m_datagram = false;       // the relay carries datagrams
    // One row per operation, so that two datagrams on their way to the client at the same time do
    // not share a header.
    uint8_t m_headers[kOperations][kUdpHeader6] = {};  // the header put in front of a datagram to the client
};

// Fixes the client's address and family, links the host's operation to a control operation of the
// session and starts the first read. S_OK means only that this read has started; how the
// negotiation ends is told later by the completion of op. Nothing is undone here on failure:
// StartSocksSession does that with Close.
HRESULT CVNetProxySocksServerHandler::Start(CVeskNetAgent* agent, IVeskTcpSocket* socket,
                                            IVeskNetIoOperation* op, uint32_t timeout) noexcept {
    common::CMutexGuard guard(m_lock);
    m_agent = agent;
    m_client = socket;
    m_network = agent->Network();
    if (!m_network) return E_NOTIMPL;
    // The host's events go to the sink of its own outermost operation; without one every event refuses.
    vesksdk::HolderGetInto(op, HOLDER_OP_SINK, 1, &m_hostSink);
    uint32_t family = 0;
    socket->GetSockAddress(nullptr, nullptr, nullptr, &family);
    m_localFamily = family == kFamilyInet6 ? kFamilyInet6 : kFamilyInet;
    op->GetPeerAddress(nullptr, m_clientAddress, nullptr, nullptr);
    if (m_localFamily != kFamilyInet &&
        std::memcmp(m_clientAddress, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        // An IPv4 client on a dual-stack listener.
        m_localFamily = kFamilyInet;
        // The IPv4 bytes move to the front and the rest is cleared, because with an IPv4 family
        // the later comparisons look at the first 4 bytes only.
        std::memmove(m_clientAddress, m_clientAddress + 12, 4);
        std::memset(m_clientAddress + 4, 0, 12);
    }
    m_requestFamily = m_localFamily;
    op->SetCompletedObject(static_cast<IVeskIoObject*>(this));
    if (vesksdk::HolderGetInto(socket, HOLDER_THREAD, kAnyThread, &m_thread) != S_OK || !m_thread)
        return ERROR_INVALID_HANDLE;
    if (const HRESULT hr = m_thread->CreateTavrin(GetMessageEvents(), 0, m_frame.put()); hr != S_OK)
        return hr;
    CInterfacePtr<IVeskIoOperation>& control = m_operations[kControl];
    HRESULT hr = m_network->CreateVeskIoOperation(m_frame.get(), OP_TYPE_NO_FAMILY, 0,
                                                  vesksdk::IidOf(control), vesksdk::PutVoid(control));
    // This makes op the linked operation of control. FailLocked and WrittenLocked report the end
    // of the negotiation by completing that linked operation, and the time limit is set along with
    // the binding.
    if (hr == S_OK)
        hr = m_thread->BindVeskIoOperation(op, control.get(), kBindFlags, static_cast<int32_t>(timeout));
    if (hr == S_OK) hr = control->AllocIoBuffer(0, nullptr, 0, 0, kNegotiationRoom, nullptr);
    if (hr == S_OK) hr = control->SetIoBuffer(0, kNegotiationRoom, kFirstMinimum);
    // The number comes back as lparam1 of the completion and leads to the control branch, so it
    // has to be set before the read starts.
    if (hr == S_OK) hr = control->SetOpParam1(kControl);
    if (hr == S_OK) hr = m_client->Read(control.get());
    return hr == S_FALSE ? S_OK : hr;
}

// Index 0 and 1 give the relay sockets. Index 2 and 3 both give an operation, with flags as its
// number. An empty slot answers S_FALSE and a null pointer.
HRESULT CVNetProxySocksServerHandler::Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    common::CMutexGuard guard(m_lock);
    if (index == 0 || index == 1) {
        if (!m_relaySockets[index]) return S_FALSE;
        return m_relaySockets[index]->QueryInterface(riid, ppv);
    }
    if (index == 2 || index == 3) {
        if (flags >= kOperations || !m_operations[flags]) return S_FALSE;
        return m_operations[flags]->QueryInterface(riid, ppv);
    }
    return E_NOTIMPL;
}

// Starts the relay with the host's sink. A second call is refused because m_relaySink is already
// set, also after a start that failed. Such a failure still answers S_OK here and reaches the sink
// as MSG_STATE instead.
HRESULT CVNetProxySocksServerHandler::Invoke(uint64_t, IVeskMessageEvents* events) noexcept {
    VESK_LOG(g_logger, 3, "Invoke: events=" << vesksdk::Ptr(events));
    HRESULT failed = S_OK;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_frame || m_relaySink || events == nullptr) return E_ACCESSDENIED;
        m_relaySink = events;
        failed = StartRelayLocked();
        if (failed == S_OK) return S_OK;
        // Marked before the cancel, so that relay completions arriving because of it are ignored.
        m_relayClosed = true;
        m_frame->Cancel(0);
    }
    // Told outside the lock: the host may close this session from its sink, on another thread than the
    // session's own.
    events->OnMessage(MSG_STATE, reinterpret_cast<uint64_t>(this), static_cast<uint32_t>(failed), nullptr);
    return S_OK;
}

// With how 1 the client socket stays open, with 2 the remote one, and otherwise both are closed.
// The first caller takes m_frame and does the work; later ones get S_FALSE. The lock is let go
// while the frame is detached, since a completion may be waiting for it.
HRESULT CVNetProxySocksServerHandler::Close(uint32_t how) noexcept {
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_frame) return S_FALSE;
        frame = std::move(m_frame);
    }
    // No callback runs after this (at once when called from one of them).
    Detach(frame.get());
    // The members move into locals under the lock, and the locals are released at the end without
    // it. Letting go of a sink, a socket or the agent may run other code, which must not find the
    // lock held.
    PortRoute route;
    CInterfacePtr<CVeskNetAgent> agent;
    CInterfacePtr<IVeskTcpSocket> client;
    CInterfacePtr<IVeskRawSocket> sockets[2];
    CInterfacePtr<IVeskIoOperation> operations[kOperations];
    CInterfacePtr<IVeskMessageEvents> sinks[2];
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<IVeskNetwork> network;
    {
        common::CMutexGuard guard(m_lock);
        route = std::exchange(m_route, PortRoute{});
        agent = std::move(m_agent);
        client = std::move(m_client);
        for (int i = 0; i < 2; ++i) sockets[i] = std::move(m_relaySockets[i]);
        for (uint32_t i = 0; i < kOperations; ++i) operations[i] = std::move(m_operations[i]);
        sinks[0] = std::move(m_relaySink);
        sinks[1] = std::move(m_hostSink);
        thread = std::move(m_thread);
        network = std::move(m_network);
    }
    if (agent) agent->RemovePortRoute(route);
    if (client && how != 1) client->Close(0);
    if (sockets[1] && how != 2 && sockets[1].get() != static_cast<IVeskRawSocket*>(client.get()))
        sockets[1]->Close(0);
    return S_OK;
}

// Takes only I/O completions whose upper half of lparam2 is 0. The low 16 bits are the action and
// lparam1 is the operation's number. A completion that arrives after Close took the frame is
// answered with S_OK and does nothing.
HRESULT CVNetProxySocksServerHandler::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                                IUnknown** object) noexcept {
    if (message != MSG_IOCOMPLETE || (lparam2 >> 32) != 0) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
    if (!op) return E_NOTIMPL;
    // The relay sink may let go of this session while it is asked: the session lives to the end of the call.
    CInterfacePtr<CVNetProxySocksServerHandler> self(this);
    common::CMutexGuard guard(m_lock);
    if (!m_frame) return S_OK;
    OnIoCompletedLocked(static_cast<uint32_t>(lparam1), static_cast<uint32_t>(lparam2 & 0xFFFF), op.get());
    return S_OK;
}

// Sorts a completion by action and number. Accepts come first, because their operation comes
// through the port route and is not one of m_operations. For the others the operation must be the
// very one stored under its number, or the completion is dropped.
void CVNetProxySocksServerHandler::OnIoCompletedLocked(uint32_t number, uint32_t action,
                                                       IVeskIoOperation* op) noexcept {
    if (action == IO_ACCEPT) {
        AcceptedLocked(op);
        return;
    }
    if (number == kSide0 || number == kSide1) {
        if (op != m_operations[number].get()) return;
        if (m_relayClosed) return;
        if (action == IO_READ) {
            if (m_datagram) {
                DatagramReadLocked(number, op);
            } else {
                RelayReadLocked(number, op);
            }
        } else if (action == IO_WRITE) {
            if (m_datagram) {
                ReadSideLocked(number);  // a datagram that could not go is only dropped
            } else {
                RelayWrittenLocked(number, op);
            }
        }
        return;
    }
    if (number != kControl || op != m_operations[kControl].get()) return;
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    if (action == IO_CONNECT) {
        ConnectedLocked(error);
        return;
    }
    if (error != 0) {
        if (m_state == kRelaying) {
            // The client's control connection ended: so does its datagram relay.
            CloseRelayLocked(error == kEndOfStream ? S_OK : static_cast<HRESULT>(error));
        } else if (m_state == kFailureReply) {
            // The client got no complete reply, but the host still learns why the session failed
            // and not the error of the write.
            FailLocked(m_failure);
        } else {
            FailLocked(static_cast<HRESULT>(error));
        }
        return;
    }
    if (action == IO_WRITE) {
        WrittenLocked();
    } else if (action == IO_READ) {
        if (m_state <= kSocks5Request) {
            NegotiateLocked();
        } else if (m_state == kRelaying) {
            // Only the datagram relay reads the control connection. The bytes are thrown away; the
            // read is kept going to notice when the connection ends.
            op->SetIoBuffer(0, kNegotiationRoom, 0);
            m_client->Read(op);
        }
    }
}

void CVNetProxySocksServerHandler::NegotiateLocked() noexcept {
    IVeskIoOperation* control = m_operations[kControl].get();
    uint32_t size = 0;
    void* data = nullptr;
    // size is taken as all bytes of the current message so far, counted from the start of buffer
    // 0, since the readers parse from the first byte each time.
    control->GetCompletedResult(nullptr, &size, nullptr);
    control->GetIoBufferObject(0, nullptr, &data);
    if (data == nullptr || size > kNegotiationRoom) {
        FailLocked(VESK_E_PROTOCOL);
        return;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    switch (m_state) {
        case kFirstMessage:
            FirstMessageLocked(bytes, size);
            break;
        case kUserPassword:
            UserPasswordLocked(bytes, size);
            break;
        case kChallengeRequest:
            ChallengeRequestLocked(bytes, size);
            break;
        case kChallengeResponse:
            ChallengeResponseLocked(bytes, size);
            break;
        case kSocks5Request:
            RequestLocked(bytes, size);
            break;
        default:
            FailLocked(VESK_E_PROTOCOL);
            break;
    }
}

// Reads on behind the bytes already there: with 5 in and 4 missing, the offset is 5, the room 1495
// and the minimum 4. A message that cannot fit into 1500 bytes ends the session. The state does
// not change, so the completion runs the same reader again over the longer message.
bool CVNetProxySocksServerHandler::ContinueReadLocked(uint32_t size, uint32_t missing) noexcept {
    if (size + missing > kNegotiationRoom) {
        FailLocked(VESK_E_PROTOCOL);
        return false;
    }
    IVeskIoOperation* control = m_operations[kControl].get();
    HRESULT hr = control->SetIoBuffer(size, kNegotiationRoom - size, missing);
    if (hr == S_OK) hr = m_client->Read(control);
    if (hr != S_OK && hr != S_FALSE) FailLocked(hr);
    return true;
}

// Starts a new message at offset 0, over the reply just sent. A minimum of 1 is enough, since the
// readers say what is still missing.
void CVNetProxySocksServerHandler::ReadNextLocked(uint32_t minimum) noexcept {
    IVeskIoOperation* control = m_operations[kControl].get();
    HRESULT hr = control->SetIoBuffer(0, kNegotiationRoom, minimum);
    if (hr == S_OK) hr = m_client->Read(control);
    if (hr != S_OK && hr != S_FALSE) FailLocked(hr);
}

// The first byte picks the protocol. SOCKS 4 brings the account and the request in one message and
// goes on to RunRequestLocked; SOCKS 5 settles only the method here. The method runs from its top
// again whenever bytes were missing, so the host is not asked before the message is complete.
void CVNetProxySocksServerHandler::FirstMessageLocked(const uint8_t* data, uint32_t size) noexcept {
    m_version = data[0];
    if (m_version == kVersion4) {
        Request request;
        const Outcome outcome = ReadSocks4(data, size, &request);
        if (outcome.status == Status::kNeedMore) {
            ContinueReadLocked(size, outcome.missing);
            return;
        }
        if (outcome.status == Status::kProtocol) {
            FailLocked(VESK_E_PROTOCOL);
            return;
        }
        // SOCKS 4 carries no password, so the host judges the user id alone; an empty one stands
        // for the agent's anonymous account.
        const std::string account = request.user.empty() ? m_agent->AnonymousAccount() : request.user;
        if (AskHostLocked(kAccountVerify, account, 0, nullptr, nullptr) != S_OK) {
            FailWithReplyLocked(VESK_E_ACCOUNT, kReply5Failure, kReply4Account);
            return;
        }
        m_requestFamily = kFamilyInet;
        // A CONNECT needs a destination, and host is empty for an all-zero address. A BIND may
        // leave it open and then accepts any peer.
        if (request.command == kCommandConnect && (request.host.empty() || request.port == 0)) {
            FailLocked(VESK_E_PROTOCOL);
            return;
        }
        RunRequestLocked(request);
        return;
    }
    if (m_version != kVersion5) {
        FailLocked(VESK_E_PROTOCOL);
        return;
    }
    std::string methods;
    const Outcome outcome = ReadGreeting(data, size, &methods);
    if (outcome.status == Status::kNeedMore) {
        ContinueReadLocked(size, outcome.missing);
        return;
    }
    if (outcome.status == Status::kProtocol) {
        FailLocked(VESK_E_PROTOCOL);
        return;
    }
    uint8_t method = kMethodNone;
    // Going without authentication takes both the client's offer and the host's consent to the
    // anonymous account. If it was not offered, the host is not asked.
    if (methods.find(static_cast<char>(kMethodNone)) != std::string::npos &&
        AskHostLocked(kAccountVerify, m_agent->AnonymousAccount(), 0, nullptr, nullptr) == S_OK) {
        m_state = kSocks5Request;
    } else {
        // The first offered method the server can ask an account with.
        method = kMethodRefused;
        // The client's order decides: with 0, 3, 2 offered and the anonymous account refused, 3 is
        // chosen.
        for (const char offered : methods) {
            const auto candidate = static_cast<uint8_t>(offered);
            if (candidate == kMethodPassword || candidate == kMethodChallenge) {
                method = candidate;
                break;
            }
        }
        if (method == kMethodChallenge) {
            m_state = kChallengeRequest;
        } else if (method == kMethodPassword) {
            m_state = kUserPassword;
        } else {
            VESK_LOG(g_logger, 4, "[" << vesksdk::Ptr(this) << "]select method[0] to verify client");
            // The client is still sent 0xFF; the host's operation fails once that write has ended.
            m_state = kFailureReply;
            m_failure = VESK_E_PROTOCOL;
        }
    }
    const uint8_t reply[2] = {kVersion5, method};
    SendLocked(reply, sizeof reply);
}

// Puts "user:password" to the host as one text. On a refusal the client is sent status 1 first,
// and the host's operation fails with VESK_E_ACCOUNT after that write.
void CVNetProxySocksServerHandler::UserPasswordLocked(const uint8_t* data, uint32_t size) noexcept {
    std::string user, password;
    const Outcome outcome = ReadUserPassword(data, size, &user, &password);
    if (outcome.status == Status::kNeedMore) {
        ContinueReadLocked(size, outcome.missing);
        return;
    }
    if (outcome.status == Status::kProtocol) {
        FailLocked(VESK_E_PROTOCOL);
        return;
    }
    uint8_t status = kAuthOk;
    if (AskHostLocked(kAccountVerify, user + ":" + password, 0, nullptr, nullptr) == S_OK) {
        m_state = kSocks5Request;
    } else {
        status = kAuthFailed;
        m_state = kFailureReply;
        m_failure = VESK_E_ACCOUNT;
    }
    const uint8_t reply[2] = {kAuthVersion, status};
    SendLocked(reply, sizeof reply);
}

// Gets the account's password from the host, sends the client 16 random bytes and keeps their
// HMAC-MD5 under that password in m_expected, for ChallengeResponseLocked to compare. The password
// itself is not sent. A refused user ends the session without a reply.
void CVNetProxySocksServerHandler::ChallengeRequestLocked(const uint8_t* data, uint32_t size) noexcept {
    std::string user;
    const Outcome outcome = ReadChallengeRequest(data, size, &user);
    if (outcome.status == Status::kNeedMore) {
        ContinueReadLocked(size, outcome.missing);
        return;
    }
    if (outcome.status == Status::kProtocol) {
        FailLocked(VESK_E_PROTOCOL);
        return;
    }
    // The host hands back the account: only an answer for this very user counts, never a silent host's
    // echo of the question.
    std::string account;
    const HRESULT decided = AskHostLocked(kAccountGet, user, 0, &account, nullptr);
    const std::string prefix = user + ":";
    // For "user1" the prefix has 6 characters: "user1:pw" passes and gives "pw", while "user1" and
    // "user1:" are too short, so an empty password is refused. Further colons stay part of the
    // password.
    if (decided != S_OK || account.size() <= prefix.size() ||
        account.compare(0, prefix.size(), prefix) != 0) {
        FailLocked(VESK_E_ACCOUNT);
        return;
    }
    const std::string password = account.substr(prefix.size());
    uint8_t key[vesksdk::kMd5DigestSize];
    const uint8_t* keyBytes = reinterpret_cast<const uint8_t*>(password.data());
    size_t keyLength = password.size();
    // HMAC uses a key of up to one MD5 block, 64 bytes, as it is and replaces a longer one by its
    // 16-byte digest.
    if (keyLength > vesksdk::kMd5BlockSize) {
        vesksdk::MD5Digest(password.data(), password.size(), key);
        keyBytes = key;
        keyLength = sizeof key;
    }
    uint8_t reply[4 + 16] = {kAuthVersion, 1, 3, 16};
    if (!pal::GetRandomBytes(reply + 4, 16)) {
        FailLocked(VESK_E_ACCOUNT);
        return;
    }
    vesksdk::HmacMd5(keyBytes, keyLength, reply + 4, 16, m_expected);
    m_state = kChallengeResponse;
    SendLocked(reply, sizeof reply);
}

void CVNetProxySocksServerHandler::ChallengeResponseLocked(const uint8_t* data, uint32_t size) noexcept {
    uint8_t response[16];
    const Outcome outcome = ReadChallengeResponse(data, size, response);
    if (outcome.status == Status::kNeedMore) {
        ContinueReadLocked(size, outcome.missing);
        return;
    }
    if (outcome.status == Status::kProtocol) {
        FailLocked(VESK_E_PROTOCOL);
        return;
    }
    uint8_t diff = 0;
    // The differences of all 16 bytes are gathered before the verdict, so the time taken does not
    // show where the first one lies. The expected value is then wiped whatever the result, and
    // serves for one answer only.
    for (int i = 0; i < 16; ++i) diff |= static_cast<uint8_t>(response[i] ^ m_expected[i]);
    std::memset(m_expected, 0, sizeof m_expected);
    if (diff != 0) {
        FailLocked(VESK_E_ACCOUNT);
        return;
    }
    // One attribute (status 0), as every attribute: type, length, value.
    static constexpr uint8_t kSuccess[5] = {kAuthVersion, 1, 0, 1, 0};
    m_state = kSocks5Request;
    SendLocked(kSuccess, sizeof kSuccess);
}

void CVNetProxySocksServerHandler::RequestLocked(const uint8_t* data, uint32_t size) noexcept {
    Request request;
    const Outcome outcome = ReadSocks5Request(data, size, &request);
    if (outcome.status == Status::kNeedMore) {
        ContinueReadLocked(size, outcome.missing);
        return;
    }
    if (outcome.status == Status::kProtocol) {
        FailLocked(VESK_E_PROTOCOL);
        return;
    }
    // A name has no family of its own, so the client connection's family is used. It decides which
    // kind of socket is opened and how addresses look in the reply.
    m_requestFamily = request.addressType == kAddressIpv4   ? kFamilyInet
                      : request.addressType == kAddressIpv6 ? kFamilyInet6
                                                            : m_localFamily;
    if (request.command == kCommandConnect && (request.host.empty() || request.port == 0)) {
        FailLocked(VESK_E_PROTOCOL);
        return;
    }
    // The client's datagrams are recognised by the port declared here, so it has to be a real one.
    // The address in the request is not used for that; the control connection's peer address is.
    if (request.command == kCommandUdp && (request.addressType == kAddressName || request.port == 0)) {
        FailLocked(VESK_E_PROTOCOL);
        return;
    }
    RunRequestLocked(request);
}

void CVNetProxySocksServerHandler::RunRequestLocked(Request& request) noexcept {
    const bool udp = request.command == kCommandUdp;
    std::string_view type = request.command == kCommandConnect ? kTcpConnect : udp ? kUdpBind : kTcpBind;
    std::string context = udp ? "udp://" : "tcp://";
    context += request.command == kCommandConnect && !request.host.empty() ? request.host : "*";
    context += ":" + std::to_string(request.port);
    const uint32_t family = request.command == kCommandConnect ? 0 : m_requestFamily;
    std::string answer;
    CInterfacePtr<IUnknown> object;
    const HRESULT decided = AskHostLocked(type, context, family, &answer, &object);
    if (decided != S_OK) {
        FailWithReplyLocked(decided, kReply5Refused, kReply4Failed);
        return;
    }
    if (udp) {
        AssociateLocked(request, answer, object.get());
        return;
    }
    if (request.command == kCommandConnect) {
        CInterfacePtr<IVeskTcpSocket> upstream;
        // A TCP socket handed over by the host is used without opening it; only if there is none
        // is a new one made.
        if (object) vesksdk::QueryInto(object.get(), &upstream);
        HRESULT hr = S_OK;
        if (!upstream) {
            hr = m_network->CreateVeskTcpSocket(upstream.put());
            if (hr == S_OK)
                hr = upstream->Open(m_thread.get(), static_cast<int32_t>(m_requestFamily), VESK_SOCK_STREAM,
                                    VESK_IPPROTO_TCP);
        }
        if (hr != S_OK) {
            FailWithReplyLocked(hr, kReply5Failure, kReply4Failed);
            return;
        }
        // Sockets and state are set before Connect because ConnectedLocked relies on both. If
        // Connect fails, FailWithReplyLocked replaces the state.
        m_relaySockets[0] = m_client.get();
        m_relaySockets[1] = upstream.get();
        m_state = kConnecting;
        hr = upstream->Connect(vesksdk::MakeStringPair(request.host), request.port, 0,
                               m_operations[kControl].get(), 0);
        if (hr != S_OK) FailWithReplyLocked(hr, kReply5Unreachable, kReply4Failed);
        return;
    }
    // BIND: the host listens (its answer names where) and routes the inbound connection here.
    std::string host;
    uint16_t port = request.port;
    ParseAnswerAddress(answer, &host, &port);
    // Only this address may connect later. A name cannot be compared with a peer's address, so it
    // counts as any peer.
    std::memcpy(m_bindPeer, request.address, sizeof m_bindPeer);
    if (request.addressType == kAddressName) std::memset(m_bindPeer, 0, sizeof m_bindPeer);
    CInterfacePtr<IVeskIoOperation> hostOp;
    // Start bound the host's operation with a time limit. Binding it again disarms that limit, as
    // the inbound connection may be long in coming.
    if (vesksdk::HolderGetInto(m_operations[kControl].get(), HOLDER_OP_LINKED, 0, &hostOp) == S_OK && hostOp)
        m_thread->BindVeskIoOperation(hostOp.get(), m_operations[kControl].get(), kRebindFlags, 0);
    m_relaySockets[0] = m_client.get();
    m_state = kBindWaiting;
    // The route stands before the reply goes out, so a peer that connects as soon as it learns the
    // address is already expected. The state comes earlier still, because AcceptedLocked ignores a
    // connection in any other state.
    m_route = m_agent->AddPortRoute(port, GetMessageEvents());
    if (m_route.IsEnd()) {
        FailWithReplyLocked(kConnectionRefused, kReply5Failure, kReply4Failed);
        return;
    }
    uint8_t address[16] = {};
    if (host.empty()) LocalAddressLocked(address);
    // The first of BIND's two replies tells the listening address. WrittenLocked does nothing when
    // it is out, and the session waits for the accept.
    SendReplyLocked(kReply5Ok, host, address, port);
}

// Provides a socket for one side of the datagram relay. port goes in as the port to bind and comes
// out as the real one, which matters when it was 0. A socket from the host is only asked for its
// port. On failure out is not set and a newly made socket is closed.
HRESULT CVNetProxySocksServerHandler::UdpSocketLocked(const std::string& host, uint16_t* port,
                                                      IUnknown* object,
                                                      CInterfacePtr<IVeskRawSocket>* out) noexcept {
    CInterfacePtr<IVeskUdpSocket> udp;
    if (object != nullptr) vesksdk::QueryInto(object, &udp);
    if (udp) {
        udp->GetSockAddress(nullptr, nullptr, port, nullptr);
        *out = udp.get();
        return S_OK;
    }
    HRESULT hr = m_network->CreateVeskUdpSocket(udp.put());
    if (hr == S_OK)
        hr = udp->Open(m_thread.get(), static_cast<int32_t>(m_requestFamily), VESK_SOCK_DGRAM,
                       VESK_IPPROTO_UDP);
    // The host the answer named; only an answer without one binds the any address.
    if (hr == S_OK) hr = udp->Bind(vesksdk::MakeStringPair(host), *port, 0, nullptr);
    if (hr == S_OK) {
        uint32_t size = kRelayReceiveBuffer;
        tagSTRING value{sizeof size, reinterpret_cast<const char*>(&size)};
        // The value travels as the raw 4 bytes of the number 1,507,328. The result is not checked,
        // since the relay also runs with a smaller buffer.
        udp->SetSockOpt(0, kSocketLevel, kReceiveBuffer, &value);
        if (*port == 0) hr = udp->GetSockAddress(nullptr, nullptr, port, nullptr);
    }
    if (hr != S_OK) {
        if (udp) udp->Close(0);
        return hr;
    }
    *out = udp.get();
    return S_OK;
}

// If the answer names no host, one socket serves both sides and DatagramReadLocked tells them
// apart by the sender. If it does, that address is for the remote side, and the client gets a
// second socket that the host is asked about in an event of its own.
void CVNetProxySocksServerHandler::AssociateLocked(const Request& request, const std::string& answer,
                                                   IUnknown* object) noexcept {
    m_clientUdpPort = request.port;
    if (m_requestFamily != m_localFamily) {
        // The control connection's peer in the datagrams' family: the loopback stays the loopback, and an
        // IPv4 address takes its mapped form.
        uint8_t converted[16] = {};
        if (m_requestFamily == kFamilyInet6) {
            if (m_clientAddress[0] == 127) {
                converted[15] = 1;
            } else {
                std::memcpy(converted, kMappedPrefix, sizeof kMappedPrefix);
                std::memcpy(converted + 12, m_clientAddress, 4);
            }
        } else {
            static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
            if (std::memcmp(m_clientAddress, kLoopback6, 16) == 0) {
                converted[0] = 127;
                converted[3] = 1;
            } else {
                std::memcpy(converted, m_clientAddress + 12, 4);
            }
        }
        std::memcpy(m_clientAddress, converted, sizeof converted);
    }
    std::string host;
    uint16_t port = 0;
    ParseAnswerAddress(answer, &host, &port);
    CInterfacePtr<IVeskRawSocket> remote;
    if (const HRESULT hr = UdpSocketLocked(host, &port, object, &remote); hr != S_OK) {
        FailWithReplyLocked(hr, kReply5Failure, kReply4Failed);
        return;
    }
    CInterfacePtr<IVeskRawSocket> client = remote;
    std::string replyHost;
    uint16_t replyPort = port;
    if (!host.empty()) {
        // The answer named the remote side's host: the client gets a socket of its own.
        std::string lan;
        CInterfacePtr<IUnknown> lanObject;
        const HRESULT decided = AskHostLocked(kUdpBindLan, "udp://*:0", m_requestFamily, &lan, &lanObject);
        // remote is not in m_relaySockets yet, so Close would not reach it; the failures from here
        // on close it themselves.
        if (decided != S_OK) {
            remote->Close(0);
            FailWithReplyLocked(decided, kReply5Refused, kReply4Failed);
            return;
        }
        std::string lanHost;
        uint16_t lanPort = 0;
        ParseAnswerAddress(lan, &lanHost, &lanPort);
        client = nullptr;
        if (const HRESULT hr = UdpSocketLocked(lanHost, &lanPort, lanObject.get(), &client); hr != S_OK) {
            remote->Close(0);
            FailWithReplyLocked(hr, kReply5Failure, kReply4Failed);
            return;
        }
        replyHost = lanHost;
        replyPort = lanPort;
    }
    m_relaySockets[0] = client;
    m_relaySockets[1] = remote;
    m_datagram = true;
    m_state = kSuccessReply;
    uint8_t address[16] = {};
    // With no host to name, the client is given the address by which its own connection reached
    // this side.
    if (replyHost.empty()) LocalAddressLocked(address);
    SendReplyLocked(kReply5Ok, replyHost, address, replyPort);
}

// Ends the connecting phase. Success sends the client the local address of the new connection,
// failure the unreachable code in SOCKS 5 or 91 in SOCKS 4. A completion in any other state is
// ignored.
void CVNetProxySocksServerHandler::ConnectedLocked(uint32_t error) noexcept {
    if (m_state != kConnecting) return;
    if (error != 0) {
        FailWithReplyLocked(static_cast<HRESULT>(error), kReply5Unreachable, kReply4Failed);
        return;
    }
    uint8_t address[16] = {};
    uint16_t port = 0;
    uint32_t family = 0;
    m_relaySockets[1]->GetSockAddress(nullptr, address, &port, &family);
    if (family == kFamilyInet6 && m_requestFamily == kFamilyInet &&
        std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::memmove(address, address + 12, 4);
    }
    m_state = kSuccessReply;
    SendReplyLocked(kReply5Ok, {}, address, port);
}

// The second half of BIND: the routed connection becomes the remote side, and a second reply tells
// the client the peer's address. A failed accept or a wrong peer ends the session with a failure
// reply; there is no second try.
void CVNetProxySocksServerHandler::AcceptedLocked(IVeskIoOperation* accept) noexcept {
    // The route served its one connection.
    m_route = {};
    if (m_state != kBindWaiting) return;
    uint32_t error = 0;
    accept->GetCompletedResult(&error, nullptr, nullptr);
    CInterfacePtr<IVeskTcpSocket> inbound;
    if (error == 0) accept->GetCompletedObject(1, vesksdk::IidOf(inbound), vesksdk::PutVoid(inbound));
    // An accept without an error but also without a socket is turned into a refusal, so inbound is
    // set from here on.
    if (error == 0 && !inbound) error = static_cast<uint32_t>(kConnectionRefused);
    if (error != 0) {
        VESK_LOG(g_logger, 5, "[" << vesksdk::Ptr(this) << "]acceptd, lErrorCode: " << error);
        FailWithReplyLocked(static_cast<HRESULT>(error), kReply5Failure, kReply4Failed);
        return;
    }
    uint8_t address[16] = {};
    uint16_t port = 0;
    uint32_t family = 0;
    if (CInterfaceQIPtr<IVeskNetIoOperation> net(accept); net)
        net->GetPeerAddress(nullptr, address, &port, &family);
    if (family == kFamilyInet6 && std::memcmp(address, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::memmove(address, address + 12, 4);
        std::memset(address + 4, 0, 12);
    }
    // Only the peer the client named may take the bound port over.
    const uint32_t length = m_requestFamily == kFamilyInet ? 4 : 16;
    // Zeros in the compared bytes allow any peer. For IPv4 only the first 4 bytes count, which is
    // why the mapped form was shortened above. The port is not compared.
    if (!IsZero(m_bindPeer, length) && std::memcmp(m_bindPeer, address, length) != 0) {
        inbound->Close(0);
        FailWithReplyLocked(kConnectionRefused, kReply5Failure, kReply4Failed);
        return;
    }
    m_relaySockets[1] = inbound.get();
    m_state = kSuccessReply;
    SendReplyLocked(kReply5Ok, {}, address, port);
}

// The state was set before the reply was sent, so it already names what comes after it: the next
// message, the relay or the failure to report.
void CVNetProxySocksServerHandler::WrittenLocked() noexcept {
    switch (m_state) {
        case kFirstMessage:
        case kUserPassword:
        case kChallengeRequest:
        case kChallengeResponse:
        case kSocks5Request:
            ReadNextLocked(1);
            break;
        case kSuccessReply:
            m_state = kRelaying;
            // The reply has been written before the host's operation completes, so a host that
            // starts the relay on that completion cannot get relayed bytes in front of it.
            vesksdk::CompleteLinkedVeskIoOperation(m_operations[kControl].get(), 0, nullptr);
            break;
        case kFailureReply:
            FailLocked(m_failure);
            break;
        default:
            break;
    }
}

// Question and answer share one key-value set: the host puts its answer under ";context" and
// ";resultp", and a host that writes nothing leaves the question standing as the answer. Without a
// sink the result is E_NOTIMPL, which the callers treat as a refusal.
HRESULT CVNetProxySocksServerHandler::AskHostLocked(std::string_view type, const std::string& context,
                                                    uint32_t family, std::string* answer,
                                                    CInterfacePtr<IUnknown>* object) noexcept {
    if (!m_hostSink) return E_NOTIMPL;
    CInterfacePtr<IKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
    if (!set) return E_OUTOFMEMORY;
    // This method is noexcept, so a failed allocation has to become a result here; escaping, it
    // would end the process.
    try {
        vesksdk::SetKeyvalString(set.get(), ";dattype", type);
        vesksdk::SetKeyvalString(set.get(), ";context", context);
        if (family != 0) vesksdk::SetKeyvalString(set.get(), ";af", std::to_string(family));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    IUnknown* asked = set.get();
    // The host's answer is compared with 0 only: any other value, also 1, refuses.
    const HRESULT decided =
        m_hostSink->OnMessage(MSG_REQUEST, 0, reinterpret_cast<uint64_t>(m_client.get()), &asked);
    if (decided != S_OK) return decided;
    try {
        if (answer != nullptr) vesksdk::GetKeyvalString(set.get(), ";context", answer);
        if (object != nullptr) {
            vesksdk::CObjectSetter setter(1);
            set->Get(vesksdk::MakeStringPair(";resultp"), 0, 0, &setter);
            *object = setter.Object();
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// The reply is copied over the client's message in the control buffer, so a caller must be done
// with the received bytes before it sends.
void CVNetProxySocksServerHandler::SendLocked(const uint8_t* bytes, uint32_t length) noexcept {
    IVeskIoOperation* control = m_operations[kControl].get();
    void* data = nullptr;
    HRESULT hr = control->SetIoBuffer(0, length, length);
    if (hr == S_OK) hr = control->GetIoBufferObject(0, nullptr, &data);
    if (hr == S_OK && data == nullptr) hr = E_POINTER;
    if (hr == S_OK) {
        std::memcpy(data, bytes, length);
        hr = m_client->Write(control, 0);
    }
    // A failure that was being told to the client keeps its own code; otherwise the error of the
    // write is reported.
    if (hr != S_OK && hr != S_FALSE) FailLocked(m_state == kFailureReply ? m_failure : hr);
}

// A SOCKS 4 reply has 8 bytes: 0, code, port, IPv4 address. A SOCKS 5 reply has 10 with an IPv4
// address, 22 with an IPv6 one and 7 plus the name's length with a name. host goes before address,
// and a null address is sent as zeros.
void CVNetProxySocksServerHandler::SendReplyLocked(uint8_t code, const std::string& host,
                                                   const uint8_t* address, uint16_t port) noexcept {
    uint8_t reply[kMaxReply];
    uint32_t length = 0;
    if (m_version == kVersion4) {
        reply[length++] = 0;
        // Success arrives as 0 for either version; failure codes have already been picked for
        // SOCKS 4.
        reply[length++] = code == kReply5Ok ? kReply4Ok : code;
        reply[length++] = static_cast<uint8_t>(port >> 8);
        reply[length++] = static_cast<uint8_t>(port);
        uint8_t v4[4] = {};
        if (!host.empty()) {
            vesksdk::ParseAddress(host, v4, kFamilyInet);
        } else if (address != nullptr) {
            std::memcpy(v4, address, 4);
        }
        std::memcpy(reply + length, v4, 4);
        length += 4;
    } else {
        reply[length++] = kVersion5;
        reply[length++] = code;
        reply[length++] = 0;
        // host is sent as a name even if it is an address in text form. Beyond 255 bytes its
        // length would not fit into one byte, and address is sent instead.
        if (!host.empty() && host.size() <= 255) {
            reply[length++] = kAddressName;
            reply[length++] = static_cast<uint8_t>(host.size());
            std::memcpy(reply + length, host.data(), host.size());
            length += static_cast<uint32_t>(host.size());
        } else {
            const uint8_t type = ReplyAddressFamilyLocked();
            const uint32_t size = type == kAddressIpv4 ? 4 : 16;
            reply[length++] = type;
            if (address != nullptr) {
                std::memcpy(reply + length, address, size);
            } else {
                std::memset(reply + length, 0, size);
            }
            length += size;
        }
        reply[length++] = static_cast<uint8_t>(port >> 8);
        reply[length++] = static_cast<uint8_t>(port);
    }
    SendLocked(reply, length);
}

// Gives the address type of a reply, 1 or 4, and not a family number. It also sets how many bytes
// SendReplyLocked copies, so the address passed there has to be in the request's family.
uint8_t CVNetProxySocksServerHandler::ReplyAddressFamilyLocked() const noexcept {
    return m_requestFamily == kFamilyInet ? kAddressIpv4 : kAddressIpv6;
}

// address must point to 16 zeroed bytes, because turning an IPv6 address into IPv4 fills only the
// first 4. A mapped address is first shortened and then counts as IPv4.
void CVNetProxySocksServerHandler::LocalAddressLocked(uint8_t* address) noexcept {
    uint8_t local[16] = {};
    uint32_t family = 0;
    m_client->GetSockAddress(nullptr, local, nullptr, &family);
    if (family == kFamilyInet6 && std::memcmp(local, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::memmove(local, local + 12, 4);
        std::memset(local + 4, 0, 12);
        family = kFamilyInet;
    }
    if (family == m_requestFamily) {
        std::memcpy(address, local, 16);
    } else if (family == kFamilyInet) {
        // To IPv6: the loopback stays the loopback, anything else becomes the mapped address.
        static constexpr uint8_t kLoopback4[4] = {127, 0, 0, 1};
        if (std::memcmp(local, kLoopback4, 4) == 0) {
            std::memset(address, 0, 16);
            address[15] = 1;
        } else {
            std::memcpy(address, kMappedPrefix, sizeof kMappedPrefix);
            std::memcpy(address + 12, local, 4);
        }
    } else {
        static constexpr uint8_t kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(local, kLoopback6, 16) == 0) {
            const uint8_t loopback[4] = {127, 0, 0, 1};
            std::memcpy(address, loopback, 4);
        } else {
            std::memcpy(address, local + 12, 4);
        }
    }
}

// Tells the client first; the host gets m_failure when the write has ended. Address and port are
// sent as zeros.
void CVNetProxySocksServerHandler::FailWithReplyLocked(HRESULT code, uint8_t reply5,
                                                       uint8_t reply4) noexcept {
    m_state = kFailureReply;
    m_failure = code;
    SendReplyLocked(m_version == kVersion4 ? reply4 : reply5, {}, nullptr, 0);
}

// Completes the host's operation without closing or cancelling anything, which is left to Close.
// The state keeps a later control completion from taking up the negotiation again.
void CVNetProxySocksServerHandler::FailLocked(HRESULT code) noexcept {
    m_state = kFailureReply;
    m_failure = code;
    if (m_operations[kControl])
        vesksdk::CompleteLinkedVeskIoOperation(m_operations[kControl].get(), static_cast<uint32_t>(code),
                                               nullptr);
}

// Makes one operation per side, sizes the buffers and starts the reads. Sockets that give no block
// size are taken for datagram sockets. Both buffers are allocated before the first read, so a
// failed allocation returns with no relay read under way.
HRESULT CVNetProxySocksServerHandler::StartRelayLocked() noexcept {
    for (uint32_t side = 0; side < 2; ++side) {
        if (!m_relaySockets[side]) return E_ACCESSDENIED;
        CInterfacePtr<IVeskNetIoOperation> op;
        HRESULT hr = m_network->CreateVeskIoOperation(m_frame.get(), m_requestFamily, 0, vesksdk::IidOf(op),
                                                      vesksdk::PutVoid(op));
        if (hr != S_OK) return hr;
        op->SetOpParam1(side);
        m_operations[side] = op.get();
        m_finished[side] = false;
    }
    uint32_t block = 0;
    if (m_relaySockets[0]->GetBlockSize(&block) != S_OK) {
        // Datagrams: one size for both sides, at least a whole datagram of the usual size.
        for (uint32_t side = 0; side < 2; ++side) {
            m_relaySizes[side] = block < kDatagramRoom ? kDatagramRoom : block;
            if (const HRESULT hr =
                    m_operations[side]->AllocIoBuffer(0, nullptr, 0, 0, m_relaySizes[side], nullptr);
                hr != S_OK)
                return hr;
        }
        for (uint32_t side = 0; side < 2; ++side) ReadSideLocked(side);
        // The client's control connection is read on: what comes is dropped, its end ends the relay.
        IVeskIoOperation* control = m_operations[kControl].get();
        HRESULT hr = control->SetIoBuffer(0, kNegotiationRoom, 0);
        if (hr == S_OK) hr = m_client->Read(control);
        return hr == S_FALSE ? S_OK : hr;
    }
    for (uint32_t side = 0; side < 2; ++side) {
        uint32_t size = 0;
        m_relaySockets[side]->GetBlockSize(&size);
        // Small blocks are read eight at a time: 1460 gives 11,680, while 16,384 stays as it is. A
        // size of 0 becomes 8192.
        if (size < kSmallBlock) size *= kBlockFactor;
        if (size == 0) size = kSmallBlock;
        m_relaySizes[side] = size;
        if (const HRESULT hr = m_operations[side]->AllocIoBuffer(0, nullptr, 0, 0, size, nullptr); hr != S_OK)
            return hr;
    }
    for (uint32_t side = 0; side < 2; ++side) ReadSideLocked(side);
    return S_OK;
}

// Sets the operation back to its whole buffer first, since the last transfer cut it down to the
// bytes read or pointed it at a header and a payload. A read that cannot start ends the relay.
void CVNetProxySocksServerHandler::ReadSideLocked(uint32_t side) noexcept {
    IVeskIoOperation* op = m_operations[side].get();
    HRESULT hr = op->SetIoBuffer(0, m_relaySizes[side], 0);
    if (hr == S_OK) hr = SideSocket(side)->Read(op);
    if (hr != S_OK && hr != S_FALSE) CloseRelayLocked(hr);
}

// One operation carries one direction: it is read from its side, shown to the sink, written to the
// other side and read again only when that write is done. Each direction therefore has a single
// buffer under way, and a slow receiver holds its sender back.
void CVNetProxySocksServerHandler::RelayReadLocked(uint32_t side, IVeskIoOperation* op) noexcept {
    if (m_relayClosed || !m_relaySink) return;
    uint32_t error = 0, n = 0;
    op->GetCompletedResult(&error, &n, nullptr);
    const uint32_t other = 1 - side;
    if ((error == 0 || error == kEndOfStream) && n == 0) {
        // That side ended: its end is passed on once, as the other side's end of sending, and it is never
        // read again. (A write of nothing would only be retried.)
        m_finished[side] = true;
        uint64_t handle = 0;
        if (SideSocket(other)->GetHandle(kWriteHandle, &handle) == S_OK)
            shutdown(static_cast<SOCKET>(handle), SD_SEND);
        // The opposite direction may still carry data, so the relay ends only when both have
        // ended.
        if (m_finished[other]) CloseRelayLocked(0);
        return;
    }
    if (error != 0) {
        CloseRelayLocked(static_cast<HRESULT>(error));
        return;
    }
    op->SetIoBuffer(0, n, n);
    IUnknown* object = op;
    const HRESULT answer = m_relaySink->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(this), n, &object);
    // The sink may have closed the relay or the whole session during the call, and the sockets may
    // be gone.
    if (m_relayClosed || !m_frame) return;
    if (answer != kRelayWrite) m_finished[side] = true;
    if (answer != kRelayWrite && answer != kRelayLastChunk) {
        if (m_finished[other]) CloseRelayLocked(0);
        return;
    }
    if (const HRESULT hr = SideSocket(other)->Write(op, 0); hr != S_OK && hr != S_FALSE) CloseRelayLocked(hr);
}

// Finds the direction from the socket or the sender, takes the SOCKS header off or puts one on,
// asks the sink and sends. A datagram that breaks the rules is dropped and its operation reads
// again, so a stray one does not end the relay.
void CVNetProxySocksServerHandler::DatagramReadLocked(uint32_t number, IVeskIoOperation* op) noexcept {
    uint32_t error = 0, n = 0;
    op->GetCompletedResult(&error, &n, nullptr);
    void* buffer = nullptr;
    op->GetIoBufferObject(0, nullptr, &buffer);
    CInterfaceQIPtr<IVeskNetIoOperation> net(op);
    if (error != 0 || n == 0 || buffer == nullptr || !net) {
        ReadSideLocked(number);
        return;
    }
    const auto* data = static_cast<const uint8_t*>(buffer);
    uint8_t from[16] = {};
    uint16_t fromPort = 0;
    uint32_t fromFamily = 0;
    net->GetPeerAddress(nullptr, from, &fromPort, &fromFamily);
    if (fromFamily == kFamilyInet6 && m_requestFamily == kFamilyInet &&
        std::memcmp(from, kMappedPrefix, sizeof kMappedPrefix) == 0) {
        std::memmove(from, from + 12, 4);
        std::memset(from + 4, 0, 12);
    }
    const uint32_t length = m_requestFamily == kFamilyInet ? 4 : 16;
    // Only the control connection's peer, from the port it declared, is the client.
    const bool fromClient = fromPort == m_clientUdpPort && std::memcmp(from, m_clientAddress, length) == 0;
    uint32_t side = number;
    // With one shared socket both operations read from it, and only the sender tells the side.
    // With two sockets the operation's number is the side.
    if (m_relaySockets[0].get() == m_relaySockets[1].get()) side = fromClient ? 0 : 1;
    if (m_finished[side] || (side == 0 && !fromClient)) {
        ReadSideLocked(number);
        return;
    }
    const uint32_t header = m_requestFamily == kFamilyInet ? kUdpHeader4 : kUdpHeader6;
    const uint8_t type = m_requestFamily == kFamilyInet ? kAddressIpv4 : kAddressIpv6;
    uint32_t payload = n;
    if (side == 0) {
        // RSV 0, FRAG 0 (no fragments are put together), the request's address type, then the payload.
        if (n <= header || data[0] != 0 || data[1] != 0 || data[2] != 0 || data[3] != type) {
            ReadSideLocked(number);
            return;
        }
        const uint16_t port = static_cast<uint16_t>(data[header - 2] << 8 | data[header - 1]);
        net->SetPeerAddress(0, {0, nullptr}, data + 4, port, m_requestFamily);
        payload = n - header;
        // The header stays in the buffer and is skipped by the offset: of 110 bytes with an IPv4
        // header, 100 are sent from offset 10.
        op->SetIoBuffer(header, payload, payload);
    } else {
        uint8_t* head = m_headers[number];
        std::memset(head, 0, 3);
        head[3] = type;
        std::memcpy(head + 4, from, length);
        head[header - 2] = static_cast<uint8_t>(fromPort >> 8);
        head[header - 1] = static_cast<uint8_t>(fromPort);
        net->SetPeerAddress(0, {0, nullptr}, m_clientAddress, m_clientUdpPort, m_requestFamily);
        // Header and payload are sent from two places, so the payload need not be moved to make
        // room in front of it.
        const IoBufferEntry entries[2] = {{header, head}, {n, buffer}};
        op->SetIoBuffers(entries, 2, 0);
    }
    IUnknown* object = op;
    const HRESULT answer =
        m_relaySink->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(this), payload, &object);
    if (m_relayClosed || !m_frame) return;
    if (answer != kRelayWrite) m_finished[side] = true;
    if (answer != kRelayWrite && answer != kRelayLastChunk) {
        if (m_finished[1 - side]) {
            CloseRelayLocked(0);
        } else {
            // Unlike a stream's, this operation reads on after its side has ended, since on a
            // shared socket it may still bring datagrams for the other direction.
            ReadSideLocked(number);
        }
        return;
    }
    if (const HRESULT hr = SideSocket(1 - side)->Write(op, 0); hr != S_OK && hr != S_FALSE)
        ReadSideLocked(number);
}

// After a last chunk the side is not read again, and the relay ends here if the other side has
// ended too. A write error counts only while the side is still being read.
void CVNetProxySocksServerHandler::RelayWrittenLocked(uint32_t side, IVeskIoOperation* op) noexcept {
    if (m_relayClosed) return;
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    if (m_finished[side]) {
        if (m_finished[1 - side]) CloseRelayLocked(0);
        return;
    }
    if (error != 0) {
        CloseRelayLocked(static_cast<HRESULT>(error));
        return;
    }
    ReadSideLocked(side);
}

// Runs once: the flag is set before the cancel and the sink's call, so neither can start it again.
// The sockets stay open until Close. The sink is held by a reference of its own, because Close may
// empty m_relaySink during the call.
void CVNetProxySocksServerHandler::CloseRelayLocked(HRESULT code) noexcept {
    if (m_relayClosed) return;
    m_relayClosed = true;
    if (m_frame) m_frame->Cancel(0);
    CInterfacePtr<IVeskMessageEvents> sink = m_relaySink;
    if (sink)
        sink->OnMessage(MSG_STATE, reinterpret_cast<uint64_t>(this), static_cast<uint32_t>(code), nullptr);
}

}  // namespace

// On failure Close(1) leaves the client socket open for the caller. As that call also takes the
// frame, the Close(0) of the last release then finds nothing to do. On success the local reference
// ends here, and the session is reached as the completed object of op.
HRESULT StartSocksSession(CVeskNetAgent* agent, IVeskTcpSocket* socket, IVeskNetIoOperation* op,
                          uint32_t timeout) noexcept {
    IVeskIoBridge* made = nullptr;
    if (const HRESULT hr = vesksdk::CreateObject<CVNetProxySocksServerHandler>(&made); hr != S_OK) return hr;
    CInterfacePtr<CVNetProxySocksServerHandler> handler(static_cast<CVNetProxySocksServerHandler*>(made),
                                                        false);
    const HRESULT hr = handler->Start(agent, socket, op, timeout);
    if (hr != S_OK) handler->Close(1);
    return hr;
}

}  // namespace gavrel
