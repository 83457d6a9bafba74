/*
 * Resolves names with DNS queries over TCP links that stay open, each message preceded by its
 * length in two bytes. Commit marks an idle link Busy and sends on it, or has OpenLink connect a
 * new one. Connected sends the waiting query and starts the reading, and Received gathers a whole
 * frame, hands it on and makes the link Idle again or asks for an alias. Links are keyed by their
 * connect and read operation and shared under m_lock; sockets are used outside it.
 */
#include "tcp_handler.h"

#include "server_key.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace dns {
namespace {

constinit vesksdk::CModuleLogger g_logger("CVNetTcpDnsHandler");

bool Started(HRESULT hr) noexcept { return hr == S_OK || hr == S_FALSE; }

bool IsInet6Text(std::string_view text) noexcept {
    return text.find(':') != std::string_view::npos || text.find('%') != std::string_view::npos;
}

}  // namespace

HRESULT CVNetTcpDnsHandler::Start() {
    common::CMutexGuard hold(m_lock);
    m_list = !m_servers.inet.empty() ? m_servers.inet : m_servers.inet6;
    return S_OK;
}

size_t CVNetTcpDnsHandler::LinkCount() {
    common::CMutexGuard hold(m_lock);
    return m_links.size();
}

std::vector<std::string> CVNetTcpDnsHandler::ServerList() {
    common::CMutexGuard hold(m_lock);
    return m_list;
}

