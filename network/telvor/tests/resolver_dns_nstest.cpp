// The resolver's staged look-ups against real servers: dnsmasq on 127.0.0.1 inside a private network
// namespace (see private_dns.sh), or a silent socket in its place. Nothing leaves the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "resolver_test_support.h"

namespace {

using namespace telvor_test;
using Clock = std::chrono::steady_clock;

// The error a look-up completes with here when none of its stages has brought an answer.
constexpr uint32_t kTimeout = 1460;

// Uses the steady clock, so a change of the wall clock cannot bend the lower bounds checked below.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A DNS server that never answers, on 127.0.0.2:53, made the system's only server.
class SilentServer {
public:
    // Reports a failed socket or bind through bound alone, so a test asserts that flag before it
    // relies on the silence.
    SilentServer() {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(53);
        at.sin_addr.s_addr = htonl(0x7F000002);
        bound = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
        // Written in place: the file is a bind mount. A 5 s wait outlasts the resolver's 2 s stage.
        std::ofstream conf("/etc/resolv.conf", std::ios::trunc);
        // With one server and one attempt getaddrinfo gives up by itself after some seconds, and
        // the late-failure test waits for that.
        conf << "nameserver 127.0.0.2\noptions attempts:1 timeout:5\n";
    }
    ~SilentServer() {
        if (m_fd >= 0) close(m_fd);
    }
    // Waits (generously) for a query; false when none came.
    bool Query(int limitMs = 30000) {
        // If the socket could not be made, m_fd is still -1, which poll ignores: the call waits
        // out its limit and returns false.
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, limitMs) != 1) return false;
        char packet[512];
        // Takes one datagram off the socket and does not look inside it, so a query for another
        // name would count as well.
        return recv(m_fd, packet, sizeof packet, 0) > 0;
    }

    bool bound = false;

private:
    int m_fd = -1;
};

class ResolverDns : public ResolverHost {
protected:
    // FAIL and GTEST_SKIP return from SetUp alone. GoogleTest then leaves out the test body but
    // still runs TearDown, which must cope with a network that was not started.
    void SetUp() override {
        ResolverHost::SetUp();
        // A missing or failing peer is a failure; only a machine without namespaces is no place to run.
        if (const char* why = std::getenv("TAVRIN_DNS_MISSING"); why != nullptr) FAIL() << why;
        if (const char* why = std::getenv("TAVRIN_DNS_SKIP"); why != nullptr) GTEST_SKIP() << why;
        const char* dir = std::getenv("TAVRIN_DNS_DIR");
        if (dir == nullptr) GTEST_SKIP() << "not started through private_dns.sh";
        m_log = std::string(dir) + "/log";
    }
    // Queries dnsmasq logged for name.
    size_t Queries(const std::string& name) {
        // The whole log is read anew on each call, so the count covers everything since the log
        // began and tests compare a later count with an earlier one.
        std::ifstream in(m_log);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) {
            n += line.find("query[") != std::string::npos &&
                 line.find(" " + name + " from") != std::string::npos;
        }
        return n;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; when no
    // completion came, the caller gets an empty one and its own checks fail.
    Completion CommitAndWait(telvor::CVeskDnsResolver* resolver, const std::string& host) {
        auto op = Op(host);
        Commit(resolver, op.get());
        EXPECT_TRUE(sink->WaitCount(op.get(), 1)) << host;
        const auto mine = sink->Of(op.get());
        return mine.empty() ? Completion{} : mine.front();
    }

private:
    std::string m_log;
};

TEST_F(ResolverDns, SystemAnswersKeepTheirOrderAndStayInTheZoneForTheirTtl) {
    auto resolver = StartResolver("");
    ASSERT_TRUE(resolver);
    const Completion first = CommitAndWait(resolver.get(), "three.test");
    EXPECT_EQ(first.error, 0u);
    EXPECT_EQ(first.name, "three.test");
    // A sorted copy is compared because the order the system gives is not fixed; first itself
    // stays as it came, for the comparison with the zone's answer.
    std::vector<std::string> sorted = first.addresses;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"10.5.0.1", "10.5.0.2", "10.5.0.3"}));
    // One look-up may send several queries, for instance one per address family, so the exact
    // number is only used as a base for the second look-up.
    const size_t asked = Queries("three.test");
    EXPECT_GE(asked, 1u);
    // The zone keeps the system's order and starts there.
    EXPECT_EQ(CommitAndWait(resolver.get(), "three.test").addresses, first.addresses);
    EXPECT_EQ(Queries("three.test"), asked) << "the second answer comes from the zone";
}

TEST_F(ResolverDns, NameErrorsAreRememberedFiveSecondsThenAskedAgain) {
    auto resolver = StartResolver("", true);
    ASSERT_TRUE(resolver);
    // The error tells who answered: 11001 comes from the system stage, VESK_E_NONAME from the
    // remembered entry.
    EXPECT_EQ(CommitAndWait(resolver.get(), "nx.test").error, 11001u);
    const size_t asked = Queries("nx.test");
    EXPECT_GE(asked, 1u);
    // The manual clock stands still between steps, so the edge can be hit exactly: at 4999 ms the
    // entry still holds, at 5000 ms it is gone.
    ManualClock::now += 4'999;
    EXPECT_EQ(CommitAndWait(resolver.get(), "nx.test").error, static_cast<uint32_t>(VESK_E_NONAME));
    EXPECT_EQ(Queries("nx.test"), asked) << "no traffic while remembered";
    ManualClock::now += 1;
    EXPECT_EQ(CommitAndWait(resolver.get(), "nx.test").error, 11001u);
    EXPECT_GT(Queries("nx.test"), asked);
}

