/*
 * Logs in to an FTP proxy for the caller, then passes calls straight to the wrapped socket. Before
 * kFtpThrough, CoreRead ties the caller's read to an internal one whose completion reaches
 * DialogueMessage. That picks the next command by state and reply class, and Send issues it and
 * reads again on the same internal operation. The dialogue ends in Finish, which hands over the
 * last reply or error, or pauses at kFtpAwaitUser, where Request adds the target to the caller's
 * own USER. m_lock guards state and log-in data and is released before the wrapped socket is
 * called.
 */
#include "vnet_proxy_ftpx_handler.h"

#include <new>

#include "http_proxy_auth.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace proxy {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskPtlSocket(proxy.ftpx)");

// The log-in commands a FTP proxy knows: a user name with the target in it, an OPEN or a SITE of the target.
constexpr std::string_view kUser = "USER";
constexpr std::string_view kOpen = "OPEN";
constexpr std::string_view kSite = "SITE";
constexpr std::string_view kPass = "PASS";
constexpr std::string_view kAnonymousKey = ";anonymous";
// An e-mail-style password for a proxy account without one.
constexpr std::string_view kAnonymousDefault = "guest@x";
constexpr uint32_t kFtpPort = 21;

// Gives the first digit of a three-digit reply code: "230" gives 2, "331" gives 3. A missing reply
// or a code of another form gives 0, which matches none of the classes the dialogue goes on with.
uint32_t ClassOf(INetmsg* reply) noexcept {
    if (reply == nullptr) return 0;
    tagSTRING first{};
    if (reply->GetStartLine(&first, nullptr, nullptr) != S_OK) return 0;
    const std::string_view text = vesksdk::ViewOf(first);
    if (text.size() != 3) return 0;
    uint32_t code = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + static_cast<uint32_t>(c - '0');
    }
    return code / 100;
}

// Finds the caller's operation tied to an internal one. With unlink false the tie stays for later
// steps of the dialogue; with true it is cut, as is done just before the caller's operation is
// posted.
CInterfacePtr<IVeskIoOperation> Linked(IVeskIoOperation* internal, bool unlink) noexcept {
    CInterfacePtr<IVeskIoOperation> caller;
    vesksdk::GetLinkedVeskIoOperation(internal, unlink, IID_IVeskIoOperation, vesksdk::PutVoid(caller));
    return caller;
}

}  // namespace

// The default password holds until SetProxyContext stores another.
CVNetProxyFtpxHandler::CVNetProxyFtpxHandler(IVeskNetwork* network, INet* inner) noexcept
    : CProxyHandler(network, inner, g_logger), m_anonymous(kAnonymousDefault) {}

HRESULT CVNetProxyFtpxHandler::Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                                       int32_t timeout) noexcept {
    // The target goes into a command line.
    const std::string_view target = vesksdk::ViewOf(host);
    // Checked before the state, so a bad host or port gives E_INVALIDARG even on a handler that is
    // already in use.
    if (target.empty() || httpauth::HasUnsafe(target, true) || port == 0 || port > kPortMax)
        return E_INVALIDARG;
    {
        common::CMutexGuard guard(m_lock);
        if (m_state != kFtpIdle) return E_ACCESSDENIED;
    }
    return ConnectThroughProxy(host, port, priority, op, timeout);
}

