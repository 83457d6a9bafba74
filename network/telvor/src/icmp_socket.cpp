/*
 * Sends ICMP echoes through the IP helper library and reports each as the completion of an
 * ordinary write operation. Open makes a frame and a handle per address family; Write and Transmit
 * lead to StartEcho, which prepares the buffer and posts a start step, and OnMessage then runs
 * SendEcho for that step and EchoFinished for its completion. A host name takes a detour: Lookup
 * commits a second operation linked to the first, and Resolved brings its answer back to
 * StartEcho. The lock guards the frame, thread, handles, entry points and resolver; methods copy
 * what they need under it and do the work on the copies.
 */
#include "icmp_socket.h"

#include <cstring>
#include <string>

#include "bind_flags.h"
#include "pal/errors.h"
#include "pal/modules.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/sock_address.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "vesk_network.h"

namespace telvor {

namespace {

constinit vesksdk::CModuleLogger g_logger("CIcmpSocket");

constexpr DWORD kEchoTimeoutMs = 1000;
// The look-up shares the pinged operation's address.
constexpr uint32_t kLookupFamily = OP_TYPE_NO_FAMILY;

// The echo buffer of an operation: the reply record at 0, the request's time to live at 20 (IPv4) or 36
// (IPv6), the echoed data at 64.
constexpr uint32_t kEchoBufferSize = 96;
constexpr uint32_t kTtlAt4 = 20;
constexpr uint32_t kTtlAt6 = 36;
constexpr uint32_t kDataAt = 64;
constexpr char kEchoData[] = "abcdefghijklmnopqrstuvwabcdefghi";
constexpr WORD kEchoDataSize = 32;
// The 32 letters plus the terminator make 33 bytes, and only the letters are sent. At offset 64
// they end exactly at 96, the end of the buffer.
static_assert(sizeof(kEchoData) == kEchoDataSize + 1 && kDataAt + kEchoDataSize == kEchoBufferSize);
// The reply record must fit below the data, so that the copies EchoFinished takes from offset 0
// stay clear of it.
static_assert(sizeof(ICMP_ECHO_REPLY) <= kDataAt && sizeof(ICMPV6_ECHO_REPLY) <= kDataAt);

// EchoFinished also writes the replying address through this pointer, so it serves for more than
// reading.
vesksdk::SockAddressRecord* PeerOf(IVeskIoOperation* op) noexcept {
    void* param = nullptr;
    if (op->GetIoParams(1, &param) != S_OK) return nullptr;
    return static_cast<vesksdk::SockAddressRecord*>(param);
}

bool IsV4(const vesksdk::SockAddressRecord* peer) noexcept { return peer->family == vesksdk::kFamilyInet; }

uint8_t* EchoBufferOf(IVeskIoOperation* op) noexcept {
    void* data = nullptr;
    if (op->GetIoBufferObject(0, nullptr, &data) != S_OK) return nullptr;
    return static_cast<uint8_t*>(data);
}

uint32_t ErrorOf(IVeskIoOperation* op) noexcept {
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    return error;
}

// Null when the library lacks the export; the callers test for that before calling through it.
template <class T>
T Entry(HMODULE module, const char* name) noexcept {
    return reinterpret_cast<T>(GetProcAddress(module, name));
}

}  // namespace

CIcmpSocket::CIcmpSocket(CVeskNetwork* network) : m_network(network) {}

CIcmpSocket::~CIcmpSocket() = default;

HRESULT CIcmpSocket::Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    *ppv = nullptr;
    if (index != HOLDER_FRAME) return E_NOTIMPL;
    CInterfacePtr<ITavrin> frame;
    {
        // The reference taken here keeps the frame alive if Close runs meanwhile, and lets the
        // interface query happen outside the lock.
        common::CMutexGuard guard(m_lock);
        frame = m_frame;
    }
    if (!frame) return S_FALSE;
    return frame->QueryInterface(riid, ppv);
}

