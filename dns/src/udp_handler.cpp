/*
 * Sends DNS questions as UDP datagrams and keeps one read outstanding for the replies. Commit
 * writes the query, gets the socket, registers the request with the base and sends. Completions
 * then arrive through OnMessage in Completed, which gives a finished write back to the frame, or
 * handles the datagram and posts the read again on the same operation. m_receive names the live
 * read, and the completion of another read is turned away by comparing with it. The handler's own
 * socket is opened when Commit needs it and replaced after it fails. Read, Write and Close run
 * with m_lock released.
 */
#include "udp_handler.h"

#include <algorithm>

#include "pal/io_types.h"
#include "server_key.h"
#include "tavrin/results.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace dns {
namespace {

constinit vesksdk::CModuleLogger g_logger("CVNetUdpDnsHandler");

// Receive results that mean the socket is gone or going: the loop ends instead of posting again.
bool SocketClosing(uint32_t error) noexcept {
    switch (error) {
        case ERROR_OPERATION_ABORTED:
        case static_cast<uint32_t>(ERROR_CANCELLED):
        case static_cast<uint32_t>(WSAENOTSOCK):
        case static_cast<uint32_t>(WSAESHUTDOWN):
        case static_cast<uint32_t>(WSAEINTR):
            return true;
        default:
            return false;
    }
}

// S_FALSE counts as started like S_OK: the completion is still to come, so the caller must not
// hand the operation back to the frame.
bool Started(HRESULT hr) noexcept { return hr == S_OK || hr == S_FALSE; }

}  // namespace

HRESULT CVNetUdpDnsHandler::Start(IVeskRawSocket* given) {
    {
        common::CMutexGuard hold(m_lock);
        if (m_mode == kModeInet) m_servers.inet6.clear();
        if (m_mode == kModeInet6) m_servers.inet.clear();
        if (given == nullptr) return S_OK;
        // IPv4 is assumed in advance, since the result of GetSockAddress is not looked at.
        uint32_t family = static_cast<uint32_t>(VESK_AF_INET);
        given->GetSockAddress(nullptr, nullptr, nullptr, &family);
        m_socket = given;
        m_socketFamily = family;
        m_given = true;
    }
    PostReceive(given, nullptr, false);
    return S_OK;
}

bool CVNetUdpDnsHandler::HasSocket() {
    common::CMutexGuard hold(m_lock);
    return static_cast<bool>(m_socket);
}

