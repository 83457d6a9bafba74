// The socket faces of the TLS handler: opening, attaching, connecting, listening, reading and writing entry
// points, the shut-down and the clone.

#include <cstring>

#include "pal/winsock.h"
#include "ssl_handler.h"
#include "ssl_transfer.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace ssl {

namespace {

// Carries the same module name as the logger in ssl_transfer.cpp, so the lines of both halves of
// the handler appear under one module.
constinit vesksdk::CModuleLogger g_logger("VNetSslHandler");

// Handed to CreateTavrin when the frame is made. The frame asks for operations with MSG_REQUEST,
// which OnMessage answers; NewOperation draws on that cache first.
constexpr uint32_t kOperationCache = 8;
// The caller's operation shares the internal one's address buffer and stays linked when the internal one
// completes: the handshake completes it.
constexpr uint32_t kBindHandshake = 0x10001;
// Timer id shared by Attach, which starts the timer, and OnMessage, which compares lparam1 with
// it. It equals kReadStep without a clash because the two arrive under different messages,
// MSG_TIMER and MSG_EXECUTE.
constexpr uint64_t kHandshakeTimer = 1;
constexpr uint64_t kReadStep = 1;
constexpr uint32_t kOneShot = 2;
constexpr uint32_t kShutdownFlags = 0xC11C;
constexpr ULONG kDataRep = 0x10;

}  // namespace

// Lets go of the transfer and the handshake operation, then resets the binding, and gives back
// this handler's certificate reference last. No close notification goes out from here; that is the
// work of Close.
CVNetSslHandler::~CVNetSslHandler() {
    m_transfer.reset();
    m_handshakeOp = CInterfacePtr<IVeskIoOperation>();
    m_binding.Reset();
    if (m_cert != nullptr) CertFreeCertificateContext(m_cert);
}

// Returns a counted copy, so a caller can go on using the frame after the lock is released even if
// Shut takes m_frame away meanwhile. Null means not opened yet, or closed.
CInterfacePtr<ITavrin> CVNetSslHandler::Frame() const {
    common::CMutexGuard lock(m_lock);
    return m_frame;
}

// The shared copy keeps the transfer alive through a pump while Shut resets the member. Null means
// that there is no data phase, and OnMessage then sends completions to the handshake.
std::shared_ptr<CVNetSslHandler::CTransfer> CVNetSslHandler::Transfer() const {
    common::CMutexGuard lock(m_lock);
    return m_transfer;
}

// HOLDER_THREAD is answered here whatever the flags are. For the other indexes non-zero flags
// address the lower socket, and zero flags address this handler, which then knows HOLDER_SELF
// alone.
HRESULT CVNetSslHandler::Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (index == HOLDER_THREAD) {
        CInterfacePtr<ITavrinThread> thread;
        {
            // The lock covers just the copying of the pointer; QueryInterface runs on the local
            // reference after it is released.
            common::CMutexGuard lock(m_lock);
            thread = m_thread;
        }
        // No thread yet: nothing to hand out.
        if (!thread) return E_ACCESSDENIED;
        return thread->QueryInterface(riid, ppv);
    }
    if (flags != 0) return m_lower->Get(index, flags, riid, ppv);
    if (index == HOLDER_SELF) return QueryInterface(riid, ppv);
    return E_INVALIDARG;
}

// Zero flags would address this handler itself, which takes no objects this way; with other flags
// the call is the lower socket's.
HRESULT CVNetSslHandler::Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept {
    if (flags == 0) return E_INVALIDARG;
    return m_lower->Set(index, flags, object);
}

// The lower socket merely fills in the kind and its result is dropped. Whether the handler is open
// depends on its own frame, so the answer is S_FALSE again as soon as Shut has taken the frame.
HRESULT CVNetSslHandler::IsOpened(IStringSetter* kind) noexcept {
    if (kind != nullptr) m_lower->IsOpened(kind);
    return Frame() ? S_OK : S_FALSE;
}

// Reports the largest plaintext one record takes, the same limit by which Encode cuts a write. The
// lower socket's size is thrown away, but its result code is what the caller gets.
HRESULT CVNetSslHandler::GetBlockSize(uint32_t* size) noexcept {
    if (size != nullptr) *size = m_binding.MaxMessage();
    uint32_t lower = 0;
    return m_lower->GetBlockSize(&lower);
}