HRESULT CVNetTcpDnsHandler::SetDnsServer(tagSTRING, const void* pDnsHosts, uint32_t size) noexcept {
    VESK_LOG(g_logger, 3, "SetDnsServer: pDnsHosts=" << vesksdk::Ptr(pDnsHosts) << ", size=" << size);
    // An empty call is accepted and leaves the current list and its links as they are.
    if (size == 0 || pDnsHosts == nullptr) return S_OK;
    std::vector<Link> old;
    try {
        DnsServerLists lists = SortServers(static_cast<const tagSTRING*>(pDnsHosts), size);
        common::CMutexGuard hold(m_lock);
        m_list = !lists.inet.empty() ? std::move(lists.inet) : std::move(lists.inet6);
        // Links are never reused across lists: every one of the old list is closed, and what completes
        // on them later finds no link.
        ++m_generation;
        m_opening.clear();
        // Nothing after this line allocates, so the links are moved out either all together or not
        // at all.
        old.reserve(m_links.size());
        for (auto& [op, link] : m_links) old.push_back(std::move(link));
        m_links.clear();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    CloseLinks(old);
    return S_OK;
}

HRESULT CVNetTcpDnsHandler::Commit(IUnknown* pData, uint32_t trys) noexcept {
    VESK_LOG(g_logger, 3, "Commit: pData=" << vesksdk::Ptr(pData) << ", trys=" << trys);
    CInterfaceQIPtr<IDnsHostInfo> info(pData);
    if (!info) return E_INVALIDARG;
    if (m_closing.load()) return E_NOTIMPL;
    try {
        std::string name;
        uint32_t family = 0;
        uint16_t id = 0;
        CHostInfoRequest(info.get()).Question(&name, &family, &id);
        std::vector<std::string> list;
        uint64_t generation = 0;
        {
            common::CMutexGuard hold(m_lock);
            list = m_list;
            generation = m_generation;
        }
        if (list.empty()) return E_NOTIMPL;
        const bool inet = family == static_cast<uint32_t>(VESK_AF_INET);
        // A look-up is refused when the handler's mode is limited to the other family; a mode that
        // is neither of these two takes both.
        if ((m_mode == kModeInet && !inet) || (m_mode == kModeInet6 && inet)) return E_NOTIMPL;
        const uint16_t type = QuestionTypeOf(family);
        uint8_t probe[kFrameSize];
        // A trial run into a scratch buffer: a name that cannot be written as a query is refused
        // before the request is committed, not after a link has been taken for it. The two bytes
        // of the length field are left out of the size, as in SendOnLink.
        if (WriteQuery(id, probe, kFrameSize - kLengthFieldSize, name, type) == 0) return E_NOTIMPL;
        std::string ignored;
        if (const HRESULT hr = CommitRequest(pData, true, &id, &ignored, &family); hr != S_OK) return hr;

        // Only a repeated attempt goes to all servers, and each of them then gets the query at
        // once rather than one after the other.
        const size_t count = trys != 0 && list.size() >= 2 ? list.size() : 1;
        for (size_t i = 0; i < count; ++i) {
            const std::string& server = list[i];
            CInterfacePtr<IVeskTcpSocket> idle;
            std::string key;
            bool open = false;
            {
                common::CMutexGuard hold(m_lock);
                if (generation != m_generation) break;  // the list changed meanwhile
                bool connecting = m_opening.count(server) != 0;
                for (auto& [op, link] : m_links) {
                    // The map is ordered by operation, so the links of one server have to be
                    // searched for.
                    if (link.server != server) continue;
                    if (link.state == LinkState::Idle && !idle) {
                        link.state = LinkState::Busy;
                        link.id = id;
                        idle = link.socket;
                        // Copied under the lock, because the link itself may be removed as soon as
                        // the lock is left.
                        key = link.key;
                    } else if (link.state == LinkState::Connecting) {
                        connecting = true;
                    }
                }
                // A link being made takes no query now: the requester's next try finds it.
                if (!idle && !connecting) {
                    m_opening.insert(server);
                    open = true;
                }
            }
            if (idle) {
                SendOnLink(idle.get(), key, id, name, type, false);
            } else if (open) {
                // The query itself is sent later by Connected, which finds the look-up again
                // through this id.
                OpenLink(server, id, generation);
            }
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Takes over the m_opening entry that Commit made and removes it when the link is listed or given
// up. Connect comes last, after the link is in the map.
void CVNetTcpDnsHandler::OpenLink(const std::string& server, uint16_t id, uint64_t generation) {
    Link link;
    link.server = server;
    link.key = ServerKey(server, m_port);
    link.id = id;
    const int32_t family = IsInet6Text(server) ? VESK_AF_INET6 : VESK_AF_INET;
    // The order matters: each step runs only if the one before it succeeded. A server text that is
    // no address literal has an empty key and gets no socket at all.
    bool made = !link.key.empty() && m_network && m_network->CreateVeskTcpSocket(link.socket.put()) == S_OK &&
                link.socket &&
                link.socket->Open(m_thread.get(), family, VESK_SOCK_STREAM, VESK_IPPROTO_TCP) == S_OK;
    if (made) {
        link.op = TakeOperation(false, nullptr, 0, kFrameSize);
        made = static_cast<bool>(link.op);
    }
    // Kept aside because link is empty once it has been moved into the map.
    IVeskIoOperation* key = link.op.get();
    CInterfacePtr<IVeskTcpSocket> socket = link.socket;
    {
        common::CMutexGuard hold(m_lock);
        m_opening.erase(server);
        // A link made for an older list, or while the handler closes, is refused here and closed
        // below.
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
    m_connects.fetch_add(1);
    if (!Started(socket->Connect(vesksdk::MakeStringPair(server), m_port, 0, key, kConnectTimeoutMs))) {
        Link failed;
        {
            common::CMutexGuard hold(m_lock);
            const auto it = m_links.find(key);
            // A completion, a new list or the closing of the handler has removed the link
            // meanwhile and closes it.
            if (it == m_links.end()) return;
            failed = std::move(it->second);
            m_links.erase(it);
        }
        failed.socket->Close(0);
        m_frame->Add(key, 0);
    }
}

// Writes length and query into one buffer, so that they leave in a single write. The write has an
// operation of its own, because the link's operation is needed for reading at the same time. It is
// called without m_lock held.
bool CVNetTcpDnsHandler::SendOnLink(IVeskTcpSocket* socket, const std::string& key, uint16_t id,
                                    std::string_view name, uint16_t type, bool onFrameThread) {
    uint8_t frame[kFrameSize];
    const size_t length = WriteQuery(id, frame + kLengthFieldSize, kFrameSize - kLengthFieldSize, name, type);
    if (length == 0) return false;
    // High byte first, and the length does not count itself: a query of 300 bytes gives 1 and 44,
    // and total is 302.
    frame[0] = static_cast<uint8_t>(length >> 8);
    frame[1] = static_cast<uint8_t>(length & 0xFF);
    const auto total = static_cast<uint32_t>(length + kLengthFieldSize);
    CInterfacePtr<IVeskIoOperation> op = TakeOperation(onFrameThread, frame, total, kFrameSize);
    if (!op) return false;
    if (op->SetIoBuffer(0, total, total) != S_OK) {
        m_frame->Add(op.get(), 0);
        return false;
    }
    // Recorded before the write, since the reply can arrive on another thread before Write returns
    // and is accepted only if its question is already known.
    RecordSent(id, key, name, type);
    if (Started(socket->Write(op.get(), 0))) return true;
    // No completion will come for a write that did not start, so the operation is handed to the
    // frame here; otherwise the IO_WRITE case does it.
    m_frame->Add(op.get(), 0);
    return false;
}

// Starts a new frame at offset 0. Only the two length bytes are required, as the size of the rest
// is not known before they have been read.
bool CVNetTcpDnsHandler::ReadFrame(IVeskTcpSocket* socket, IVeskIoOperation* op) {
    return op->SetIoBuffer(0, kFrameSize, kLengthFieldSize) == S_OK && Started(socket->Read(op));
}

HRESULT CVNetTcpDnsHandler::OnMessage(uint32_t message, uint64_t, uint64_t lparam2,
                                      IUnknown** object) noexcept {
    if (message == MSG_REQUEST) {
        if (object == nullptr || !m_network || !m_frame) return E_NOTIMPL;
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

HRESULT CVNetTcpDnsHandler::Completed(uint64_t action, IVeskIoOperation* op) {
    if (m_closing.load()) return E_NOTIMPL;
    switch (action) {
        case IO_WRITE:
            // A write's operation belongs to no link, so it goes to the frame whether or not the
            // write succeeded. S_OK tells the core not to close it.
            m_frame->Add(op, 0);
            return S_OK;
        case IO_CONNECT:
            return Connected(op);
        case IO_READ:
            return Received(op);
        default:
            return DropLink(op);
    }
}

HRESULT CVNetTcpDnsHandler::Connected(IVeskIoOperation* op) {
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    CInterfacePtr<IVeskTcpSocket> socket;
    std::string key;
    uint16_t id = 0;
    CInterfacePtr<IDnsHostInfo> data;
    {
        common::CMutexGuard hold(m_lock);
        const auto it = m_links.find(op);
        if (it == m_links.end()) return E_NOTIMPL;
        if (error != 0 || it->second.state != LinkState::Connecting) {
            // Unlocked below; the link is found again and dropped.
        } else {
            // Everything needed for sending is copied here, because a new list can remove the link
            // once the lock is left.
            Link& link = it->second;
            socket = link.socket;
            key = link.key;
            id = link.id;
            data = m_table.Find(id);
            // If the look-up was answered or expired during the connect, the link is kept as Idle
            // for the next one.
            link.state = data ? LinkState::Busy : LinkState::Idle;
        }
    }
    if (!socket) {
        VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "connect failed, lErrorCode: " << error);
        return DropLink(op);
    }
    if (data) {
        std::string name;
        uint32_t family = 0;
        uint16_t ignored = 0;
        CHostInfoRequest(data.get()).Question(&name, &family, &ignored);
        data = nullptr;
        SendOnLink(socket.get(), key, id, name, QuestionTypeOf(family), true);
    }
    // Done with or without a query sent: on an idle link the read is what notices that the server
    // closes the connection.
    if (!ReadFrame(socket.get(), op)) return DropLink(op);
    return S_OK;
}

// May run several times for one reply. Until the frame is complete it posts another read and
// leaves the link Busy; then the message is handled and a read for the next frame is posted.
HRESULT CVNetTcpDnsHandler::Received(IVeskIoOperation* op) {
    uint32_t error = 0;
    uint32_t received = 0;
    op->GetCompletedResult(&error, &received, nullptr);
    CInterfacePtr<IVeskTcpSocket> socket;
    std::string key;
    {
        common::CMutexGuard hold(m_lock);
        const auto it = m_links.find(op);
        if (it == m_links.end()) return E_NOTIMPL;
        // Data or a close on an idle link ends it, as does any failure.
        if (it->second.state == LinkState::Busy && error == 0 && received >= kLengthFieldSize) {
            socket = it->second.socket;
            key = it->second.key;
        }
    }
    if (!socket) return DropLink(op);
    void* data = nullptr;
    if (op->GetIoBufferObject(0, nullptr, &data) != S_OK || data == nullptr) return DropLink(op);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The length is checked before a byte of the message is read.
    const uint32_t frame = ((uint32_t{bytes[0]} << 8) | bytes[1]) + kLengthFieldSize;
    // Bytes 1 and 44 announce 300 bytes, so frame is 302. More data than that means something
    // follows the reply, although only one query was outstanding, and the link is given up.
    if (frame > kFrameSize || received > frame) return DropLink(op);
    if (received < frame) {
        // With 100 of 302 bytes present, the next read asks for 202 bytes at offset 100, so the
        // message lies in the buffer in one piece.
        const uint32_t missing = frame - received;
        if (op->SetIoBuffer(received, missing, missing) != S_OK || !Started(socket->Read(op)))
            return DropLink(op);
        return S_OK;
    }
    std::string alias;
    uint16_t id = 0;
    uint16_t type = 0;
    const DnsOutcome outcome =
        HandleReplyFrom(bytes + kLengthFieldSize, frame - kLengthFieldSize, key, &alias, &id, &type);
    if (outcome == DnsOutcome::AskAlias) {
        // The alias goes out on this link, which stays busy with the same id.
        SendOnLink(socket.get(), key, id, alias, type, true);
    } else {
        common::CMutexGuard hold(m_lock);
        const auto it = m_links.find(op);
        if (it == m_links.end()) return E_NOTIMPL;  // dropped meanwhile by a new list
        // From here on another thread's Commit can take the link and send, before the read below
        // has been posted; its reply is then picked up by that read.
        it->second.state = LinkState::Idle;
    }
    if (!ReadFrame(socket.get(), op)) return DropLink(op);
    return S_OK;
}

// Removing the link under the lock decides who closes it: a second caller finds nothing. The
// socket is closed after the lock is left.
HRESULT CVNetTcpDnsHandler::DropLink(IVeskIoOperation* op) {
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

void CVNetTcpDnsHandler::CloseLinks(std::vector<Link>& links) noexcept {
    // Closed, not only released: an idle link's pending read would keep its socket and connection alive.
    for (Link& link : links) {
        if (link.socket) link.socket->Close(0);
    }
    links.clear();
}

// The order keeps late work out: with the flag set, Commit and Completed turn away new calls and
// OpenLink lists no more links, so the map stays empty after it has been cleared here.
void CVNetTcpDnsHandler::LastRelease() noexcept {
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
