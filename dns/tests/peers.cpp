/*
 * Plays DNS servers over real IPv4 sockets, with the test deciding every reply. Next waits for a
 * query, parses it and stores in Query::from the way back: a copy of the sender's address for UDP,
 * or the shared descriptor of the connection for TCP. The reply methods cast that pointer back
 * without a check, so a query must be answered through the kind of peer that read it. For TCP the
 * descriptor is shared with the peer's own list, and -1 in it marks the connection as closed for
 * both.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dns_codec.h"

namespace dnstest {
namespace {

struct Sender {
    sockaddr_storage address{};
    socklen_t length = 0;
};

sockaddr_in Inet(const char* address, uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, address, &at.sin_addr);
    return at;
}

// Asks the kernel which port was bound, the only way to know it when 0 was requested. Gives 0 on
// failure, which callers read as "not listening".
uint16_t BoundPort(int fd) {
    sockaddr_in at{};
    socklen_t length = sizeof at;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) != 0) return 0;
    return ntohs(at.sin_port);
}

// TCP may deliver a frame in pieces, so this loops until size bytes are in. The 10 seconds apply
// to each wait, not to the whole read; a timeout, an error or the end of the stream gives false.
bool ReadAll(int fd, uint8_t* to, size_t size) {
    size_t done = 0;
    while (done < size) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return false;
        const ssize_t got = recv(fd, to + done, size - done, 0);
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

bool ParseQuery(Query* q) {
    // The smallest question after the header is 5 bytes: a one-byte root name, two bytes of type
    // and two of class.
    if (q->bytes.size() < dns::kHeaderSize + 5) return false;
    // Fields are sent high byte first: 0x12 0x34 gives 0x1234.
    q->id = static_cast<uint16_t>(q->bytes[0] << 8 | q->bytes[1]);
    bool valid = false;
    const size_t used =
        dns::ReadName(q->bytes.data(), q->bytes.size(), dns::kHeaderSize, q->bytes.size(), &q->name, &valid);
    if (used == 0 || dns::kHeaderSize + used + 4 > q->bytes.size()) return false;
    const size_t at = dns::kHeaderSize + used;
    q->type = static_cast<uint16_t>(q->bytes[at] << 8 | q->bytes[at + 1]);
    return true;
}

UdpPeer::UdpPeer(const char* address, uint16_t wanted) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = Inet(address, wanted);
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) port = BoundPort(m_fd);
}

UdpPeer::~UdpPeer() {
    if (m_fd >= 0) close(m_fd);
}

bool UdpPeer::Next(Query* q, int limitMs) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, limitMs) != 1) return false;
    auto sender = std::make_shared<Sender>();
    sender->length = sizeof sender->address;
    // The buffer is sized for receiving and cut to the real length afterwards; a longer datagram
    // loses its tail.
    q->bytes.resize(2048);
    const ssize_t got = recvfrom(m_fd, q->bytes.data(), q->bytes.size(), 0,
                                 reinterpret_cast<sockaddr*>(&sender->address), &sender->length);
    if (got <= 0) return false;
    q->bytes.resize(static_cast<size_t>(got));
    q->from = sender;
    return ParseQuery(q);
}

// Only looks and reads nothing, so a datagram already waiting makes this false at once and is
// still there for Next.
bool UdpPeer::Quiet(int ms) {
    pollfd p{m_fd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
}

void UdpPeer::Reply(const Query& q, const Bytes& bytes) {
    const auto* sender = static_cast<const Sender*>(q.from.get());
    sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sender->address),
           sender->length);
}

TcpPeer::TcpPeer(const char* address, uint16_t wanted) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = Inet(address, wanted);
    if (m_listen >= 0 && bind(m_listen, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        listen(m_listen, 16) == 0)
        port = BoundPort(m_listen);
}

TcpPeer::~TcpPeer() {
    for (auto& link : m_links) {
        // Links closed earlier hold -1; closing their old number again could hit an unrelated
        // descriptor.
        if (*link >= 0) close(*link);
    }
    if (m_listen >= 0) close(m_listen);
}

// The result is a running total, so a timeout returns the previous number rather than 0.
int TcpPeer::Accept(int ms) {
    pollfd p{m_listen, POLLIN, 0};
    if (poll(&p, 1, ms) == 1) {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            m_links.push_back(std::make_shared<int>(fd));
            ++accepted;
        }
    }
    return accepted;
}

bool TcpPeer::Next(Query* q, int limitMs) {
    for (int waited = 0; waited < limitMs; waited += 10) {
        // Slot 0 is the listening socket, which puts links[i - 1] beside polls[i]. Both are a
        // snapshot: a connection accepted in this pass is polled in the next one.
        std::vector<pollfd> polls{{m_listen, POLLIN, 0}};
        std::vector<std::shared_ptr<int>> links;
        for (auto& link : m_links) {
            if (*link < 0) continue;
            polls.push_back({*link, POLLIN, 0});
            links.push_back(link);
        }
        if (poll(polls.data(), polls.size(), 10) <= 0) continue;
        if (polls[0].revents != 0) Accept(0);
        for (size_t i = 1; i < polls.size(); ++i) {
            if (polls[i].revents == 0) continue;
            uint8_t length[2];
            if (!ReadAll(*links[i - 1], length, 2)) {
                // A failed length read usually means the client closed. The -1 also reaches the
                // queries that came over this link.
                close(*links[i - 1]);
                *links[i - 1] = -1;
                continue;
            }
            q->bytes.assign(static_cast<size_t>(length[0] << 8 | length[1]), 0);
            if (!ReadAll(*links[i - 1], q->bytes.data(), q->bytes.size())) return false;
            q->from = links[i - 1];
            return ParseQuery(q);
        }
    }
    return false;
}

void TcpPeer::Write(const Query& q, const Bytes& bytes) {
    const int fd = *static_cast<const int*>(q.from.get());
    // MSG_NOSIGNAL makes a write to a closed connection fail quietly instead of ending the test
    // process with SIGPIPE.
    if (fd >= 0) send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void TcpPeer::Reply(const Query& q, const Bytes& bytes) {
    // The length goes high byte first: 300 bytes are announced as 0x01 0x2C.
    Bytes frame{static_cast<uint8_t>(bytes.size() >> 8), static_cast<uint8_t>(bytes.size())};
    frame.insert(frame.end(), bytes.begin(), bytes.end());
    Write(q, frame);
}

void TcpPeer::Hang(const Query& q) {
    auto* fd = static_cast<int*>(q.from.get());
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

bool TcpPeer::ClosedByPeer(const Query& q, int ms) {
    const int fd = *static_cast<const int*>(q.from.get());
    if (fd < 0) return true;
    for (int waited = 0; waited < ms; waited += 10) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) {
            // Data still waiting is read and thrown away one byte per pass, since the end of the
            // stream only shows after it.
            uint8_t byte;
            const ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && (p.revents & (POLLHUP | POLLERR)) != 0)) return true;
        }
    }
    return false;
}

}  // namespace dnstest
