// The relay's sockets are the system's own: this file stays apart from the platform layer's socket names.

#include "tls_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tls_test {

namespace {

// A loopback listener; its port in *port, -1 when none could be made.
int Listen(uint16_t* port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(s, 1) != 0 || getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    *port = ntohs(address.sin_port);
    return s;
}

// A connection to 127.0.0.1:port, -1 when refused.
int ConnectLocal(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return s;
    if (s >= 0) close(s);
    return -1;
}

// The accepted connection of listener, -1 when stop was set first.
int AcceptUnless(int listener, const std::atomic<bool>& stop) {
    pollfd waiting{listener, POLLIN, 0};
    while (!stop && poll(&waiting, 1, 50) == 0) {
    }
    return stop ? -1 : accept(listener, nullptr, nullptr);
}

}  // namespace

bool CannedPeer::Start(std::string reply) {
    m_reply = std::move(reply);
    m_listen = Listen(&m_port);
    if (m_listen < 0) return false;
    m_thread = std::thread([this] {
        const int client = AcceptUnless(m_listen, m_stop);
        if (client < 0) return;
        char chunk[65536];
        bool replied = false;
        while (!m_stop) {
            pollfd readable{client, POLLIN, 0};
            if (poll(&readable, 1, 50) == 0) continue;
            const ssize_t n = recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                m_ended = true;  // a close with unread bytes arrives as a reset
                break;
            }
            if (!replied) {
                replied = true;
                Relay::SendAll(client, m_reply.data(), m_reply.size());
            }
        }
        close(client);
    });
    return true;
}
CannedPeer::~CannedPeer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
}
bool CannedPeer::WaitClientEnd(int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!m_ended && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return m_ended;
}

bool Relay::Start(uint16_t target, bool coalesce) {
    m_listen = Listen(&m_port);
    if (m_listen < 0) return false;
    m_thread = std::thread([this, target, coalesce] { Run(target, coalesce); });
    return true;
}
bool Relay::StartSwitching(uint16_t target, uint16_t second) {
    m_second = second;
    return Start(target, false);
}
Relay::~Relay() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listen >= 0) close(m_listen);
}

std::vector<Relay::Record> Relay::ClientRecords() {
    std::scoped_lock lock(m_mutex);
    return m_records;
}

void Relay::Run(uint16_t target, bool coalesce) {
    const int client = AcceptUnless(m_listen, m_stop);
    if (client < 0) return;
    int server = ConnectLocal(target);
    if (server < 0) {
        close(client);
        return;
    }
    std::string fromClient;  // parsed into records as it passes
    std::string held;        // the server's bytes not yet passed on
    auto lastServer = std::chrono::steady_clock::now();
    bool open[2] = {true, true};
    char chunk[65536];
    while (!m_stop && (open[0] || open[1])) {
        pollfd fds[2] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                         {server, static_cast<short>(open[1] ? POLLIN : 0), 0}};
        poll(fds, 2, 20);
        if (open[0] && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                open[0] = false;
                shutdown(server, SHUT_WR);
            } else if (m_second != 0) {
                fromClient.append(chunk, static_cast<size_t>(n));
                const int before = server;
                Forward(&fromClient, &server);
                if (server != before) held.clear();  // the first server's answers go with it
                open[1] = server >= 0;
            } else {
                SendAll(server, chunk, static_cast<size_t>(n));
                fromClient.append(chunk, static_cast<size_t>(n));
                Parse(&fromClient);
            }
        }
        if (open[1] && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = recv(server, chunk, sizeof chunk, 0);
            if (n <= 0) {
                open[1] = false;
            } else {
                held.append(chunk, static_cast<size_t>(n));
                lastServer = std::chrono::steady_clock::now();
            }
        }
        const bool quiet = std::chrono::steady_clock::now() - lastServer > std::chrono::milliseconds(300);
        if (!held.empty() && (!coalesce || quiet || !open[1])) {
            SendAll(client, held.data(), held.size());
            held.clear();
        }
        if (!open[1] && held.empty()) shutdown(client, SHUT_WR);
    }
    close(client);
    if (server >= 0) close(server);
}
void Relay::SendAll(int s, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}
void Relay::Forward(std::string* bytes, int* server) {
    while (bytes->size() >= 5) {
        const auto* b = reinterpret_cast<const uint8_t*>(bytes->data());
        const uint32_t length = (static_cast<uint32_t>(b[3]) << 8) | b[4];
        if (bytes->size() < 5 + length) return;
        if (b[0] == kHandshakeRecord && ++m_hellos == 2) {
            if (*server >= 0) close(*server);
            *server = ConnectLocal(m_second);
            m_switched = true;
        }
        {
            std::scoped_lock lock(m_mutex);
            m_records.push_back({b[0], length});
        }
        if (*server >= 0) SendAll(*server, bytes->data(), 5 + length);
        bytes->erase(0, 5 + length);
    }
}
void Relay::Parse(std::string* bytes) {
    while (bytes->size() >= 5) {
        const auto* b = reinterpret_cast<const uint8_t*>(bytes->data());
        const uint32_t length = (static_cast<uint32_t>(b[3]) << 8) | b[4];
        if (bytes->size() < 5 + length) return;
        {
            std::scoped_lock lock(m_mutex);
            m_records.push_back({b[0], length});
        }
        bytes->erase(0, 5 + length);
    }
}

}  // namespace tls_test
