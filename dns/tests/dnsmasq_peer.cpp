/*
 * Runs a real dnsmasq as a child process and makes sure it is gone afterwards. Start writes the
 * hosts file, picks a port, spawns the program and probes it until it replies, trying a new port
 * if that fails. Only a child that has replied is kept in m_pid, which the destructor uses to stop
 * it. The log path set by Start is what Queries reads later.
 */
#include "dnsmasq_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "dns_codec.h"

extern char** environ;

namespace dnstest {
namespace {

// The result points to a string literal, so it stays valid; null means none of the three paths is
// executable.
const char* FindDnsmasq() {
    for (const char* path : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return nullptr;
}

// A port free for UDP and TCP on 127.0.0.1 just now.
uint16_t FreePort() {
    const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    uint16_t port = 0;
    // Port 0 in the address lets the kernel choose; getsockname writes the choice back into it, so
    // the TCP bind below tries the same number while the UDP socket still holds it. A failure at
    // either step gives 0.
    if (udp >= 0 && bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        getsockname(udp, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
        const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
            port = ntohs(at.sin_port);
        if (tcp >= 0) close(tcp);
    }
    if (udp >= 0) close(udp);
    return port;
}

// True once it answers a query for a.test over UDP.
bool Answers(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    uint8_t query[64];
    const size_t length = dns::WriteQuery(0x7777, query, sizeof query, "a.test", dns::kTypeA);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, query, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    // Waits at most 100 ms and does not read the datagram: its arrival is enough. A query sent
    // before dnsmasq has bound is lost, so the caller asks again.
    const bool answered = poll(&p, 1, 100) == 1;
    close(fd);
    return answered;
}

// Allows about 2 seconds (100 waits of 20 ms) for a normal exit before SIGKILL. The waitpid calls
// also reap the child, so no zombie stays behind; pid must therefore be a child not yet reaped.
void Stop(pid_t pid) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

Dnsmasq::~Dnsmasq() {
    if (m_pid > 0) Stop(m_pid);
}

std::string Dnsmasq::Start(const std::string& folder) {
    const char* program = FindDnsmasq();
    if (program == nullptr) return "dnsmasq is not installed (Debian package dnsmasq-base)";
    const std::string hosts = folder + "/dnsmasq.hosts";
    {
        // The enclosing block closes the stream, so the whole file is on disk before dnsmasq reads
        // it. At 16 bytes per A record, 100 addresses need 1600 bytes, more than the 512 of a
        // classic UDP reply.
        std::ofstream out(hosts, std::ios::trunc);
        for (int i = 1; i <= 100; ++i) out << "127.1.0." << i << " big.test\n";
    }
    m_log = folder + "/dnsmasq.log";
    // A port taken between the probe and dnsmasq's bind ends that dnsmasq: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreePort();
        if (port == 0) continue;
        std::vector<std::string> args = {program,
                                         "--keep-in-foreground",
                                         "--conf-file=/dev/null",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--bind-interfaces",
                                         "--listen-address=127.0.0.1,::1",
                                         "--port=" + std::to_string(port),
                                         "--local=/test/",
                                         "--host-record=a.test,127.0.0.7,::7",
                                         "--cname=alias.test,a.test",
                                         "--address=/bench.test/127.0.0.9",
                                         "--local-ttl=300",
                                         "--addn-hosts=" + hosts,
                                         "--log-queries",
                                         "--log-facility=" + m_log,
                                         "--pid-file="};
        // dnsmasq started as root normally switches to another user, who might have no access to
        // the files in folder.
        if (geteuid() == 0) args.emplace_back("--user=root");
        std::vector<char*> argv;
        // argv points into the strings of args, so args must not grow or change after this loop.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0)
            return "cannot start dnsmasq";
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // Already reaped: zero keeps the Stop below from signalling a number that is no
                // longer this child.
                pid = 0;
                break;
            }
            if (Answers(port)) {
                m_pid = pid;
                return {};
            }
        }
        // Reached with a live pid only when the child ran through all 100 probes without a reply.
        if (pid > 0) Stop(pid);
    }
    return "dnsmasq did not start";
}

size_t Dnsmasq::Queries(const std::string& text) const {
    std::ifstream in(m_log);
    size_t n = 0;
    // Counts lines, not occurrences, by plain substring. The probes of Start ask for a.test too,
    // so their lines are included in a count for "query[A] a.test".
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
}

}  // namespace dnstest
