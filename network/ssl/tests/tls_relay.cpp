// The relay's sockets are the system's own: this file stays apart from the platform layer's socket names.

#include "tls_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tls_test {

// The address leaves the port at 0, so the system picks one and getsockname reads it back. The
// port is stored before the thread starts, so Port is valid once this returns true.
bool Relay::Start(uint16_t target, bool coalesce) {
    m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen, 1) != 0 ||
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this, target, coalesce] { Run(target, coalesce); });
    return true;
}
// Run looks at m_stop at least every 50 ms, so the join is short. The listening socket is closed
// only afterwards because the thread may still be polling it.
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
    pollfd waiting{m_listen, POLLIN, 0};
    // The short timeout lets the destructor end a relay that no client ever reached.
    while (!m_stop && poll(&waiting, 1, 50) == 0) {
    }
    if (m_stop) return;
    const int client = accept(m_listen, nullptr, nullptr);
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(target);
    if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        if (client >= 0) close(client);
        close(server);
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
        // The timeout also brings the loop round when nothing arrives, which the silence check on
        // the held bytes depends on.
        poll(fds, 2, 20);
        // poll reports POLLHUP and POLLERR even when no events were asked for, so a finished
        // direction has to be skipped by its flag.
        if (open[0] && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            const ssize_t n = recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) {
                open[0] = false;
                // Passes on the client's end of stream only; the server can still send its
                // remaining bytes.
                shutdown(server, SHUT_WR);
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
        // With coalescing, server writes at 0, 100 and 250 ms leave together shortly after 550 ms.
        // Once the server has closed, the rest goes out without the wait.
        const bool quiet = std::chrono::steady_clock::now() - lastServer > std::chrono::milliseconds(300);
        if (!held.empty() && (!coalesce || quiet || !open[1])) {
            SendAll(client, held.data(), held.size());
            held.clear();
        }
        // Follows the flush, so the client gets the last held bytes before the end of stream.
        if (!open[1] && held.empty()) shutdown(client, SHUT_WR);
    }
    close(client);
    close(server);
}
// send may take only a part, so it repeats from where it stopped. MSG_NOSIGNAL keeps a closed peer
// from killing the process with SIGPIPE; on an error the rest is dropped.
void Relay::SendAll(int s, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(s, data, size, MSG_NOSIGNAL);
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}
// A TLS record starts with a type byte, two version bytes and a big-endian length. The header 16
// 03 01 02 00 in hex gives type 22 and length 512, so 517 bytes must be there; an incomplete
// record stays in the string for the next call.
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
