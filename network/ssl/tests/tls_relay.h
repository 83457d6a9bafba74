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

class Relay {
public:
    struct Record {
        uint8_t type;
        uint32_t length;
    };

    // Relays one connection to 127.0.0.1:target; false when it cannot listen.
    bool Start(uint16_t target, bool coalesce);
    ~Relay();
    uint16_t Port() const { return m_port; }
    // The records the client sent so far, in order.
    std::vector<Record> ClientRecords();

private:
    void Run(uint16_t target, bool coalesce);
    static void SendAll(int s, const char* data, size_t size);
    void Parse(std::string* bytes);

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Record> m_records;
};

}  // namespace tls_test
