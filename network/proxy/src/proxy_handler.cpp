/*
 * Runs the part of a proxy connection that does not depend on the proxy's protocol, around one
 * wrapped socket. Open or Attach makes a frame on the caller's thread, and ConnectThroughProxy or
 * Attach starts the wrapped socket with an internal operation to which the caller's operation is
 * bound. The completion comes back through OnMessage to DialogueMessage and DialogueStep, which a
 * handler overrides to talk to its proxy. One lock guards the frame, thread, state word, context
 * and target; methods copy what they need under it and call the wrapped socket after letting it
 * go. Close and Detach drop the frame, which returns the state to idle.
 */
#include "proxy_handler.h"

#include <new>
#include <utility>

#include "tavrin/sdk/address_text.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/sock_address.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace proxy {

namespace {

constexpr std::string_view kAccountKey = ";account";
// The dialogue of this handler kind is not there yet: the caller's operation fails with this.
constexpr uint32_t kNoDialogue = static_cast<uint32_t>(E_NOTIMPL);

// CR, LF and NUL would end or cut the protocol lines these texts go into.
bool HasLineBreakOrNul(std::string_view text) noexcept {
    // The explicit length 3 is needed: a view built from the bare literal would stop at the NUL
    // and search for CR and LF only.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

// The logger is kept by reference, so it must outlive the handler.
CProxyHandlerCore::CProxyHandlerCore(IVeskNetwork* network, IVeskRawSocket* wrapped,
                                     vesksdk::CModuleLogger& logger) noexcept
    : m_network(network), m_wrapped(wrapped), m_logger(logger) {}

CProxyHandlerCore::~CProxyHandlerCore() = default;

// HOLDER_THREAD is answered here whatever the level. Otherwise the level counts down along the
// chain of sockets: level 2 here asks the wrapped socket with level 1, and level 0 means this
// handler, which knows only HOLDER_SELF.
HRESULT CProxyHandlerCore::CoreGet(uint32_t index, uint32_t level, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (index == HOLDER_THREAD) {
        CInterfacePtr<ITavrinThread> thread;
        {
            common::CMutexGuard guard(m_lock);
            thread = m_thread;
        }
        if (!thread) return E_ACCESSDENIED;
        return thread->QueryInterface(riid, ppv);
    }
    if (level != 0) return m_wrapped->Get(index, level - 1, riid, ppv);
    if (index == HOLDER_SELF) return Self()->QueryInterface(riid, ppv);
    return E_INVALIDARG;
}

HRESULT CProxyHandlerCore::CoreSet(uint32_t index, uint32_t flags, IUnknown* object) noexcept {
    return m_wrapped->Set(index, flags, object);
}

// The wrapped socket only fills in kind; its own result is ignored. Opened means that this handler
// has a frame.
HRESULT CProxyHandlerCore::CoreIsOpened(IStringSetter* kind) noexcept {
    if (kind != nullptr) m_wrapped->IsOpened(kind);
    common::CMutexGuard guard(m_lock);
    return m_frame ? S_OK : S_FALSE;
}

// Until the state is kStatePassing the caller's reads are refused, so they cannot take bytes that
// belong to the dialogue with the proxy. The lock ends before the wrapped socket is called.
HRESULT CProxyHandlerCore::CoreRead(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    {
        common::CMutexGuard guard(m_lock);
        if (m_state != kStatePassing) return E_NOTIMPL;
    }
    return m_wrapped->Read(op);
}

HRESULT CProxyHandlerCore::CoreWrite(IVeskIoOperation* op, uint64_t ttl) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    {
        common::CMutexGuard guard(m_lock);
        if (m_state != kStatePassing) return E_NOTIMPL;
    }
    return m_wrapped->Write(op, ttl);
}

// The caller holds m_lock. The first thread wins: it is kept even after DropFrame, so a later Open
// or Attach with another thread still makes its frame on the first one.
HRESULT CProxyHandlerCore::MakeFrameLocked(ITavrinThread* thread) noexcept {
    if (!m_thread) m_thread = thread;
    if (!m_thread) return E_INVALIDARG;
    if (m_frame) return S_OK;
    // A handler closed before had its adapter silenced.
    SetTarget(this);
    return m_thread->CreateTavrin(GetMessageEvents(), CacheSize(), m_frame.put());
}

// Moving the frame out under the lock lets just one of several concurrent callers get true, so the
// close or detach that follows runs once per frame. Thread and context stay for a later Open.
bool CProxyHandlerCore::DropFrame() noexcept {
    CInterfacePtr<ITavrin> frame;
    {
        common::CMutexGuard guard(m_lock);
        frame = std::move(m_frame);
        if (!frame) return false;
        m_state = kStateIdle;
    }
    // Outside the lock: running callbacks may take it before they end.
    vesk_message_events_impl::Detach(frame.get());
    return true;
}

HRESULT CProxyHandlerCore::CoreOpen(ITavrinThread* thread, int32_t af, int32_t type,
                                    int32_t protocol) noexcept {
    CInterfacePtr<ITavrinThread> held;
    std::string host;
    {
        common::CMutexGuard guard(m_lock);
        if (OpenedLocked()) return S_FALSE;
        if (const HRESULT hr = MakeFrameLocked(thread); hr != S_OK) return hr;
        held = m_thread;
        host = m_context.host;
    }
    // A literal proxy address decides the family; a name (or no proxy yet) keeps the caller's.
    const int32_t family = vesksdk::GetAddressFamily(host.data(), static_cast<int32_t>(host.size()));
    if (family == static_cast<int32_t>(vesksdk::kFamilyInet) ||
        family == static_cast<int32_t>(vesksdk::kFamilyInet6))
        af = family;
    const HRESULT hr = m_wrapped->Open(held.get(), af, type, protocol);
    // Any result but S_OK takes the frame away again; otherwise the next Open would answer S_FALSE
    // for a socket that never opened.
    if (hr != S_OK) DropFrame();
    return hr;
}

// Prefers a network operation and falls back to a plain one of the frame when there is no network
// object or it makes none.
HRESULT CProxyHandlerCore::NewAttachOperation(ITavrin* frame, CInterfacePtr<IVeskIoOperation>* out) noexcept {
    if (m_network) {
        CInterfacePtr<IVeskNetIoOperation> net;
        if (m_network->CreateVeskIoOperation(frame, kAnyOperationType, 0, IID_IVeskNetIoOperation,
                                             vesksdk::PutVoid(net)) == S_OK &&
            net) {
            *out = CInterfacePtr<IVeskIoOperation>(net.get());
            return S_OK;
        }
    }
    return frame->CreateVeskIoOperation(0, 0, out->put());
}

// Takes over existing handles and makes the frame itself if Open has not run. A busy handler
// leaves the handles alone and completes op at once with error 0. Without op the attach still
// runs, just with nothing bound to the internal operation.
HRESULT CProxyHandlerCore::CoreAttach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1,
                                      HANDLE h2, IVeskIoOperation* op) noexcept {
    if (type != 0) return E_INVALIDARG;
    CInterfacePtr<ITavrinThread> held;
    CInterfacePtr<ITavrin> frame;
    bool busy = false;
    {
        common::CMutexGuard guard(m_lock);
        busy = BusyLocked();
        if (!busy) {
            if (const HRESULT hr = MakeFrameLocked(thread); hr != S_OK) return hr;
            held = m_thread;
            frame = m_frame;
            // Set in the same locked block as the busy test, so a second Attach or Connect cannot
            // slip in before the wrapped socket starts.
            m_state = ConnectingState();
        }
    }
    if (busy) {
        if (op != nullptr) vesksdk::CompleteVeskIoOperation(op, 0, nullptr);
        return S_OK;
    }
    CInterfacePtr<IVeskIoOperation> internal;
    HRESULT hr = NewAttachOperation(frame.get(), &internal);
    if (hr == S_OK && op != nullptr) {
        // Stamped before the bind: once bound, its time-out may deliver it at once.
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
        hr = held->BindVeskIoOperation(op, internal.get(), kBindAheadFlags, 0);
    }
    if (hr == S_OK) {
        // Its completion comes to this handler's frame as a completion message.
        internal->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
        hr = m_wrapped->Attach(held.get(), 0, copy, h1, h2, internal.get());
    }
    // S_FALSE counts as accepted, like S_OK. A real failure returns the state to idle so that the
    // caller can try again; the frame stays.
    if (hr != S_OK && hr != S_FALSE) {
        common::CMutexGuard guard(m_lock);
        m_state = kStateIdle;
    }
    return hr;
}

