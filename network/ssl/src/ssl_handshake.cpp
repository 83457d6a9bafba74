// The handshake of the TLS handler: the first flight, the steps on what the peer sends, the verification at
// its end and the hand-over to the data phase.

#include <algorithm>
#include <cstring>

#include "ssl_handler.h"
#include "ssl_transfer.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/operation_helpers.h"

namespace ssl {

namespace {

constinit vesksdk::CModuleLogger g_logger("VNetSslHandler");

constexpr ULONG kClientFirstFlags = 0x811C;
// The first flight's flags plus bit 0x80; the server's differ from the first flight's by bit 0x2.
constexpr ULONG kClientStepFlags = 0x819C;
constexpr ULONG kServerStepFlags = 0x811E;
constexpr ULONG kDataRep = 0x10;
constexpr ULONG kDataRepRetry = 0x80;
constexpr ULONG kRemoteCertAttribute = SECPKG_ATTR_REMOTE_CERT_CONTEXT;
constexpr uint64_t kHandshakeTimer = 1;
// A handshake step loops on EXTRA bytes; each round consumes a record, so this is never reached.
constexpr int kStepRounds = 64;

// Compared as unsigned, so negative failure codes become large numbers and only 0 and 1 pass.
// Positive provider codes such as SEC_I_CONTINUE_NEEDED do not pass either.
bool Started(HRESULT hr) noexcept { return static_cast<uint32_t>(hr) < 2; }

// Gives null when the operation has no buffer; callers turn that into E_POINTER.
void* DataOf(IVeskIoOperation* op) noexcept {
    void* data = nullptr;
    op->GetIoBufferObject(0, nullptr, &data);
    return data;
}

}  // namespace

// Used to gather a record that arrives in pieces. With the binding's starting sizes a record is 5
// + 16384 + 64 = 16453 bytes, so keep = 100 leaves room to read 16353 bytes behind the first 100.
// Callers set m_handshakeKeep to the same keep, because HandshakeEvent compares the next count
// with it.
HRESULT CVNetSslHandler::ReadAfter(IVeskIoOperation* op, uint32_t keep) noexcept {
    const uint32_t record = m_binding.RecordSize();
    // A full buffer without a whole record: the peer's record can never fit.
    if (keep >= record) return SEC_E_ILLEGAL_MESSAGE;
    void* data = keep != 0 ? DataOf(op) : nullptr;
    if (keep != 0 && data == nullptr) return E_POINTER;
    if (const HRESULT hr = op->AllocIoBuffer(0, data, 0, keep, record, nullptr); hr != S_OK) return hr;
    if (const HRESULT hr = op->SetIoBuffer(keep, record - keep, 0); hr != S_OK) return hr;
    return m_lower->Read(op);
}

// The token takes over op's buffer. When the write completes, HandshakeEvent starts reading the
// peer's answer on the same operation.
HRESULT CVNetSslHandler::SendToken(IVeskIoOperation* op, const void* token, uint32_t length) noexcept {
    const uint32_t room = std::max(length, m_binding.RecordSize());
    if (const HRESULT hr = op->AllocIoBuffer(0, token, 0, length, room, nullptr); hr != S_OK) return hr;
    if (const HRESULT hr = op->SetIoBuffer(0, length, length); hr != S_OK) return hr;
    return m_lower->Write(op, 0);
}

// A client sends its first token at once; a server acquires its credentials and waits for the
// client's. A result that Started rejects makes HandshakeEvent complete op with it.
HRESULT CVNetSslHandler::StartHandshake(IVeskIoOperation* op) noexcept {
    SetHandshakeOp(op);
    m_handshakeKeep = 0;
    bool client = true;
    {
        common::CMutexGuard lock(m_lock);
        client = m_client;
    }
    {
        std::lock_guard<std::mutex> crypt(m_crypt);
        // Drops the context and credential of an earlier handshake before the host is asked for a
        // certificate.
        m_binding.Reset();
    }
    if (!client && !HasCertificate()) {
        CInterfacePtr<IVeskMessageEvents> sink;
        // Called without m_crypt or m_lock, because the host may call back into SetCryptContext,
        // which takes m_lock.
        if (RequestCertificate(HostSink(op, &sink)) != S_OK) {
            VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "can't get cert");
            return E_INVALIDARG;
        }
    }
    SECURITY_STATUS st = 0;
    {
        std::lock_guard<std::mutex> crypt(m_crypt);
        st = AcquireCredentials(!client);
    }
    if (st != SEC_E_OK) {
        VESK_LOG(g_logger, 5,
                 vesksdk::ObjectTag(this) << "call AcquireCredentialsHandle. lErrorCode: " << st);
        return st;
    }
    if (!client) {
        {
            common::CMutexGuard lock(m_lock);
            // The host may have set a target along with the certificate. A server clears it, so
            // its verify event carries no name and a client's certificate is not compared with
            // one.
            m_target.clear();
        }
        return ReadAfter(op, 0);
    }
    const std::string target = Target();
    std::string token;
    {
        std::lock_guard<std::mutex> crypt(m_crypt);
        SecBuffer out[2] = {{0, SECBUFFER_TOKEN, nullptr}, {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
        st = m_binding.ClientStep(target.empty() ? nullptr : target.c_str(), kClientFirstFlags, kDataRep,
                                  nullptr, &outDesc);
        if (out[0].pvBuffer != nullptr) {
            try {
                // Copied so that the provider's memory can be freed right here. An exception must
                // not leave this noexcept function, so it becomes a status.
                token.assign(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
            } catch (...) {
                st = SEC_E_INSUFFICIENT_MEMORY;
            }
            m_binding.FreeBuffer(out[0].pvBuffer);
        }
    }
    if (st != SEC_I_CONTINUE_NEEDED || token.empty()) {
        VESK_LOG(g_logger, 5,
                 vesksdk::ObjectTag(this) << "call InitializeSecurityContext, lErrorCode: " << st);
        // SEC_E_OK without a usable first token must not be returned as it is: Started would take
        // 0 for a handshake under way.
        return st != SEC_E_OK ? st : SEC_E_INTERNAL_ERROR;
    }
    return SendToken(op, token.data(), static_cast<uint32_t>(token.size()));
}

// Feeds the n bytes at the start of op's buffer to the provider and acts on its answer: read more,
// send a token, run again on the rest, finish or fail.
HRESULT CVNetSslHandler::HandshakeStep(IVeskIoOperation* op, uint32_t n) noexcept {
    bool client = true;
    {
        common::CMutexGuard lock(m_lock);
        client = m_client;
    }
    for (int round = 0; round < kStepRounds; ++round) {
        auto* data = static_cast<uint8_t*>(DataOf(op));
        if (data == nullptr) return E_POINTER;
        SecBuffer in[2];
        SecBuffer out[2];
        SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
        SecBufferDesc outDesc{SECBUFFER_VERSION, 2, out};
        std::string token;
        SECURITY_STATUS st = 0;
        {
            std::lock_guard<std::mutex> crypt(m_crypt);
            // Both buffer sets are filled anew for each attempt, because the provider overwrites
            // their types, sizes and pointers.
            const auto call = [&](ULONG dataRep) {
                in[0] = {n, SECBUFFER_TOKEN, data};
                in[1] = {0, SECBUFFER_EMPTY, nullptr};
                out[0] = {0, SECBUFFER_TOKEN, nullptr};
                out[1] = {0, SECBUFFER_EMPTY, nullptr};
                return client ? m_binding.ClientStep(nullptr, kClientStepFlags, dataRep, &inDesc, &outDesc)
                              : m_binding.ServerStep(kServerStepFlags, dataRep, &inDesc, &outDesc);
            };
            st = call(kDataRep);
            // The server asked for a client certificate that the credentials lack; a second call
            // on the same input lets the handshake go on.
            if (client && st == SEC_I_INCOMPLETE_CREDENTIALS) {
                // Freed before the retry, which sets the pointer back to null and would lose the
                // buffer.
                if (out[0].pvBuffer != nullptr) m_binding.FreeBuffer(out[0].pvBuffer);
                st = call(kDataRepRetry);
            }
            if (out[0].pvBuffer != nullptr) {
                try {
                    token.assign(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
                } catch (...) {
                    st = SEC_E_INSUFFICIENT_MEMORY;
                }
                m_binding.FreeBuffer(out[0].pvBuffer);
            }
        }
        if (st == SEC_E_INCOMPLETE_MESSAGE) {
            // The n bytes are a partial record. They stay, and the next read must bring the count
            // above n.
            m_handshakeKeep = n;
            return ReadAfter(op, n);
        }
        if (st == SEC_I_CONTINUE_NEEDED) {
            if (!token.empty()) {
                m_handshakeKeep = 0;
                return SendToken(op, token.data(), static_cast<uint32_t>(token.size()));
            }
            if (in[1].BufferType != SECBUFFER_EXTRA) return SEC_I_CONTINUE_NEEDED;
            // The unconsumed tail, possibly empty: the step runs on it again and asks for more.
            const uint32_t m = std::min<uint32_t>(in[1].cbBuffer, n);
            // With n = 300 and 120 bytes left over, bytes 180 to 299 move to the start and n
            // becomes 120. The ranges may overlap, hence memmove.
            std::memmove(data, data + (n - m), m);
            n = m;
            op->SetTransferred(m);
            continue;
        }
        if (st == SEC_E_OK) return FinishHandshake(op, in, token);
        VESK_LOG(g_logger, 5,
                 vesksdk::ObjectTag(this) << (client ? "call InitializeSecurityContext, lErrorCode: "
                                                     : "call AcceptSecurityContext, lErrorCode: ")
                                          << st);
        return st;
    }
    return SEC_E_INTERNAL_ERROR;
}

// Runs once the provider reports success. Any error returned from here leaves op uncompleted, so
// that HandshakeEvent completes it; on success op is completed or passed to ReadPump here.
HRESULT CVNetSslHandler::FinishHandshake(IVeskIoOperation* op, SecBuffer* input,
                                         const std::string& token) noexcept {
    bool client = true;
    {
        common::CMutexGuard lock(m_lock);
        client = m_client;
    }
    // The peer's certificate goes to the host, then to the platform's verdict when the host gives none.
    const CERT_CONTEXT* peer = nullptr;
    SECURITY_STATUS query = 0;
    {
        std::lock_guard<std::mutex> crypt(m_crypt);
        query = m_binding.QueryAttribute(kRemoteCertAttribute, &peer);
    }
    // A server may go on without a peer certificate, since a client need not present one; a client
    // must have the server's.
    if (client && peer == nullptr) return query != SEC_E_OK ? query : SEC_E_INTERNAL_ERROR;
    {
        CInterfacePtr<IVeskMessageEvents> sink;
        // The verdict comes before the last token is sent, so a refused peer does not receive it.
        const HRESULT verdict = RaiseVerifyEvent(HostSink(op, &sink), client, peer);
        if (peer != nullptr) CertFreeCertificateContext(peer);
        if (verdict != S_OK) return verdict;
    }
    if (!token.empty()) {
        // The token travels on an operation of its own, because op is needed with its buffer for
        // the data phase.
        CInterfacePtr<IVeskIoOperation> last;
        if (NewOperation(&last) == S_OK) {
            const auto n = static_cast<uint32_t>(token.size());
            if (last->AllocIoBuffer(0, token.data(), 0, n, n, nullptr) == S_OK &&
                last->SetIoBuffer(0, n, n) == S_OK)
                m_lower->Write(last.get(), 0);
        }
    }
    {
        std::lock_guard<std::mutex> crypt(m_crypt);
        // The real sizes can be queried only from an established context. RecordSize must be read
        // after this, as the buffers below are sized by it.
        if (const SECURITY_STATUS st = m_binding.ReadStreamSizes(); st != SEC_E_OK) return st;
    }
    const uint32_t record = m_binding.RecordSize();
    // The first application records may have come with the last flight: they stay at the buffer's start.
    uint32_t extra = 0;
    const void* from = nullptr;
    if (input[1].BufferType == SECBUFFER_EXTRA && input[1].cbBuffer > 0) {
        // If 500 bytes went in and 80 are left over with a null pointer, they are the last 80,
        // starting at offset 420.
        extra = std::min(input[1].cbBuffer, input[0].cbBuffer);
        from = input[1].pvBuffer != nullptr
                   ? input[1].pvBuffer
                   : static_cast<const uint8_t*>(input[0].pvBuffer) + (input[0].cbBuffer - extra);
    }
    if (const HRESULT hr = op->AllocIoBuffer(0, from, 0, extra, std::max(record, extra), nullptr); hr != S_OK)
        return hr;
    std::shared_ptr<CTransfer> transfer;
    try {
        transfer = std::make_shared<CTransfer>();
        transfer->plain.reserve(record);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // Tells the data phase that op's buffer already holds ciphertext, so it can be decoded before
    // anything more is read.
    transfer->cipher = extra;
    transfer->undecoded = extra != 0;
    bool readsWaiting = false;
    CInterfacePtr<ITavrin> frame;
    {
        // The check for waiting reads and the publishing of the transfer share one lock, so a read
        // queued from another thread is either seen here or finds the held operation.
        common::CMutexGuard lock(m_lock);
        readsWaiting = !m_reads.empty();
        if (!readsWaiting) transfer->held = op;
        m_transfer = transfer;
        frame = m_frame;
    }
    m_renegotiating = false;
    SetHandshakeOp(nullptr);
    if (frame) frame->DeleteTimer(kHandshakeTimer);
    VESK_LOG(g_logger, 3,
             "handshake done: client=" << client << ", record=" << record << ", extra=" << extra);
    // A renegotiation: the reads that waited for it are served from op.
    if (readsWaiting) {
        ReadPump(op);
        return S_OK;
    }
    // Comes last, since the completion may use the socket at once. A server passes itself on as
    // the resulting object; a client passes none.
    vesksdk::CompleteLinkedVeskIoOperation(op, 0, client ? nullptr : static_cast<ISsl*>(this));
    return S_OK;
}

// Drives the handshake from completions: connect or accept starts it, a finished write leads to a
// read, a finished read to a step.
HRESULT CVNetSslHandler::HandshakeEvent(IVeskIoOperation* op, uint64_t action) noexcept {
    uint32_t error = 0;
    uint32_t transferred = 0;
    op->GetCompletedResult(&error, &transferred, nullptr);
    HRESULT result = E_NOTIMPL;
    switch (action) {
        case IO_READ:
            // The count includes the kept bytes: with 100 kept, a count of 100 brought nothing
            // new, while 250 lets the step run on all 250.
            if ((error == 0 || error == S_FALSE) && transferred <= m_handshakeKeep) {
                result = static_cast<HRESULT>(kDisconnected);  // the peer left in the middle
            } else if (error != 0) {
                result = static_cast<HRESULT>(error);
            } else {
                result = HandshakeStep(op, transferred);
            }
            break;
        case IO_WRITE:
            if (error != 0) {
                VESK_LOG(g_logger, 5,
                         vesksdk::ObjectTag(this) << "send Ssl handshake packet, lErrorCode: " << error);
                result = static_cast<HRESULT>(error);
            } else {
                m_handshakeKeep = 0;
                result = ReadAfter(op, 0);
            }
            break;
        case IO_ACCEPT:
        case IO_CONNECT:
            result = error != 0 ? static_cast<HRESULT>(error) : StartHandshake(op);
            break;
        default:
            break;
    }
    // Also the way out after FinishHandshake succeeded, which has dealt with op already;
    // completing it again below would be a second completion.
    if (Started(result)) return S_OK;
    // Cleared first, so that the handler no longer refers to op as its handshake when the
    // completion runs.
    SetHandshakeOp(nullptr);
    vesksdk::CompleteLinkedVeskIoOperation(op, static_cast<uint32_t>(result), nullptr);
    return E_NOTIMPL;
}

}  // namespace ssl