// This is the raw connection: bytes sent on it directly pass by the encryption. SendCloseNotify
// uses it that way for a token that is already in its final form.
HRESULT CVNetSslHandler::GetHandle(uint32_t index, uint64_t* handle) noexcept {
    return m_lower->GetHandle(index, handle);
}

HRESULT CVNetSslHandler::GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                                        uint32_t* af) noexcept {
    return m_lower->GetSockAddress(pHost, pAddr, pPort, af);
}

// The lower socket works on a copy of the descriptor, which is written back even when the call
// fails, so the caller sees whatever the lower socket put there. A null value is passed on as
// null.
HRESULT CVNetSslHandler::GetSockOpt(uint32_t index, int32_t level, int32_t optname,
                                    tagSTRING* value) noexcept {
    if (value == nullptr) return m_lower->GetSockOpt(index, level, optname, nullptr);
    tagSTRING copy = *value;
    const HRESULT hr = m_lower->GetSockOpt(index, level, optname, &copy);
    *value = copy;
    return hr;
}

// Unlike GetSockOpt, the copy is not written back: changes the lower socket makes to the
// descriptor stay unseen by the caller.
HRESULT CVNetSslHandler::SetSockOpt(uint32_t index, int32_t level, int32_t optname,
                                    tagSTRING* value) noexcept {
    if (value == nullptr) return m_lower->SetSockOpt(index, level, optname, nullptr);
    tagSTRING copy = *value;
    return m_lower->SetSockOpt(index, level, optname, &copy);
}

// Keeps the thread of the first call and makes the frame; 1 when one exists, E_INVALIDARG without thread.
HRESULT CVNetSslHandler::NewFrameLocked(ITavrinThread* thread) noexcept {
    // The caller must hold m_lock. S_FALSE is no failure: Open returns it without opening the
    // lower socket again, and Attach takes it as already attached.
    if (m_frame) return S_FALSE;
    // A clone has its thread from Clone, so it may be opened with a null thread; a thread given
    // later does not replace the one kept.
    if (!m_thread) m_thread = thread;
    if (!m_thread) return E_INVALIDARG;
    // A close before silenced the adapter.
    SetTarget(this);
    return m_thread->CreateTavrin(GetMessageEvents(), kOperationCache, m_frame.put());
}

// Makes the frame first and then opens the lower socket on the kept thread, which is the one of
// the first call and not necessarily the argument. Without a security provider nothing is started.
HRESULT CVNetSslHandler::Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept {
    VESK_LOG(g_logger, 3,
             "Open: thread=" << vesksdk::Ptr(thread) << ", af=" << af << ", type=" << type
                             << ", protocol=" << protocol);
    if (!m_binding.HasProvider()) return E_UNEXPECTED;
    CInterfacePtr<ITavrinThread> owner;
    {
        common::CMutexGuard lock(m_lock);
        if (const HRESULT hr = NewFrameLocked(thread); hr != S_OK) return hr;
        owner = m_thread;
    }
    return m_lower->Open(owner.get(), af, type, protocol);
}

// Takes an operation from the frame's cache and creates one when the cache gives none. On S_OK the
// pointer is set: a creation that reports success with a null result is turned into E_OUTOFMEMORY.
HRESULT CVNetSslHandler::NewOperation(CInterfacePtr<IVeskIoOperation>* out) noexcept {
    CInterfacePtr<ITavrin> frame = Frame();
    if (!frame) return E_ACCESSDENIED;
    if (frame->Pop(0, out->put()) == S_OK && *out) return S_OK;
    const HRESULT hr = frame->CreateVeskIoOperation(0, 0, out->put());
    if (hr == S_OK && !*out) return E_OUTOFMEMORY;
    return hr;
}

