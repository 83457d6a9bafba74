/*
 * Turns start-line fields and header pairs into HTTP/1.x heads written to the lower socket, and
 * turns the bytes collected in m_in back into messages and bodies for pending reads. Request
 * builds and writes a head, while ServeLocked parses one, works out its framing and runs
 * m_decoder, often over several calls. The two directions meet in shared state: a client queues
 * the method of each request because the framing of the reply depends on it, and a server keeps
 * the method and version of the request last read to shape its answer. Attach with type 1 selects
 * the server role, so it must come before the first head in either direction.
 */
#include "http_socket.h"

#include <new>
#include <utility>

#include "keyval_pairs.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/string_pair.h"

namespace http {

namespace {

constinit vesksdk::CModuleLogger g_logger("CHttpSocket");

// Exactly one digit, a dot and one digit: "1.1" passes, "11" and "1.10" do not.
bool IsVersion(std::string_view v) noexcept {
    return v.size() == 3 && v[0] >= '0' && v[0] <= '9' && v[1] == '.' && v[2] >= '0' && v[2] <= '9';
}

bool HasHeader(const msgsock::KeyvalPairs& pairs, std::string_view name) noexcept {
    for (const auto& [key, value] : pairs) {
        if (EqualsNoCase(key, name)) return true;
    }
    return false;
}

}  // namespace

CHttpSocket::CHttpSocket(IVeskTcpSocket* lower, IVeskNetwork* network, bool tls, std::string version) noexcept
    : CMsgSocket(lower, network, tls), m_version(std::move(version)) {}

HRESULT CHttpSocket::Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                            IVeskIoOperation* op) noexcept {
    VESK_LOG(g_logger, 3, "Attach: type=" << type << ", copy=" << copy);
    SetThread(thread);
    if (type != 1) return m_lower->Attach(thread, type, copy, h1, h2, op);
    // An accepted connection: this socket answers it.
    {
        common::CMutexGuard guard(m_lock);
        m_server = true;
    }
    // A lower socket that is already open is left as it is. Otherwise it is attached with type 0
    // and no operation, so op is completed here and not by the lower socket.
    if (m_lower->IsOpened(nullptr) != S_OK) {
        if (const HRESULT hr = m_lower->Attach(thread, 0, copy, h1, h2, nullptr); hr != S_OK) return hr;
    }
    if (op != nullptr) Complete(op, IO_CONNECT, msgsock::Delivery());
    return S_OK;
}