TEST_F(ResolverDns, SilentServerTimesOutOnceAndItsLateFailureChangesNothing) {
    SilentServer server;
    ASSERT_TRUE(server.bound);
    auto resolver = StartResolver("");
    ASSERT_TRUE(resolver);
    auto op = Op("silent.test");
    // Taken before Commit, so the measured time can only be longer than the 2 s stage; 1.9 leaves
    // room for a coarse timer.
    const auto start = Clock::now();
    Commit(resolver.get(), op.get());
    EXPECT_TRUE(server.Query()) << "the system stage asks the server";
    ASSERT_TRUE(sink->WaitCount(op.get(), 1));
    EXPECT_GE(SecondsSince(start), 1.9);
    EXPECT_EQ(sink->Of(op.get()).front().error, kTimeout);
    // The look-up is already dropped while the thread inside getaddrinfo is still blocked.
    EXPECT_EQ(resolver->PendingCount(), 0u);
    // "uniqueopspool" has no cap: a blocked look-up holds a thread of it. Reported, not checked.
    const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                       std::filesystem::directory_iterator());
    RecordProperty("threads_while_blocked", static_cast<int>(threads));
    std::printf("threads while the system look-up blocks: %d\n", static_cast<int>(threads));

    // The system resolver gives up later; its failure is stale: no second completion, no negative entry.
    const auto end = Clock::now() + std::chrono::seconds(60);
    // The late failure reaches no sink, so the log line is the one sign of it. The 60 s limit
    // turns a missing line into a failed assertion instead of a hang.
    while (log->Count("call getaddrinfo return 1 while resolver silent.test", " E ") == 0 &&
           Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(log->Count("call getaddrinfo return 1 while resolver silent.test", " E "), 1u);
    auto again = Op("silent.test");
    // Had the late failure been remembered, this look-up would be answered from that entry and
    // nothing would be pending.
    Commit(resolver.get(), again.get());
    EXPECT_EQ(resolver->PendingCount(), 1u) << "looked up afresh";
    EXPECT_EQ(sink->Of(op.get()).size(), 1u);
}

TEST_F(ResolverDns, PluginStagesThenSystemThenTimeOut) {
    SilentServer server;
    ASSERT_TRUE(server.bound);
    auto resolver = StartResolver("dns");
    ASSERT_TRUE(resolver);
    std::mutex lock;
    std::vector<std::pair<uint32_t, double>> tries;
    const auto start = Clock::now();
    // Returns success without answering, so each plug-in stage runs into its time-out and the next
    // one starts.
    Hook([&](IUnknown*, uint32_t trys, IVeskMessageEvents*) {
        std::scoped_lock guard(lock);
        tries.emplace_back(trys, SecondsSince(start));
        return 0;
    });
    auto op = Op("staged.test");
    Commit(resolver.get(), op.get());
    {
        // The first try runs inside Commit, so it is recorded by now. The lock is released before
        // the wait below because the second try needs it to record itself.
        std::scoped_lock guard(lock);
        ASSERT_EQ(tries.size(), 1u) << "the first try comes at once";
        EXPECT_EQ(tries[0].first, 0u);
    }
    ASSERT_TRUE(server.Query()) << "then the system resolver";
    const double system = SecondsSince(start);
    ASSERT_TRUE(sink->WaitCount(op.get(), 1));
    const double timedOut = SecondsSince(start);
    EXPECT_EQ(sink->Of(op.get()).front().error, kTimeout);
    std::scoped_lock guard(lock);
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_NE(tries[1].first, 0u) << "the second try asks every server";
    // Coarse: each stage waits at least its time-out.
    EXPECT_GE(tries[1].second, 0.95);
    // Both bounds count from the second try: if that came at 1.0 s, the system's query may not be
    // seen before 2.9 s, nor the time-out before 4.9 s.
    EXPECT_GE(system, tries[1].second + 1.9);
    EXPECT_GE(timedOut, tries[1].second + 3.9);
}

TEST_F(ResolverDns, AnswerFromInsideCommitCompletesOnceAndLeavesANewerLookupAlone) {
    SilentServer server;
    ASSERT_TRUE(server.bound);
    auto resolver = StartResolver("dns");
    ASSERT_TRUE(resolver);
    // Counts first tries only: for a later try the condition below stops at trys == 0 and does not
    // reach fetch_add.
    std::atomic<int> firstTries{0};
    Hook([&](IUnknown* entry, uint32_t trys, IVeskMessageEvents* events) {
        // The first look-up is answered inside Commit (ttl 0, not kept); later ones are left to time out.
        if (trys == 0 && firstTries.fetch_add(1) == 0) Answer(events, entry, 0, {"10.6.0.1"}, 0);
        return 0;
    });
    auto answered = Op("inside.test");
    Commit(resolver.get(), answered.get());
    ASSERT_TRUE(sink->WaitCount(answered.get(), 1));
    EXPECT_EQ(sink->Of(answered.get()).front().addresses, std::vector<std::string>{"10.6.0.1"});
    auto newer = Op("inside.test");
    Commit(resolver.get(), newer.get());
    // Two first tries show that the newer look-up neither joined the answered one nor found its
    // address in the zone.
    EXPECT_EQ(firstTries.load(), 2);
    ASSERT_TRUE(sink->WaitCount(newer.get(), 1));
    EXPECT_EQ(sink->Of(newer.get()).front().error, kTimeout);
    EXPECT_EQ(resolver->PendingCount(), 0u);
    // Checked after the newer look-up has run through all its stages, so a timer left over from
    // the answered one has had time to fire.
    EXPECT_EQ(sink->Of(answered.get()).size(), 1u) << "no second completion of the answered look-up";
    EXPECT_EQ(sink->Of(newer.get()).size(), 1u);
}

}  // namespace