// A null object clears the resolver, and the next look-up then asks the network for one again. An
// object without the resolver interface is refused and leaves the present one in place.
HRESULT CIcmpSocket::Set(uint32_t index, uint32_t, IUnknown* object) noexcept {
    if (index != HOLDER_RESOLVER) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskDnsResolver> resolver(object);
    if (object != nullptr && !resolver) return E_INVALIDARG;
    common::CMutexGuard guard(m_lock);
    m_resolver = resolver.get();
    return S_OK;
}

HRESULT CIcmpSocket::IsOpened(IStringSetter* kind) noexcept {
    if (kind != nullptr) kind->Set(vesksdk::MakeStringPair("icmp"));
    common::CMutexGuard guard(m_lock);
    return m_frame ? S_OK : S_FALSE;
}

HRESULT CIcmpSocket::GetBlockSize(uint32_t*) noexcept { return S_FALSE; }

HRESULT CIcmpSocket::GetHandle(uint32_t, uint64_t*) noexcept { return E_NOTIMPL; }

// Refused without touching the operation, so no completion follows.
HRESULT CIcmpSocket::Read(IVeskIoOperation*) noexcept { return E_NOTIMPL; }

HRESULT CIcmpSocket::Attach(ITavrinThread*, uint32_t, uint32_t, HANDLE, HANDLE, IVeskIoOperation*) noexcept {
    return E_NOTIMPL;
}

HRESULT CIcmpSocket::Detach(uint32_t) noexcept { return E_NOTIMPL; }

HRESULT CIcmpSocket::Clone(IUnknown*, REFIID, void**) noexcept { return E_NOTIMPL; }

HRESULT CIcmpSocket::GetSockAddress(IStringSetter*, void*, uint16_t*, uint32_t*) noexcept {
    return E_NOTIMPL;
}

HRESULT CIcmpSocket::GetSockOpt(uint32_t, int32_t, int32_t, tagSTRING*) noexcept { return E_NOTIMPL; }

HRESULT CIcmpSocket::SetSockOpt(uint32_t, int32_t, int32_t, tagSTRING*) noexcept { return E_NOTIMPL; }

HRESULT CIcmpSocket::Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept {
    VESK_LOG(g_logger, 3,
             "Open: thread=" << thread << ", af=" << af << ", type=" << type << ", protocol=" << protocol);
    CInterfacePtr<ITavrinThread> owner;
    {
        common::CMutexGuard guard(m_lock);
        if (m_frame) return S_FALSE;
        // The first thread given stays for the socket's lifetime: Close does not clear it, so a
        // later Open may pass null and a different thread is ignored.
        if (!m_thread) m_thread = thread;
        owner = m_thread;
    }
    if (!owner) return E_INVALIDARG;
    SetTarget(this);  // a Close before silenced the adapter
    CInterfacePtr<ITavrin> frame;
    if (const HRESULT hr = owner->CreateTavrin(GetMessageEvents(), 2, frame.put()); hr != S_OK) return hr;
    // A family without a handle stays at -1: its echoes complete with E_NOTIMPL.
    HANDLE handles[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};
    const HMODULE iphlpapi = GetModuleHandleA("IPHlpApi.dll");
    decltype(m_echo4) echo4 = nullptr;
    decltype(m_echo6) echo6 = nullptr;
    // Only an explicit IPv6 request skips this half, and only an explicit IPv4 request skips the
    // next; any other family value tries both.
    if (iphlpapi != nullptr && af != VESK_AF_INET6) {
        if (const auto create = Entry<decltype(&IcmpCreateFile)>(iphlpapi, "IcmpCreateFile"))
            handles[0] = create();
        echo4 = Entry<decltype(echo4)>(iphlpapi, "IcmpSendEcho2");
    }
    if (iphlpapi != nullptr && af != VESK_AF_INET) {
        if (const auto create = Entry<decltype(&Icmp6CreateFile)>(iphlpapi, "Icmp6CreateFile")) {
            handles[1] = create();
        }
        echo6 = Entry<decltype(echo6)>(iphlpapi, "Icmp6SendEcho2");
    }
    const auto closeHandle =
        iphlpapi != nullptr ? Entry<decltype(m_closeHandle)>(iphlpapi, "IcmpCloseHandle") : nullptr;
    common::CMutexGuard guard(m_lock);
    m_frame = std::move(frame);
    m_closeHandle = closeHandle;
    m_echo4 = echo4;
    m_echo6 = echo6;
    // A family counts as usable only when both its handle and its echo entry exist, which lets
    // StartEcho decide by the handle alone.
    m_handles[0] = echo4 != nullptr ? handles[0] : INVALID_HANDLE_VALUE;
    m_handles[1] = echo6 != nullptr ? handles[1] : INVALID_HANDLE_VALUE;
    return S_OK;
}

