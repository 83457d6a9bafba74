/*
 * Carries a socket's traffic through an HTTP proxy, either inside a CONNECT tunnel or as requests
 * forwarded with absolute URIs. A caller's operation is linked to an internal one, whose
 * completions arrive in DialogueMessage; reads go on to OnReply, and the caller's operation is
 * unlinked and handed back when its part is over. m_state steers everything: idle, then one of the
 * waiting states, then done, after which requests, reads and writes go straight to the inner
 * socket. m_method, m_uri and m_headers keep the request in flight so that a challenge or a
 * redirect can be met by sending it again. m_lock guards these fields and is held only to copy or
 * set them, not across calls into the inner socket.
 */
#include "vnet_proxy_http_handler.h"

#include <mutex>
#include <new>

#include "http_proxy_auth.h"
#include "pal/random_bytes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/model_object.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/proxy_codec.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/wire_values.h"

namespace proxy {

namespace {

constinit vesksdk::CModuleLogger g_logger("CVeskPtlSocket(proxy.http)");

constexpr std::string_view kBasic = "Basic";
constexpr std::string_view kDigest = "Digest";
constexpr std::string_view kConnect = "CONNECT";
constexpr std::string_view kHttpScheme = "http://";
constexpr uint32_t kHttpPort = 80;
// Stored in parameter 1 of the internal operation once the dialogue has used its single extra
// round. OnReply reads it back to stop a second redirect, challenge answer or interim reply from
// looping; 0 means the round is still free.
constexpr uint32_t kRetryMark = 1;
// Each byte becomes two hex digits, so 8 bytes give a cnonce of 16 characters.
constexpr uint32_t kCnonceBytes = 8;

// Header names of the dialogue.
constexpr std::string_view kHost = "Host";
constexpr std::string_view kAccept = "Accept";
constexpr std::string_view kConnection = "Connection";
constexpr std::string_view kProxyConnection = "Proxy-Connection";
constexpr std::string_view kProxyAuthorization = "Proxy-Authorization";
constexpr std::string_view kProxyAuthenticate = "Proxy-Authenticate";
constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kLocation = "Location";
constexpr std::string_view kKeepAlive = "Keep-Alive";

std::mutex g_cnonceLock;
// Shared by all handlers in the process and guarded by g_cnonceLock. While it is not empty,
// NewCnonce returns it unchanged.
std::string g_cnonceForTest;

std::string NewCnonce() {
    {
        std::scoped_lock lock(g_cnonceLock);
        if (!g_cnonceForTest.empty()) return g_cnonceForTest;
    }
    uint8_t bytes[kCnonceBytes] = {};
    // A failed random source yields an empty string, not a predictable cnonce made from the zeroed
    // buffer.
    if (!pal::GetRandomBytes(bytes, sizeof bytes)) return {};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const uint8_t b : bytes) {
        // High half first: the byte 0x3C becomes "3C".
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0xF]);
    }
    return text;
}

std::string BasicOf(std::string_view account) {
    std::string encoded;
    vesksdk::Base64Encode(account.data(), account.size(), &encoded);
    return std::string(kBasic) + " " + encoded;
}

// Copies every text entry of a key-value set into another, in order.
class CCopyKeyvalEvent final
    : public vesksdk::CComObject<CCopyKeyvalEvent, vesksdk::CSingleThreadModelObject, IVeskMessageEvents> {
public:
    // The object lives on the stack in Request. The reference it takes on itself keeps a balanced
    // AddRef and Release by the exporter from bringing the count to zero and destroying it. The
    // target is borrowed without a reference and must outlive this object.
    explicit CCopyKeyvalEvent(IKeyvalSetter* target) noexcept : m_target(target) { AddRef(); }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        // The two parameters carry pointers to the name and value strings; other messages and null
        // pointers are passed over.
        if (message != MSG_STATE || lparam1 == 0 || lparam2 == 0) return S_OK;
        const tagSTRING name = *reinterpret_cast<const tagSTRING*>(lparam1);
        const tagSTRING value = *reinterpret_cast<const tagSTRING*>(lparam2);
        // Entries with an empty value are not copied.
        if (value.length == 0) return S_OK;
        // A failed copy is only remembered, so the export runs to its end; Request checks Failed()
        // afterwards and gives up before anything is sent.
        if (m_target->Set(name, 1, value) != S_OK) m_failed = true;
        return S_OK;
    }
    bool Failed() const noexcept { return m_failed; }

private:
    IKeyvalSetter* m_target;
    bool m_failed = false;
};

