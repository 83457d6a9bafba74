#pragma once

// Scripted DNS servers on loopback sockets of the test's own: the test reads each query and decides what
// goes back. Kept apart from the layer's headers, whose socket names clash with the system's.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dnstest {

using Bytes = std::vector<uint8_t>;

// One query as a peer sees it, with the way back to its sender.
struct Query {
    Bytes bytes;
    uint16_t id = 0;
    std::string name;
    uint16_t type = 0;
    std::shared_ptr<void> from;  // the sender's address (UDP) or the connection (TCP)
};

// Reads id, name and type from q.bytes; false when they cannot be read.
bool ParseQuery(Query* q);

class UdpPeer {
public:
    explicit UdpPeer(const char* address = "127.0.0.1", uint16_t port = 0);
    ~UdpPeer();
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    // The next query, waiting (generously) for it; false when none came.
    bool Next(Query* q, int limitMs = 30000);
    // True when nothing comes within ms.
    bool Quiet(int ms);
    // Sends bytes to the sender of q.
    void Reply(const Query& q, const Bytes& bytes);

    uint16_t port = 0;

private:
    int m_fd = -1;
};

// A TCP server on a loopback address: counts its accepts, reads framed queries, and writes whatever the test
// gives.
class TcpPeer {
public:
    explicit TcpPeer(const char* address = "127.0.0.1", uint16_t port = 0);
    ~TcpPeer();
    TcpPeer(const TcpPeer&) = delete;
    TcpPeer& operator=(const TcpPeer&) = delete;

    // Accepts a connection when one waits within ms; the number accepted so far.
    int Accept(int ms);
    // The next whole frame from any accepted connection; accepts new ones meanwhile.
    bool Next(Query* q, int limitMs = 30000);
    // Writes raw bytes on the connection of q.
    void Write(const Query& q, const Bytes& bytes);
    // Writes bytes as one frame (2-byte length first).
    void Reply(const Query& q, const Bytes& bytes);
    // Closes the connection of q from this side.
    void Hang(const Query& q);
    // True when the connection of q was closed by the other side (reads end) within ms.
    bool ClosedByPeer(const Query& q, int ms);
    int accepted = 0;
    uint16_t port = 0;

private:
    int m_listen = -1;
    std::vector<std::shared_ptr<int>> m_links;
};

}  // namespace dnstest