HRESULT CIcmpSocket::Close(uint32_t) noexcept {
    CInterfacePtr<ITavrin> frame;
    HANDLE handles[2];
    decltype(m_closeHandle) closeHandle;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_frame) return S_FALSE;
        // Frame and handles are taken out under the lock, so of two concurrent calls one gets them
        // and the other finds no frame and returns S_FALSE. No handle is closed twice.
        frame = std::move(m_frame);
        handles[0] = std::exchange(m_handles[0], INVALID_HANDLE_VALUE);
        handles[1] = std::exchange(m_handles[1], INVALID_HANDLE_VALUE);
        closeHandle = m_closeHandle;
    }
    // The frame goes first: its steps not yet run are closed before they could meet the silenced adapter
    // (which would end them with E_NOTIMPL), and the echoes under way are cancelled.
    frame->Shutdown();
    vesk_message_events_impl::Detach(frame.get());
    // Posted steps carry the raw handle value, so the handles are closed only after the frame has
    // been shut down.
    for (HANDLE handle : handles) {
        if (handle != INVALID_HANDLE_VALUE && closeHandle != nullptr) closeHandle(handle);
    }
    return S_OK;
}

// Expects the peer address to be in the operation already. The time to live must fit one byte: 256
// would be cut to 0, which SendEcho takes as "use the system default".
HRESULT CIcmpSocket::Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept {
    VESK_LOG(g_logger, 3, "Write: lpVeskIoOperation=" << lpVeskIoOperation << ", ttl=" << ttl);
    if (lpVeskIoOperation == nullptr || ttl > 255) return E_INVALIDARG;
    lpVeskIoOperation->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
    return StartEcho(lpVeskIoOperation, static_cast<uint32_t>(ttl));
}

// S_OK means the operation will complete or has already been completed, here with E_NOTIMPL for a
// family without a handle. Any other result means it was not completed, and Resolved relies on
// that difference to complete it exactly once.
HRESULT CIcmpSocket::StartEcho(IVeskIoOperation* op, uint32_t ttl) noexcept {
    const vesksdk::SockAddressRecord* peer = PeerOf(op);
    if (peer == nullptr) return E_INVALIDARG;
    const bool v4 = IsV4(peer);
    HANDLE handle;
    CInterfacePtr<ITavrinThread> thread;
    {
        common::CMutexGuard guard(m_lock);
        handle = m_handles[v4 ? 0 : 1];
        thread = m_thread;
    }
    if (handle == INVALID_HANDLE_VALUE || !thread) {
        vesksdk::CompleteVeskIoOperation(op, static_cast<uint32_t>(E_NOTIMPL), nullptr);
        return S_OK;
    }
    uint8_t echo[kEchoBufferSize] = {};
    // For example, a time to live of 64 puts the value 64 at byte 20 for an IPv4 peer and at byte
    // 36 for an IPv6 one; the rest of the first 64 bytes stays zero for the reply.
    echo[v4 ? kTtlAt4 : kTtlAt6] = static_cast<uint8_t>(ttl);
    std::memcpy(echo + kDataAt, kEchoData, kEchoDataSize);
    if (const HRESULT hr = op->AllocIoBuffer(0, echo, 0, kEchoBufferSize, kEchoBufferSize, nullptr);
        hr != S_OK)
        return hr;
    // The handle travels in the step's direction value, where SendEcho picks it up, so the step
    // uses the handle that was current when it was posted.
    const HRESULT hr = thread->Post(op, GetMessageEvents(), MSG_IOSTART, STEP_ROUTINE_BOTH,
                                    reinterpret_cast<uintptr_t>(handle), static_cast<IVeskRawSocket*>(this));
    // S_FALSE from Post counts as accepted; passing it on would make Resolved complete an
    // operation that is still under way.
    return hr == S_FALSE ? S_OK : hr;
}

