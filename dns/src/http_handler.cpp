/*
 * Resolves names by sending GET requests over links that stay open and reading the addresses out
 * of the reply bodies. Commit copies the server list and, for each server it tries, takes an idle
 * link or has OpenLink make one. Completed operations come back through OnMessage and Completed to
 * Connected or Received, which send the request, post the next read and deliver the answer. The
 * list, its generation, the links and the request table are shared under m_lock, while socket
 * calls are made outside it. Start has to run before the first Commit.
 */
#include "http_handler.h"

#include <cstdlib>

#include "doh_body.h"
#include "tavrin/results.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/sdk/url_escape.h"
#include "tavrin/wire_values.h"

namespace dns {
namespace {

constinit vesksdk::CModuleLogger g_logger("CVNetHttpxDnsHandler");

constexpr std::string_view kGet = "GET";
constexpr std::string_view kConnectionKey = "Connection";
constexpr std::string_view kContentTypeKey = "Content-Type";
constexpr std::string_view kClose = "close";
constexpr std::string_view kTlsPrefix = "tls/";
constexpr std::string_view kTcpPrefix = "tcp/";
// Bytes of a substituted text that would end its query field or the path.
constexpr const char* kEscapedInPath = "&=?#/+;";
// A Read of this size gives the next reply with its whole body.
constexpr uint32_t kWholeReply = 1;
constexpr int kStatusOkFirst = 200;
constexpr int kStatusOkLast = 299;

// S_FALSE counts as started too: the result then arrives later as a completion, so the operation
// must not be taken back.
bool Started(HRESULT hr) noexcept { return hr == S_OK || hr == S_FALSE; }

// A plain IPv4 literal holds neither character, while "fe80::1%3" holds both.
bool IsInet6Text(std::string_view text) noexcept {
    return text.find(':') != std::string_view::npos || text.find('%') != std::string_view::npos;
}

// Folds only A to Z, so the result does not depend on the process locale; "Close" and "close" are
// equal.
bool EqualsNoCase(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A text without the placeholder is left as it is, so a pattern may omit "[ip]" or "[af]".
void ReplaceFirst(std::string* text, std::string_view placeholder, std::string_view value) {
    const size_t at = text->find(placeholder);
    if (at != std::string::npos) text->replace(at, placeholder.size(), value);
}

std::string Escaped(std::string_view text) {
    std::string out;
    vesksdk::UrlEscape(text.data(), text.size(), &out, nullptr, kEscapedInPath);
    return out;
}

}  // namespace

// With the pattern "/q?n=[host]&f=[af]", the name "abc" and family 23, the path is "/q?n=abc&f=6".
// The pattern's own "?", "=" and "&" stay as they are, because only the substituted texts are
// escaped.
std::string ExpandDohPattern(std::string_view pattern, std::string_view name, std::string_view local,
                             uint32_t family) {
    std::string path(pattern);
    ReplaceFirst(&path, kHostPlaceholder, Escaped(name));
    ReplaceFirst(&path, kIpPlaceholder, Escaped(local));
    ReplaceFirst(&path, kFamilyPlaceholder, family == static_cast<uint32_t>(VESK_AF_INET) ? "4" : "6");
    return path;
}

HRESULT CVNetHttpxDnsHandler::Start(std::string pattern, IKeyvalSetter* headers, bool tls) {
    // Checked before the move below, which leaves the parameter without its text.
    if (headers == nullptr || pattern.find(kHostPlaceholder) == std::string::npos) return E_INVALIDARG;
    // Without "[af]" the request cannot say which family it wants, so Commit then takes IPv4
    // look-ups only.
    m_familyMode = pattern.find(kFamilyPlaceholder) != std::string::npos ? kModeBoth : kModeInet;
    m_pattern = std::move(pattern);
    m_headers = headers;
    m_protocol = std::string(tls ? kTlsPrefix : kTcpPrefix);
    // The lock covers only the list. The fields set above are read without it later, so they must
    // not change once look-ups run.
    common::CMutexGuard hold(m_lock);
    m_list = !m_servers.inet.empty() ? m_servers.inet : m_servers.inet6;
    return S_OK;
}

size_t CVNetHttpxDnsHandler::LinkCount() {
    common::CMutexGuard hold(m_lock);
    return m_links.size();
}

std::vector<std::string> CVNetHttpxDnsHandler::ServerList() {
    common::CMutexGuard hold(m_lock);
    return m_list;
}

HRESULT CVNetHttpxDnsHandler::SetDnsServer(tagSTRING, const void* pDnsHosts, uint32_t size) noexcept {
    VESK_LOG(g_logger, 3, "SetDnsServer: pDnsHosts=" << vesksdk::Ptr(pDnsHosts) << ", size=" << size);
    if (size == 0 || pDnsHosts == nullptr) return E_INVALIDARG;
    // Takes the old links out of the map, so that their sockets are closed and their references
    // released after the lock is left.
    std::vector<Link> old;
    try {
        DnsServerLists lists = SortServers(static_cast<const tagSTRING*>(pDnsHosts), size);
        common::CMutexGuard hold(m_lock);
        // One family is used at a time: with two IPv4 servers and one IPv6 server the list is the
        // two IPv4 ones.
        m_list = !lists.inet.empty() ? std::move(lists.inet) : std::move(lists.inet6);
        // The links belong to the old list's indexes: every one is closed, and what completes on them later
        // finds no link.
        ++m_generation;
        m_opening.clear();
        // Reserving first means the only allocation comes before any link is moved, so a failure
        // cannot leave half-emptied links in the map.
        old.reserve(m_links.size());
        for (auto& [op, link] : m_links) old.push_back(std::move(link));
        m_links.clear();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    CloseLinks(old);
    return S_OK;
}

HRESULT CVNetHttpxDnsHandler::Commit(IUnknown* pData, uint32_t trys) noexcept {
    VESK_LOG(g_logger, 3, "Commit: pData=" << vesksdk::Ptr(pData) << ", trys=" << trys);
    CInterfaceQIPtr<IDnsHostInfo> info(pData);
    if (!info) return E_INVALIDARG;
    if (m_closing.load()) return E_NOTIMPL;
    // The method is noexcept, so an allocation failure that got out would end the process; it
    // becomes E_OUTOFMEMORY instead.
    try {
        std::string name;
        uint32_t family = 0;
        uint16_t id = 0;
        CHostInfoRequest(info.get()).Question(&name, &family, &id);
        std::vector<std::string> list;
        uint64_t generation = 0;
        {
            // The loop below works on this copy without holding the lock; the generation tells it
            // whether the copy is still current.
            common::CMutexGuard hold(m_lock);
            list = m_list;
            generation = m_generation;
        }
        if (list.empty()) return E_NOTIMPL;
        if (family != static_cast<uint32_t>(VESK_AF_INET) && m_familyMode == kModeInet) return E_NOTIMPL;
        // Comes before any link is taken, so a refusal here leaves no link marked Busy for a
        // look-up that is not pending.
        if (const HRESULT hr = CommitRequest(pData, true, &id, &name, &family); hr != S_OK) return hr;

        // The first attempt asks only the first server. With three servers, trys 0 gives a count
        // of 1 and trys 1 gives 3.
        const size_t count = trys != 0 && list.size() >= 2 ? list.size() : 1;
        for (size_t i = 0; i < count; ++i) {
            const std::string& server = list[i];
            CInterfacePtr<INet> idle;
            IVeskIoOperation* idleOp = nullptr;
            bool open = false;
            {
                common::CMutexGuard hold(m_lock);
                // If the copy was made at generation 4 and SetDnsServer has since moved to 5, no
                // further old server is asked.
                if (generation != m_generation) break;  // the list changed meanwhile
                // A link is in m_opening until OpenLink lists it, then in m_links as Connecting.
                // Both are checked, so one server never has a second connect started by this loop
                // while the first is under way.
                bool connecting = m_opening.count(server) != 0;
                for (auto& [op, link] : m_links) {
                    if (link.server != server) continue;
                    // Choosing the link and marking it Busy happen under one hold of the lock, so
                    // two Commits cannot take the same link. Further idle links to the server stay
                    // idle.
                    if (link.state == LinkState::Idle && !idle) {
                        link.state = LinkState::Busy;
                        link.id = id;
                        link.data = info.get();
                        idle = link.socket;
                        idleOp = op;
                    } else if (link.state == LinkState::Connecting) {
                        connecting = true;
                    }
                }
                // A link being made takes no look-up now: the requester's next try finds it.
                if (!idle && !connecting) {
                    m_opening.insert(server);
                    open = true;
                }
            }
            if (idle) {
                // The link's read is outstanding; closing the socket ends it and the link with it.
                if (!SendOnLink(idle.get(), info.get())) DropLink(idleOp);
            } else if (open) {
                OpenLink(server, id, generation);
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // A server that could not be reached does not change the result; the look-up stays pending for
    // the next try or its deadline.
    return S_OK;
}

// Builds the socket and its operation without the lock, lists the link under it, and only then
// connects. Commit has already put the server in m_opening, which each outcome here has to clear.
// A link that fails at any step is closed quietly, as Commit reports no error for it.
void CVNetHttpxDnsHandler::OpenLink(const std::string& server, uint16_t id, uint64_t generation) {
    Link link;
    link.server = server;
    link.id = id;
    std::string version;
    // A version from the headers is used only if it is as long as "1.1"; with TLS the default
    // gives the protocol "tls/1.1".
    if (vesksdk::GetKeyvalString(m_headers.get(), kHttpVersionKey, &version) != S_OK ||
        version.size() != kDefaultHttpVersion.size())
        version = std::string(kDefaultHttpVersion);
    const std::string protocol = m_protocol + version;
    CInterfacePtr<IVeskTcpSocket> lower;
    CInterfacePtr<IVeskTcpSocket> connector;
    bool made = m_network && m_network->CreateVeskTcpSocket(lower.put()) == S_OK && lower;
    if (made) {
        IUnknown* lowerUnknown = lower.get();
        made = m_network->CreateVeskPtlSocket(vesksdk::MakeStringPair("http"), &lowerUnknown,
                                              vesksdk::MakeStringPair(protocol),
                                              reinterpret_cast<void**>(link.socket.put())) == S_OK &&
               link.socket;
        if (!made) VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "CreateVeskPtlSocket: http");
    }
    const int32_t family = IsInet6Text(server) ? VESK_AF_INET6 : VESK_AF_INET;
    if (made) {
        // The connect goes through the wrapping socket's own IVeskTcpSocket, not through lower, so
        // the HTTP and TLS layers take part in it.
        vesksdk::QueryInto(link.socket.get(), &connector);
        made = connector &&
               link.socket->Open(m_thread.get(), family, VESK_SOCK_STREAM, VESK_IPPROTO_TCP) == S_OK;
    }
    if (made) {
        // This one operation carries the connect and then each read of the link, so its pointer
        // can serve as the link's key for the link's whole life.
        link.op = TakeOperation(false, nullptr, 0, kWholeReply);
        made = static_cast<bool>(link.op);
    }
    // Both are copied out before link is moved into the map, since the move empties it.
    IVeskIoOperation* key = link.op.get();
    CInterfacePtr<INet> socket = link.socket;
    {
        common::CMutexGuard hold(m_lock);
        // Leaving m_opening and entering m_links happen under one hold, so Commit never sees a gap
        // in which the server seems to have no link being made.
        m_opening.erase(server);
        // The list may have been replaced, or the handler closed, while the socket was built; such
        // a link must not be listed, as nobody would close it.
        if (made && generation == m_generation && !m_closing.load()) {
            m_links.emplace(key, std::move(link));
        } else {
            made = false;
        }
    }
    if (!made) {
        if (socket) socket->Close(0);
        if (key != nullptr) m_frame->Add(key, 0);
        return;
    }
    // The link is already listed at this point, because the connect can complete on another thread
    // before Connect returns and Connected looks it up by its operation.
    m_connects.fetch_add(1);
    if (!Started(
            connector->Connect(vesksdk::MakeStringPair(server), m_port, 0, key, kHttpConnectTimeoutMs))) {
        Link failed;
        {
            common::CMutexGuard hold(m_lock);
            const auto it = m_links.find(key);
            // Someone else has taken the link out, and with it the duty to close it.
            if (it == m_links.end()) return;
            failed = std::move(it->second);
            m_links.erase(it);
        }
        failed.socket->Close(0);
        // failed still holds a reference to the operation, which keeps the raw key valid for this
        // call.
        m_frame->Add(key, 0);
    }
}

// Reads the question from the look-up itself, so Commit and Connected can both call it with no
// more than the socket and the data. Neither holds m_lock at that moment.
bool CVNetHttpxDnsHandler::SendOnLink(INet* socket, IDnsHostInfo* data) {
    std::string name;
    uint32_t family = 0;
    uint16_t id = 0;
    CHostInfoRequest(data).Question(&name, &family, &id);
    vesksdk::CStringSetter local(1);
    // The local address is asked for only if the pattern uses it. When it cannot be had, "[ip]"
    // becomes empty text and the request still goes out.
    if (m_pattern.find(kIpPlaceholder) != std::string::npos &&
        socket->GetSockAddress(&local, nullptr, nullptr, nullptr) != S_OK)
        local.Text().clear();
    const std::string path = ExpandDohPattern(m_pattern, name, local.Text(), family);
    // Queued without an operation: a failure shows on the link's read.
    return Started(socket->Request(vesksdk::MakeStringPair(kGet), vesksdk::MakeStringPair(path),
                                   m_headers.get(), nullptr));
}

bool CVNetHttpxDnsHandler::ReadReply(INet* socket, IVeskIoOperation* op) {
    // The operation is used again for each reply, so its size is set anew before each read.
    return op->SetIoBufferSize(kWholeReply) == S_OK && Started(socket->Read(op));
}

HRESULT CVNetHttpxDnsHandler::OnMessage(uint32_t message, uint64_t, uint64_t lparam2,
                                        IUnknown** object) noexcept {
    if (message == MSG_REQUEST) {
        // An object in the slot is an event of the TLS layer, never a place for an operation.
        if (object == nullptr || *object != nullptr || !m_network || !m_frame) return E_NOTIMPL;
        return m_network->CreateVeskIoOperation(m_frame.get(), OP_TYPE_NO_FAMILY, 0, IID_IVeskIoOperation,
                                                reinterpret_cast<void**>(object));
    }
    if (message != MSG_IOCOMPLETE || object == nullptr) return E_NOTIMPL;
    CInterfaceQIPtr<IVeskIoOperation> op(*object);
    if (!op) return E_NOTIMPL;
    try {
        return Completed(lparam2, op.get());
    } catch (const std::bad_alloc&) {
        return DropLink(op.get());
    }
}

// There is no case for writes, because requests are queued without an operation. E_NOTIMPL while
// closing leaves the operation to the core.
HRESULT CVNetHttpxDnsHandler::Completed(uint64_t action, IVeskIoOperation* op) {
    if (m_closing.load()) return E_NOTIMPL;
    switch (action) {
        case IO_CONNECT:
            return Connected(op);
        case IO_READ:
            return Received(op);
        default:
            return DropLink(op);
    }
}

HRESULT CVNetHttpxDnsHandler::Connected(IVeskIoOperation* op) {
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    CInterfacePtr<INet> socket;
    CInterfacePtr<IDnsHostInfo> data;
    {
        common::CMutexGuard hold(m_lock);
        const auto it = m_links.find(op);
        if (it == m_links.end()) return E_NOTIMPL;
        if (error == 0 && it->second.state == LinkState::Connecting) {
            Link& link = it->second;
            socket = link.socket;
            // The look-up that caused the connect may be gone by now. If id 7 is no longer
            // pending, the link becomes Idle and serves a later Commit.
            data = m_table.Find(link.id);
            link.data = data;
            link.state = data ? LinkState::Busy : LinkState::Idle;
        }
    }
    // Covers a failed connect as well as a link that was not in the Connecting state; socket is
    // set only on the good path.
    if (!socket) {
        VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "connect failed, lErrorCode: " << error);
        return DropLink(op);
    }
    if (data && !SendOnLink(socket.get(), data.get())) return DropLink(op);
    // Posted on an idle link too, since this read is what reports that the server has closed the
    // connection.
    if (!ReadReply(socket.get(), op)) return DropLink(op);
    return S_OK;
}

// Checks the link, then the status, then whether the look-up is still wanted, then the body. A
// failure at any of these drops the link and leaves the request in the table unanswered, so a
// retry can still complete it.
HRESULT CVNetHttpxDnsHandler::Received(IVeskIoOperation* op) {
    uint32_t error = 0;
    uint32_t received = 0;
    op->GetCompletedResult(&error, &received, nullptr);
    CInterfacePtr<INet> socket;
    CInterfacePtr<IDnsHostInfo> data;
    uint16_t id = 0;
    {
        common::CMutexGuard hold(m_lock);
        const auto it = m_links.find(op);
        if (it == m_links.end()) return E_NOTIMPL;
        // A reply or a close on an idle link ends it, as does any failure.
        if (it->second.state == LinkState::Busy && error == 0) {
            socket = it->second.socket;
            data = it->second.data;
            id = it->second.id;
        }
    }
    if (!socket) return DropLink(op);
    CInterfacePtr<INetmsg> reply;
    if (op->GetCompletedObject(1, IID_INetmsg, reinterpret_cast<void**>(reply.put())) != S_OK || !reply)
        return DropLink(op);
    tagSTRING status{};
    if (reply->GetStartLine(&status, nullptr, nullptr) != S_OK) return DropLink(op);
    // atoi needs a terminated string, which a view does not promise, hence the copy. Text that
    // does not start with a number gives 0 and fails the range check.
    const std::string code(vesksdk::ViewOf(status));
    const int value = std::atoi(code.c_str());
    // An error status: the request stays for another server or a retry.
    if (value < kStatusOkFirst || value > kStatusOkLast) return DropLink(op);
    std::string connection;
    std::string contentType;
    vesksdk::GetKeyvalString(reply.get(), kConnectionKey, &connection);
    vesksdk::GetKeyvalString(reply.get(), kContentTypeKey, &contentType);
    {
        // The look-up may have been answered, expired or replaced meanwhile.
        common::CMutexGuard hold(m_lock);
        // The pointer is compared as well as the id, because a requester can free an id and use it
        // again for another look-up while this reply is on its way.
        if (!data || m_table.Find(id) != data.get()) data = nullptr;
    }
    if (!data) return DropLink(op);
    std::string_view body;
    void* bytes = nullptr;
    if (received != 0) {
        if (op->GetIoBufferObject(0, nullptr, &bytes) != S_OK || bytes == nullptr) return DropLink(op);
        // The view points into the operation's buffer, so it has to be parsed before the next read
        // is posted on the same operation.
        body = std::string_view(static_cast<const char*>(bytes), received);
    }
    std::string name;
    uint32_t family = 0;
    uint16_t ignored = 0;
    CHostInfoRequest(data.get()).Question(&name, &family, &ignored);
    DohAnswer answer;
    if (!ReadDohBody(contentType, body, family, &answer)) return DropLink(op);
    // A well-formed body without addresses is a final answer, "no such name" with a ttl of 0,
    // unlike a body that cannot be read, which answers nothing.
    const uint32_t outcome = answer.addresses.empty() ? static_cast<uint32_t>(VESK_E_NONAME) : 0;
    // The link is idle or gone before the requester hears the answer, so its next look-up finds it so.
    HRESULT kept = S_OK;
    if (EqualsNoCase(connection, kClose)) {
        kept = DropLink(op);
    } else {
        common::CMutexGuard hold(m_lock);
        const auto it = m_links.find(op);
        if (it == m_links.end()) {
            kept = E_NOTIMPL;  // dropped meanwhile by a new list
        } else {
            it->second.state = LinkState::Idle;
            it->second.data = nullptr;
        }
    }
    Answer(id, outcome, answer.addresses, outcome == 0 ? answer.ttl : 0, data.get());
    data = nullptr;
    // After "Connection: close" or a new list the answer has been delivered, but no read may
    // follow on this link.
    if (kept != S_OK) return kept;
    // A look-up may already have taken the idle link and sent; its reply comes on this read.
    if (!ReadReply(socket.get(), op)) return DropLink(op);
    return S_OK;
}

// The link leaves the map before its socket is closed, so of two threads that drop it only one
// finds it and closes it. The result is the same for both.
HRESULT CVNetHttpxDnsHandler::DropLink(IVeskIoOperation* op) {
    std::vector<Link> dropped(1);
    {
        common::CMutexGuard hold(m_lock);
        const auto it = m_links.find(op);
        if (it == m_links.end()) return E_NOTIMPL;
        dropped[0] = std::move(it->second);
        m_links.erase(it);
    }
    CloseLinks(dropped);
    return E_NOTIMPL;
}

void CVNetHttpxDnsHandler::CloseLinks(std::vector<Link>& links) noexcept {
    // Closed, not only released: an idle link's outstanding read would keep the connection alive.
    for (Link& link : links) {
        if (link.socket) link.socket->Close(0);
    }
    links.clear();
}

// The flag is set before the map is emptied. An OpenLink still running either listed its link
// earlier, and it is closed here, or sees the flag under the lock and closes the link itself.
void CVNetHttpxDnsHandler::LastRelease() noexcept {
    m_closing.store(true);
    CDnsHandlerBase::LastRelease();
    std::vector<Link> links;
    {
        common::CMutexGuard hold(m_lock);
        for (auto& [op, link] : m_links) links.push_back(std::move(link));
        m_links.clear();
        m_opening.clear();
    }
    CloseLinks(links);
}

}  // namespace dns