HRESULT CVNetUdpDnsHandler::SetDnsServer(tagSTRING, const void* pDnsHosts, uint32_t size) noexcept {
    VESK_LOG(g_logger, 3, "SetDnsServer: pDnsHosts=" << vesksdk::Ptr(pDnsHosts) << ", size=" << size);
    if (size == 0 || pDnsHosts == nullptr) return E_INVALIDARG;
    try {
        // Sorted before the lock is taken and before a member changes, so running out of memory
        // here leaves the old lists in use.
        DnsServerLists lists = SortServers(static_cast<const tagSTRING*>(pDnsHosts), size);
        common::CMutexGuard hold(m_lock);
        // In-flight requests keep the servers they were sent to: their replies are still taken.
        if (m_mode != kModeInet6) m_servers.inet = std::move(lists.inet);
        if (m_mode != kModeInet) m_servers.inet6 = std::move(lists.inet6);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CVNetUdpDnsHandler::Commit(IUnknown* pData, uint32_t trys) noexcept {
    VESK_LOG(g_logger, 3, "Commit: pData=" << vesksdk::Ptr(pData) << ", trys=" << trys);
    CInterfaceQIPtr<IDnsHostInfo> info(pData);
    if (!info) return E_INVALIDARG;
    if (m_closing.load()) return E_NOTIMPL;
    try {
        std::string name;
        uint32_t family = 0;
        uint16_t id = 0;
        CHostInfoRequest(info.get()).Question(&name, &family, &id);
        const DnsServerLists lists = Servers();
        const bool inet = family == static_cast<uint32_t>(VESK_AF_INET);
        const std::vector<std::string>* servers = inet ? &lists.inet : &lists.inet6;
        // With both families allowed, an empty list borrows the other one. The question type still
        // follows the family: an IPv6 look-up with only IPv4 servers known sends an AAAA question
        // to an IPv4 server.
        if (servers->empty() && m_mode == kModeBoth) servers = inet ? &lists.inet6 : &lists.inet;
        // No server known: nothing is sent anywhere, the requester goes on without the plug-in.
        if (servers->empty()) return E_NOTIMPL;
        const uint16_t type = QuestionTypeOf(family);
        uint8_t query[kDatagramSize];
        const size_t length = WriteQuery(id, query, sizeof query, name, type);
        if (length == 0) return E_NOTIMPL;

        uint32_t socketFamily = 0;
        CInterfacePtr<IVeskRawSocket> socket = Socket(&socketFamily);
        if (!socket) return E_NOTIMPL;
        if (socketFamily == static_cast<uint32_t>(VESK_AF_INET) && servers == &lists.inet6) {
            // An IPv4 socket cannot reach the IPv6 servers.
            if (m_mode != kModeBoth || lists.inet.empty()) return E_NOTIMPL;
            servers = &lists.inet;
        }

        std::string ignored;
        if (const HRESULT hr = CommitRequest(pData, false, &id, &ignored, &family); hr != S_OK) return hr;
        Send(socket.get(), servers->front(), query, static_cast<uint32_t>(length), id, name, type, false);
        // The record is added even when the post failed, so the request always expires.
        AddDeadline(id);
        // With servers a, b and c, trys 0 asks a alone, while trys 1 asks a, b and c, all under
        // the same id.
        if (trys != 0) {
            for (size_t i = 1; i < servers->size(); ++i)
                Send(socket.get(), (*servers)[i], query, static_cast<uint32_t>(length), id, name, type,
                     false);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Hands back the held socket while it reports itself open, else makes one. Opening happens outside
// m_lock, so two threads can each open a socket; the one that takes the lock second adopts the
// first one's and closes its own.
CInterfacePtr<IVeskRawSocket> CVNetUdpDnsHandler::Socket(uint32_t* family) {
    bool wantInet6 = false;
    CInterfacePtr<IVeskRawSocket> current;
    {
        common::CMutexGuard hold(m_lock);
        current = m_givenEnded ? CInterfacePtr<IVeskRawSocket>() : m_socket;
        *family = m_socketFamily;
        // An IPv6 socket is wanted as soon as an IPv6 server is known: Commit lets it serve either
        // list, but an IPv4 socket only the IPv4 one.
        wantInet6 = m_mode != kModeInet && !m_servers.inet6.empty();
        if (!current && m_given) return {};
    }
    if (current) {
        if (current->IsOpened(nullptr) == S_OK) return current;
        // Closed under the handler (its receive ended with the socket's frame, unreported): a socket of the
        // caller ends the handler's traffic, one of its own is replaced.
        common::CMutexGuard hold(m_lock);
        // The lock was free during IsOpened, so another thread may have put a new socket here;
        // only the one that was found closed is dropped. Clearing m_receive makes a late
        // completion of its read a stranger to Completed.
        if (m_socket.get() == current.get()) {
            m_socket = nullptr;
            m_receive = nullptr;
            if (m_given) m_givenEnded = true;
        }
        if (m_given) return {};
    }
    int32_t chosen = wantInet6 ? VESK_AF_INET6 : VESK_AF_INET;
    CInterfacePtr<IVeskRawSocket> made = OpenSocket(chosen);
    if (!made && chosen == VESK_AF_INET6) {
        VESK_LOG(g_logger, 4,
                 vesksdk::ObjectTag(this)
                     << "no IPv6 socket: the IPv4 servers are asked through an IPv4 one");
        chosen = VESK_AF_INET;
        made = OpenSocket(chosen);
    }
    if (!made) return {};
    CInterfacePtr<IVeskRawSocket> raced;
    {
        common::CMutexGuard hold(m_lock);
        if (m_socket) {
            raced = std::move(made);
            made = m_socket;
            *family = m_socketFamily;
        } else {
            m_socket = made;
            m_socketFamily = static_cast<uint32_t>(chosen);
            m_failedReceives = 0;
            *family = m_socketFamily;
        }
    }
    if (raced) {
        raced->Close(0);
        return made;
    }
    // The thread that made the socket starts its receive loop before Commit sends the first query
    // on it.
    if (!PostReceive(made.get(), nullptr, false)) return {};
    return made;
}

CInterfacePtr<IVeskRawSocket> CVNetUdpDnsHandler::OpenSocket(int32_t family) {
    CInterfacePtr<IVeskUdpSocket> udp;
    if (!m_network || m_network->CreateVeskUdpSocket(udp.put()) != S_OK || !udp) return {};
    if (udp->Open(m_thread.get(), family, VESK_SOCK_DGRAM, VESK_IPPROTO_UDP) != S_OK ||
        udp->Bind(vesksdk::MakeStringPair(""), 0, 0, nullptr) != S_OK) {
        udp->Close(0);
        return {};
    }
    return CInterfacePtr<IVeskRawSocket>(udp.get());
}

// Starts one read, either on a new operation or, from Completed, on the one that has just
// finished, so the loop needs no new operation per datagram.
bool CVNetUdpDnsHandler::PostReceive(IVeskRawSocket* socket, IVeskIoOperation* given, bool onFrameThread) {
    CInterfacePtr<IVeskIoOperation> op(given);
    if (!op) op = TakeOperation(onFrameThread, nullptr, 0, kDatagramSize);
    if (!op) return false;
    if (op->SetIoBuffer(0, kDatagramSize, 0) != S_OK) return false;
    {
        common::CMutexGuard hold(m_lock);
        // Set before Read, because the completion may run on another thread before Read returns,
        // and Completed turns away an operation that is not m_receive.
        m_receive = op.get();
    }
    m_readsPosted.fetch_add(1);
    if (Started(socket->Read(op.get()))) return true;
    {
        common::CMutexGuard hold(m_lock);
        if (m_receive == op.get()) m_receive = nullptr;
    }
    // Only an operation taken here goes back to the frame; one passed in is still in the hands of
    // Completed.
    if (!given) m_frame->Add(op.get(), 0);
    return false;
}

bool CVNetUdpDnsHandler::Send(IVeskRawSocket* socket, const std::string& server, const uint8_t* query,
                              uint32_t length, uint16_t id, std::string_view name, uint16_t type,
                              bool onFrameThread) {
    // Completed builds the same kind of key from the sender's address, so a reply can be matched
    // to a server that was asked.
    const std::string key = ServerKey(server, m_port);
    if (key.empty()) return false;
    CInterfacePtr<IVeskIoOperation> op = TakeOperation(onFrameThread, query, length, kDatagramSize);
    if (!op) return false;
    CInterfaceQIPtr<IVeskNetIoOperation> net(op.get());
    if (!net || net->SetPeerAddress(0, vesksdk::MakeStringPair(server), nullptr, m_port, 0) != S_OK ||
        op->SetIoBuffer(0, length, 0) != S_OK) {
        m_frame->Add(op.get(), 0);
        return false;
    }
    // Known before the reply can come.
    RecordSent(id, key, name, type);
    // Once the write has started, its completion gives the operation back in Completed; otherwise
    // it is given back below, so it returns once on either path.
    if (Started(socket->Write(op.get(), 0))) return true;
    m_frame->Add(op.get(), 0);
    return false;
}

HRESULT CVNetUdpDnsHandler::OnMessage(uint32_t message, uint64_t, uint64_t lparam2,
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
        // The exception must not leave this noexcept method. EndLoop does nothing unless op is the
        // live receive, so a failure while a write is handled does not cost the socket.
        EndLoop(op.get());
        return E_NOTIMPL;
    }
}

HRESULT CVNetUdpDnsHandler::Completed(uint64_t action, IVeskIoOperation* op) {
    if (m_closing.load()) {
        EndLoop(op);
        return E_NOTIMPL;
    }
    if (action == IO_WRITE) {
        // Sent, or refused on the way (an unroutable server): the request waits either way.
        m_frame->Add(op, 0);
        return S_OK;
    }
    CInterfacePtr<IVeskRawSocket> socket;
    {
        common::CMutexGuard hold(m_lock);
        if (op != m_receive) return E_NOTIMPL;  // the receive of a socket given up
        socket = m_socket;
    }
    if (!socket) {
        EndLoop(op);
        return E_NOTIMPL;
    }
    uint32_t error = 0;
    uint32_t transferred = 0;
    op->GetCompletedResult(&error, &transferred, nullptr);
    if (error == 0) {
        {
            common::CMutexGuard hold(m_lock);
            m_failedReceives = 0;
        }
        void* data = nullptr;
        CInterfaceQIPtr<IVeskNetIoOperation> net(op);
        uint8_t raw[16] = {};
        uint16_t port = 0;
        uint32_t family = 0;
        if (net && op->GetIoBufferObject(0, nullptr, &data) == S_OK && data != nullptr &&
            net->GetPeerAddress(nullptr, raw, &port, &family) == S_OK) {
            const std::string from = ServerKeyOf(raw, family, port);
            std::string alias;
            uint16_t id = 0;
            uint16_t type = 0;
            // The reported count is held to the buffer's 1500 bytes, so the parser is not told of
            // more than the buffer holds.
            const size_t length = std::min<size_t>(transferred, kDatagramSize);
            if (HandleReplyFrom(static_cast<const uint8_t*>(data), length, from, &alias, &id, &type) ==
                DnsOutcome::AskAlias) {
                // The alias is asked of the server that named it, under the same id.
                uint8_t query[kDatagramSize];
                const size_t written = WriteQuery(id, query, sizeof query, alias, type);
                if (written != 0)
                    Send(socket.get(), std::string(AddressOfKey(from)), query, static_cast<uint32_t>(written),
                         id, alias, type, true);
            }
        }
    } else if (SocketClosing(error)) {
        EndLoop(op);
        return E_NOTIMPL;
    } else {
        bool giveUp = false;
        {
            common::CMutexGuard hold(m_lock);
            // With a limit of 3, the first and second failure in a row post the read again and the
            // third ends the loop.
            giveUp = ++m_failedReceives >= kMaxFailedReceives;
        }
        if (giveUp) {
            VESK_LOG(g_logger, 5,
                     vesksdk::ObjectTag(this)
                         << "receive failed " << kMaxFailedReceives << " times, lErrorCode: " << error);
            EndLoop(op);
            return E_NOTIMPL;
        }
    }
    if (m_closing.load() || !PostReceive(socket.get(), op, true)) {
        EndLoop(op);
        return E_NOTIMPL;
    }
    return S_OK;
}

// Acts only for the live receive: a second call, a write or the read of a replaced socket changes
// nothing. The handler's own socket is taken out under the lock and closed after it, and the next
// Commit opens another.
void CVNetUdpDnsHandler::EndLoop(IVeskIoOperation* op) {
    CInterfacePtr<IVeskRawSocket> dropped;
    {
        common::CMutexGuard hold(m_lock);
        if (op != m_receive) return;
        m_receive = nullptr;
        if (m_given) {
            // The caller's socket: never replaced, never closed here.
            m_givenEnded = true;
            m_socket = nullptr;
            return;
        }
        dropped = std::move(m_socket);
    }
    if (dropped) dropped->Close(0);
}

void CVNetUdpDnsHandler::LastRelease() noexcept {
    // Set first, so a completion that comes in during the base's release ends its loop instead of
    // posting another read.
    m_closing.store(true);
    CDnsHandlerBase::LastRelease();
    CInterfacePtr<IVeskRawSocket> socket;
    bool given = false;
    {
        common::CMutexGuard hold(m_lock);
        socket = std::move(m_socket);
        given = m_given;
        m_receive = nullptr;
    }
    if (socket && !given) socket->Close(0);
}

}  // namespace dns
