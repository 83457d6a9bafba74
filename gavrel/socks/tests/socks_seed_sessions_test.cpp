// A thousand sessions driven from the fuzz seeds, whole, cut short or dropped in the middle: when they are
// over, the process holds no socket it did not hold before, and the core ends with no live object.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "socks_messages.h"
#include "socks_peers.h"

namespace {

using gavrel_test::SocksHost;
using gavrel_test::WaitUntil;

constexpr uint32_t kSessions = 1000;
constexpr unsigned kClients = 8;
constexpr int kReadWaitMs = 20000;

// A seed as the fuzz target reads it: the first byte picks the size of the pieces, the rest is the client's,
// cut into its messages as the server (anonymous allowed) would take them.
struct Seed {
    std::string name;
    size_t step = 1;
    std::vector<std::string> messages;
};

std::vector<std::string> Messages(const std::string& bytes) {
    using namespace gavrel::socks;
    std::vector<std::string> messages;
    size_t at = 0;
    // Takes the next message; false when it was the last (incomplete, broken or the end of the bytes).
    auto take = [&](auto read) {
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data()) + at;
        const auto size = static_cast<uint32_t>(std::min<size_t>(bytes.size() - at, kNegotiationRoom));
        const Outcome outcome = read(data, size);
        const size_t length = outcome.status == Status::kComplete ? outcome.length : bytes.size() - at;
        messages.push_back(bytes.substr(at, length));
        at += length;
        return outcome.status == Status::kComplete && at < bytes.size();
    };
    Request request;
    std::string methods, user, password;
    uint8_t response[16];
    if (bytes[0] == kVersion4) {
        take([&](const uint8_t* d, uint32_t n) { return ReadSocks4(d, n, &request); });
        if (at < bytes.size()) messages.push_back(bytes.substr(at));
        return messages;
    }
    bool more = take([&](const uint8_t* d, uint32_t n) { return ReadGreeting(d, n, &methods); });
    if (more && methods.find(static_cast<char>(kMethodNone)) == std::string::npos) {
        if (methods.find(static_cast<char>(kMethodChallenge)) != std::string::npos) {
            more = take([&](const uint8_t* d, uint32_t n) { return ReadChallengeRequest(d, n, &user); }) &&
                   take([&](const uint8_t* d, uint32_t n) { return ReadChallengeResponse(d, n, response); });
        } else if (methods.find(static_cast<char>(kMethodPassword)) != std::string::npos) {
            more =
                take([&](const uint8_t* d, uint32_t n) { return ReadUserPassword(d, n, &user, &password); });
        }
    }
    if (more) more = take([&](const uint8_t* d, uint32_t n) { return ReadSocks5Request(d, n, &request); });
    if (at < bytes.size()) messages.push_back(bytes.substr(at));
    return messages;
}

std::vector<Seed> ReadSeeds() {
    std::vector<Seed> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(SOCKS_SEED_CORPUS)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string all((std::istreambuf_iterator<char>(in)), {});
        if (all.size() < 2) continue;
        seeds.push_back({entry.path().filename().string(), static_cast<uint8_t>(all[0]) % 16u + 1u,
                         Messages(all.substr(1))});
    }
    std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) { return a.name < b.name; });
    return seeds;
}

// How a client leaves: after the whole seed it half-closes and reads to the end, or it drops the connection
// at once (unread replies turn that into a reset); or it stops inside the seed, half-closes and reads.
enum class Leave { kWholeThenRead, kWholeThenDrop, kCutThenRead };

// Waits for what the server sends next; false at its end or when nothing came in time.
bool Answered(int fd) {
    pollfd p{fd, POLLIN, 0};
    char sink[512];
    return poll(&p, 1, kReadWaitMs) == 1 && recv(fd, sink, sizeof sink, 0) > 0;
}

