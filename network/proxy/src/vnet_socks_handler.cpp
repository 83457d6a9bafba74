/*
 * Opens TCP connections through a SOCKS 4, 4a or 5 proxy, or waits for inbound ones, over a
 * wrapped lower socket that serves as the control connection. Connect, Bind and Attach start one
 * internal operation to which the caller's is bound. Its completions return through OnMessage to
 * Step, where the methods ending in Locked parse a reply or build a packet under m_lock and note
 * the next I/O in a Next; Run performs it once the lock is free. Read and Write pass to the lower
 * socket when the dialogue is over. Accept must follow Bind, and Close or Detach must precede
 * another Connect.
 */
#include "vnet_socks_handler.h"

#include <cstring>
#include <new>
#include <utility>

#include "pal/random_bytes.h"
#include "socks_reply.h"
#include "tavrin/sdk/address_text.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/wire_values.h"

namespace proxy {

namespace {

using namespace socks;

constinit vesksdk::CModuleLogger g_logger("CVeskPtlSocket(proxy.socks)");

// Dialogue status.
constexpr uint16_t kIdle = 0;
constexpr uint16_t kConnecting = 1;
constexpr uint16_t kMethodSent = 2;
constexpr uint16_t kAccountSent = 3;
constexpr uint16_t kChallengeExchange = 4;
// Also the resting status after the first reply to a bind, until Accept has read the second one,
// and the status while a version 4 target name is being resolved.
constexpr uint16_t kRequestSent = 5;
// Set on failure as well as on success, so it means that the dialogue is over, not that the proxy
// agreed.
constexpr uint16_t kFinished = 6;

// Commands; the code sent is command & 3.
constexpr uint16_t kCommandConnect = 1;
constexpr uint16_t kCommandBind = 2;
// 4 & 3 is 0, which is no request code: an accept sends nothing. It reads the second reply to the
// bind, and this value tells RequestReplyLocked which of the two replies it has.
constexpr uint16_t kCommandAccept = 4;
constexpr uint16_t kCommandMask = 3;

// From this minor version on, a version 4 request carries an unresolved host name to the proxy;
// below it the name is resolved locally before the request goes out.
constexpr uint32_t kMinor4a = 10;
constexpr uint32_t kBindWaitMs = 10000;
constexpr int32_t kAcceptWaitMs = 90000;
constexpr uint32_t kBindPortBase = 10000;
// With the base this gives ports 10000 to 49999, which fit in 16 bits: a random value of 123456
// leaves 3456 and yields port 13456.
constexpr uint32_t kBindPortSpan = 40000;
constexpr uint32_t kAnyLevel = 0xFFFFFFFF;
// The socket plug-in's end of stream: a read that met the peer's end.
constexpr uint32_t kEndOfStream = 1;
// The proxy closed the control connection before the dialogue ended.
constexpr uint32_t kDisconnected = 10101;

constexpr std::string_view kUserIdKey = ";socks4.userid";
constexpr std::string_view kUserIdWhole = "account";

// Returns null for a code outside 1 to 8, and the caller then logs the bare number. The texts fit
// version 5 replies only, so a version 4 refusal is not looked up here.
const char* ReplyText(uint32_t code) noexcept {
    switch (code) {
        case 1:
            return "general socks server failure";
        case 2:
            return "connection not allowed by socks ruleset";
        case 3:
            return "network unreachable";
        case 4:
            return "host unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "ttl expired";
        case 7:
            return "command not supported";
        case 8:
            return "address type not supported";
        default:
            return nullptr;
    }
}

bool IsAddressFamily(int32_t family) noexcept {
    return family == static_cast<int32_t>(kFamily4) || family == static_cast<int32_t>(kFamily6);
}

// Tells a literal address from a host name: the result counts as an address only if
// IsAddressFamily accepts it. Empty text gives 0 without reaching the parser, and callers treat an
// empty host separately.
int32_t FamilyOfText(std::string_view text) noexcept {
    return text.empty() ? 0 : vesksdk::GetAddressFamily(text.data(), static_cast<int32_t>(text.size()));
}

// A random listening port asked of the proxy when the caller gives none.
uint16_t RandomBindPort() noexcept {
    uint32_t value = 0;
    // Without random bytes the value falls back to 0, so the port asked for is 10000 and the bind
    // still goes ahead.
    if (!pal::GetRandomBytes(&value, sizeof value)) value = 0;
    return static_cast<uint16_t>(kBindPortBase + value % kBindPortSpan);
}

}  // namespace

// Usable inside the handler's member functions only, since it calls Self() to tag the line with
// the object it concerns.
#define SOCKS_FAIL_LINE(...) VESK_LOG(g_logger, 5, "[" << vesksdk::Ptr(Self()) << "]" << __VA_ARGS__)

// The work a step leaves for Run, so that the socket, the resolver and the caller's completion are
// called without m_lock held. At most one of write, read and resolve is carried out, in that order
// of preference. The pointers hold their own references, so the operation stays alive after m_op
// has been cleared.
struct CVNetSocksHandler::Next {
    CInterfacePtr<IVeskTcpSocket> control;
    CInterfacePtr<IVeskNetIoOperation> op;
    bool write = false;
    bool read = false;
    bool resolve = false;
    bool complete = false;
    uint32_t code = 0;
    CInterfacePtr<IUnknown> object;  // the completed object of an accept
    // Keeps the caller's accept operation referenced until the Next goes out of scope, which is
    // after the lock has been released.
    CInterfacePtr<IVeskIoOperation> accept;
    HRESULT answer = S_OK;  // E_NOTIMPL lets the core close the internal operation
};

CVNetSocksHandler::CVNetSocksHandler(IVeskNetwork* network, IVeskRawSocket* lower, uint32_t major,
                                     uint32_t minor) noexcept
    : CProxyHandler(network, lower, g_logger), m_major(major), m_minor(minor) {}

// The base class takes the context first, and if it refuses, the user id setting stays as it was.
// A null params, a missing key or a value other than "account" turns the flag off, and version 4
// requests then carry just the user part of the account.
HRESULT CVNetSocksHandler::SetProxyContext(tagSTRING host, uint32_t port, tagSTRING method,
                                           IKeyvalSetter* params) noexcept {
    const HRESULT hr = CoreSetProxyContext(host, port, method, params);
    if (hr != S_OK) return hr;
    std::string userId;
    if (params != nullptr) vesksdk::GetKeyvalString(params, kUserIdKey, &userId);
    common::CMutexGuard guard(m_lock);
    m_wholeAccountAsUserId = userId == kUserIdWhole;
    return S_OK;
}

// Fixes the address family used when a later call gives no literal address. Version 4 forces IPv4;
// otherwise a valid af from the caller wins, and failing that the family of the lower socket. The
// family is read after CoreOpen because the lower socket has to be open to report it.
HRESULT CVNetSocksHandler::Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept {
    CInterfaceQIPtr<IVeskTcpSocket> control(m_wrapped.get());
    // Datagrams through the proxy's relay are not offered: the caller's socket must be the control
    // connection.
    if (!control) return E_NOTIMPL;
    const HRESULT hr = CoreOpen(thread, af, type, protocol);
    if (hr != S_OK) return hr;
    uint32_t family = 0;
    m_wrapped->GetSockAddress(nullptr, nullptr, nullptr, &family);
    common::CMutexGuard guard(m_lock);
    m_controlFamily = family;
    if (m_major == kVersion4)
        m_targetFamily = kFamily4;
    else if (IsAddressFamily(af))
        m_targetFamily = static_cast<uint32_t>(af);
    else
        m_targetFamily = family;
    return S_OK;
}

// Starts the dialogue for Connect and Bind, which have already stored the target and set the
// parameters of op. An error is returned only while op is not yet bound to the internal operation.
// After that the result is S_OK, and a failed connect reaches the caller through the completion of
// op, so a caller must not treat S_OK as connected.
HRESULT CVNetSocksHandler::StartDialogue(IVeskIoOperation* op, uint16_t command, int32_t timeout,
                                         uint32_t priority) noexcept {
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> thread;
    std::string proxyHost;
    uint16_t proxyPort = 0;
    {
        // Copies are taken so that the calls below run without the lock while another thread may
        // close the handler or change the context.
        common::CMutexGuard guard(m_lock);
        frame = m_frame;
        thread = m_thread;
        proxyHost = m_context.host;
        proxyPort = m_context.port;
    }
    CInterfaceQIPtr<IVeskTcpSocket> control(m_wrapped.get());
    if (!frame || !thread || !control) return E_HANDLE;
    CInterfacePtr<IVeskIoOperation> popped;
    HRESULT hr = frame->Pop(0, popped.put());
    CInterfaceQIPtr<IVeskNetIoOperation> internal(popped.get());
    if (hr == S_OK && !internal) hr = E_NOINTERFACE;
    if (hr != S_OK) return hr;
    // Links the caller's operation to the internal one and starts its timeout; completing the
    // internal operation in Run then completes the caller's too. If binding fails, the internal
    // operation goes back for reuse and op is left to the caller.
    if (const HRESULT bound = thread->BindVeskIoOperation(op, internal.get(), kBindAheadFlags, timeout);
        bound != S_OK) {
        vesksdk::RecycleVeskIoOperation(internal.get(), 0);
        return bound;
    }
    {
        // The state must be in place before Connect: its completion can arrive before Connect
        // returns, and Step ignores an operation that is not m_op.
        common::CMutexGuard guard(m_lock);
        m_op = CInterfacePtr<IVeskNetIoOperation>(internal.get());
        m_status = kConnecting;
        m_command = command;
        m_state = kStateDialogue;
        m_have = 0;
    }
    // From here the caller's operation completes whatever happens.
    hr = control->Connect(vesksdk::MakeStringPair(proxyHost), proxyPort, priority, internal.get(), 0);
    // S_FALSE means the connect is pending, so it counts as started just like S_OK.
    if (hr != S_OK && hr != S_FALSE) {
        // If Close has taken m_op in the meantime, FailLocked moves out an empty pointer and Run
        // has nothing to complete.
        Next next;
        {
            common::CMutexGuard guard(m_lock);
            SOCKS_FAIL_LINE("connect, lErrorCode: " << hr << ", lAction: " << command);
            FailLocked(static_cast<uint32_t>(hr), &next);
        }
        Run(next);
    }
    return S_OK;
}

// An already connected socket to the proxy: the dialogue starts as after a connect, with the target the
// handler holds.
HRESULT CVNetSocksHandler::Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                                  IVeskIoOperation* op) noexcept {
    if (type != 0) return E_INVALIDARG;
    CInterfaceQIPtr<IVeskTcpSocket> control(m_wrapped.get());
    if (!control) return E_NOTIMPL;
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> held;
    {
        common::CMutexGuard guard(m_lock);
        // Only an attach that creates the frame starts a dialogue. With a frame already there the
        // local copy stays null, and op, if given, is completed at once with code 0.
        if (!m_frame) {
            if (const HRESULT hr = MakeFrameLocked(thread); hr != S_OK) return hr;
            frame = m_frame;
            held = m_thread;
        }
    }
    if (!frame) {
        if (op != nullptr) vesksdk::CompleteVeskIoOperation(op, 0, nullptr);
        return S_OK;
    }
    CInterfacePtr<IVeskIoOperation> popped;
    HRESULT hr = frame->Pop(0, popped.put());
    CInterfaceQIPtr<IVeskNetIoOperation> internal(popped.get());
    if (hr == S_OK && !internal) hr = E_NOINTERFACE;
    // op may be null: the dialogue then runs on the internal operation alone, with nobody to
    // notify at the end.
    if (hr == S_OK && op != nullptr) {
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
        hr = held->BindVeskIoOperation(op, internal.get(), kBindAheadFlags, 0);
    }
    if (hr != S_OK) {
        if (internal) vesksdk::RecycleVeskIoOperation(internal.get(), 0);
        // Undoes MakeFrameLocked; a frame left behind would make the next Attach report success
        // without any dialogue.
        DropFrame();
        return hr;
    }
    internal->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
    {
        // As in StartDialogue, the state is set before the call that can complete. The operation
        // is marked IO_CONNECT so that its completion enters Step as a finished connect and the
        // greeting or request follows.
        common::CMutexGuard guard(m_lock);
        m_op = CInterfacePtr<IVeskNetIoOperation>(internal.get());
        m_status = kConnecting;
        m_command = kCommandConnect;
        m_state = kStateDialogue;
        m_have = 0;
    }
    hr = m_wrapped->Attach(held.get(), 0, copy, h1, h2, internal.get());
    uint32_t family = 0;
    m_wrapped->GetSockAddress(nullptr, nullptr, nullptr, &family);
    {
        common::CMutexGuard guard(m_lock);
        m_controlFamily = family;
        // An attached socket may have another family than the one seen at Open, so both families
        // are taken again from it; version 4 keeps IPv4 for the target.
        m_targetFamily = m_major == kVersion4 ? kFamily4 : family;
        if (hr != S_OK && hr != S_FALSE) {
            m_op = CInterfacePtr<IVeskNetIoOperation>();
            ResetDialogueLocked();
        }
    }
    return hr;
}