HRESULT CProxyHandlerCore::ConnectThroughProxy(tagSTRING host, uint32_t port, uint32_t priority,
                                               IVeskIoOperation* op, int32_t timeout) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    CInterfaceQIPtr<IVeskTcpSocket> tcp(m_wrapped.get());
    if (!tcp) {
        VESK_LOG(m_logger, 5,
                 "[" << vesksdk::Ptr(Self()) << "]IVeskPtlSocket: " << vesksdk::Ptr(m_wrapped.get())
                     << " is not support[tcp.Connect]");
        return E_NOTIMPL;
    }
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
    std::string proxyHost;
    uint16_t proxyPort = 0;
    try {
        common::CMutexGuard guard(m_lock);
        if (!m_frame) return E_HANDLE;
        if (m_state != kStateIdle) return E_ACCESSDENIED;
        thread = m_thread;
        frame = m_frame;
        proxyHost = m_context.host;
        proxyPort = m_context.port;
        m_targetHost.assign(vesksdk::ViewOf(host));
        m_targetPort = port;
        // Last in the block on purpose: if one of the string copies above throws, the state is
        // still idle and the handler stays usable.
        m_state = ConnectingState();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
    CInterfacePtr<IVeskNetIoOperation> net;
    HRESULT hr = E_NOTIMPL;
    if (m_network) {
        hr = m_network->CreateVeskIoOperation(frame.get(), kAnyOperationType, 0, IID_IVeskNetIoOperation,
                                              vesksdk::PutVoid(net));
    }
    if (hr == S_OK && !net) hr = E_NOINTERFACE;
    // The time-out goes with the caller's operation; the wrapped connect itself gets 0.
    if (hr == S_OK) hr = thread->BindVeskIoOperation(op, net.get(), kBindAheadFlags, timeout);
    if (hr == S_OK) hr = tcp->Connect(vesksdk::MakeStringPair(proxyHost), proxyPort, priority, net.get(), 0);
    if (hr != S_OK && hr != S_FALSE) {
        common::CMutexGuard guard(m_lock);
        m_state = kStateIdle;
    }
    return hr;
}