// Runs on the start step. S_OK leaves the operation pending until the reply or the time-out.
HRESULT CIcmpSocket::SendEcho(const IoStepBlock* step, IVeskIoOperation* op) noexcept {
    vesksdk::SockAddressRecord* peer = PeerOf(op);
    uint8_t* buffer = EchoBufferOf(op);
    if (peer == nullptr || buffer == nullptr) return E_INVALIDARG;
    const bool v4 = IsV4(peer);
    decltype(m_echo4) echo4;
    decltype(m_echo6) echo6;
    {
        common::CMutexGuard guard(m_lock);
        echo4 = m_echo4;
        echo6 = m_echo6;
    }
    const auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(step->direction));
    const auto routine = reinterpret_cast<PIO_APC_ROUTINE>(static_cast<uintptr_t>(step->routine));
    // The options record sits misaligned in the buffer; the layer reads only its Ttl byte.
    uint8_t* ttl = buffer + (v4 ? kTtlAt4 : kTtlAt6);
    // The Ttl byte is the first field of the options record, so the record is laid over the buffer
    // from that byte on. With 0 no options are passed and the system's default time to live
    // applies.
    auto* options = *ttl != 0 ? reinterpret_cast<IP_OPTION_INFORMATION*>(ttl) : nullptr;
    DWORD result = 0;
    if (v4 && echo4 != nullptr) {
        IPAddr destination = 0;
        // Both sides hold the address in network byte order, so the bytes are copied without
        // swapping.
        std::memcpy(&destination, &peer->address.v4.sin_addr, sizeof destination);
        result = echo4(handle, nullptr, routine, step->overlapped, destination, buffer + kDataAt,
                       kEchoDataSize, options, buffer, kEchoBufferSize, kEchoTimeoutMs);
    } else if (!v4 && echo6 != nullptr) {
        // An all-zero source is the unspecified address and leaves the choice of the sending
        // address to the system.
        sockaddr_in6 source{};
        source.sin6_family = AF_INET6;
        result = echo6(handle, nullptr, routine, step->overlapped, &source, &peer->address.v6,
                       buffer + kDataAt, kEchoDataSize, options, buffer, kEchoBufferSize, kEchoTimeoutMs);
    } else {
        return E_NOTIMPL;
    }
    // The last error is read straight after the call, before logging could change it. A non-zero
    // result is treated like a pending one, so the outcome is always taken from the completion and
    // not from here.
    const DWORD error = result == 0 ? GetLastError() : ERROR_IO_PENDING;
    if (error == ERROR_IO_PENDING) return S_OK;
    // Any other answer of the step completes the operation with it, once.
    VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "call IcmpSendEcho2, lErrorCode: " << error);
    return static_cast<HRESULT>(error);
}