// Checks and stores the target, then hands over to StartDialogue. The status must be idle, so
// after a finished dialogue, even a failed one, the handler needs Close or Detach before it can
// connect again.
HRESULT CVNetSocksHandler::Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                                   int32_t timeout) noexcept {
    if (op == nullptr || port == 0 || port > kPortMax || host.length == 0 || host.text == nullptr)
        return E_INVALIDARG;
    const std::string_view target = vesksdk::ViewOf(host);
    // A longer name would be cut and framed wrong; a NUL would end it early on the proxy.
    if (target.size() > kLengthMax || target.find('\0') != std::string_view::npos) return E_INVALIDARG;
    if (!CInterfaceQIPtr<IVeskTcpSocket>(m_wrapped.get())) return E_ACCESSDENIED;
    // Copying the name can throw, and this method is noexcept, so an allocation failure is turned
    // into an error code here before anything has started.
    try {
        common::CMutexGuard guard(m_lock);
        if (m_status != kIdle) return E_ACCESSDENIED;
        if (!m_frame) return E_HANDLE;
        const int32_t literal = FamilyOfText(target);
        // A name takes the family of the control connection, a literal its own. A version 5 proxy
        // reached over IPv4 with target "::1" gets family 6, while the same target on version 4 is
        // refused, because its request has room for four address bytes only.
        uint32_t family = m_major == kVersion4 ? kFamily4 : m_controlFamily;
        if (IsAddressFamily(literal)) family = static_cast<uint32_t>(literal);
        if (m_major == kVersion4 && family != kFamily4) return E_INVALIDARG;
        m_targetFamily = family;
        m_targetHost.assign(target);
        m_targetPort = port;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
    return StartDialogue(op, kCommandConnect, timeout, priority);
}

// Asks the proxy to listen. The completion of op reports the first reply, after which
// GetSockAddress gives the address a peer should connect to, and Accept waits for that peer.
HRESULT CVNetSocksHandler::Bind(tagSTRING host, uint32_t port, uint32_t, IVeskIoOperation* op) noexcept {
    if (op == nullptr || port > kPortMax) return E_INVALIDARG;
    std::string_view text = vesksdk::ViewOf(host);
    // "*" and an empty host both mean any address: SendRequestLocked sends an empty host as an
    // all-zero address of the target family.
    if (text == "*") text = {};
    if (text.size() > kLengthMax || text.find('\0') != std::string_view::npos) return E_INVALIDARG;
    if (!CInterfaceQIPtr<IVeskTcpSocket>(m_wrapped.get())) {
        if (m_major == kVersion4) VESK_LOG(g_logger, 5, "Socks4 only support to proxy tcp");
        return E_NOTIMPL;
    }
    try {
        common::CMutexGuard guard(m_lock);
        // m_command stays set from the first Connect, Bind or Attach until the dialogue is reset,
        // so a bind is refused after any of them, finished or not.
        if (m_command != 0) return E_ACCESSDENIED;
        if (!m_frame) return E_HANDLE;
        const int32_t literal = FamilyOfText(text);
        if (IsAddressFamily(literal)) {
            if (m_major == kVersion4 && literal != static_cast<int32_t>(kFamily4)) return E_INVALIDARG;
            m_targetFamily = static_cast<uint32_t>(literal);
        }
        m_targetHost.assign(text);
        // Port 0 is replaced by a random one, so the request always names a definite port. The
        // proxy may still choose another; the one it reports ends up in m_boundPort.
        m_targetPort = port != 0 ? port : RandomBindPort();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_BIND);
    return StartDialogue(op, kCommandBind, static_cast<int32_t>(kBindWaitMs), 0);
}

// Waits for the second reply to a bind, which the proxy sends once a peer has connected. It runs
// on a fresh internal operation, because the one used for the bind was given up when the first
// reply completed it.
HRESULT CVNetSocksHandler::Accept(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> thread;
    {
        common::CMutexGuard guard(m_lock);
        if (m_status != kRequestSent || m_command != kCommandBind) return E_ACCESSDENIED;
        frame = m_frame;
        thread = m_thread;
        // Changing the command under the same lock as the check makes a second Accept fail. If the
        // setup below fails, the command goes back to bind, so the caller can try again.
        m_command = kCommandAccept;
    }
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_ACCEPT);
    CInterfacePtr<IVeskIoOperation> popped;
    HRESULT hr = frame ? frame->Pop(0, popped.put()) : E_HANDLE;
    CInterfaceQIPtr<IVeskNetIoOperation> internal(popped.get());
    if (hr == S_OK && !internal) hr = E_NOINTERFACE;
    if (hr == S_OK) hr = thread->BindVeskIoOperation(op, internal.get(), kBindAheadFlags, kAcceptWaitMs);
    if (hr != S_OK) {
        if (internal) vesksdk::RecycleVeskIoOperation(internal.get(), 0);
        common::CMutexGuard guard(m_lock);
        m_command = kCommandBind;
        return hr;
    }
    Next next;
    {
        common::CMutexGuard guard(m_lock);
        m_op = CInterfacePtr<IVeskNetIoOperation>(internal.get());
        // Kept apart from the bound operation because RequestReplyLocked looks in it for a device
        // that the caller wants cloned over the new connection.
        m_accept = op;
        m_have = 0;
        // The second reply has the same layout as the first, so reading starts with the same
        // lengths and m_have back at 0. S_FALSE below tells the caller to wait; a read that cannot
        // start is reported through the completion of op.
        ReadLocked(m_major == kVersion4 ? 8 : 5, &next);
    }
    Run(next);
    return S_FALSE;
}