// Ends the caller's operation bound to internal. An error of the connect is passed on as it is;
// success (0) becomes E_NOTIMPL, so a handler without a dialogue never reports a connection
// through the proxy.
void CProxyHandlerCore::DialogueStep(IVeskIoOperation* internal) noexcept {
    uint32_t error = 0;
    internal->GetCompletedResult(&error, nullptr, nullptr);
    vesksdk::CompleteLinkedVeskIoOperation(internal, error != 0 ? error : kNoDialogue, nullptr);
}

HRESULT CProxyHandlerCore::DialogueMessage(IVeskIoOperation* internal, uint64_t) noexcept {
    DialogueStep(internal);
    return S_OK;
}

// Internal operations come back here as the message's object, with the action in lparam2. A null
// object, or one that is no operation, gives E_INVALIDARG.
HRESULT CProxyHandlerCore::OnMessage(uint32_t message, uint64_t, uint64_t lparam2,
                                     IUnknown** object) noexcept {
    if (message != MSG_IOCOMPLETE) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
    if (!op) return E_INVALIDARG;
    return DialogueMessage(op.get(), lparam2);
}

// The frame goes first, so its callbacks are shut down before the wrapped socket closes. A second
// call finds no frame, returns S_FALSE and leaves the wrapped socket alone.
HRESULT CProxyHandlerCore::CoreClose(uint32_t how) noexcept {
    if (!DropFrame()) return S_FALSE;
    m_wrapped->Close(WrappedCloseHow(how));
    return S_OK;
}

// Level 0 drops only this handler's frame; level 1 also detaches the wrapped socket with level 0,
// and so on down.
HRESULT CProxyHandlerCore::CoreDetach(uint32_t level) noexcept {
    if (!DropFrame()) return S_FALSE;
    if (level != 0) m_wrapped->Detach(level - 1);
    return S_OK;
}

// Frame, state and target are not copied, so a clone starts unopened and idle but knows its proxy.
void CProxyHandlerCore::InheritFrom(const CProxyHandlerCore& source) noexcept {
    m_thread = source.m_thread;
    m_context = source.m_context;
    m_tunnel = source.m_tunnel;
}

HRESULT CProxyHandlerCore::CoreClone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (existing != nullptr) return existing->QueryInterface(riid, ppv);
    CInterfacePtr<IVeskRawSocket> clone;
    if (const HRESULT hr = m_wrapped->Clone(nullptr, IID_IVeskRawSocket, vesksdk::PutVoid(clone)); hr != S_OK)
        return hr;
    if (!clone) return E_NOINTERFACE;
    IUnknown* made = nullptr;
    if (const HRESULT hr = NewSibling(clone.get(), &made); hr != S_OK) return hr;
    // Takes over the one reference NewSibling returned. If the query below fails, the sibling is
    // released here; if it succeeds, the caller's reference keeps it alive.
    CInterfacePtr<IUnknown> sibling(made, false);
    return sibling->QueryInterface(riid, ppv);
}