void CIcmpSocket::EchoFinished(IVeskIoOperation* op) noexcept {
    // An operation that already failed keeps its error; its buffer need not hold a reply.
    if (op == nullptr || ErrorOf(op) != 0) return;
    vesksdk::SockAddressRecord* peer = PeerOf(op);
    const uint8_t* buffer = EchoBufferOf(op);
    if (peer == nullptr || buffer == nullptr) return;
    if (IsV4(peer)) {
        ICMP_ECHO_REPLY reply;
        // Copied into a local record so that its fields are read with proper alignment, whatever
        // the buffer's own.
        std::memcpy(&reply, buffer, sizeof reply);
        // A completed request only means that a report arrived; the status may still say that the
        // host was unreachable or the time to live ran out. That status then becomes the
        // operation's error, and the peer address stays the one asked for.
        if (reply.Status != IP_SUCCESS) {
            op->SetCompletedResult(reply.Status);
            return;
        }
        vesksdk::SetRawAddress(peer, &reply.Address);
        // The reply's time to live goes into the top byte and the round trip in milliseconds into
        // the low bits: 64 and 12 give 0x400000000000000C. The value is widened first because
        // shifting an int by 56 is undefined.
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, uint64_t{reply.Options.Ttl} << 56 | reply.RoundTripTime);
        return;
    }
    ICMPV6_ECHO_REPLY reply;
    std::memcpy(&reply, buffer, sizeof reply);
    if (reply.Status != IP_SUCCESS) {
        op->SetCompletedResult(reply.Status);
        return;
    }
    vesksdk::SetRawAddress(peer, reply.Address.sin6_addr);
    // The IPv6 reply record has no time to live, so the top byte stays 0.
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, reply.RoundTripTime);
}

CInterfacePtr<IVeskDnsResolver> CIcmpSocket::Resolver() noexcept {
    {
        common::CMutexGuard guard(m_lock);
        if (m_resolver) return m_resolver;
    }
    CInterfacePtr<IVeskDnsResolver> resolver;
    // The network is asked without the lock held, as this calls into another object.
    if (m_network == nullptr || vesksdk::HolderGetInto(m_network, HOLDER_RESOLVER, 0, &resolver) != S_OK) {
        return resolver;
    }
    common::CMutexGuard guard(m_lock);
    // Another thread may have set a resolver in the meantime; that one wins and is returned.
    if (!m_resolver) m_resolver = resolver;
    return m_resolver;
}

HRESULT CIcmpSocket::Transmit(IUnknown* object, const void* data, uint64_t length) noexcept {
    CInterfaceQIPtr<IVeskNetIoOperation> op(object);
    if (!op) return E_INVALIDARG;
    // Without a name the operation's own peer address is pinged, and length is the time to live in
    // both forms.
    if (data == nullptr) return Write(op.get(), length);
    if (length > 255) return E_INVALIDARG;
    const auto ttl = static_cast<uint32_t>(length);
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);
    const char* host = static_cast<const char*>(data);
    // An address literal is pinged as it is; only names are looked up.
    const HRESULT literal = op->SetHost(tagSTRING{static_cast<uint32_t>(std::strlen(host)), host}, 1);
    if (literal == S_OK) return StartEcho(op.get(), ttl);
    // S_FALSE is the answer for text that is no address literal; anything else is a real error and
    // ends the request.
    if (literal != S_FALSE) return literal;
    return Lookup(op.get(), host, ttl);
}