HRESULT CVNetSocksHandler::Read(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    {
        common::CMutexGuard guard(m_lock);
        // Before the dialogue ends, a read by the caller would take bytes of the proxy's replies
        // out of the stream. Afterwards the operation goes straight to the lower socket and its
        // completion does not concern Step.
        if (m_status != kFinished) return E_ACCESSDENIED;
    }
    return m_wrapped->Read(op);
}

HRESULT CVNetSocksHandler::Write(IVeskIoOperation* op, uint64_t) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    {
        common::CMutexGuard guard(m_lock);
        // Data written during the dialogue would reach the proxy in the middle of its packets, so
        // it is refused until the status is finished.
        if (m_status != kFinished) return E_ACCESSDENIED;
    }
    return m_wrapped->Write(op, 0);
}

// Expects m_lock to be held. The target is kept, since Attach starts a dialogue with whatever
// target the handler holds, and m_op is left to the caller, who has to release it.
void CVNetSocksHandler::ResetDialogueLocked() noexcept {
    m_status = kIdle;
    m_command = 0;
    m_have = 0;
    m_boundHost.clear();
    m_boundPort = 0;
}

// Emptying m_op under the lock disowns the running operation: if its completion arrives later,
// Step finds no match and answers E_NOTIMPL. The references move into locals so that they are
// dropped at the end of the method, outside the lock and after CoreClose.
HRESULT CVNetSocksHandler::Close(uint32_t how) noexcept {
    CInterfacePtr<IVeskNetIoOperation> op;
    CInterfacePtr<IVeskIoOperation> accept;
    {
        common::CMutexGuard guard(m_lock);
        op = std::move(m_op);
        accept = std::move(m_accept);
        ResetDialogueLocked();
    }
    return CoreClose(how);
}

