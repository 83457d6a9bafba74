/*
 * Speaks FTP over a lower socket from either end: as a client it reads replies, as a server
 * commands. ServeLocked cuts one message at a time off m_in and delivers it as a netmsg with two
 * fields. Connect completes only when the greeting has been read, through a read job that
 * OnConnected queues. Request writes one line and does not wait for the reply.
 */
#include "ftp_socket.h"

#include <new>
#include <utility>

#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/netmsg.h"
#include "tavrin/sdk/string_pair.h"

namespace ftp {

namespace {

constinit vesksdk::CModuleLogger g_logger("CFtpSocket");

constexpr uint32_t kGreeting = 1;  // a read job that completes Connect with the first final reply
constexpr const char kServiceReady[] = "220 Service ready\r\n";
// Until this socket can run the server side of TLS, AUTH is refused and the session stays plain.
constexpr const char kNoTls[] = "431 TLS is not available\r\n";

}  // namespace

CFtpSocket::CFtpSocket(IVeskTcpSocket* lower, IVeskNetwork* network, bool tls, bool explicitTls) noexcept
    : CMsgSocket(lower, network, tls), m_explicitTls(explicitTls) {}

HRESULT CFtpSocket::Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                           IVeskIoOperation* op) noexcept {
    VESK_LOG(g_logger, 3, "Attach: type=" << type << ", copy=" << copy);
    SetThread(thread);
    if (type != 1) return m_lower->Attach(thread, type, copy, h1, h2, op);
    {
        // Set before the greeting goes out, so the peer's first bytes are already parsed as
        // commands.
        common::CMutexGuard guard(m_lock);
        m_server = true;
    }
    // A lower socket that is already open is used as it is. Otherwise it is attached without the
    // caller's operation, which is kept for the greeting.
    if (m_lower->IsOpened(nullptr) != S_OK) {
        if (const HRESULT hr = m_lower->Attach(thread, 0, copy, h1, h2, nullptr); hr != S_OK) return hr;
    }
    // The server speaks first; the caller's operation completes as the write of that line.
    return WriteBytes(kServiceReady, op, IO_WRITE);
}

HRESULT CFtpSocket::Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                            int32_t timeout) noexcept {
    VESK_LOG(g_logger, 3, "Connect: host=" << vesksdk::ViewOf(host) << ", port=" << port);
    if (op == nullptr) return E_INVALIDARG;
    if (m_explicitTls) {
        // AUTH TLS needs the TLS plug-in's socket over this connection.
        msgsock::Delivery d;
        // The error travels through the operation's completion while the call itself returns S_OK.
        d.error = static_cast<uint32_t>(E_NOTIMPL);
        Complete(op, IO_CONNECT, d);
        return S_OK;
    }
    return ConnectInternal(host, port, priority, op, timeout);
}

void CFtpSocket::OnConnected(IVeskIoOperation* caller, uint32_t error) noexcept {
    if (error != 0) {
        msgsock::Delivery d;
        d.error = error;
        Complete(caller, IO_CONNECT, d);
        return;
    }
    msgsock::ReadJob job;
    job.op = caller;
    // The job reads, but it completes as the connect the caller asked for.
    job.action = IO_CONNECT;
    job.kind = kGreeting;
    // S_FALSE counts as queued too. On any other result no read will finish the operation, so it
    // is completed here.
    if (const HRESULT hr = QueueRead(std::move(job), true); hr != S_OK && hr != S_FALSE) {
        msgsock::Delivery d;
        d.error = static_cast<uint32_t>(hr);
        Complete(caller, IO_CONNECT, d);
    }
}

HRESULT CFtpSocket::Request(tagSTRING a, tagSTRING b, IUnknown*, IVeskIoOperation* op) noexcept {
    // The argument may be a password or an account: only the command is logged.
    VESK_LOG(g_logger, 3, "Request: a=" << vesksdk::ViewOf(a) << ", op=" << op);
    const std::string_view command = vesksdk::ViewOf(a);
    const std::string_view argument = vesksdk::ViewOf(b);
    // A blank in the command would turn its tail into an argument, and a line end in either text
    // would start a second command.
    if (command.empty() || command.find(' ') != std::string_view::npos || !IsSafeText(command) ||
        !IsSafeText(argument))
        return E_INVALIDARG;
    if (const HRESULT hr = TakeWriteError(); hr != S_OK) return hr;
    std::string line;
    try {
        line.append(command);
        if (!argument.empty()) line.append(" ").append(argument);
        line.append("\r\n");
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return WriteBytes(line, op, IO_WRITE);
}

msgsock::Serve CFtpSocket::FailLocked(msgsock::Delivery* out) {
    VESK_LOG(g_logger, 5,
             vesksdk::ObjectTag(this) << "protocol fault from the peer, lErrorCode: " << VESK_E_PROTOCOL);
    *out = msgsock::Delivery();
    out->error = VESK_E_PROTOCOL;
    out->closeLower = true;
    // After a malformed message there is no telling where the next one begins, so the rest is
    // dropped.
    m_in.clear();
    return msgsock::Serve::Deliver;
}

msgsock::Serve CFtpSocket::ServeLocked(msgsock::ReadJob& job, msgsock::Delivery* out) {
    using msgsock::Serve;
    for (;;) {
        // An end with nothing buffered is an ordinary disconnect; with part of a message left over
        // it is a protocol fault, handled below.
        if (m_in.empty() && m_eof) {
            out->error = msgsock::kDisconnected;  // closed between messages
            return Serve::Deliver;
        }
        std::string first;
        std::string second;
        size_t used = 0;
        const Parse p =
            m_server ? ParseCommand(m_in, &first, &second, &used) : ParseReply(m_in, &first, &second, &used);
        if (p == Parse::Bad) return FailLocked(out);
        if (p == Parse::NeedMore) return m_eof ? FailLocked(out) : Serve::NeedMore;
        // Removed before the message is handled, so it is served once and the loop moves on.
        m_in.erase(0, used);
        if (m_server && first == "AUTH") {
            // Only collected here, as the lock is held; AfterServe does the writing.
            m_answers.emplace_back(kNoTls);
            continue;
        }
        // A "120" ahead of the "220" is skipped. Other codes are not judged: a "421" greeting is
        // delivered like a "220", and the caller has to look at the code.
        if (!m_server && job.kind == kGreeting && first[0] == '1')
            continue;  // the greeting is the final reply
        CInterfacePtr<vesksdk::CNetmsg> msg(vesksdk::NewNetmsg(), false);
        if (!msg) throw std::bad_alloc();
        // Field 0 is the code or the command, field 1 the text or the argument.
        msg->SetField(0, std::move(first));
        msg->SetField(1, std::move(second));
        out->object = CInterfacePtr<IUnknown>(static_cast<INetmsg*>(msg.get()));
        return Serve::Deliver;
    }
}

void CFtpSocket::AfterServe() noexcept {
    std::vector<std::string> answers;
    {
        common::CMutexGuard guard(m_lock);
        // The swap empties the list under the lock, so each line is sent once and the writes run
        // without the lock.
        answers.swap(m_answers);
    }
    for (const auto& line : answers) WriteBytes(line, nullptr, IO_WRITE);
}

}  // namespace ftp
