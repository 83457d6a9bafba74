/*
 * Tests the asynchronous echo calls against the loopback, inside a private network set up by
 * privnet::RunInside. A start hands over an Echo, which is at once request, reply buffer and
 * routine context; a sniffer sees the request leave, and the queued routine runs only when the
 * test thread makes an alertable wait. The tests then read the reply or status from the Echo and
 * count the calls, since an accepted echo must end exactly once and a refused one must run no
 * routine. The parameterised tests run twice, with ping sockets allowed and with them refused. An
 * Echo must stay alive and in place until its routine has run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pal/handles.h"
#include "pal/icmpapi.h"
#include "pal/modules.h"
#include "pal/synch.h"
#include "tavrin_test/private_net.h"

namespace {

constexpr char kData[] = "abcdefghijklmnopqrstuvwabcdefghi";
// The letters without the terminating zero: a to w is 23, a to i is 9.
constexpr WORD kDataSize = 32;
constexpr DWORD kTimeout = 1000;
// The last error after a start that was accepted; the call itself returns 0 then, just as it does
// on failure, so only the error tells them apart.
constexpr ULONG kIoPending = 997;

// The calls as a caller finds them: through the IP Helper module's names.
struct Api {
    // Taking the types from the declarations keeps these pointers in step with the header,
    // although the lookup itself is by name.
    decltype(&IcmpCreateFile) create4 = nullptr;
    decltype(&Icmp6CreateFile) create6 = nullptr;
    decltype(&IcmpCloseHandle) close = nullptr;
    decltype(&IcmpSendEcho2) echo4 = nullptr;
    decltype(&Icmp6SendEcho2) echo6 = nullptr;

    static Api Find() {
        HMODULE m = GetModuleHandleA("IPHLPAPI.DLL");
        Api a;
        a.create4 = reinterpret_cast<decltype(a.create4)>(GetProcAddress(m, "IcmpCreateFile"));
        a.create6 = reinterpret_cast<decltype(a.create6)>(GetProcAddress(m, "Icmp6CreateFile"));
        a.close = reinterpret_cast<decltype(a.close)>(GetProcAddress(m, "IcmpCloseHandle"));
        a.echo4 = reinterpret_cast<decltype(a.echo4)>(GetProcAddress(m, "IcmpSendEcho2"));
        a.echo6 = reinterpret_cast<decltype(a.echo6)>(GetProcAddress(m, "Icmp6SendEcho2"));
        return a;
    }
    // A name the module does not export leaves a null pointer, so this is checked before the first
    // call through the table.
    bool complete() const { return create4 && create6 && close && echo4 && echo6; }
};

// One echo as the socket plug-in lays it out: a 96-byte buffer with the request's options byte at 20 (IPv4)
// or 36 (IPv6), misaligned, and the data at 64; the routine's context is the echo itself.
struct Echo {
    // Request and reply share these bytes: the reply is written from offset 0 and may run over the
    // options and data. The 8-byte alignment of the array fixes the misalignment, since offsets 20
    // and 36 are then multiples of four but not of eight.
    alignas(8) unsigned char buffer[96]{};
    int calls = 0;
    IO_STATUS_BLOCK status{};

    // Copies the header out of the raw bytes. Its Data pointer still points into the buffer, so it
    // is valid only as long as this Echo is.
    ICMP_ECHO_REPLY Reply4() const {
        ICMP_ECHO_REPLY r;
        std::memcpy(&r, buffer, sizeof r);
        return r;
    }
    ICMPV6_ECHO_REPLY Reply6() const {
        ICMPV6_ECHO_REPLY r;
        std::memcpy(&r, buffer, sizeof r);
        return r;
    }
};

// Counts calls and does not just set a flag, so that a second completion shows up. The status is
// copied, so the tests do not depend on how long the caller keeps its block.
void Routine(void* context, IO_STATUS_BLOCK* status, ULONG) {
    auto* e = static_cast<Echo*>(context);
    ++e->calls;
    e->status = *status;
}

IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return htonl(uint32_t{a} << 24 | b << 16 | c << 8 | d);
}

// The other fifteen bytes stay zero, so V6(1) is the loopback ::1 and V6(0) the unspecified
// address.
sockaddr_in6 V6(uint8_t last) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr.u.Byte[15] = last;
    return a;
}

// Starts an echo; the result and last error of the call.
std::pair<DWORD, DWORD> Start4(const Api& api, HANDLE h, Echo& e, IPAddr to, uint8_t ttl) {
    // Only the request's bytes are filled in; calls and status keep their values, so an Echo used
    // for several starts adds up its calls.
    std::memcpy(e.buffer + 64, kData, kDataSize);
    e.buffer[20] = ttl;
    const DWORD r = api.echo4(h, nullptr, &Routine, &e, to, e.buffer + 64, kDataSize,
                              reinterpret_cast<IP_OPTION_INFORMATION*>(e.buffer + 20), e.buffer,
                              sizeof e.buffer, kTimeout);
    // The result is already stored, and nothing runs between the echo call and this read that
    // could change the last error.
    return {r, GetLastError()};
}

std::pair<DWORD, DWORD> Start6(const Api& api, HANDLE h, Echo& e, sockaddr_in6 to, uint8_t ttl) {
    std::memcpy(e.buffer + 64, kData, kDataSize);
    e.buffer[36] = ttl;
    // The source is left all zero. Both addresses are locals of this function while the echo goes
    // on after it returns, so the call has to copy what it needs.
    sockaddr_in6 any{};
    const DWORD r = api.echo6(h, nullptr, &Routine, &e, &any, &to, e.buffer + 64, kDataSize,
                              reinterpret_cast<IP_OPTION_INFORMATION*>(e.buffer + 36), e.buffer,
                              sizeof e.buffer, kTimeout);
    return {r, GetLastError()};
}

// Runs queued routines in alertable waits until done() or a generous limit.
bool RunRoutinesUntil(const std::function<bool()>& done, int limitMs = 10000) {
    // This event is never signalled, so a wait ends only after 50 ms or when a routine has run.
    // The alertable flag is what lets routines run on this thread at all.
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!done() && std::chrono::steady_clock::now() < end) WaitForSingleObjectEx(never, 50, TRUE);
    CloseHandle(never);
    // Asked once more, so that a routine run in the very last wait still counts as success.
    return done();
}

void RunRoutinesFor(int ms) {
    // The condition never holds, so this keeps waiting for the whole time; it serves to catch
    // routines that should not come.
    RunRoutinesUntil([] { return false; }, ms);
}

class Icmp : public ::testing::TestWithParam<bool> {
protected:
    // Ping sockets allowed, or refused so that the raw fallback runs.
    bool allowPing() const { return GetParam(); }
    // A non-empty reason means the private network could not be used, and the test is skipped. The
    // skip returns only from this function, and an ASSERT in the body only from the body, so tests
    // keep their work inside the body.
    void Run(const std::function<void()>& body) {
        const std::string why = privnet::RunInside(allowPing(), body);
        if (!why.empty()) GTEST_SKIP() << why;
    }
    Api api = Api::Find();
};

TEST_P(Icmp, EchoesTheLoopbackInBothFamiliesWithTheRequestedTimeToLive) {
    ASSERT_TRUE(api.complete());
    Run([&] {
        HANDLE h4 = api.create4();
        HANDLE h6 = api.create6();
        ASSERT_NE(h4, INVALID_HANDLE_VALUE);
        ASSERT_NE(h6, INVALID_HANDLE_VALUE);
        // 0 stands for no wish, and the request must leave with 64; 7 must leave as 7.
        for (const uint8_t ttl : {uint8_t{0}, uint8_t{7}}) {
            // Made before the echo starts, so the request cannot pass unseen.
            privnet::Sniffer sniff4(false);
            Echo e;
            EXPECT_EQ(Start4(api, h4, e, V4(127, 0, 0, 1), ttl), std::make_pair(DWORD{0}, kIoPending));
            privnet::Request seen;
            ASSERT_TRUE(sniff4.Next(5000, seen));
            EXPECT_EQ(seen.ttl, ttl == 0 ? 64 : ttl);
            EXPECT_EQ(seen.payload, std::string(kData, kDataSize));
            ASSERT_TRUE(RunRoutinesUntil([&] { return e.calls == 1; }));
            const ICMP_ECHO_REPLY r = e.Reply4();
            EXPECT_EQ(e.status.Status, 0);
            EXPECT_EQ(r.Status, IP_SUCCESS);
            EXPECT_EQ(r.Address, V4(127, 0, 0, 1));
            EXPECT_LT(r.RoundTripTime, 1000u);
            EXPECT_EQ(r.Options.Ttl, 64);  // the loopback's own reply
            ASSERT_EQ(r.DataSize, kDataSize);
            // The data must lie directly behind the reply header in the caller's own buffer, not
            // in memory of the layer.
            EXPECT_EQ(r.Data, e.buffer + sizeof r);
            EXPECT_EQ(std::memcmp(e.buffer + sizeof r, kData, kDataSize), 0);

            privnet::Sniffer sniff6(true);
            Echo e6;
            EXPECT_EQ(Start6(api, h6, e6, V6(1), ttl), std::make_pair(DWORD{0}, kIoPending));
            ASSERT_TRUE(sniff6.Next(5000, seen));
            EXPECT_EQ(seen.ttl, ttl == 0 ? 64 : ttl);
            ASSERT_TRUE(RunRoutinesUntil([&] { return e6.calls == 1; }));
            const ICMPV6_ECHO_REPLY r6 = e6.Reply6();
            EXPECT_EQ(r6.Status, IP_SUCCESS);
            EXPECT_EQ(std::memcmp(r6.Address.sin6_addr, V6(1).sin6_addr.u.Byte, 16), 0);
            EXPECT_LT(r6.RoundTripTime, 1000u);
            EXPECT_EQ(std::memcmp(e6.buffer + sizeof r6, kData, kDataSize), 0);
        }
        RunRoutinesFor(100);
        EXPECT_TRUE(api.close(h4));
        EXPECT_TRUE(api.close(h6));
    });
}

TEST_P(Icmp, ErrorsQuotingTheRequestEndItAndForgedRepliesAreIgnored) {
    Run([&] {
        // The system stops answering pings, so an echo can end only through the packets sent by
        // the test or by timing out.
        ASSERT_TRUE(privnet::SetSysctl("net/ipv4/icmp_echo_ignore_all", "1"));
        HANDLE h = api.create4();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        privnet::Sniffer sniff(false);
        struct Case {
            int type;
            int code;
            ULONG status;
        };
        // Type 3 is destination unreachable, where the code picks net, host, port or too big; type
        // 11 is an expired time to live and type 12 a bad header.
        for (const Case c : {Case{3, 0, IP_DEST_NET_UNREACHABLE}, Case{3, 1, IP_DEST_HOST_UNREACHABLE},
                             Case{3, 3, IP_DEST_PORT_UNREACHABLE}, Case{3, 4, IP_PACKET_TOO_BIG},
                             Case{11, 0, IP_TTL_EXPIRED_TRANSIT}, Case{12, 0, IP_PARAM_PROBLEM}}) {
            Echo e;
            Start4(api, h, e, V4(127, 0, 0, 1), 0);
            privnet::Request seen;
            // The request has to be captured first, because the error sent next quotes it, and
            // that quote is what ties the error to this echo.
            ASSERT_TRUE(sniff.Next(5000, seen));
            ASSERT_TRUE(privnet::SendErrorV4(seen, c.type, c.code));
            ASSERT_TRUE(RunRoutinesUntil([&] { return e.calls == 1; }));
            EXPECT_EQ(e.Reply4().Status, c.status) << c.type << "/" << c.code;
            EXPECT_EQ(e.Reply4().Address, V4(127, 0, 0, 1));
        }
        // A reply from another node, and no reply at all: the echo times out once.
        Echo forged;
        Start4(api, h, forged, V4(127, 0, 0, 1), 0);
        privnet::Request seen;
        ASSERT_TRUE(sniff.Next(5000, seen));
        // Had the forged reply been accepted, the echo would have ended with success well before
        // the 1000 ms time-out.
        ASSERT_TRUE(privnet::SendReplyFromElsewhereV4(seen));
        ASSERT_TRUE(RunRoutinesUntil([&] { return forged.calls == 1; }));
        EXPECT_EQ(forged.Reply4().Status, IP_REQ_TIMED_OUT);
        RunRoutinesFor(200);
        EXPECT_EQ(forged.calls, 1);
        EXPECT_TRUE(api.close(h));
    });
}

TEST_P(Icmp, StartsThatFailAtOnceRunNoRoutine) {
    Run([&] {
        HANDLE h4 = api.create4();
        HANDLE h6 = api.create6();
        ASSERT_NE(h4, INVALID_HANDLE_VALUE);
        ASSERT_NE(h6, INVALID_HANDLE_VALUE);
        Echo e;
        // Only lo is up: no route anywhere else, and nothing leaves the namespace.
        EXPECT_EQ(Start4(api, h4, e, V4(192, 0, 2, 1), 0), std::make_pair(DWORD{0}, IP_DEST_NET_UNREACHABLE));
        EXPECT_EQ(Start4(api, h4, e, V4(0, 0, 0, 0), 0), std::make_pair(DWORD{0}, IP_BAD_DESTINATION));
        EXPECT_EQ(Start6(api, h6, e, V6(0), 0), std::make_pair(DWORD{0}, IP_BAD_DESTINATION));

        sockaddr_in6 to = V6(1);
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        struct Case {
            std::function<DWORD()> call;
            DWORD error;
        };
        // Each case spoils one thing: an event together with a routine, neither of them, a buffer
        // too short, an IPv4 handle in the IPv6 call, and a handle that was never made.
        const Case cases[] = {
            {[&] {
                 return api.echo4(h4, event, &Routine, &e, V4(127, 0, 0, 1), e.buffer + 64, kDataSize,
                                  nullptr, e.buffer, 96, kTimeout);
             },
             ERROR_INVALID_PARAMETER},
            {[&] {
                 return api.echo4(h4, nullptr, nullptr, &e, V4(127, 0, 0, 1), e.buffer + 64, kDataSize,
                                  nullptr, e.buffer, 96, kTimeout);
             },
             ERROR_INVALID_PARAMETER},
            {[&] {
                 return api.echo4(h4, nullptr, &Routine, &e, V4(127, 0, 0, 1), e.buffer + 64, kDataSize,
                                  nullptr, e.buffer, sizeof(ICMP_ECHO_REPLY) + kDataSize - 1, kTimeout);
             },
             ERROR_INSUFFICIENT_BUFFER},
            {[&] {
                 return api.echo6(h4, nullptr, &Routine, &e, nullptr, &to, e.buffer + 64, kDataSize, nullptr,
                                  e.buffer, 96, kTimeout);
             },
             ERROR_INVALID_PARAMETER},
            {[&] {
                 return api.echo4(reinterpret_cast<HANDLE>(0x12345670), nullptr, &Routine, &e,
                                  V4(127, 0, 0, 1), e.buffer + 64, kDataSize, nullptr, e.buffer, 96,
                                  kTimeout);
             },
             ERROR_INVALID_HANDLE},
        };
        for (size_t i = 0; i < std::size(cases); ++i) {
            EXPECT_EQ(cases[i].call(), 0u) << i;
            EXPECT_EQ(GetLastError(), cases[i].error) << i;
        }
        CloseHandle(event);
        RunRoutinesFor(200);
        // One Echo served all eight refused starts, so this single count covers them all.
        EXPECT_EQ(e.calls, 0);
        EXPECT_TRUE(api.close(h4));
        EXPECT_TRUE(api.close(h6));
    });
}

TEST_P(Icmp, CancelAndCloseEndEachEchoOnceAndLeaveItsBuffer) {
    Run([&] {
        ASSERT_TRUE(privnet::SetSysctl("net/ipv4/icmp_echo_ignore_all", "1"));
        HANDLE h = api.create4();
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // Sized once and not grown: the pending echoes hold pointers into the elements, which a
        // reallocation would move.
        std::vector<Echo> echoes(3);
        for (Echo& e : echoes) Start4(api, h, e, V4(127, 0, 0, 1), 0);
        // The three echoes were filled with the same data and options, so one snapshot serves for
        // all of them.
        const std::vector<unsigned char> before(echoes[0].buffer, echoes[0].buffer + 96);
        // The routine's context identifies the echo to CancelIoEx, so the cast only carries the
        // Echo's address.
        auto* first = reinterpret_cast<OVERLAPPED*>(&echoes[0]);
        EXPECT_TRUE(CancelIoEx(h, first));
        // The echo is no longer pending after the first cancel, even though no alertable wait has
        // come in between to run its routine.
        EXPECT_FALSE(CancelIoEx(h, first));
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
        // The other two echoes are still pending here, and closing has to end them with the same
        // cancelled status.
        EXPECT_TRUE(api.close(h));
        // Past the time-out: nothing ends twice, and no buffer was written.
        RunRoutinesFor(static_cast<int>(kTimeout) + 500);
        // Exactly one call each: zero would mean a lost completion, two that the time-out fired
        // after the cancel.
        for (const Echo& e : echoes) {
            EXPECT_EQ(e.calls, 1);
            EXPECT_EQ(e.status.Status, STATUS_CANCELLED);
            EXPECT_EQ(std::vector<unsigned char>(e.buffer, e.buffer + 96), before);
        }
        // The handle is gone.
        EXPECT_FALSE(api.close(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        Echo late;
        EXPECT_EQ(Start4(api, h, late, V4(127, 0, 0, 1), 0),
                  std::make_pair(DWORD{0}, DWORD{ERROR_INVALID_HANDLE}));
    });
}

// The parameter is what allowPing() returns, and the names show in a failure which of the two
// socket kinds was in use.
INSTANTIATE_TEST_SUITE_P(Permissions, Icmp, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& p) {
    return p.param ? "PingSocket" : "RawSocket";
});

TEST(IcmpPermissions, WithoutPingOrRawSocketsNoHandleIsMade) {
    const Api api = Api::Find();
    // Starting from null proves that the calls ran and returned the invalid value, since null
    // would fail the checks below.
    HANDLE h4 = nullptr;
    HANDLE h6 = nullptr;
    DWORD error = 0;
    const std::string why = privnet::RunInside(false, [&] {
        // Ping sockets are already refused by the false above; this takes away the raw fallback as
        // well.
        ASSERT_TRUE(privnet::DropNetRaw());
        h4 = api.create4();
        // Read before the IPv6 call, which may set an error of its own.
        error = GetLastError();
        h6 = api.create6();
    });
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(h4, INVALID_HANDLE_VALUE);
    EXPECT_EQ(h6, INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
}

}  // namespace