HRESULT CVNetSocksHandler::Detach(uint32_t level) noexcept {
    CInterfacePtr<IVeskNetIoOperation> op;
    CInterfacePtr<IVeskIoOperation> accept;
    {
        common::CMutexGuard guard(m_lock);
        op = std::move(m_op);
        accept = std::move(m_accept);
        ResetDialogueLocked();
    }
    return CoreDetach(level);
}

// Reports the address the proxy gave in its reply, not that of the local socket. Before a command
// has been started the result is S_FALSE and no output is written; before the first reply the host
// is empty and the port 0.
HRESULT CVNetSocksHandler::GetSockAddress(IStringSetter* host, void* address, uint16_t* port,
                                          uint32_t* af) noexcept {
    std::string bound;
    uint16_t boundPort = 0;
    uint32_t family = 0;
    try {
        // The values are copied out first so that the caller's setter is not called with the lock
        // held.
        common::CMutexGuard guard(m_lock);
        if (m_command == 0) return S_FALSE;
        bound = m_boundHost;
        boundPort = m_boundPort;
        family = m_targetFamily;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (af != nullptr) *af = family;
    if (port != nullptr) *port = boundPort;
    if (host != nullptr) host->Set(vesksdk::MakeStringPair(bound));
    if (address != nullptr) vesksdk::ParseAddress(bound, address, family);
    return S_OK;
}

HRESULT CVNetSocksHandler::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                     IUnknown** object) noexcept {
    if (message == MSG_REQUEST) {
        // The frame's cache is empty: a new operation of the network for it.
        CInterfacePtr<ITavrin> frame;
        {
            common::CMutexGuard guard(m_lock);
            frame = m_frame;
        }
        // Only a request from this handler's own frame is served; after the frame is gone or
        // replaced, a late one is declined.
        if (!frame || lparam1 != reinterpret_cast<uintptr_t>(frame.get()) || object == nullptr || !m_network)
            return E_NOTIMPL;
        return m_network->CreateVeskIoOperation(frame.get(), kAnyOperationType, 0, IID_IVeskIoOperation,
                                                reinterpret_cast<void**>(object));
    }
    if (message != MSG_IOCOMPLETE) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
    if (!op) return E_INVALIDARG;
    // The caller may let go of the handler from its completion: it lives to the end of the step.
    CInterfacePtr<CVNetSocksHandler> self(this);
    return Step(op.get(), static_cast<uint32_t>(lparam2 & 0xFFFF));
}