// The first start-line field as a number; 0 when missing or not a number.
uint32_t StatusOf(INetmsg* reply) noexcept {
    if (reply == nullptr) return 0;
    tagSTRING first{};
    if (reply->GetStartLine(&first, nullptr, nullptr) != S_OK) return 0;
    const std::string_view text = vesksdk::ViewOf(first);
    // At most three digits are accepted, so the sum cannot overflow: "407" gives 407, while "2000"
    // or "4x7" gives 0. OnReply divides the result by 100 to pick its branch, and 0 lands in the
    // default one.
    if (text.empty() || text.size() > 3) return 0;
    uint32_t code = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        code = code * 10 + static_cast<uint32_t>(c - '0');
    }
    return code;
}

constexpr uint32_t kNoContent = 204;
constexpr uint32_t kNotModified = 304;

// True when body bytes follow a reply's head: a chunked or non-zero length, or one that runs to the close.
bool HasBody(INetmsg* reply, uint32_t status) {
    // 1xx, 204 and 304 replies end at their head whatever their headers say. Waiting for a body
    // here would stall the dialogue.
    if (status / 100 == 1 || status == kNoContent || status == kNotModified) return false;
    std::string value;
    if (vesksdk::GetKeyvalString(reply, "Transfer-Encoding", &value) == S_OK) return true;
    // With neither a transfer encoding nor a length, the body runs until the peer closes, so it
    // counts as present.
    if (vesksdk::GetKeyvalString(reply, "Content-Length", &value) != S_OK) return true;
    // Compares text instead of converting a number, so a huge length cannot overflow: "0" and "00"
    // mean no body, "10" means there is one.
    return value.find_first_not_of("0 \t") != std::string::npos;
}

// Remove is called for index 0 until it fails, which also clears a header that occurs several
// times.
void RemoveAll(IKeyvalSetter* headers, std::string_view name) noexcept {
    while (headers->Remove(vesksdk::MakeStringPair(name), 0) == S_OK) {
    }
}

// Returns the caller's operation behind an internal one, or null when there is none. With unlink
// true the tie is cut as well, which must happen before the caller's operation is posted, reused
// or given back with an error.
CInterfacePtr<IVeskIoOperation> Linked(IVeskIoOperation* internal, bool unlink) noexcept {
    CInterfacePtr<IVeskIoOperation> caller;
    vesksdk::GetLinkedVeskIoOperation(internal, unlink, IID_IVeskIoOperation, vesksdk::PutVoid(caller));
    return caller;
}

}  // namespace

CVNetProxyHttpHandler::CVNetProxyHttpHandler(IVeskNetwork* network, INet* inner) noexcept
    : CProxyHandler(network, inner, g_logger) {}

void CVNetProxyHttpHandler::SetCnonceForTest(const std::string& cnonce) {
    std::scoped_lock lock(g_cnonceLock);
    g_cnonceForTest = cnonce;
}

// Gives null when the wrapped socket has no INet interface; the methods here turn that into
// E_NOTIMPL.
CInterfacePtr<INet> CVNetProxyHttpHandler::Inner() const noexcept {
    CInterfaceQIPtr<INet> inner(m_wrapped.get());
    return CInterfacePtr<INet>(inner.get());
}

// Bad targets are refused before any connection starts: the host must not be empty or hold unsafe
// characters, and the port must lie between 1 and kPortMax. Once the proxy is reached,
// DialogueMessage gets IO_CONNECT and decides whether a CONNECT follows.
HRESULT CVNetProxyHttpHandler::Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                                       int32_t timeout) noexcept {
    // The target goes into the CONNECT line and its Host header.
    if (httpauth::HasUnsafe(vesksdk::ViewOf(host), true) || vesksdk::ViewOf(host).empty() || port == 0 ||
        port > kPortMax)
        return E_INVALIDARG;
    return ConnectThroughProxy(host, port, priority, op, timeout);
}

HRESULT CVNetProxyHttpHandler::NewInternal(IVeskIoOperation* caller, uint64_t action,
                                           CInterfacePtr<IVeskIoOperation>* out) noexcept {
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
    {
        // Thread and frame are copied under the lock and used outside it. The local references
        // keep both alive if the members change meanwhile.
        common::CMutexGuard guard(m_lock);
        thread = m_thread;
        frame = m_frame;
    }
    if (!frame || !thread) return E_HANDLE;
    if (const HRESULT hr = frame->CreateVeskIoOperation(0, 0, out->put()); hr != S_OK || !*out)
        return hr != S_OK ? hr : E_OUTOFMEMORY;
    // Stamped before the bind: once bound, the caller's operation may be delivered.
    caller->SetOpParams(MSG_IOCOMPLETE, nullptr, action);
    return thread->BindVeskIoOperation(caller, out->get(), kBindAheadFlags, 0);
}

