// Queries written by the codec, answered by a real dnsmasq on 127.0.0.1 at a free port, read back by the
// codec. dnsmasq answers only its own records (--no-resolv): nothing leaves the machine. A missing dnsmasq
// fails the test. With TAVRIN_DNS_CAPTURE set to a folder the replies are written there as seeds.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dns_codec.h"

// POSIX leaves this declaration to the program; it passes the test's own environment on to
// dnsmasq.
extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;

const char* FindDnsmasq() {
    for (const char* path : {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq", "/sbin/dnsmasq"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return nullptr;
}

// The kernel picks the port because the address asks for port 0, and getsockname reads it back.
// The socket is closed before returning, so the number is free for dnsmasq but not reserved.
// Returns 0 on failure.
uint16_t FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length) == 0) {
        port = ntohs(at.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

// googletest builds a new fixture for each test, so each gets its own dnsmasq and socket. The same
// socket carries the readiness probes and the later queries, which is why WaitReady empties it and
// Ask checks ids.
class DnsmasqServer : public ::testing::Test {
protected:
    void SetUp() override {
        const char* program = FindDnsmasq();
        ASSERT_NE(program, nullptr) << "dnsmasq is not installed (Debian package dnsmasq-base)";
        // Opened before the loop because WaitReady sends its probes through it.
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(m_socket, 0);
        // A port taken between the probe and dnsmasq's bind ends that dnsmasq: try another.
        for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) {
            m_port = FreeUdpPort();
            ASSERT_NE(m_port, 0);
            const std::string port = "--port=" + std::to_string(m_port);
            std::vector<std::string> args = {program,
                                             "--keep-in-foreground",
                                             "--conf-file=/dev/null",
                                             "--no-resolv",
                                             "--no-hosts",
                                             "--local=/test/",
                                             "--host-record=a.test,127.0.0.7,::7",
                                             "--cname=alias.test,a.test",
                                             "--listen-address=127.0.0.1",
                                             "--bind-interfaces",
                                             port,
                                             "--pid-file=",
                                             "--log-facility=/dev/null"};
            // Keeps a dnsmasq started as root from switching to another user. It must be added
            // before argv is built, since argv points into these strings.
            if (geteuid() == 0) args.emplace_back("--user=root");
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = 0;
            ASSERT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ), 0);
            if (WaitReady(pid)) {
                // Set only for a dnsmasq that has replied; this also ends the loop and tells
                // TearDown there is a process to stop.
                m_pid = pid;
            } else {
                Stop(pid);
            }
        }
        ASSERT_GT(m_pid, 0) << "dnsmasq did not start";
    }

    // Runs even when an assertion in SetUp failed, so both members may still have their initial
    // values and are checked first.
    void TearDown() override {
        if (m_pid > 0) Stop(m_pid);
        if (m_socket >= 0) close(m_socket);
    }

    // Sends the codec's query and waits for the reply with its id; empty when none came.
    Bytes Ask(uint16_t id, const std::string& name, uint16_t type, int tries = 10) {
        // A DNS name takes at most 255 bytes on the wire; with 12 for the header and 4 for type
        // and class that makes 271.
        uint8_t query[300];
        const size_t length = dns::WriteQuery(id, query, sizeof query, name, type);
        // EXPECT and not ASSERT, because a fatal assertion needs a function returning void.
        EXPECT_NE(length, 0u);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Each round sends the query again and listens for about 500 ms, so the default of 10
        // tries gives up after some 5 seconds.
        for (int i = 0; i < tries; ++i) {
            sendto(m_socket, query, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            while (std::chrono::steady_clock::now() < until) {
                pollfd p{m_socket, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                // Larger than the biggest UDP payload, so recv cannot cut a reply short.
                Bytes reply(65536);
                const ssize_t got = recv(m_socket, reply.data(), reply.size(), 0);
                // Bytes 0x41 0x01 make id 0x4101. Anything else, such as a late duplicate for an
                // earlier question, is dropped and the wait goes on; got >= 2 also rejects the -1
                // of a failed recv.
                if (got >= 2 && ((reply[0] << 8) | reply[1]) == id) {
                    reply.resize(static_cast<size_t>(got));
                    return reply;
                }
            }
        }
        return {};
    }

    // Does nothing unless the variable names a folder, and gives up quietly if the file cannot be
    // opened, so capturing never decides a test's result.
    static void Capture(const std::string& name, const Bytes& reply) {
        const char* folder = std::getenv("TAVRIN_DNS_CAPTURE");
        if (folder == nullptr || *folder == '\0') return;
        FILE* f = std::fopen((std::string(folder) + "/dnsmasq-" + name).c_str(), "wb");
        if (f == nullptr) return;
        std::fwrite(reply.data(), 1, reply.size(), f);
        std::fclose(f);
    }

    uint16_t m_port = 0;

private:
    bool WaitReady(pid_t pid) {
        // Up to 100 probes with a wait of 100 ms each, so about 10 seconds for a dnsmasq that runs
        // but stays silent.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return false;  // it ended: the port was taken
            uint8_t query[64];
            const size_t length = dns::WriteQuery(0x7777, query, sizeof query, "a.test", dns::kTypeA);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(m_port);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sendto(m_socket, query, length, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{m_socket, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                uint8_t reply[512];
                // Discards the replies already queued, without blocking once the queue is empty.
                // One arriving later carries id 0x7777, which Ask skips because the test's ids
                // start at 0x4101.
                while (recv(m_socket, reply, sizeof reply, MSG_DONTWAIT) > 0) {
                }
                return true;
            }
        }
        return false;
    }

    static void Stop(pid_t pid) {
        kill(pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Still running after about 2 seconds of polling. SIGKILL cannot be ignored, so the
        // blocking waitpid that follows will return.
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    int m_socket = -1;
    pid_t m_pid = 0;
};

// Presents one case's question to ExtractAnswer and keeps the name it reports back. The canonical
// name stays empty if SetCanonical is not called, which is what the nxdomain row expects.
class Request final : public dns::IDnsRequestView {
public:
    Request(std::string name, uint32_t family, uint16_t id)
        : m_name(std::move(name)), m_family(family), m_id(id) {}
    void Question(std::string* name, uint32_t* family, uint16_t* id) override {
        *name = m_name;
        *family = m_family;
        *id = m_id;
    }
    HRESULT SetCanonical(std::string_view name) override {
        // Assigning copies the characters, so the view need not outlive the call.
        canonical = name;
        return 0;
    }
    std::string canonical;

private:
    std::string m_name;
    uint32_t m_family;
    uint16_t m_id;
};

TEST_F(DnsmasqServer, RepliesToTheCodecsQueriesReadAndExtract) {
    struct Case {
        const char* capture;
        const char* name;
        uint32_t family;
        uint32_t error;
        std::vector<std::string> addresses;
        const char* canonical;
    };
    // Rows with family 2 expect IPv4 addresses, those with 23 IPv6 ones. "a.test." checks that a
    // trailing dot is gone from the canonical name, and the alias rows that the target's name is
    // reported instead of the one asked for. No record exists for x.test, and --local=/test/ makes
    // dnsmasq answer that itself.
    const Case cases[] = {
        {"a", "a.test", 2, 0, {"127.0.0.7"}, "a.test"},
        {"aaaa", "a.test.", 23, 0, {"::7"}, "a.test"},
        {"alias", "alias.test", 2, 0, {"127.0.0.7"}, "a.test"},
        {"alias-aaaa", "alias.test", 23, 0, {"::7"}, "a.test"},
        {"nxdomain", "x.test", 2, 3, {}, ""},
    };
    uint16_t id = 0x4100;
    for (const Case& c : cases) {
        // Gives the cases ids 0x4101 to 0x4105, so a reply left over from one case cannot pass for
        // that of the next.
        ++id;
        const uint16_t type = dns::QuestionTypeOf(c.family);
        const Bytes reply = Ask(id, c.name, type);
        // A missing reply ends the whole test, while the EXPECT checks below let the remaining
        // cases run.
        ASSERT_FALSE(reply.empty()) << c.name << ": no reply";
        // Saved before parsing, so a reply the codec cannot read is kept as well.
        Capture(c.capture, reply);
        dns::DnsReply parsed;
        ASSERT_TRUE(dns::ReadReply(reply.data(), reply.size(), &parsed)) << c.name;
        EXPECT_NE(parsed.rcode, 1) << c.name << ": FORMERR";
        EXPECT_EQ(parsed.id, id);
        EXPECT_EQ(parsed.questionType, type);
        Request request(c.name, c.family, id);
        const dns::DnsExtract e = dns::ExtractAnswer(parsed, request);
        // Holds for the nxdomain row too: a name that does not exist is a finished answer, with
        // error 3 and no addresses.
        EXPECT_EQ(e.outcome, dns::DnsOutcome::Answer) << c.name;
        EXPECT_EQ(e.error, c.error) << c.name;
        EXPECT_EQ(e.addresses, c.addresses) << c.name;
        EXPECT_EQ(request.canonical, c.canonical) << c.name;
    }
}

}  // namespace