// Runs one step of the dialogue. The same internal operation serves connect, write, read and
// resolve in turn, so one is in flight at a time and action says which has ended. S_OK keeps the
// operation for the next step, while E_NOTIMPL gives it up.
HRESULT CVNetSocksHandler::Step(IVeskIoOperation* op, uint32_t action) noexcept {
    Next next;
    {
        common::CMutexGuard guard(m_lock);
        // Completions of an operation dropped by Close, Detach or an earlier failure end here and
        // cannot disturb a newer dialogue.
        if (!m_op || static_cast<IVeskIoOperation*>(m_op.get()) != op) return E_NOTIMPL;
        uint32_t error = 0;
        uint32_t transferred = 0;
        op->GetCompletedResult(&error, &transferred, nullptr);
        switch (action) {
            case IO_CONNECT:
                ConnectedLocked(op, error, &next);
                break;
            case IO_WRITE:
                WrittenLocked(error, transferred, &next);
                break;
            case IO_READ:
                ReceivedLocked(op, error, transferred, &next);
                break;
            case IO_RESOLVE:
                ResolvedLocked(op, error, &next);
                break;
            default:
                FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), &next);
                break;
        }
    }
    Run(next);
    return next.answer;
}

void CVNetSocksHandler::ConnectedLocked(IVeskIoOperation* op, uint32_t error, Next* next) noexcept {
    if (error != 0) {
        SOCKS_FAIL_LINE("connect, lErrorCode: " << error << ", lAction: " << m_command);
        FailLocked(error, next);
        return;
    }
    // Remembered for RequestReplyLocked, which uses it when the proxy reports an unspecified
    // address. It is cleared first so that no address of an earlier connection survives if the
    // query brings nothing.
    std::memset(m_proxyAddress, 0, sizeof m_proxyAddress);
    if (CInterfaceQIPtr<IVeskNetIoOperation> net(op); net)
        net->GetPeerAddress(nullptr, m_proxyAddress, nullptr, nullptr);
    // Version 4 has no method negotiation: its request, user id included, is the first packet.
    if (m_major == kVersion4) {
        SendRequestLocked(next);
        return;
    }
    uint8_t greeting[kPacketRoom];
    // The first argument says whether there is an account to offer; without one the proxy cannot
    // be offered a method that needs it.
    const uint32_t length = BuildGreeting(!m_context.account.empty(), greeting);
    SendLocked(greeting, length, kMethodSent, next);
}

void CVNetSocksHandler::WrittenLocked(uint32_t error, uint32_t transferred, Next* next) noexcept {
    if (error != 0) {
        SOCKS_FAIL_LINE("send Socks packet, lErrorCode: " << error << "/" << transferred
                                                          << ", lStatus: " << m_status);
        FailLocked(error, next);
        return;
    }
    // A new reply begins, so the next read fills the buffer from offset 0 again.
    m_have = 0;
    switch (m_status) {
        case kMethodSent:
        case kAccountSent:
            ReadLocked(2, next);
            break;
        case kChallengeExchange:
            // Version and count first: a count of 0 ends the message there.
            ReadLocked(2, next);
            break;
        case kRequestSent:
            // A version 4 reply is 8 bytes long. For version 5 the length depends on the address:
            // 5 bytes reach the first address byte, which for a name is its length, so the parser
            // can then ask for the total. An IPv4 reply needs 4 + 4 + 2 = 10 bytes, a 9 letter
            // name 5 + 9 + 2 = 16.
            ReadLocked(m_major == kVersion4 ? 8 : 5, next);
            break;
        default:
            FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
            break;
    }
}

// transferred counts from the start of the buffer, not from the last read. With 5 bytes held, a
// read that adds 5 more reports 10, and a report of 5 means that nothing came. The parsers
// therefore get the whole reply from its first byte every time and keep no state between reads.
void CVNetSocksHandler::ReceivedLocked(IVeskIoOperation* op, uint32_t error, uint32_t transferred,
                                       Next* next) noexcept {
    // The end of the stream, or a read that brought nothing, is the proxy going away: never a reply.
    if (error == kEndOfStream || (error == 0 && transferred <= m_have)) error = kDisconnected;
    if (error != 0) {
        SOCKS_FAIL_LINE("recv Socks packet, lErrorCode: " << error << "/" << transferred
                                                          << ", lStatus: " << m_status);
        FailLocked(error, next);
        return;
    }
    void* data = nullptr;
    op->GetIoBufferObject(0, nullptr, &data);
    // A null buffer or a count beyond the room for a reply must stop here, because the parsers
    // take the length as given.
    if (data == nullptr || transferred > kReplyRoom) {
        FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
        return;
    }
    m_have = transferred;
    const auto* bytes = static_cast<const uint8_t*>(data);
    switch (m_status) {
        case kMethodSent:
            MethodReplyLocked(bytes, transferred, next);
            break;
        case kAccountSent:
            AuthReplyLocked(bytes, transferred, next);
            break;
        case kChallengeExchange:
            ChallengeLocked(bytes, transferred, next);
            break;
        case kRequestSent:
            RequestReplyLocked(bytes, transferred, next);
            break;
        default:
            FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
            break;
    }
}

// Picks the next packet from the method the proxy chose: the request at once, the user and
// password, or the opening of a challenge exchange.
void CVNetSocksHandler::MethodReplyLocked(const uint8_t* data, uint32_t length, Next* next) noexcept {
    uint8_t method = 0;
    const Outcome outcome = ParseMethodReply(data, length, static_cast<uint8_t>(m_major), &method);
    if (outcome.verdict == Verdict::kNeedMore) {
        ReadLocked(outcome.need, next);
        return;
    }
    if (outcome.verdict != Verdict::kOk) {
        SOCKS_FAIL_LINE("Socks packet: ver=" << outcome.value);
        FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
        return;
    }
    if (method == kMethodNone) {
        SendRequestLocked(next);
        return;
    }
    // A proxy that accepts none of the offered methods also ends up here, since its answer is
    // neither of the two known ones.
    if (method != kMethodPassword && method != kMethodChallenge) {
        SOCKS_FAIL_LINE("unknown method: " << uint32_t{method});
        FailLocked(static_cast<uint32_t>(E_NOTIMPL), next);
        return;
    }
    std::string_view user, password;
    SplitAccount(m_context.account, &user, &password);
    if (user.empty()) {
        SOCKS_FAIL_LINE("Socks need account to verify");
        FailLocked(static_cast<uint32_t>(VESK_E_ACCOUNT), next);
        return;
    }
    uint8_t packet[kPacketRoom];
    const uint32_t length2 = method == kMethodPassword ? BuildUserPassword(user, password, packet)
                                                       : BuildChallengeRequest(user, packet);
    // The builders return 0 when the account does not fit the packet; nothing has been sent then,
    // and the caller gets an account error.
    if (length2 == 0) {
        SOCKS_FAIL_LINE("Socks account too long");
        FailLocked(static_cast<uint32_t>(VESK_E_ACCOUNT), next);
        return;
    }
    // The status chosen here decides which parser gets the answer: AuthReplyLocked for a password,
    // ChallengeLocked for a challenge.
    SendLocked(packet, length2, method == kMethodPassword ? kAccountSent : kChallengeExchange, next);
}