// Puts the handler on existing handles and starts a handshake. The lower socket gets an internal
// operation whose completion reaches HandshakeEvent, as there is no transfer yet; the caller's
// operation is bound to the internal one and waits for the end of the handshake.
HRESULT CVNetSslHandler::Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                                IVeskIoOperation* op) noexcept {
    VESK_LOG(g_logger, 3,
             "Attach: thread=" << vesksdk::Ptr(thread) << ", type=" << type << ", copy=" << copy);
    if (!m_binding.HasProvider()) return E_UNEXPECTED;
    CInterfacePtr<ITavrinThread> owner;
    CInterfacePtr<ITavrin> frame;
    // Type 0 is the client's side and every other value the server's. The choice sets the kind of
    // completion, the use of the timer here, and later, through m_client, which context step
    // SendCloseNotify calls.
    const bool client = type == 0;
    {
        common::CMutexGuard lock(m_lock);
        const HRESULT made = NewFrameLocked(thread);
        if (made == S_FALSE) {
            // The handler is already open, so the operation is completed at once with code 0 and
            // no second handshake begins.
            if (op != nullptr) vesksdk::CompleteVeskIoOperation(op, 0, nullptr);
            return S_OK;
        }
        if (made != S_OK) return made;
        owner = m_thread;
        frame = m_frame;
        m_client = client;
    }
    CInterfacePtr<IVeskIoOperation> internal;
    if (const HRESULT hr = NewOperation(&internal); hr != S_OK) return hr;
    if (op != nullptr) {
        // Completed as the socket's connect or accept once the handshake is over.
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, client ? IO_CONNECT : IO_ACCEPT);
        if (const HRESULT hr = owner->BindVeskIoOperation(op, internal.get(), kBindHandshake, 0); hr != S_OK)
            return hr;
    }
    internal->SetOpParams(MSG_IOCOMPLETE, nullptr, client ? IO_CONNECT : IO_ACCEPT);
    // Stored before the timer and the lower attach start: HandshakeExpired does nothing when it
    // finds no operation here, and Shut can cancel no other than this one.
    SetHandshakeOp(internal.get());
    // A silent client never holds a server for ever.
    if (!client && m_handshakeTimeout != 0) frame->CreateTimer(kHandshakeTimer, 0, m_handshakeTimeout, 0);
    return m_lower->Attach(thread != nullptr ? thread : owner.get(), type, copy, h1, h2, internal.get());
}