// In the idle state this turns the request into one for the proxy and sends it with an internal
// operation; in the done state it passes the arguments through untouched. In between it answers
// E_ACCESSDENIED, since only one dialogue can run at a time. The caller's operation completes when
// the request is out, and the reply is fetched by a later read.
HRESULT CVNetProxyHttpHandler::Request(tagSTRING a, tagSTRING b, IUnknown* head,
                                       IVeskIoOperation* op) noexcept {
    uint32_t state = kHttpIdle;
    {
        common::CMutexGuard guard(m_lock);
        state = m_state;
    }
    if (state == kHttpDone) {
        const CInterfacePtr<INet> inner = Inner();
        return inner ? inner->Request(a, b, head, op) : E_NOTIMPL;
    }
    if (state != kHttpIdle) return E_ACCESSDENIED;
    if (op == nullptr) return E_INVALIDARG;
    const std::string_view method = vesksdk::ViewOf(a);
    const std::string_view given = vesksdk::ViewOf(b);
    // These strings end up in the request line, so unsafe characters are refused here, before a
    // header set or an operation is created.
    if (method.empty() || httpauth::HasUnsafe(method, true) || httpauth::HasUnsafe(given, true))
        return E_INVALIDARG;
    try {
        std::string targetHost;
        uint32_t targetPort = 0;
        ProxyContext context;
        {
            common::CMutexGuard guard(m_lock);
            targetHost = m_targetHost;
            targetPort = m_targetPort;
            context = m_context;
        }
        // The caller's headers are copied into a set of our own, because the dialogue edits them
        // and keeps them for a resend.
        CInterfacePtr<IKeyvalSetter> headers(vesksdk::CKeyvalSetter::New(), false);
        if (!headers) return E_OUTOFMEMORY;
        if (CInterfaceQIPtr<IKeyvalSetter> from(head); from) {
            CCopyKeyvalEvent copy(headers.get());
            from->Export(static_cast<IVeskMessageEvents*>(&copy));
            if (copy.Failed()) return E_OUTOFMEMORY;
        } else {
            vesksdk::AddKeyvalString(headers.get(), kAccept, "*/*");
        }
        std::string uri;
        httpauth::UriParts parts;
        if (given.find("://") == std::string_view::npos) {
            if (targetHost.empty()) return E_INVALIDARG;
            std::string path(given);
            if (path.empty() || path[0] != '/') path.insert(0, "/");
            uri = std::string(kHttpScheme) + httpauth::Authority(targetHost, targetPort, kHttpPort) + path;
            if (!httpauth::SplitUri(uri, &parts)) return E_INVALIDARG;
        } else {
            if (!httpauth::SplitUri(given, &parts)) return E_INVALIDARG;
            if (const size_t at = given.find('@');
                at != std::string_view::npos && at < given.find('/', given.find("://") + 3)) {
                // The split is made on the raw text before unescaping, so an escaped colon in the
                // user name does not move it. A missing colon or an empty user name is refused.
                const size_t colon = parts.userinfo.find(':');
                if (colon == std::string::npos || colon == 0) return E_INVALIDARG;
                std::string user;
                std::string password;
                vesksdk::UrlUnescape(parts.userinfo.data(), colon, &user, false);
                vesksdk::UrlUnescape(parts.userinfo.data() + colon + 1, parts.userinfo.size() - colon - 1,
                                     &password, false);
                vesksdk::SetKeyvalString(headers.get(), kAuthorization, BasicOf(user + ":" + password));
                uri = httpauth::JoinUri(parts);
            } else {
                uri.assign(given);
            }
        }
        // The proxy routes by the URI; the origin still wants its own name.
        std::string hostValue;
        // A Host header given by the caller is kept.
        if (vesksdk::GetKeyvalString(headers.get(), kHost, &hostValue) != S_OK) {
            vesksdk::SetKeyvalString(
                headers.get(), kHost,
                httpauth::Authority(parts.host, parts.port, parts.scheme == "https" ? 443 : 80));
        }
        std::string connection;
        // Connection describes the hop to the next peer, which is the proxy here, so its value
        // moves to Proxy-Connection.
        if (vesksdk::GetKeyvalString(headers.get(), kConnection, &connection) == S_OK) {
            RemoveAll(headers.get(), kConnection);
            vesksdk::SetKeyvalString(headers.get(), kProxyConnection, connection);
        }
        // Basic credentials go out with the first request to save a round. Digest has to wait for
        // the proxy's challenge, which AnswerChallenge handles.
        if (!context.account.empty() && context.method == kBasic)
            vesksdk::SetKeyvalString(headers.get(), kProxyAuthorization, BasicOf(context.account));

        CInterfacePtr<IVeskIoOperation> internal;
        if (const HRESULT hr = NewInternal(op, IO_WRITE, &internal); hr != S_OK) return hr;
        internal->SetOpParam1(0);
        bool taken = false;
        {
            common::CMutexGuard guard(m_lock);
            // The state is tested again because the lock was released while the request was built,
            // and another thread may have started a dialogue. It is set before the inner Request,
            // as the completion may arrive before that call returns.
            if (m_state == kHttpIdle) {
                taken = true;
                m_state = kHttpForwarded;
                m_method.assign(method);
                m_uri = uri;
                m_headers = headers;
            }
        }
        if (!taken) {
            // Another request won the race: the caller's operation is given back unbound.
            Linked(internal.get(), true);
            return E_ACCESSDENIED;
        }
        const CInterfacePtr<INet> inner = Inner();
        const HRESULT hr =
            inner ? inner->Request(a, vesksdk::MakeStringPair(uri), headers.get(), internal.get())
                  : E_NOTIMPL;
        if (hr != S_OK && hr != S_FALSE) {
            // The caller learns of the failure from the return value, so its operation is unlinked
            // without being posted. Going back to idle lets the request be tried again.
            Linked(internal.get(), true);
            common::CMutexGuard guard(m_lock);
            m_state = kHttpIdle;
        }
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// While idle the wish is stored as 1 for off and 2 for on, which leaves 0 to mean that it was
// never called. DialogueMessage relies on the difference: either stored value makes the connect
// open a tunnel. During a dialogue nothing changes and S_FALSE is returned; afterwards the inner
// socket is asked directly.
HRESULT CVNetProxyHttpHandler::SetTunnelMode(uint32_t enable) noexcept {
    uint32_t state = kHttpIdle;
    {
        common::CMutexGuard guard(m_lock);
        state = m_state;
        if (state == kHttpIdle) {
            m_tunnel = enable != 0 ? 2 : 1;
            return S_OK;
        }
    }
    if (state != kHttpDone) return S_FALSE;
    CInterfaceQIPtr<IHttpTxTunnel> tunnel(m_wrapped.get());
    return tunnel ? tunnel->SetTunnelMode(enable) : E_NOINTERFACE;
}

HRESULT CVNetProxyHttpHandler::Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1,
                                      HANDLE h2, IVeskIoOperation* op) noexcept {
    if (CInterfaceQIPtr<IVeskNetIoOperation> net(op); net) {
        tagSTRING host{};
        uint16_t port = 0;
        if (net->GetHost(&host) == S_OK && net->GetPort(&port) == S_OK &&
            !httpauth::HasUnsafe(vesksdk::ViewOf(host), true)) {
            try {
                common::CMutexGuard guard(m_lock);
                // The target is taken only while idle, so a running dialogue keeps the one it
                // started with. A missing or unsafe host is ignored and the attach still goes
                // ahead.
                if (m_state == kHttpIdle) {
                    m_targetHost.assign(vesksdk::ViewOf(host));
                    m_targetPort = port;
                }
            } catch (const std::bad_alloc&) {
                return E_OUTOFMEMORY;
            }
        }
    }
    return CoreAttach(thread, type, copy, h1, h2, op);
}

HRESULT CVNetProxyHttpHandler::Close(uint32_t how) noexcept {
    {
        // Dropping the headers also stops retries: AnswerChallenge and the redirect branch both
        // give up when m_headers is null.
        common::CMutexGuard guard(m_lock);
        m_headers = CInterfacePtr<IKeyvalSetter>();
    }
    return CoreClose(how);
}

// In the forwarded state the reply is first read with an internal operation, so that OnReply can
// deal with redirects and challenges before the caller sees anything.
HRESULT CVNetProxyHttpHandler::CoreRead(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    uint32_t state = kHttpIdle;
    {
        common::CMutexGuard guard(m_lock);
        state = m_state;
    }
    if (state == kHttpDone) return m_wrapped->Read(op);
    // Only the reply to a forwarded request is read through the dialogue.
    if (state != kHttpForwarded) return E_ACCESSDENIED;
    CInterfacePtr<IVeskIoOperation> internal;
    if (const HRESULT hr = NewInternal(op, IO_READ, &internal); hr != S_OK) return hr;
    // Each read by the caller starts with a clear mark and so has its own extra round.
    internal->SetOpParam1(0);
    // Size 0 asks for the head alone; OnReply decides afterwards who reads the body.
    internal->SetIoBufferSize(0);
    const HRESULT hr = m_wrapped->Read(internal.get());
    if (hr != S_OK && hr != S_FALSE) Linked(internal.get(), true);
    return hr;
}

HRESULT CVNetProxyHttpHandler::CoreWrite(IVeskIoOperation* op, uint64_t ttl) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    uint32_t state = kHttpIdle;
    {
        common::CMutexGuard guard(m_lock);
        state = m_state;
    }
    if (state == kHttpDone) return m_wrapped->Write(op, ttl);
    // A write is refused while any dialogue is running, as its bytes would mix with the proxy
    // exchange.
    if (state != kHttpIdle) return E_ACCESSDENIED;
    // The first write opens a tunnel; its bytes follow the 2xx.
    CInterfacePtr<IVeskIoOperation> internal;
    if (const HRESULT hr = NewInternal(op, IO_WRITE, &internal); hr != S_OK) return hr;
    // The caller's bytes are not sent yet. They stay in the linked operation until OnReply sees a
    // 2xx and writes them through the tunnel.
    const HRESULT hr = SendConnect(kHttpConnectWrite, internal.get());
    if (hr != S_OK && hr != S_FALSE) {
        Linked(internal.get(), true);
        common::CMutexGuard guard(m_lock);
        m_state = kHttpIdle;
    }
    return hr;
}