HRESULT CIcmpSocket::Lookup(IVeskNetIoOperation* op, const char* host, uint32_t ttl) noexcept {
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<ITavrinThread> thread;
    {
        common::CMutexGuard guard(m_lock);
        frame = m_frame;
        thread = m_thread;
    }
    // Closed: no frame to look up on, and no handle to ping with.
    if (!frame || m_network == nullptr) return StartEcho(op, ttl);
    CInterfacePtr<IVeskDnsResolver> resolver = Resolver();
    if (!resolver) return E_NOTIMPL;
    CInterfacePtr<IVeskNetIoOperation> lookup;
    if (const HRESULT hr = m_network->CreateVeskIoOperation(frame.get(), kLookupFamily, OP_FLAG_ONE_SHOT,
                                                            vesksdk::IidOf(lookup), vesksdk::PutVoid(lookup));
        hr != S_OK) {
        return hr;
    }
    // The link must exist before Commit, since the answer may arrive at once and Resolved finds
    // the waiting operation only through it.
    if (const HRESULT hr = thread->BindVeskIoOperation(op, lookup.get(), kBindAheadFlags, 0); hr != S_OK) {
        return hr;
    }
    lookup->SetHost(tagSTRING{static_cast<uint32_t>(std::strlen(host)), host}, 1);
    // The time to live rides along as the look-up's first parameter and comes back as lparam1 of
    // its completion.
    lookup->SetOpParam1(ttl);
    return resolver->Commit(lookup.get(), COMMIT_OPERATION_FAMILY);
}

void CIcmpSocket::Resolved(IVeskIoOperation* lookup, uint64_t ttl) noexcept {
    CInterfacePtr<IVeskNetIoOperation> op;
    // Taken and unlinked: the echo's step links below op in its turn. None when op was closed meanwhile.
    if (!vesksdk::GetLinkedVeskIoOperation(lookup, true, vesksdk::IidOf(op), vesksdk::PutVoid(op)) || !op) {
        return;
    }
    // A failed look-up ends the waiting ping with the same error.
    if (const uint32_t error = ErrorOf(lookup); error != 0) {
        vesksdk::CompleteVeskIoOperation(op.get(), error, nullptr);
        return;
    }
    CInterfacePtr<IStringsStack> addresses;
    lookup->GetCompletedObject(0, vesksdk::IidOf(addresses), vesksdk::PutVoid(addresses));
    vesksdk::CStringSetter first(1);
    tagSTRING text{};
    // Only the first address of the answer is pinged; there is no fallback to the others.
    if (!addresses || addresses->Pop(&first) != S_OK || first.Get(&text) != S_OK) {
        vesksdk::CompleteVeskIoOperation(op.get(), static_cast<uint32_t>(VESK_E_NONAME),
                                         nullptr);  // an empty answer
        return;
    }
    op->SetPeerAddress(0, text, nullptr, 0, 0);
    // Transmit returned long ago, so nobody else would report this failure to the operation's
    // owner.
    if (const HRESULT hr = StartEcho(op.get(), static_cast<uint32_t>(ttl)); hr != S_OK)
        vesksdk::CompleteVeskIoOperation(op.get(), static_cast<uint32_t>(hr), nullptr);
}

HRESULT CIcmpSocket::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                               IUnknown** object) noexcept {
    CInterfaceQIPtr<IVeskIoOperation> operation(object != nullptr ? *object : nullptr);
    switch (message) {
        case MSG_IOSTART:
            if (!operation || lparam1 == 0) return E_INVALIDARG;
            // The result matters: a non-zero one completes the operation.
            return SendEcho(reinterpret_cast<const IoStepBlock*>(static_cast<uintptr_t>(lparam1)),
                            operation.get());
        // Here object is an output: it receives a new operation on the current frame, or E_NOTIMPL
        // is returned while the socket is closed.
        case MSG_REQUEST: {
            CInterfacePtr<ITavrin> frame;
            {
                common::CMutexGuard guard(m_lock);
                frame = m_frame;
            }
            if (m_network == nullptr || !frame || object == nullptr) return E_NOTIMPL;
            return m_network->CreateVeskIoOperation(frame.get(), kLookupFamily, 0, IID_IVeskIoOperation,
                                                    reinterpret_cast<void**>(object));
        }
        case MSG_IOCOMPLETE:
            // A look-up of Transmit carries its action code; an echo's step record, its handle.
            if (lparam2 == IO_RESOLVE) {
                if (operation) Resolved(operation.get(), lparam1);
            } else {
                EchoFinished(operation.get());
            }
            return S_OK;
        default:
            return E_NOTIMPL;
    }
}

}  // namespace telvor