// Replaces the context only while idle and as a whole: it is built aside and moved in at the end,
// so a refused call leaves the old one in place. The account is kept out of the log line.
HRESULT CProxyHandlerCore::CoreSetProxyContext(tagSTRING host, uint32_t port, tagSTRING method,
                                               IKeyvalSetter* params) noexcept {
    VESK_LOG(m_logger, 3,
             "SetProxyContext: host=" << vesksdk::ViewOf(host) << ", port=" << port << ", Method="
                                      << vesksdk::ViewOf(method) << ", params=" << vesksdk::Ptr(params));
    try {
        {
            common::CMutexGuard guard(m_lock);
            if (m_state != kStateIdle) return S_FALSE;
        }
        // The upper limit also keeps the cast to uint16_t below exact: 65536 would become 0.
        if (port == 0 || port > kPortMax) return E_INVALIDARG;
        std::string account;
        if (params != nullptr) vesksdk::GetKeyvalString(params, kAccountKey, &account);
        const std::string_view hostText = vesksdk::ViewOf(host);
        const std::string_view methodText = vesksdk::ViewOf(method);
        if (HasLineBreakOrNul(hostText) || HasLineBreakOrNul(methodText) || HasLineBreakOrNul(account))
            return E_INVALIDARG;
        ProxyContext context;
        if (const HRESULT hr = CheckContext(methodText, account, &context); hr != S_OK) return hr;
        context.host.assign(hostText);
        context.port = static_cast<uint16_t>(port);
        context.account = std::move(account);
        common::CMutexGuard guard(m_lock);
        // Tested again because the lock was free during the checks and a connect may have started
        // meanwhile; its context must not change under it.
        if (m_state != kStateIdle) return S_FALSE;
        m_context = std::move(context);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The object decides the source: an operation is written as it stands when data is null, or loaded
// with data first; a string setter supplies its own text in place of data; with no object, data
// goes out in a new one-shot operation. Neither object nor data is a successful no-op.
HRESULT CProxyHandlerCore::CoreTransmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    CInterfacePtr<IVeskIoOperation> op;
    std::string text;
    if (object == nullptr) {
        if (data == nullptr) return S_OK;
    } else if (CInterfaceQIPtr<IVeskIoOperation> given(object); given) {
        op = CInterfacePtr<IVeskIoOperation>(given.get());
    } else if (CInterfaceQIPtr<IStringSetter> setter(object); setter) {
        tagSTRING value{};
        if (setter->Get(&value) != S_OK || value.length == 0 || value.text == nullptr) return E_INVALIDARG;
        try {
            // Copied because the setter is released at the end of this if chain, while data is
            // still read further down.
            text.assign(vesksdk::ViewOf(value));
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        data = text.data();
        length = text.size();
    } else {
        return E_INVALIDARG;
    }
    if (op && data == nullptr) return CoreWrite(op.get(), 0);
    // The buffer calls take 32-bit sizes, so a longer length is refused rather than cut.
    if (length == 0 || length > UINT32_MAX) return E_INVALIDARG;
    if (!op) {
        CInterfacePtr<ITavrin> frame;
        {
            common::CMutexGuard guard(m_lock);
            frame = m_frame;
        }
        if (!frame) return E_HANDLE;
        if (const HRESULT hr = frame->CreateVeskIoOperation(0, kOneShotOperation, op.put());
            hr != S_OK || !op)
            return hr != S_OK ? hr : E_OUTOFMEMORY;
    }
    const auto n = static_cast<uint32_t>(length);
    if (const HRESULT hr = op->AllocIoBuffer(0, data, 0, n, n, nullptr); hr != S_OK) return hr;
    if (const HRESULT hr = op->SetIoBuffer(0, n, n); hr != S_OK) return hr;
    // A virtual call, so a handler's own rule for when writes pass holds here too; the version in
    // this class answers E_NOTIMPL outside kStatePassing.
    return CoreWrite(op.get(), 0);
}

void CProxyHandlerCore::SetStateForTest(uint32_t state) noexcept {
    common::CMutexGuard guard(m_lock);
    m_state = state;
}

uint32_t CProxyHandlerCore::StateForTest() noexcept {
    common::CMutexGuard guard(m_lock);
    return m_state;
}

ProxyContext CProxyHandlerCore::ContextForTest() {
    common::CMutexGuard guard(m_lock);
    return m_context;
}

std::string CProxyHandlerCore::TargetForTest() {
    common::CMutexGuard guard(m_lock);
    return m_targetHost + ":" + std::to_string(m_targetPort);
}

}  // namespace proxy