HRESULT CVNetProxyHttpHandler::SendConnect(uint32_t state, IVeskIoOperation* internal) noexcept {
    try {
        std::string target;
        ProxyContext context;
        {
            common::CMutexGuard guard(m_lock);
            if (m_targetHost.empty()) return E_INVALIDARG;
            // CONNECT names its target by host and port, so the default port passed is 0, which
            // Connect never accepts as a real one, instead of 80.
            target = httpauth::Authority(m_targetHost, m_targetPort, 0);
            context = m_context;
        }
        CInterfacePtr<IKeyvalSetter> headers(vesksdk::CKeyvalSetter::New(), false);
        if (!headers) return E_OUTOFMEMORY;
        vesksdk::AddKeyvalString(headers.get(), kHost, target);
        vesksdk::AddKeyvalString(headers.get(), kProxyConnection, kKeepAlive);
        if (!context.account.empty() && context.method == kBasic)
            vesksdk::SetKeyvalString(headers.get(), kProxyAuthorization, BasicOf(context.account));
        {
            common::CMutexGuard guard(m_lock);
            // State and request are stored before the send, because the completion may come at
            // once and reads both. On an error return the state stays as set here; CoreWrite puts
            // it back to idle, and DialogueMessage ends the dialogue through Finish.
            m_state = state;
            m_method.assign(kConnect);
            m_uri = target;
            m_headers = headers;
        }
        internal->SetOpParam1(0);
        const CInterfacePtr<INet> inner = Inner();
        if (!inner) return E_NOTIMPL;
        return inner->Request(vesksdk::MakeStringPair(kConnect), vesksdk::MakeStringPair(target),
                              headers.get(), internal);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Ends the dialogue for success and failure alike. The state becomes done before the operation is
// posted, so a call made from the caller's completion already goes straight through. E_NOTIMPL
// tells that no internal operation is pending any more, while the dialogue steps return S_OK when
// one has been issued again.
HRESULT CVNetProxyHttpHandler::Finish(IVeskIoOperation* internal, uint32_t error, IUnknown* object) noexcept {
    {
        common::CMutexGuard guard(m_lock);
        m_state = kHttpDone;
    }
    const CInterfacePtr<IVeskIoOperation> caller = Linked(internal, true);
    if (caller) {
        if (object != nullptr) caller->SetCompletedObject(object);
        caller->SetCompletedResult(error);
        vesksdk::PostVeskIoOperationToOwner(caller.get());
    }
    return E_NOTIMPL;
}

HRESULT CVNetProxyHttpHandler::ReadReply(IVeskIoOperation* internal, uint32_t state) noexcept {
    // A tunnel's reply is read with its body, so nothing of it is left before the tunnel's bytes.
    internal->SetIoBufferSize(state == kHttpForwarded ? 0 : 1);
    const HRESULT hr = m_wrapped->Read(internal);
    if (hr != S_OK && hr != S_FALSE) return Finish(internal, static_cast<uint32_t>(hr), nullptr);
    return S_OK;
}

// The request goes out without an operation because internal is needed for the read that follows.
// Changes to m_uri and m_headers must therefore be made before this call.
HRESULT CVNetProxyHttpHandler::Resend(IVeskIoOperation* internal, uint32_t state) noexcept {
    std::string method;
    std::string uri;
    CInterfacePtr<IKeyvalSetter> headers;
    {
        common::CMutexGuard guard(m_lock);
        method = m_method;
        uri = m_uri;
        headers = m_headers;
    }
    const CInterfacePtr<INet> inner = Inner();
    const HRESULT hr = inner ? inner->Request(vesksdk::MakeStringPair(method), vesksdk::MakeStringPair(uri),
                                              headers.get(), nullptr)
                             : E_NOTIMPL;
    if (hr != S_OK && hr != S_FALSE) return Finish(internal, static_cast<uint32_t>(hr), nullptr);
    return ReadReply(internal, state);
}

bool CVNetProxyHttpHandler::AnswerChallenge(INetmsg* reply) {
    ProxyContext context;
    std::string method;
    std::string uri;
    CInterfacePtr<IKeyvalSetter> headers;
    {
        common::CMutexGuard guard(m_lock);
        context = m_context;
        method = m_method;
        uri = m_uri;
        headers = m_headers;
    }
    // The account is split at its first colon, so a password may hold colons itself: "u:p:q" gives
    // user "u" and password "p:q".
    const size_t colon = context.account.find(':');
    if (colon == std::string::npos || !headers) return false;
    uint32_t count = 0;
    reply->Count(vesksdk::MakeStringPair(kProxyAuthenticate), &count);
    std::string basic;
    // A proxy may offer several schemes in separate headers. A Digest offer that can be answered
    // returns at once, whereas Basic is only remembered, so the order of the offers does not
    // matter.
    for (uint32_t i = 0; i < count; ++i) {
        std::string challenge;
        if (vesksdk::GetKeyvalString(reply, kProxyAuthenticate, &challenge, i) != S_OK) continue;
        std::string_view rest;
        const std::string_view scheme = httpauth::SplitScheme(challenge, &rest);
        if (httpauth::EqualsNoCase(scheme, kDigest)) {
            // Digest is answered under either configured scheme, and wins over a Basic offer.
            httpauth::Params params;
            if (!httpauth::ParseParams(rest, &params)) continue;
            const std::string cnonce = NewCnonce();
            httpauth::DigestInput in;
            in.user = std::string_view(context.account).substr(0, colon);
            in.password = std::string_view(context.account).substr(colon + 1);
            in.method = method;
            in.uri = uri;
            in.cnonce = cnonce;
            std::string answer;
            if (!httpauth::DigestAnswer(params, in, &answer)) continue;
            // The set is the same object that m_headers refers to, so Resend picks up the answer
            // without a further store.
            vesksdk::SetKeyvalString(headers.get(), kProxyAuthorization, answer);
            return true;
        }
        // The account goes out in clear only when the host chose Basic.
        if (httpauth::EqualsNoCase(scheme, kBasic) && context.method == kBasic)
            basic = BasicOf(context.account);
    }
    if (basic.empty()) return false;
    vesksdk::SetKeyvalString(headers.get(), kProxyAuthorization, basic);
    return true;
}

HRESULT CVNetProxyHttpHandler::DrainThenResend(IVeskIoOperation* internal, INetmsg* reply,
                                               uint32_t state) noexcept {
    // A CONNECT reply was already read together with its body, and a reply without a body leaves
    // nothing behind, so both can be followed by the request at once. Otherwise leftover body
    // bytes would be taken for the start of the next reply.
    if (state != kHttpForwarded || (reply != nullptr && !HasBody(reply, StatusOf(reply))))
        return Resend(internal, state);
    {
        common::CMutexGuard guard(m_lock);
        // Tells OnReply that the next read completion carries body bytes, not a reply head.
        m_draining = true;
    }
    internal->SetIoBufferSize(1);
    const HRESULT hr = m_wrapped->Read(internal);
    if (hr != S_OK && hr != S_FALSE) return Finish(internal, static_cast<uint32_t>(hr), nullptr);
    return S_OK;
}

// Handles each completed read of the dialogue: a piece of a body being drained, or a reply head
// whose status class picks the next step. The caller's operation stays linked until a branch
// finishes it or hands it on.
HRESULT CVNetProxyHttpHandler::OnReply(IVeskIoOperation* internal) noexcept {
    const CInterfacePtr<IVeskIoOperation> caller = Linked(internal, false);
    if (!caller) return E_NOTIMPL;
    uint32_t error = 0;
    internal->GetCompletedResult(&error, nullptr, nullptr);
    if (error != 0) return Finish(internal, error, nullptr);
    bool drained = false;
    {
        common::CMutexGuard guard(m_lock);
        // The flag is taken and cleared in one step; DrainThenResend sets it again if more body
        // has to be read.
        drained = m_draining;
        m_draining = false;
    }
    if (drained) {
        // The body came whole; the empty read after it marks its end.
        uint32_t got = 0;
        internal->GetCompletedResult(nullptr, &got, nullptr);
        if (got == 0) return Resend(internal, kHttpForwarded);
        return DrainThenResend(internal, nullptr, kHttpForwarded);
    }
    CInterfacePtr<INetmsg> reply;
    internal->GetCompletedObject(1, IID_INetmsg, vesksdk::PutVoid(reply));
    uint32_t state = kHttpIdle;
    uint32_t tunnel = 0;
    {
        common::CMutexGuard guard(m_lock);
        state = m_state;
        tunnel = m_tunnel;
    }
    const bool forwarded = state == kHttpForwarded;
    IUnknown* replyObject = forwarded ? static_cast<IUnknown*>(reply.get()) : nullptr;
    const uint32_t status = StatusOf(reply.get());
    // A forwarded reply reaches the caller as an object with its own status, so the operation
    // reports 0. A tunnel has no reply to show, so the status becomes the error: a 403 to CONNECT
    // completes with 403.
    const uint32_t code = forwarded ? 0 : status;
    uint64_t mark = 0;
    internal->GetOpParams(nullptr, &mark, nullptr);
    try {
        switch (status / 100) {
            case 2: {
                if (forwarded) {
                    uint32_t wanted = 0;
                    caller->GetIoBufferSize(&wanted, nullptr);
                    // A caller that asked for no buffer, or a reply without a body, is done with
                    // the head alone.
                    if (wanted == 0 || !reply || !HasBody(reply.get(), status))
                        return Finish(internal, 0, replyObject);
                    {
                        common::CMutexGuard guard(m_lock);
                        m_state = kHttpDone;
                    }
                    // The caller's own operation now reads the body into its buffer, with the
                    // reply already attached. It is unlinked first so that its completion goes to
                    // its owner and not back into this dialogue.
                    Linked(internal, true);
                    caller->SetCompletedObject(replyObject);
                    const HRESULT hr = m_wrapped->Read(caller.get());
                    if (hr != S_OK && hr != S_FALSE) {
                        // The caller has long had its return value from CoreRead, so a failure
                        // here can reach it only through a posted completion.
                        caller->SetCompletedResult(static_cast<uint32_t>(hr));
                        vesksdk::PostVeskIoOperationToOwner(caller.get());
                    }
                    return E_NOTIMPL;
                }
                if (state != kHttpConnectWrite && state != kHttpConnectOpen)
                    return Finish(internal, code, nullptr);
                {
                    common::CMutexGuard guard(m_lock);
                    m_state = kHttpDone;
                }
                if (CInterfaceQIPtr<IHttpTxTunnel> inner(m_wrapped.get()); inner)
                    inner->SetTunnelMode(tunnel - 1);
                if (state == kHttpConnectOpen) return Finish(internal, 0, nullptr);
                // The write that opened the tunnel goes through it now.
                Linked(internal, true);
                const HRESULT hr = m_wrapped->Write(caller.get(), 0);
                if (hr != S_OK && hr != S_FALSE) {
                    caller->SetCompletedResult(static_cast<uint32_t>(hr));
                    vesksdk::PostVeskIoOperationToOwner(caller.get());
                }
                return E_NOTIMPL;
            }
            case 1:
                // An interim reply is followed by the real one, so the next head is read without
                // sending anything. This uses up the mark: after a 100, a following 302 or 407
                // goes to the caller as it is.
                if (mark != 0) return Finish(internal, code, replyObject);
                internal->SetOpParam1(kRetryMark);
                return ReadReply(internal, state);
            case 3: {
                std::string location;
                // Redirects are followed only for forwarded requests, once, and with a Location to
                // go to; otherwise the 3xx itself is the result.
                if (!forwarded || mark != 0 || !reply ||
                    vesksdk::GetKeyvalString(reply.get(), kLocation, &location) != S_OK)
                    return Finish(internal, code, replyObject);
                std::string base;
                CInterfacePtr<IKeyvalSetter> headers;
                {
                    common::CMutexGuard guard(m_lock);
                    base = m_uri;
                    headers = m_headers;
                }
                std::string next;
                httpauth::UriParts from;
                httpauth::UriParts to;
                if (httpauth::HasUnsafe(location, true) ||
                    !httpauth::ResolveLocation(base, location, &next) || !httpauth::SplitUri(base, &from) ||
                    !httpauth::SplitUri(next, &to) || !headers)
                    return Finish(internal, code, replyObject);
                // Credentials for the origin stay with the origin.
                if (from.scheme != to.scheme || !httpauth::EqualsNoCase(from.host, to.host) ||
                    from.port != to.port) {
                    RemoveAll(headers.get(), kAuthorization);
                    vesksdk::SetKeyvalString(
                        headers.get(), kHost,
                        httpauth::Authority(to.host, to.port, to.scheme == "https" ? 443 : 80));
                }
                {
                    common::CMutexGuard guard(m_lock);
                    // Only the URI changes; the method is sent again as it was.
                    m_uri = next;
                }
                internal->SetOpParam1(kRetryMark);
                return DrainThenResend(internal, reply.get(), state);
            }
            case 4:
                // Any 4xx is looked at, but without a usable Proxy-Authenticate header
                // AnswerChallenge returns false and the reply is delivered. A second refusal finds
                // the mark set and ends the dialogue, so wrong credentials are not sent over and
                // over.
                if (mark == 0 && reply && AnswerChallenge(reply.get())) {
                    internal->SetOpParam1(kRetryMark);
                    return DrainThenResend(internal, reply.get(), state);
                }
                return Finish(internal, code, replyObject);
            default:
                return Finish(internal, code, replyObject);
        }
    } catch (const std::bad_alloc&) {
        return Finish(internal, static_cast<uint32_t>(E_OUTOFMEMORY), nullptr);
    }
}

// Entry point for the completions of internal operations. Reads go to OnReply; a failed connect or
// write ends the dialogue with its error.
HRESULT CVNetProxyHttpHandler::DialogueMessage(IVeskIoOperation* internal, uint64_t action) noexcept {
    if (action == IO_READ) return OnReply(internal);
    const CInterfacePtr<IVeskIoOperation> caller = Linked(internal, false);
    if (!caller) return E_NOTIMPL;
    uint32_t error = 0;
    internal->GetCompletedResult(&error, nullptr, nullptr);
    if (error != 0) return Finish(internal, error, nullptr);
    uint32_t state = kHttpIdle;
    uint32_t tunnel = 0;
    {
        common::CMutexGuard guard(m_lock);
        state = m_state;
        tunnel = m_tunnel;
    }
    if (action == IO_CONNECT) {
        // No tunnel was asked for, so the connect is complete once the proxy is reached. The state
        // stays idle, and the next call decides: Request forwards, while a write opens a tunnel.
        if (tunnel == 0) {
            const CInterfacePtr<IVeskIoOperation> done = Linked(internal, true);
            done->SetCompletedResult(0);
            vesksdk::PostVeskIoOperationToOwner(done.get());
            return E_NOTIMPL;
        }
        // The caller's connect stays pending until the proxy has answered the CONNECT, so its
        // success means the tunnel is open.
        const HRESULT hr = SendConnect(kHttpConnectOpen, internal);
        if (hr != S_OK && hr != S_FALSE) return Finish(internal, static_cast<uint32_t>(hr), nullptr);
        return S_OK;
    }
    if (action != IO_WRITE) return E_NOTIMPL;
    // The state remains forwarded after this completion, which is what allows CoreRead to fetch
    // the reply.
    if (state == kHttpForwarded) {
        // The request is out: the caller reads the reply.
        const CInterfacePtr<IVeskIoOperation> done = Linked(internal, true);
        done->SetCompletedResult(0);
        vesksdk::PostVeskIoOperationToOwner(done.get());
        return E_NOTIMPL;
    }
    // The CONNECT is out; the same internal operation now reads the answer and comes back as
    // IO_READ.
    return ReadReply(internal, state);
}

HRESULT CVNetProxyHttpHandler::CheckContext(std::string_view method, const std::string&,
                                            ProxyContext* context) {
    // An empty method means Basic. The comparison is by prefix and case-sensitive, so "basic" or
    // any other scheme is refused with E_NOTIMPL.
    if (method.empty()) method = kBasic;
    if (!method.starts_with(kBasic) && !method.starts_with(kDigest)) return E_NOTIMPL;
    context->method.assign(method);
    return S_OK;
}

HRESULT CVNetProxyHttpHandler::NewSibling(IVeskRawSocket* clone, IUnknown** made) noexcept {
    // The clone must offer INet, as the new handler wraps it in the same way as this one wraps its
    // own socket.
    CInterfaceQIPtr<INet> inner(clone);
    if (!inner) return E_NOINTERFACE;
    CVNetProxyHttpHandler* sibling = nullptr;
    if (const HRESULT hr =
            vesksdk::CreateObject<CVNetProxyHttpHandler>(&sibling, m_network.get(), inner.get());
        hr != S_OK)
        return hr;
    {
        common::CMutexGuard guard(m_lock);
        // This handler's lock is held so that the sibling inherits settings that belong together.
        sibling->InheritFrom(*this);
    }
    *made = sibling->Self();
    return S_OK;
}

}  // namespace proxy