void CVNetSocksHandler::AuthReplyLocked(const uint8_t* data, uint32_t length, Next* next) noexcept {
    uint8_t status = 0;
    const Outcome outcome = ParseAuthReply(data, length, &status);
    if (outcome.verdict == Verdict::kNeedMore) {
        ReadLocked(outcome.need, next);
        return;
    }
    if (outcome.verdict != Verdict::kOk) {
        SOCKS_FAIL_LINE("Socks packet: ver=" << outcome.value);
        FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
        return;
    }
    // Any value but 0 is a rejection of the account, reported as an account error to set it apart
    // from a malformed reply.
    if (status != 0) {
        SOCKS_FAIL_LINE("result of verify: " << uint32_t{status});
        FailLocked(static_cast<uint32_t>(VESK_E_ACCOUNT), next);
        return;
    }
    SendRequestLocked(next);
}

// May run several times: the status stays at kChallengeExchange after a response, so WrittenLocked
// reads the next message and it comes back here. A status attribute at the front ends the loop,
// and then the request goes out.
void CVNetSocksHandler::ChallengeLocked(const uint8_t* data, uint32_t length, Next* next) noexcept {
    ChallengeAttribute first;
    const Outcome outcome = ParseChallenge(data, length, &first);
    switch (outcome.verdict) {
        case Verdict::kNeedMore:
            ReadLocked(outcome.need, next);
            return;
        case Verdict::kOk:
            break;
        case Verdict::kBadCount:
            SOCKS_FAIL_LINE("Socks packet: num=" << outcome.value);
            FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
            return;
        case Verdict::kBadAttribute:
            SOCKS_FAIL_LINE("unknown method.type=" << outcome.value);
            FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
            return;
        default:
            SOCKS_FAIL_LINE("Socks packet: ver=" << outcome.value);
            FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
            return;
    }
    // A status attribute of any value ends the exchange: the proxy has judged the response.
    if (first.type == kAttributeStatus) {
        SendRequestLocked(next);
        return;
    }
    std::string_view user, password;
    SplitAccount(m_context.account, &user, &password);
    uint8_t digest[kHmacSize];
    // The digest answers the challenge, so the password itself does not go into the packet. The
    // packet is built in local storage because SendLocked reuses the operation's buffer, which
    // still holds the message just received.
    ChallengeResponse(password, first.value, digest);
    uint8_t packet[kPacketRoom];
    const uint32_t size = BuildChallengeResponse(digest, packet);
    SendLocked(packet, size, kChallengeExchange, next);
}

// Builds the request from the stored target. It can run twice in one dialogue: a version 4 name
// without 4a support leaves for the resolver, and ResolvedLocked calls again with an IPv4 literal,
// which takes the address branch.
void CVNetSocksHandler::SendRequestLocked(Next* next) noexcept {
    const std::string& host = m_targetHost;
    const uint16_t port = static_cast<uint16_t>(m_targetPort);
    const uint8_t command = static_cast<uint8_t>(m_command & kCommandMask);
    uint8_t address[16] = {};
    const int32_t literal = FamilyOfText(host);
    // An empty host counts as an address and leaves the array at zero, the unspecified address a
    // bind to any address needs.
    const bool isAddress = host.empty() || IsAddressFamily(literal);
    if (!host.empty() && isAddress) vesksdk::ParseAddress(host, address, static_cast<uint32_t>(literal));
    uint8_t packet[kPacketRoom];
    uint32_t length = 0;
    if (m_major == kVersion5) {
        length = isAddress ? BuildRequest5Address(command, m_targetFamily, address, port, packet)
                           : BuildRequest5Name(command, host, port, packet);
    } else {
        std::string_view user, password;
        SplitAccount(m_context.account, &user, &password);
        const std::string_view userId = m_wholeAccountAsUserId ? std::string_view(m_context.account) : user;
        if (userId.size() > kLengthMax) {
            SOCKS_FAIL_LINE("Socks account too long");
            FailLocked(static_cast<uint32_t>(VESK_E_ACCOUNT), next);
            return;
        }
        if (isAddress) {
            length = BuildRequest4(command, port, address, userId, {}, packet);
        } else if (m_minor >= kMinor4a) {
            // The address is still all zero here, as the host is a name; the name goes along for
            // the proxy to resolve.
            length = BuildRequest4(command, port, address, userId, host, packet);
        } else {
            // SOCKS 4 carries addresses only: the name is resolved here first.
            m_status = kRequestSent;
            next->resolve = true;
            // Nothing is sent yet. Run hands this operation to the resolver, and its IO_RESOLVE
            // completion continues in ResolvedLocked.
            next->op = m_op;
            return;
        }
    }
    if (length == 0) {
        FailLocked(static_cast<uint32_t>(E_INVALIDARG), next);
        return;
    }
    SendLocked(packet, length, kRequestSent, next);
}