HRESULT CVNetProxyFtpxHandler::SetProxyContext(tagSTRING host, uint32_t port, tagSTRING method,
                                               IKeyvalSetter* params) noexcept {
    const HRESULT hr = CoreSetProxyContext(host, port, method, params);
    if (hr != S_OK) return hr;
    try {
        std::string anonymous;
        if (params != nullptr) vesksdk::GetKeyvalString(params, kAnonymousKey, &anonymous);
        // An unusable value is not an error: it is emptied and the default takes its place below.
        if (httpauth::HasUnsafe(anonymous)) anonymous.clear();
        common::CMutexGuard guard(m_lock);
        m_anonymous = anonymous.empty() ? std::string(kAnonymousDefault) : anonymous;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CVNetProxyFtpxHandler::Request(tagSTRING a, tagSTRING b, IUnknown* head,
                                       IVeskIoOperation* op) noexcept {
    uint32_t state = kFtpIdle;
    std::string target;
    try {
        common::CMutexGuard guard(m_lock);
        state = m_state;
        // The target is needed only for rewriting USER, so the other states skip building it.
        if (state == kFtpAwaitUser) target = httpauth::Authority(m_targetHost, m_targetPort, kFtpPort);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    CInterfaceQIPtr<INet> inner(m_wrapped.get());
    if (!inner) return E_NOTIMPL;
    if (state == kFtpThrough) return inner->Request(a, b, head, op);
    if (state != kFtpAwaitUser) return E_ACCESSDENIED;
    const std::string_view argument = vesksdk::ViewOf(b);
    // While the user is awaited only USER is taken, in exact upper case and with a name. The
    // argument becomes part of a command line, so unsafe text is refused.
    if (vesksdk::ViewOf(a) != kUser || argument.empty() || httpauth::HasUnsafe(argument)) return E_INVALIDARG;
    std::string named;
    try {
        // For user "joe" and target "host" the proxy receives "USER joe@host".
        named.assign(argument).append("@").append(target);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    {
        common::CMutexGuard guard(m_lock);
        // The lock was free while the text was built, so the state is tested again. Of two callers
        // that both saw kFtpAwaitUser, only one gets to send; the other gets E_ACCESSDENIED.
        if (m_state != kFtpAwaitUser) return E_ACCESSDENIED;
        m_state = kFtpThrough;
    }
    return inner->Request(a, vesksdk::MakeStringPair(named), head, op);
}

HRESULT CVNetProxyFtpxHandler::CoreRead(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
    uint32_t state = kFtpIdle;
    {
        common::CMutexGuard guard(m_lock);
        state = m_state;
        thread = m_thread;
        frame = m_frame;
    }
    if (state == kFtpThrough) return m_wrapped->Read(op);
    if (!frame || !thread) return E_HANDLE;
    CInterfacePtr<IVeskIoOperation> internal;
    if (const HRESULT hr = frame->CreateVeskIoOperation(0, 0, internal.put()); hr != S_OK || !internal)
        return hr != S_OK ? hr : E_OUTOFMEMORY;
    // The caller's operation is marked as a read before the internal read starts, because its
    // completion may be posted before this method returns.
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
    if (const HRESULT hr = thread->BindVeskIoOperation(op, internal.get(), kBindAheadFlags, 0); hr != S_OK)
        return hr;
    const HRESULT hr = m_wrapped->Read(internal.get());
    // The error is returned directly, so the tie is cut and no completion is posted for the same
    // operation later. S_FALSE counts as a started read and keeps the tie.
    if (hr != S_OK && hr != S_FALSE) Linked(internal.get(), true);
    return hr;
}

HRESULT CVNetProxyFtpxHandler::CoreWrite(IVeskIoOperation* op, uint64_t ttl) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    {
        common::CMutexGuard guard(m_lock);
        // Writes from the caller would mix with the log-in commands, so they are refused until the
        // dialogue is over.
        if (m_state != kFtpThrough) return E_ACCESSDENIED;
    }
    return m_wrapped->Write(op, ttl);
}

// Ends the dialogue, after a failure as well as after success. The state changes before the post,
// so that a caller reacting to the completion finds its next call passed straight on. An error of
// 0 does not mean the proxy agreed: the caller has to look at the reply. The return value is
// E_NOTIMPL whether or not a caller was found.
HRESULT CVNetProxyFtpxHandler::Finish(IVeskIoOperation* internal, uint32_t error, IUnknown* reply) noexcept {
    {
        common::CMutexGuard guard(m_lock);
        m_state = kFtpThrough;
    }
    const CInterfacePtr<IVeskIoOperation> caller = Linked(internal, true);
    if (caller) {
        if (reply != nullptr) caller->SetCompletedObject(reply);
        caller->SetCompletedResult(error);
        vesksdk::PostVeskIoOperationToOwner(caller.get());
    }
    return E_NOTIMPL;
}

// Sends one command and starts the read for its reply. The new state is set first, because the
// reply may be handled on another thread before this method returns and must be judged by that
// state.
HRESULT CVNetProxyFtpxHandler::Send(IVeskIoOperation* internal, std::string_view command,
                                    std::string_view argument, uint32_t next) noexcept {
    {
        common::CMutexGuard guard(m_lock);
        m_state = next;
    }
    CInterfaceQIPtr<INet> inner(m_wrapped.get());
    HRESULT hr = inner ? inner->Request(vesksdk::MakeStringPair(command), vesksdk::MakeStringPair(argument),
                                        nullptr, nullptr)
                       : E_NOTIMPL;
    if (hr == S_OK || hr == S_FALSE) {
        // The internal operation is used again for each reply, so its buffer size is reset before
        // the next read.
        internal->SetIoBufferSize(0);
        hr = m_wrapped->Read(internal);
    }
    // A command or read that could not start brings no completion to wait for, so the caller is
    // told here.
    if (hr != S_OK && hr != S_FALSE) return Finish(internal, static_cast<uint32_t>(hr), nullptr);
    return S_OK;
}

HRESULT CVNetProxyFtpxHandler::SendTarget(IVeskIoOperation* internal) noexcept {
    try {
        std::string method;
        std::string target;
        {
            // The inner scope releases the lock before Send, which takes m_lock itself. The copies
            // keep the text valid after that.
            common::CMutexGuard guard(m_lock);
            method = m_context.method;
            target = httpauth::Authority(m_targetHost, m_targetPort, kFtpPort);
        }
        // The next state is already kFtpThrough, so the reply to this command goes to the caller
        // whatever its class.
        return Send(internal, method, target, kFtpThrough);
    } catch (const std::bad_alloc&) {
        return Finish(internal, static_cast<uint32_t>(E_OUTOFMEMORY), nullptr);
    }
}

HRESULT CVNetProxyFtpxHandler::DialogueMessage(IVeskIoOperation* internal, uint64_t action) noexcept {
    if (action != IO_CONNECT && action != IO_READ) return E_NOTIMPL;
    const CInterfacePtr<IVeskIoOperation> caller = Linked(internal, false);
    // Without a tied caller the completion is not part of a dialogue and is left to others.
    if (!caller) return E_NOTIMPL;
    uint32_t error = 0;
    internal->GetCompletedResult(&error, nullptr, nullptr);
    if (error != 0) return Finish(internal, error, nullptr);
    CInterfacePtr<INetmsg> reply;
    internal->GetCompletedObject(1, IID_INetmsg, vesksdk::PutVoid(reply));
    IUnknown* object = reply.get();
    const uint32_t kind = ClassOf(reply.get());
    uint32_t state = kFtpIdle;
    std::string user;
    std::string password;
    std::string method;
    try {
        // State and log-in data are copied under one lock, so the step below works on values from
        // the same moment.
        common::CMutexGuard guard(m_lock);
        state = m_state;
        user = m_context.user;
        // An empty account password is replaced by the anonymous one, so PASS has text to send.
        password = m_context.password.empty() ? m_anonymous : m_context.password;
        method = m_context.method;
    } catch (const std::bad_alloc&) {
        return Finish(internal, static_cast<uint32_t>(E_OUTOFMEMORY), nullptr);
    }
    switch (state) {
        case kFtpGreeting: {
            caller->SetCompletedObject(object);
            // The greeting's text also lands in the caller's buffer.
            if (reply) {
                tagSTRING code{};
                tagSTRING text{};
                reply->GetStartLine(&code, &text, nullptr);
                std::string line;
                try {
                    line.assign(vesksdk::ViewOf(code))
                        .append(" ")
                        .append(vesksdk::ViewOf(text))
                        .append("\r\n");
                } catch (const std::bad_alloc&) {
                    line.clear();
                }
                const auto n = static_cast<uint32_t>(line.size());
                // Code "220" and text "ready" give "220 ready" with its line end, 11 bytes. If the
                // text could not be built, n is 0 and the caller gets only the reply object.
                if (n != 0 && caller->AllocIoBuffer(0, line.data(), 0, n, n, nullptr) == S_OK)
                    caller->SetTransferred(n);
            }
            // Only class 2 starts the log-in; any other greeting ends the dialogue and is handed
            // over with error 0.
            if (kind != 2) return Finish(internal, 0, object);
            if (!user.empty()) return Send(internal, kUser, user, kFtpUserSent);
            return SendTarget(internal);
        }
        case kFtpUserSent:
            // Class 3 means the proxy wants a password next.
            if (kind == 3) return Send(internal, kPass, password, kFtpPassSent);
            if (kind == 2) return SendTarget(internal);
            return Finish(internal, 0, object);
        case kFtpPassSent:
            // With method USER the target travels in the caller's own USER command. Finish is not
            // used here because it would set kFtpThrough, and Request would then pass that command
            // on without the target.
            if (kind == 2 && method == kUser) {
                {
                    common::CMutexGuard guard(m_lock);
                    m_state = kFtpAwaitUser;
                }
                const CInterfacePtr<IVeskIoOperation> done = Linked(internal, true);
                done->SetCompletedObject(object);
                done->SetCompletedResult(0);
                vesksdk::PostVeskIoOperationToOwner(done.get());
                return E_NOTIMPL;
            }
            if (kind == 2) return SendTarget(internal);
            return Finish(internal, 0, object);
        case kFtpAwaitUser:
        case kFtpThrough:
            return Finish(internal, 0, object);
        default:
            return SendTarget(internal);
    }
}

HRESULT CVNetProxyFtpxHandler::CheckContext(std::string_view method, const std::string& account,
                                            ProxyContext* context) {
    const size_t colon = account.find(':');
    // Without a colon the position is npos, and assign then takes the whole account as the user.
    // These string copies may throw, and this method does not catch that.
    context->user.assign(account, 0, colon);
    context->password = colon == std::string::npos ? std::string() : account.substr(colon + 1);
    // Without a method the account decides: a user selects USER, none selects OPEN. The names must
    // match exactly, so "open" is refused.
    if (method.empty()) method = context->user.empty() ? kOpen : kUser;
    if (method != kUser && method != kOpen && method != kSite) return E_INVALIDARG;
    // USER needs a proxy user to log in with first. Context already holds the new user and
    // password when a method is refused.
    if (method == kUser && context->user.empty()) return E_INVALIDARG;
    context->method.assign(method);
    return S_OK;
}

HRESULT CVNetProxyFtpxHandler::NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept {
    CInterfaceQIPtr<INet> inner(clone);
    // The dialogue sends its commands through INet, so a clone without that interface cannot be
    // wrapped.
    if (!inner) return E_NOINTERFACE;
    CVNetProxyFtpxHandler* sibling = nullptr;
    if (const HRESULT hr =
            vesksdk::CreateObject<CVNetProxyFtpxHandler>(&sibling, m_network.get(), inner.get());
        hr != S_OK)
        return hr;
    {
        // One lock covers both copies, so the inherited settings and the anonymous password belong
        // together.
        common::CMutexGuard guard(m_lock);
        sibling->InheritFrom(*this);
        sibling->m_anonymous = m_anonymous;
    }
    *made = sibling->Self();
    return S_OK;
}

}  // namespace proxy