HRESULT CHttpSocket::Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* op,
                             int32_t timeout) noexcept {
    VESK_LOG(g_logger, 3, "Connect: host=" << vesksdk::ViewOf(host) << ", port=" << port);
    if (op == nullptr) return E_INVALIDARG;
    try {
        // Host and port are kept for the Host header that BuildHead adds to later requests.
        common::CMutexGuard guard(m_lock);
        m_host.assign(vesksdk::ViewOf(host));
        m_port = port;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    void* owner = nullptr;
    if (op->GetOwnerThread(&owner) == S_OK && owner != nullptr) {
        CInterfacePtr<ITavrinThread> thread(static_cast<ITavrinThread*>(owner), false);
        SetThread(thread.get());
    }
    return m_lower->Connect(host, port, priority, op, timeout);
}

// Every check comes before the first append, so a refused call leaves text untouched. method is
// filled only in the client role, and an empty one tells Request that there is nothing to queue.
HRESULT CHttpSocket::BuildHead(tagSTRING a, tagSTRING b, IUnknown* head, std::string* text,
                               std::string* method) {
    const std::string_view first = vesksdk::ViewOf(a);
    const std::string_view second = vesksdk::ViewOf(b);
    if (first.empty() || !IsSafeText(first) || !IsSafeText(second)) return E_INVALIDARG;
    msgsock::KeyvalPairs headers;
    CInterfaceQIPtr<IKeyvalSetter> set(head);
    if (const HRESULT hr = msgsock::CollectKeyvals(set.get(), &headers); hr != S_OK) return hr;
    // A line break in a value would end its line early: "v\r\nX-B: 2" would put a second header on
    // the wire.
    for (const auto& [name, value] : headers) {
        if (!IsHeaderName(name) || !IsSafeText(value)) return E_INVALIDARG;
    }
    std::string version;
    if (CInterfaceQIPtr<INetmsg> msg(head); msg) {
        tagSTRING f3{};
        msg->GetStartLine(nullptr, nullptr, &f3);
        version.assign(vesksdk::ViewOf(f3));
        if (!version.empty() && !IsVersion(version)) return E_INVALIDARG;
    }

    common::CMutexGuard guard(m_lock);
    if (m_server) {
        if (first.size() != 3 || first.find_first_not_of("0123456789") != std::string_view::npos)
            return E_INVALIDARG;
        // The caller's version wins, then that of the request last read, then the socket's own, so
        // a 1.0 request is answered as 1.0 by default.
        if (version.empty()) version = m_requestVersion.empty() ? m_version : m_requestVersion;
        text->append("HTTP/").append(version).append(" ").append(first).append(" ").append(second).append(
            "\r\n");
        // These answers carry no body, so no length is added to them. Another answer without a
        // framing header gets a zero length, or the client would wait for the close to find its
        // end.
        const bool bodiless = first[0] == '1' || first == "204" || first == "304" ||
                              (first[0] == '2' && EqualsNoCase(m_requestMethod, "CONNECT"));
        if (!bodiless && !HasHeader(headers, "Content-Length") && !HasHeader(headers, "Transfer-Encoding"))
            headers.emplace_back("Content-Length", "0");
    } else {
        if (!IsHeaderName(first) || second.empty() || second.find(' ') != std::string_view::npos)
            return E_INVALIDARG;
        if (version.empty()) version = m_version;
        text->append(first).append(" ").append(second).append(" HTTP/").append(version).append("\r\n");
        // A colon in the host marks an IPv6 literal, which needs brackets, and the port is left
        // out when it is zero or the scheme's default. Without TLS, host "::1" and port 8080 give
        // "[::1]:8080", and port 80 gives "[::1]".
        if (!HasHeader(headers, "Host") && !m_host.empty()) {
            std::string host = m_host.find(':') != std::string::npos ? "[" + m_host + "]" : m_host;
            if (m_port != 0 && m_port != (m_tls ? 443u : 80u)) host += ":" + std::to_string(m_port);
            headers.emplace(headers.begin(), "Host", std::move(host));
        }
        method->assign(first);
    }
    for (const auto& [name, value] : headers) text->append(name).append(": ").append(value).append("\r\n");
    text->append("\r\n");
    return S_OK;
}

HRESULT CHttpSocket::Request(tagSTRING a, tagSTRING b, IUnknown* head, IVeskIoOperation* op) noexcept {
    // The values may hold credentials: only the first field goes into the log.
    VESK_LOG(g_logger, 3, "Request: a=" << vesksdk::ViewOf(a) << ", head=" << head << ", op=" << op);
    if (const HRESULT hr = TakeWriteError(); hr != S_OK) return hr;
    std::string text;
    std::string method;
    try {
        if (const HRESULT hr = BuildHead(a, b, head, &text, &method); hr != S_OK) return hr;
        // Queued before the write, because the reply may be read as soon as the bytes are out and
        // its framing needs the method. If WriteBytes does not return S_OK, the entry is taken
        // back below so that later replies stay matched to their requests.
        if (!method.empty()) {
            common::CMutexGuard guard(m_lock);
            m_methods.push_back(method);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = WriteBytes(text, op, IO_WRITE);
    if (hr != S_OK && !method.empty()) {
        common::CMutexGuard guard(m_lock);
        if (!m_methods.empty()) m_methods.pop_back();
    }
    return hr;
}

// After a fault the start of the next message can't be found, so buffered input is dropped and the
// lower socket is to be closed. The fresh Delivery also discards body bytes decoded before the
// fault.
msgsock::Serve CHttpSocket::FailLocked(msgsock::Delivery* out) {
    VESK_LOG(g_logger, 5,
             vesksdk::ObjectTag(this) << "protocol fault from the peer, lErrorCode: " << VESK_E_PROTOCOL);
    *out = msgsock::Delivery();
    out->error = VESK_E_PROTOCOL;
    out->closeLower = true;
    m_head = CInterfacePtr<vesksdk::CNetmsg>();
    m_body = Body::None;
    m_in.clear();
    m_collect.clear();
    return msgsock::Serve::Deliver;
}

Parse CHttpSocket::CollectLocked(bool* over) {
    *over = false;
    size_t used = 0;
    // Asking for one byte more than fits tells a body of exactly kMaxWholeBody from a longer one.
    // The subtraction can't wrap, since both callers fail the connection on over, which empties
    // m_collect.
    const size_t room = kMaxWholeBody - m_collect.size();
    const Parse p = m_decoder.Take(m_in, room + 1, &m_collect, &used);
    m_in.erase(0, used);
    if (m_collect.size() > kMaxWholeBody) *over = true;
    return p;
}

// A requested size of 0 gives a head alone, 1 a head with its whole body, and more a body piece of
// at most that size. On NeedMore the progress stays in m_head, m_collect and m_decoder, and the
// next call resumes from there.
msgsock::Serve CHttpSocket::ServeLocked(msgsock::ReadJob& job, msgsock::Delivery* out) {
    using msgsock::Serve;
    const bool whole = job.requested <= 1;
    if (m_body == Body::Ended) {
        m_body = Body::None;
        return Serve::Deliver;  // the body's end: 0 bytes
    }
    if (m_body == Body::Active) {
        if (whole) {
            bool over = false;
            const Parse p = CollectLocked(&over);
            if (p == Parse::Bad || over) return FailLocked(out);
            // Running out of bytes at the close is a proper end only for a close-framed body; for
            // the others the body was cut short.
            if (p == Parse::NeedMore && !(m_eof && m_decoder.EndsAtClose())) {
                return m_eof ? FailLocked(out) : Serve::NeedMore;
            }
            out->data.swap(m_collect);
            m_collect.clear();
            m_body = out->data.empty() ? Body::None : Body::Ended;
            return Serve::Deliver;
        }
        size_t used = 0;
        const Parse p = m_decoder.Take(m_in, job.requested, &out->data, &used);
        m_in.erase(0, used);
        if (p == Parse::Bad) return FailLocked(out);
        // Last bytes are delivered first and Ended makes the next read return 0 bytes. If nothing
        // was decoded, this empty delivery is itself the end mark.
        if (p == Parse::Done) {
            m_body = out->data.empty() ? Body::None : Body::Ended;
            return Serve::Deliver;
        }
        if (!out->data.empty()) return Serve::Deliver;
        if (m_eof) {
            if (!m_decoder.EndsAtClose()) return FailLocked(out);
            m_body = Body::None;
            return Serve::Deliver;
        }
        return Serve::NeedMore;
    }
    // A head is already held here when an earlier call parsed it but the body was not complete
    // yet.
    if (!m_head) {
        if (m_in.empty() && m_eof) {
            out->error = msgsock::kDisconnected;  // closed between messages
            return Serve::Deliver;
        }
        Head head;
        size_t used = 0;
        const Parse p = ParseHead(m_in, !m_server, &head, &used);
        if (p == Parse::Bad) return FailLocked(out);
        if (p == Parse::NeedMore) return m_eof ? FailLocked(out) : Serve::NeedMore;
        std::string method;
        if (!m_server && !m_methods.empty()) method = m_methods.front();
        Framing framing;
        if (!BodyFraming(head, !m_server, method, &framing)) return FailLocked(out);
        // A 1xx reply is followed by another for the same request, so its method stays queued: 100
        // and then 200 are both framed against the same GET.
        if (!m_server && head.f1[0] != '1' && !m_methods.empty()) m_methods.pop_front();
        if (m_server) {
            m_requestMethod = head.f1;
            m_requestVersion = head.f3;
        }
        CInterfacePtr<vesksdk::CNetmsg> msg(vesksdk::NewNetmsg(), false);
        if (!msg) throw std::bad_alloc();
        msg->SetField(0, std::move(head.f1));
        msg->SetField(1, std::move(head.f2));
        msg->SetField(2, std::move(head.f3));
        for (const auto& [name, value] : head.headers) {
            if (msg->Headers().Set(vesksdk::MakeStringPair(name), 1, vesksdk::MakeStringPair(value)) ==
                E_OUTOFMEMORY)
                throw std::bad_alloc();
        }
        m_in.erase(0, used);
        m_decoder.Start(framing);
        m_head = std::move(msg);
        m_collect.clear();
    }
    // Head and body go out in one delivery, so no separate end mark follows and the state returns
    // to None.
    if (whole && job.requested == 1 && !m_decoder.Finished()) {
        bool over = false;
        const Parse p = CollectLocked(&over);
        if (p == Parse::Bad || over) return FailLocked(out);
        if (p == Parse::NeedMore && !(m_eof && m_decoder.EndsAtClose())) {
            return m_eof ? FailLocked(out) : Serve::NeedMore;
        }
        out->data.swap(m_collect);
        m_collect.clear();
        m_body = Body::None;
    } else {
        m_body = m_decoder.Finished() ? Body::None : Body::Active;
    }
    out->object = CInterfacePtr<IUnknown>(static_cast<INetmsg*>(m_head.get()));
    // Clearing m_head makes the next message parse a head of its own.
    m_head = CInterfacePtr<vesksdk::CNetmsg>();
    return Serve::Deliver;
}

}  // namespace http
