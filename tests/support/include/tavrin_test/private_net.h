#pragma once

// A private network for the ICMP suites, entered by the calling thread only: its own namespace with just
// the loopback up, so nothing a test sends can leave the machine. System calls live in private_net.cpp,
// which never meets the layer's Winsock header.

#include <cstdint>
#include <functional>
#include <string>

namespace privnet {

// Moves the calling thread into a fresh network namespace with lo up and ping sockets allowed to every group
// or to none. "" on success, else the reason (the test skips).
std::string Enter(bool allowPing);
// Runs body on a thread of its own inside a fresh private network; the reason when that cannot be had (and
// body did not run).
std::string RunInside(bool allowPing, const std::function<void()>& body);
// Writes a sysctl of the thread's namespace, e.g. "net/ipv4/icmp_echo_ignore_all".
bool SetSysctl(const char* name, const char* value);
// Drops CAP_NET_RAW from the calling thread's effective set.
bool DropNetRaw();

// An echo request as a raw socket of the namespace saw it.
struct Request {
    bool v6 = false;
    int ttl = -1;     // IPv4 time to live or IPv6 hop limit
    uint16_t id = 0;  // as on the wire
    uint16_t seq = 0;
    unsigned char quote[28]{};  // IPv4: the IP header and the first 8 bytes of the echo
    std::string payload;
};

// Watches the namespace's echo requests.
class Sniffer {
public:
    explicit Sniffer(bool v6);
    ~Sniffer();
    Sniffer(const Sniffer&) = delete;
    Sniffer& operator=(const Sniffer&) = delete;
    bool ok() const { return m_fd >= 0; }
    // The next echo request within timeoutMs.
    bool Next(int timeoutMs, Request& out);

private:
    int m_fd = -1;
    bool m_v6;
};

// Answers a request with an ICMPv4 error of type/code quoting it, sent from 127.0.0.1.
bool SendErrorV4(const Request& r, int type, int code);
// Answers a request with an echo reply that claims to come from 127.0.0.2 (forged: not the destination).
bool SendReplyFromElsewhereV4(const Request& r);

}  // namespace privnet