void CVNetSocksHandler::ResolvedLocked(IVeskIoOperation* op, uint32_t error, Next* next) noexcept {
    std::string first;
    if (error == 0) {
        CInterfacePtr<IStringsStack> addresses;
        op->GetCompletedObject(1, IID_IStringsStack, vesksdk::PutVoid(addresses));
        vesksdk::CStringSetter* made = nullptr;
        vesksdk::CreateObject<vesksdk::CStringSetter>(&made);
        CInterfacePtr<vesksdk::CStringSetter> text(made, false);
        if (addresses && text && addresses->Pop(text.get()) == S_OK) first = text->Text();
        // The first address must be IPv4 text, since a version 4 request can carry nothing else.
        // An empty list, a failed pop or an IPv6 address leads to the same name error. The check
        // also ensures that the second pass through SendRequestLocked does not resolve again.
        if (FamilyOfText(first) != static_cast<int32_t>(kFamily4))
            error = static_cast<uint32_t>(VESK_E_NONAME);
    }
    if (error != 0) {
        SOCKS_FAIL_LINE("dns, lErrorCode: " << error << ", lStatus: " << m_status);
        FailLocked(error, next);
        return;
    }
    m_targetHost = std::move(first);
    SendRequestLocked(next);
}

// Handles the reply to a connect, and both replies to a bind, told apart by m_command. The
// operation is completed with code 0 in all three cases, but only the first bind reply leaves the
// dialogue open.
void CVNetSocksHandler::RequestReplyLocked(const uint8_t* data, uint32_t length, Next* next) noexcept {
    BoundAddress bound;
    const Outcome outcome = m_major == kVersion4 ? ParseReply4(data, length, &bound)
                                                 : ParseReply5(data, length, m_targetFamily, &bound);
    switch (outcome.verdict) {
        case Verdict::kNeedMore:
            ReadLocked(outcome.need, next);
            return;
        case Verdict::kOk:
            break;
        case Verdict::kBadVersion:
            SOCKS_FAIL_LINE("Socks packet: ver=" << outcome.value);
            FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
            return;
        case Verdict::kBadReserved:
            SOCKS_FAIL_LINE("Socks packet: rsv=" << outcome.value);
            FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
            return;
        case Verdict::kRefused:
            if (const char* text = m_major == kVersion5 ? ReplyText(outcome.value) : nullptr;
                text != nullptr) {
                SOCKS_FAIL_LINE("Socks packet: " << text);
            } else {
                SOCKS_FAIL_LINE("Socks packet: rep=" << outcome.value);
            }
            // The caller receives the proxy's own reply code as the error: a version 5 refusal
            // with code 5 completes the operation with 5.
            FailLocked(outcome.value, next);
            return;
        case Verdict::kBadFamily:
            SOCKS_FAIL_LINE("Socks packet: IPv" << (outcome.value == kAddressIpv4 ? "4" : "6")
                                                << ", af: " << m_targetFamily);
            FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
            return;
        default:
            SOCKS_FAIL_LINE("unknown address.type=" << outcome.value);
            FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
            return;
    }
    std::string host;
    try {
        if (bound.type == kAddressName) {
            host.assign(bound.name);
        } else {
            const uint32_t family = bound.type == kAddressIpv4 ? kFamily4 : kFamily6;
            m_op->SetPeerAddress(0, tagSTRING{0, nullptr}, bound.address, bound.port, family);
            vesksdk::AddressToString(&host, bound.address, family);
            // An unspecified address means "where you reached me".
            if (host.empty() && family == m_controlFamily)
                vesksdk::AddressToString(&host, m_proxyAddress, m_controlFamily);
        }
    } catch (const std::bad_alloc&) {
        FailLocked(static_cast<uint32_t>(E_OUTOFMEMORY), next);
        return;
    }
    if (m_command == kCommandAccept) {
        // From now on the target is the peer that connected, not the address asked for in the
        // bind.
        m_targetHost = host;
        m_targetPort = bound.port;
        m_status = kFinished;
        m_state = kStatePassing;
        // The accepted connection is this handler's control connection; a device the caller put in its
        // operation gets a clone over it.
        CInterfacePtr<IVeskIoDevice> given;
        if (m_accept) vesksdk::HolderGetInto(m_accept.get(), HOLDER_OP_DEVICE, 0, &given);
        IUnknown* self = static_cast<IVeskTcpSocket*>(this);
        if (given) {
            CInterfacePtr<IVeskIoDevice> clone;
            if (given->Clone(self, IID_IVeskIoDevice, vesksdk::PutVoid(clone)) == S_OK && clone) {
                clone->Attach(nullptr, 1, 0, nullptr, nullptr, nullptr);
                next->object = CInterfacePtr<IUnknown>(static_cast<IUnknown*>(clone.get()));
            }
        }
        // Without a device, or if it could not be cloned, the caller gets this handler as the
        // accepted object.
        if (!next->object) next->object = CInterfacePtr<IUnknown>(self);
        next->complete = true;
        next->code = 0;
        next->op = m_op;
        next->accept = std::move(m_accept);
        // next->op holds its own reference, so the operation can still be completed by Run while
        // the handler already counts it as gone.
        m_op = CInterfacePtr<IVeskNetIoOperation>();
        next->answer = E_NOTIMPL;
        return;
    }
    m_boundHost = std::move(host);
    m_boundPort = bound.port;
    next->complete = true;
    next->code = 0;
    next->op = m_op;
    next->answer = E_NOTIMPL;
    if (m_command == kCommandBind) {
        // The proxy listens; Accept reads its second reply.
        m_op = CInterfacePtr<IVeskNetIoOperation>();
        return;
    }
    m_status = kFinished;
    m_state = kStatePassing;
    m_op = CInterfacePtr<IVeskNetIoOperation>();
}