// One client session against 127.0.0.1:port: each message in pieces of step bytes, then the server's
// answer before the next, as a client waits for it; the bytes stop after cut. false when the server did not
// end the session in time.
bool RunSession(uint16_t port, const std::vector<std::string>& messages, size_t step, size_t cut,
                Leave leave) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool open = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
    size_t sent = 0;
    for (size_t m = 0; open && m < messages.size() && sent < cut; ++m) {
        const std::string& message = messages[m];
        for (size_t at = 0; open && at < message.size() && sent < cut; at += step) {
            const size_t n = std::min({step, message.size() - at, cut - sent});
            // A server that already ended the session may reset the rest: that is an end too.
            open = send(fd, message.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
            sent += n;
        }
        if (open && m + 1 < messages.size() && sent < cut) open = Answered(fd);
    }
    bool ended = true;
    if (open && leave != Leave::kWholeThenDrop) {
        shutdown(fd, SHUT_WR);
        ended = false;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kReadWaitMs) != 1) break;
            char sink[512];
            if (recv(fd, sink, sizeof sink, 0) <= 0) {
                ended = true;
                break;
            }
        }
    }
    close(fd);
    return ended;
}

// The socket inodes among this process's descriptors.
std::set<std::string> SocketInodes() {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code gone;
        const std::string target = std::filesystem::read_symlink(entry.path(), gone).string();
        if (!gone && target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// The lines of the protocol tables that name one of the inodes, to show what a left socket was.
std::string Describe(const std::set<std::string>& inodes) {
    std::string out;
    for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
        std::ifstream in(std::string("/proc/self/net/") + table);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string field;
            for (int i = 0; i < 10 && fields >> field; ++i) {
            }
            if (inodes.count(field) != 0) out += std::string(table) + ": " + line + "\n";
        }
    }
    return out.empty() ? "(in no table)" : out;
}

using SocksSeedSessions = SocksHost;

TEST_F(SocksSeedSessions, LeaveNoSocketAndNoObject) {
    const std::vector<Seed> seeds = ReadSeeds();
    ASSERT_GE(seeds.size(), 5u);
    // Closed to every target (no connect, no look-up), open to the seeds' account and to UDP ASSOCIATE, so
    // the sessions go through every step the seeds reach: refusals, account checks and datagram relays.
    host::AgentSettings settings;
    settings.anonymous = true;
    settings.accounts = {"u:pw"};
    settings.udp = true;
    settings.timeout = 10000;
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    const std::set<std::string> before = SocketInodes();
    const uint16_t port = server->Port();

    std::atomic<uint32_t> next{0}, unended{0};
    std::vector<std::thread> clients;
    for (unsigned c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (uint32_t i; (i = next.fetch_add(1)) < kSessions;) {
                const Seed& seed = seeds[i % seeds.size()];
                const uint32_t round = i / static_cast<uint32_t>(seeds.size());
                const auto leave = static_cast<Leave>(round % 3);
                // The seed's own pieces first, then other sizes; cuts fall at ever other places.
                const size_t step = round == 0 ? seed.step : (seed.step + round) % 16 + 1;
                size_t size = 0;
                for (const auto& message : seed.messages) size += message.size();
                const size_t cut = leave == Leave::kCutThenRead ? (round * 7919u) % size : size;
                if (!RunSession(port, seed.messages, step, cut, leave)) unended.fetch_add(1);
            }
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(unended.load(), 0u) << "sessions the server did not end";

    // Every session was refused or relayed, and every relay ended.
    ASSERT_TRUE(WaitUntil([&] {
        return server->Refusals().size() + server->Relayed() >= kSessions &&
               server->Ended() >= server->Relayed();
    })) << "accepted "
        << server->Accepted() << ", refused " << server->Refusals().size() << ", relayed "
        << server->Relayed() << ", ended " << server->Ended();
    EXPECT_EQ(server->Accepted(), kSessions);
    EXPECT_GT(server->Relayed(), 0u) << "no seed reached a relay";

    // The sessions' sockets (accepted connections, datagram relays) are all closed.
    std::set<std::string> extra;
    const bool none = WaitUntil(
        [&] {
            extra.clear();
            for (const auto& inode : SocketInodes()) {
                if (before.count(inode) == 0) extra.insert(inode);
            }
            return extra.empty();
        },
        std::chrono::seconds(30));
    EXPECT_TRUE(none) << extra.size() << " sockets left:\n" << Describe(extra);
    // TearDown stops the server and the core, and finds no live object.
}

}  // namespace