// Needs an earlier Open, which makes the frame and the thread. The caller's operation is bound to
// an internal one, which goes down to the lower socket; the connect is reported when the handshake
// completes the pair.
HRESULT CVNetSslHandler::Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                                 int32_t timeout) noexcept {
    const std::string_view name = vesksdk::ViewOf(host);
    VESK_LOG(g_logger, 3, "Connect: host=" << name << ", port=" << port << ", timeout=" << timeout);
    if (op == nullptr || name.empty()) return E_INVALIDARG;
    CInterfacePtr<ITavrinThread> owner;
    {
        common::CMutexGuard lock(m_lock);
        if (!m_frame) return E_ACCESSDENIED;
        owner = m_thread;
    }
    CInterfaceQIPtr<IVeskTcpSocket> tcp(m_lower.get());
    if (!tcp) {
        VESK_LOG(g_logger, 5,
                 vesksdk::ObjectTag(this)
                     << "IVeskRawSocket: " << vesksdk::Ptr(m_lower.get()) << " is not support[tcp.Connect]");
        return E_NOTIMPL;
    }
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
    CInterfacePtr<IVeskIoOperation> internal;
    if (const HRESULT hr = NewOperation(&internal); hr != S_OK) return hr;
    // The time limit is given to the binding of the two operations, while the lower Connect below
    // gets 0 for its own last argument.
    if (const HRESULT hr = owner->BindVeskIoOperation(op, internal.get(), kBindHandshake, timeout);
        hr != S_OK)
        return hr;
    try {
        common::CMutexGuard lock(m_lock);
        // The host name is a fallback: a target name that is already set stays, even when the
        // connection goes to another host.
        if (m_target.empty()) m_target.assign(name);
        m_client = true;
        m_handshakeOp = internal;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // Only the low 16 bits of the port go down: 65979, which is 0x101BB, becomes 443.
    return tcp->Connect(host, port & 0xFFFF, priority, internal.get(), 0);
}

// Passes the caller's own operation straight to the lower listener, since binding an address
// involves no handshake. The handler must be open, and the lower socket must offer the listener
// interface.
HRESULT CVNetSslHandler::Bind(tagSTRING host, uint32_t port, uint32_t reuse, IVeskIoOperation* op) noexcept {
    if (!Frame()) return E_ACCESSDENIED;
    CInterfaceQIPtr<IVeskTcpSocketListener> listener(m_lower.get());
    if (!listener) {
        VESK_LOG(g_logger, 5,
                 vesksdk::ObjectTag(this)
                     << "IVeskRawSocket: " << vesksdk::Ptr(m_lower.get()) << " is not support[tcp.Bind]");
        return E_NOTIMPL;
    }
    return listener->Bind(host, port & 0xFFFF, reuse, op);
}

// No internal operation is used, because this listening handler does no handshake of its own. The
// operation is required here, as it carries the handler to the listener.
HRESULT CVNetSslHandler::Accept(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    if (!Frame()) return E_ACCESSDENIED;
    CInterfaceQIPtr<IVeskTcpSocketListener> listener(m_lower.get());
    if (!listener) {
        VESK_LOG(g_logger, 5,
                 vesksdk::ObjectTag(this)
                     << "IVeskRawSocket: " << vesksdk::Ptr(m_lower.get()) << " is not support[tcp.Accept]");
        return E_NOTIMPL;
    }
    // The listener gives each connection a clone of this handler.
    op->Set(HOLDER_OP_DEVICE, 0, static_cast<ISsl*>(this));
    return listener->Accept(op);
}

// Needs a finished handshake, otherwise E_ACCESSDENIED. An accepted read is queued and reported as
// pending with S_FALSE, even if plaintext is already waiting; ReadPump or FailReads completes it.
HRESULT CVNetSslHandler::Read(IVeskIoOperation* op) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    CInterfacePtr<ITavrin> frame;
    try {
        common::CMutexGuard lock(m_lock);
        if (!m_frame || !m_transfer) return E_ACCESSDENIED;
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
        // Queued before the held operation is looked at, under one lock. ReadPump tests the queue
        // and parks its operation under the same lock, so either the pump sees this read or this
        // call sees the parked operation, and no read is left waiting.
        m_reads.emplace_back(op);
        // Without the held operation a read is under way and serves this one when it completes.
        if (m_transfer->held && !m_pumpPosted) {
            // One posted step serves every queued read: a second Read arriving before ReadStep has
            // run finds the flag set and merely joins the queue.
            m_pumpPosted = true;
            frame = m_frame;
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // The held operation is used on the frame thread only: its last delivery may still be ending there.
    if (frame) frame->PostMessage(MSG_EXECUTE, kReadStep, 0, nullptr);
    return S_FALSE;
}

// Runs on the frame thread for the message that Read posts. Moving the held operation out marks
// the pump as running, so a Read arriving from now on posts nothing. After a close there is none
// to move and the step ends quietly.
void CVNetSslHandler::ReadStep() noexcept {
    CInterfacePtr<IVeskIoOperation> held;
    {
        common::CMutexGuard lock(m_lock);
        m_pumpPosted = false;
        if (m_transfer) held = std::move(m_transfer->held);
    }
    if (held) ReadPump(held.get());
}

// Adds the operation to the queue and starts the pump if the queue was empty. Otherwise the writes
// ahead of it lead the pump to this one.
HRESULT CVNetSslHandler::Write(IVeskIoOperation* op, uint64_t) noexcept {
    if (op == nullptr) return E_INVALIDARG;
    bool busy = false;
    try {
        common::CMutexGuard lock(m_lock);
        if (!m_frame || !m_transfer) return E_ACCESSDENIED;
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
        busy = !m_writes.empty();
        m_writes.emplace_back(op);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    if (busy) return S_FALSE;
    // A failure becomes S_FALSE as well: the pump has already completed the operation with the
    // error, and returning it here would report it twice.
    return WritePump() != S_OK ? S_FALSE : S_OK;
}

// Brings three kinds of input to one Write: an object with text, an operation with or without
// extra bytes, or plain bytes without an object. Text and plain bytes get an operation made here.
HRESULT CVNetSslHandler::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    CInterfacePtr<IVeskIoOperation> op;
    if (object != nullptr) {
        CInterfaceQIPtr<IStringSetter> text(object);
        CInterfaceQIPtr<IVeskIoOperation> given(object);
        // Text is tested first, so an object that offers both interfaces is sent as text, and its
        // text then replaces the data and length arguments.
        if (text) {
            tagSTRING value{0, ""};
            text->Get(&value);
            data = value.text;
            length = value.length;
            if (const CInterfacePtr<ITavrin> frame = Frame(); !frame) {
                return E_ACCESSDENIED;
            } else if (const HRESULT hr = frame->CreateVeskIoOperation(0, kOneShot, op.put()); hr != S_OK) {
                return hr;
            }
        } else if (given) {
            op = CInterfacePtr<IVeskIoOperation>(given.get());
            // A pointer without a length is refused. With no pointer the operation is sent with
            // the buffers it already carries.
            if (data != nullptr && length == 0) return E_INVALIDARG;
        } else {
            return E_INVALIDARG;
        }
    } else {
        // Nothing to send counts as success, and is decided before the check for an open handler.
        if (data == nullptr || length == 0) return S_OK;
        const CInterfacePtr<ITavrin> frame = Frame();
        if (!frame) return E_ACCESSDENIED;
        if (const HRESULT hr = frame->CreateVeskIoOperation(0, kOneShot, op.put()); hr != S_OK) return hr;
    }
    // Buffer sizes have 32 bits: a length of 4294967296 would turn into 0 in the cast below.
    if (length > UINT32_MAX) return E_INVALIDARG;
    if (data != nullptr && length != 0) {
        const auto n = static_cast<uint32_t>(length);
        if (const HRESULT hr = op->AllocIoBuffer(0, data, 0, n, n, nullptr); hr != S_OK) return hr;
        if (const HRESULT hr = op->SetIoBuffer(0, n, n); hr != S_OK) return hr;
    }
    return Write(op.get(), 0);
}

// Tells Schannel that the connection is ending, lets one more context step produce the closing
// token and sends it. Only a failing ApplyControl is returned as an error; later trouble gives
// S_OK, so that the close goes on.
HRESULT CVNetSslHandler::SendCloseNotify() noexcept {
    std::string token;
    {
        // Held over both the control call and the context step, so no Encrypt or Decrypt of
        // another thread comes between them. It is released before anything is sent.
        std::lock_guard<std::mutex> crypt(m_crypt);
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer control{sizeof type, SECBUFFER_TOKEN, &type};
        SecBufferDesc controlDesc{SECBUFFER_VERSION, 1, &control};
        if (const SECURITY_STATUS st = m_binding.ApplyControl(&controlDesc); st != SEC_E_OK) {
            VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "call ApplyControlToken. lErrorCode: " << st);
            return st;
        }
        SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &out};
        bool client = true;
        {
            // Here m_lock is taken while m_crypt is held. Code that took m_crypt while holding
            // m_lock could therefore deadlock with this function.
            common::CMutexGuard lock(m_lock);
            client = m_client;
        }
        const SECURITY_STATUS st =
            client ? m_binding.ClientStep(nullptr, kShutdownFlags, kDataRep, nullptr, &outDesc)
                   : m_binding.ServerStep(kShutdownFlags, kDataRep, nullptr, &outDesc);
        if (out.pvBuffer != nullptr) {
            try {
                token.assign(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
            } catch (...) {
            }
            // The provider allocated this buffer, so it is given back even when copying it into
            // the token failed for lack of memory.
            m_binding.FreeBuffer(out.pvBuffer);
        }
        if (st != SEC_E_OK && st != SEC_I_CONTEXT_EXPIRED && token.empty()) return S_OK;
    }
    if (token.empty()) return S_OK;
    // Straight to the connection: a queued write would be cancelled by the close that follows it.
    uint64_t handle = 0;
    if (m_lower->GetHandle(0, &handle) == S_OK && handle != 0) {
        WSABUF buffer{static_cast<ULONG>(token.size()), token.data()};
        DWORD sent = 0;
        // Without an OVERLAPPED and a completion routine the call is finished with the buffer when
        // it returns, so the local token lives long enough. A failure is just logged, as the close
        // follows anyway.
        if (WSASend(static_cast<SOCKET>(handle), &buffer, 1, &sent, 0, nullptr, nullptr) != 0) {
            VESK_LOG(g_logger, 4,
                     vesksdk::ObjectTag(this) << "send close notify, lErrorCode: " << WSAGetLastError());
        }
        return S_OK;
    }
    // Without a usable handle the token goes out through an operation on the lower socket. The
    // handler's own Write would encrypt it a second time.
    CInterfacePtr<ITavrin> frame = Frame();
    CInterfacePtr<IVeskIoOperation> op;
    if (!frame || frame->CreateVeskIoOperation(0, 1, op.put()) != S_OK || !op) return S_OK;
    const auto n = static_cast<uint32_t>(token.size());
    if (op->AllocIoBuffer(0, token.data(), 0, n, n, nullptr) == S_OK && op->SetIoBuffer(0, n, n) == S_OK)
        m_lower->Write(op.get(), 0);
    return S_OK;
}

// The common end for Close and Detach. It sends the notification, empties the members under the
// lock, cancels an unfinished handshake, cuts off the frame, resets the binding and ends with the
// lower socket. A handler without a frame gives S_FALSE, so closing twice does no harm.
HRESULT CVNetSslHandler::Shut(bool notify, bool detach, uint32_t how) noexcept {
    CInterfacePtr<ITavrin> frame;
    std::shared_ptr<CTransfer> transfer;
    std::deque<CInterfacePtr<IVeskIoOperation>> reads;
    std::deque<CInterfacePtr<IVeskIoOperation>> writes;
    {
        common::CMutexGuard lock(m_lock);
        if (!m_frame) return S_FALSE;
        transfer = m_transfer;
    }
    // The notification goes out while the frame is still in place, since SendCloseNotify may need
    // it for an operation, and only if a transfer exists.
    HRESULT result = S_OK;
    // A failed notification still closes everything below.
    if (notify && transfer) result = SendCloseNotify();
    CInterfacePtr<IVeskIoOperation> handshake;
    {
        // All members go in one locked step: a Read or Write on another thread either gets into
        // the queues before it or finds no frame and returns E_ACCESSDENIED.
        common::CMutexGuard lock(m_lock);
        frame = std::move(m_frame);
        handshake = std::move(m_handshakeOp);
        m_transfer.reset();
        reads.swap(m_reads);
        writes.swap(m_writes);
    }
    if (!frame) return S_FALSE;  // another close came first
    // A connect or accept still in its handshake ends now rather than never.
    if (handshake) vesksdk::CompleteLinkedVeskIoOperation(handshake.get(), ERROR_CANCELLED, nullptr);
    vesk_message_events_impl::Detach(frame.get());
    reads.clear();
    writes.clear();
    // A pump still running may share this transfer and keep it alive, so its operations are
    // released here and not left to the last reference.
    if (transfer) {
        common::CMutexGuard lock(m_lock);
        transfer->held = CInterfacePtr<IVeskIoOperation>();
        transfer->writing = CInterfacePtr<IVeskIoOperation>();
    }
    transfer.reset();
    {
        // Waits for an Encrypt or Decrypt in progress, which would otherwise lose its security
        // context in the middle of the call.
        std::lock_guard<std::mutex> crypt(m_crypt);
        m_binding.Reset();
    }
    const HRESULT lower = detach ? m_lower->Detach(how) : m_lower->Close(how);
    // A failed notification outweighs the lower result. Otherwise Close returns what the lower
    // socket said, while Detach returns S_OK whatever the lower socket said.
    if (result != S_OK) return result;
    return detach ? S_OK : lower;
}

HRESULT CVNetSslHandler::Close(uint32_t how) noexcept {
    VESK_LOG(g_logger, 3, "Close: how=" << how);
    return Shut(true, false, how);
}

// Sends no close notification, unlike Close, and has the lower socket detached instead of closed.
HRESULT CVNetSslHandler::Detach(uint32_t level) noexcept {
    VESK_LOG(g_logger, 3, "Detach: level=" << level);
    return Shut(false, true, level);
}

// Clones the lower socket and wraps it in a new handler with the same protocol text, thread,
// target name, certificate and handshake time limit. Frame, transfer and queues are not copied, so
// the clone starts unopened and needs its own Attach or Open.
HRESULT CVNetSslHandler::Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    CInterfacePtr<IVeskRawSocket> lower;
    if (const HRESULT hr = m_lower->Clone(existing, vesksdk::IidOf(lower), vesksdk::PutVoid(lower));
        hr != S_OK)
        return hr;
    if (!lower) return E_NOINTERFACE;
    try {
        ISsl* face = nullptr;
        if (const HRESULT hr = vesksdk::CreateObject<CVNetSslHandler>(&face, lower.get(), ProtocolText());
            hr != S_OK) {
            return hr;
        }
        // Takes over the reference that CreateObject handed out instead of adding one, so every
        // return below releases it.
        CInterfacePtr<CVNetSslHandler> clone(static_cast<CVNetSslHandler*>(face), false);
        std::string target;
        const CERT_CONTEXT* cert = nullptr;
        {
            common::CMutexGuard lock(m_lock);
            clone->m_thread = m_thread;
            target = m_target;
            // The duplicate holds its own reference, so the certificate stays valid after the lock
            // is released; it is freed again once SetCryptContext has returned.
            if (m_cert != nullptr) cert = CertDuplicateCertificateContext(m_cert);
        }
        clone->m_handshakeTimeout = m_handshakeTimeout;
        if (cert != nullptr) {
            clone->SetCryptContext(vesksdk::MakeStringPair(target), cert, tagSTRING{0, ""}, tagSTRING{0, ""});
            CertFreeCertificateContext(cert);
        }
        return clone->QueryInterface(riid, ppv);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// The returned pointer is borrowed from the holder and is good for as long as the caller keeps
// that holder.
IVeskMessageEvents* CVNetSslHandler::HostSink(IVeskIoOperation* op,
                                              CInterfacePtr<IVeskMessageEvents>* holder) noexcept {
    vesksdk::HolderGetInto(op, HOLDER_OP_SINK, 1, holder);
    return holder->get();
}

void CVNetSslHandler::SetHandshakeOp(IVeskIoOperation* op) noexcept {
    common::CMutexGuard lock(m_lock);
    m_handshakeOp = op;
}

// Runs when the server's handshake timer fires. An existing transfer means that the handshake
// finished in time, and a missing operation that there is nobody left to tell; in both cases
// nothing happens.
void CVNetSslHandler::HandshakeExpired() noexcept {
    CInterfacePtr<IVeskIoOperation> op;
    {
        common::CMutexGuard lock(m_lock);
        if (m_transfer) return;
        op = m_handshakeOp;
    }
    if (!op) return;
    VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "handshake time-out, lErrorCode: " << ERROR_TIMEOUT);
    // Cleared before the lower socket is closed, so that a Shut coming now does not find the same
    // operation and complete it again.
    SetHandshakeOp(nullptr);
    m_lower->Close(0);
    // Last: the operation may hold the only reference to this handler (an accepted clone).
    vesksdk::CompleteLinkedVeskIoOperation(op.get(), ERROR_TIMEOUT, nullptr);
}

// Entry point for the frame's messages: requests for cache operations, the posted read step, the
// handshake timer and completed operations.
HRESULT CVNetSslHandler::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                   IUnknown** object) noexcept {
    if (message == MSG_REQUEST) {
        // The frame asks for a new operation for its cache.
        const CInterfacePtr<ITavrin> frame = Frame();
        // The request carries the address of the asking frame, and one that is not from the
        // current frame is refused.
        if (!frame || object == nullptr || lparam1 != reinterpret_cast<uintptr_t>(frame.get()))
            return E_NOTIMPL;
        return frame->CreateVeskIoOperation(0, 0, reinterpret_cast<IVeskIoOperation**>(object));
    }
    if (message == MSG_EXECUTE) {
        if (lparam1 == kReadStep) ReadStep();
        return S_OK;
    }
    if (message == MSG_TIMER) {
        if (lparam1 == kHandshakeTimer) HandshakeExpired();
        return S_OK;
    }
    if (message != MSG_IOCOMPLETE || object == nullptr || *object == nullptr) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskIoOperation> op(*object);
    if (!op) return E_NOTIMPL;
    // During a renegotiation the transfer still exists, so the flag is what sends completions back
    // to the handshake.
    if (Transfer() && !m_renegotiating) return TransferEvent(op.get(), lparam2);
    return HandshakeEvent(op.get(), lparam2);
}

}  // namespace ssl
