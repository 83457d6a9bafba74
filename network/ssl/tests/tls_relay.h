#pragma once

// A loopback relay between the TLS socket and a peer that sees the records on the wire: it lists the
// records the client sends, and can hold what the server sends until the server falls silent, so that
// several of the server's writes reach the client in one segment.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tls_test {

// A server that answers the first bytes it gets with a canned reply, then waits for the client's end.
class CannedPeer {
public:
    bool Start(std::string reply);
    ~CannedPeer();
    uint16_t Port() const { return m_port; }
    // Whether the client closed its end (read 0) within the limit.
    bool WaitClientEnd(int seconds = 60);

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::string m_reply;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_ended{false};
    std::thread m_thread;
};

class Relay {
public:
    struct Record {
        uint8_t type;
        uint32_t length;
    };

    // Relays one connection to 127.0.0.1:target; false when it cannot listen.
    bool Start(uint16_t target, bool coalesce);
    // As Start, but a second client hello on the connection goes, with all that follows, to 127.0.0.1:second
    // on a new connection: a fresh server takes over a handshake started again (TLS 1.3 clients only, whose
    // later records are never of the handshake type).
    bool StartSwitching(uint16_t target, uint16_t second);
    // Whether the relay went over to the second server.
    bool Switched() const { return m_switched; }
    ~Relay();
    uint16_t Port() const { return m_port; }
    // The records the client sent so far, in order.
    std::vector<Record> ClientRecords();
    static void SendAll(int s, const char* data, size_t size);
    static constexpr uint8_t kHandshakeRecord = 22;

private:
    void Run(uint16_t target, bool coalesce);
    void Parse(std::string* bytes);
    // Sends the whole records of bytes (taken from it) to *server, which becomes the second server's
    // connection at a second hello.
    void Forward(std::string* bytes, int* server);

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    uint16_t m_second = 0;
    int m_hellos = 0;
    std::atomic<bool> m_switched{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

}  // namespace tls_test