// Copies the packet into the operation's own buffer, so the local array of the calling method may
// vanish before Run writes it. The status changes only once the buffer is ready, and it names the
// reply to expect after the write.
void CVNetSocksHandler::SendLocked(const uint8_t* bytes, uint32_t length, uint16_t status,
                                   Next* next) noexcept {
    void* data = nullptr;
    HRESULT hr = m_op->SetIoBuffer(0, length, length);
    if (hr == S_OK) hr = m_op->GetIoBufferObject(0, nullptr, &data);
    if (hr == S_OK && data == nullptr) hr = E_POINTER;
    if (hr != S_OK) {
        FailLocked(static_cast<uint32_t>(hr), next);
        return;
    }
    std::memcpy(data, bytes, length);
    m_status = status;
    next->write = true;
    next->op = m_op;
}

// need is the total length of the reply so far known, not the number of bytes to add. With 5 bytes
// held and need 10, it reads 5 bytes to offset 5.
void CVNetSocksHandler::ReadLocked(uint32_t need, Next* next) noexcept {
    // Only what the reply still lacks, at the current offset: the next reply stays in the stream.
    if (need > kReplyRoom || need <= m_have) {
        FailLocked(static_cast<uint32_t>(VESK_E_PROTOCOL), next);
        return;
    }
    HRESULT hr = m_op->SetIoBuffer(m_have, need - m_have, need - m_have);
    if (hr != S_OK) {
        FailLocked(static_cast<uint32_t>(hr), next);
        return;
    }
    next->read = true;
    next->op = m_op;
}

// Ends the dialogue from any step, with m_lock held. Both operations move into next, so later
// completions find no m_op, and any I/O noted earlier in the step is cancelled. Run then completes
// the caller's operation with the code.
void CVNetSocksHandler::FailLocked(uint32_t code, Next* next) noexcept {
    m_status = kFinished;
    m_state = kStatePassing;
    next->complete = true;
    next->code = code;
    next->op = std::move(m_op);
    next->accept = std::move(m_accept);
    next->write = next->read = next->resolve = false;
    next->answer = E_NOTIMPL;
}

// Must be called without m_lock: it takes the lock itself for short stretches, and the completion
// may run code of the caller that calls back into the handler.
void CVNetSocksHandler::Run(Next& next) noexcept {
    CInterfaceQIPtr<IVeskTcpSocket> control(m_wrapped.get());
    HRESULT hr = S_OK;
    if (next.write) {
        hr = control->Write(next.op.get(), 0);
    } else if (next.read) {
        hr = control->Read(next.op.get());
    } else if (next.resolve) {
        CInterfacePtr<IVeskDnsResolver> resolver;
        hr = vesksdk::HolderGetInto(m_wrapped.get(), HOLDER_RESOLVER, kAnyLevel, &resolver);
        if (hr == S_OK && !resolver) hr = static_cast<HRESULT>(VESK_E_NONAME);
        std::string host;
        {
            // The name is copied under the lock, as Close or another call may touch the handler
            // while the resolver is being set up.
            common::CMutexGuard guard(m_lock);
            host = m_targetHost;
        }
        // Each call runs only if those before it succeeded, so a missing resolver or a rejected
        // host skips the commit and is handled as a start failure below.
        if (hr == S_OK) hr = next.op->SetHost(vesksdk::MakeStringPair(host), 0);
        if (hr == S_OK) hr = next.op->SetOpParam1(0);
        if (hr == S_OK) hr = resolver->Commit(next.op.get(), 0);
    }
    if (hr != S_OK && hr != S_FALSE && !next.complete) {
        {
            common::CMutexGuard guard(m_lock);
            if (next.resolve) {
                SOCKS_FAIL_LINE("dns, lErrorCode: " << hr << ", lStatus: " << m_status);
            } else {
                SOCKS_FAIL_LINE((next.write ? "send" : "recv")
                                << " Socks packet, lErrorCode: " << hr << "/0, lStatus: " << m_status);
            }
        }
        // The operation did not start: its completion will not come, so the caller's completes here.
        next.complete = true;
        next.code = static_cast<uint32_t>(hr);
        common::CMutexGuard guard(m_lock);
        m_status = kFinished;
        m_state = kStatePassing;
        m_op = CInterfacePtr<IVeskNetIoOperation>();
        m_accept = CInterfacePtr<IVeskIoOperation>();
    }
    // Comes last, when the state is settled and the lock released. An operation that was only
    // started is not completed here; its own completion brings the dialogue back to Step.
    if (next.complete && next.op)
        vesksdk::CompleteLinkedVeskIoOperation(next.op.get(), next.code, next.object.get());
}

// Accepts every context. An account that is missing or too long shows up during the dialogue, when
// the proxy's chosen method makes it matter.
HRESULT CVNetSocksHandler::CheckContext(std::string_view, const std::string&, ProxyContext*) { return S_OK; }

// Makes a handler with the same protocol version over the cloned socket. The settings are copied
// under this object's lock, while the running operation and dialogue status are not copied here.
// made is written only on success.
HRESULT CVNetSocksHandler::NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept {
    CVNetSocksHandler* sibling = nullptr;
    if (const HRESULT hr =
            vesksdk::CreateObject<CVNetSocksHandler>(&sibling, m_network.get(), clone, m_major, m_minor);
        hr != S_OK)
        return hr;
    {
        common::CMutexGuard guard(m_lock);
        sibling->InheritFrom(*this);
        sibling->m_wholeAccountAsUserId = m_wholeAccountAsUserId;
        sibling->m_controlFamily = m_controlFamily;
        sibling->m_targetFamily = m_targetFamily;
    }
    *made = sibling->Self();
    return S_OK;
}

// Takes an operation from the frame; if the frame has none cached, it asks for one through
// MSG_REQUEST, which OnMessage answers.
HRESULT CVNetSocksHandler::NewAttachOperation(ITavrin* frame, CInterfacePtr<IVeskIoOperation>* out) noexcept {
    return frame->Pop(0, out->put());
}

}  // namespace proxy
