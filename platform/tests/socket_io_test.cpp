/*
 * Runs overlapped Winsock calls over loopback TCP and UDP sockets and checks that a request
 * completes once, with its own OVERLAPPED, status and byte count. A case typically connects a
 * pair, attaches one end to a Completions object, issues a request, makes the other end act and
 * then reads the outcome through Next. The parameterised suite repeats its cases for delivery by
 * port, routine and event; the other suites fix one target or call the port functions directly.
 * Buffers and OVERLAPPED structures belong to the test, so they have to stay in place until their
 * request has completed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "socket_test_util.h"

// POSIX leaves this declaration to the program; posix_spawn gets it so that the child inherits the
// test's environment.
extern char** environ;

namespace {

using namespace sockets;

// Waits up to 10 seconds for s to become readable and returns false on a timeout or an error.
// Readable also covers end of stream and a reset, which the reset test relies on.
bool WaitReadable(SOCKET s) {
    pal::fd_set r;
    FD_ZERO(&r);
    FD_SET(s, &r);
    pal::timeval tv{10, 0};
    // Winsock ignores the first argument, so 0 stands where POSIX wants the highest descriptor
    // plus one.
    return select(0, &r, nullptr, nullptr, &tv) == 1;
}

// Each TEST_P body runs once per Via value in the instantiation below; GetParam hands that value
// to Completions, which hides the difference between the targets.
class SocketIo : public ::testing::TestWithParam<Via> {};

// A request that can be served at once returns 0 and fills in the byte count, and its completion
// is still delivered to the target. Callers can therefore do all their handling in the completion
// path.
TEST_P(SocketIo, DataPresentCompletesAtOnceAndExactlyOnce) {
    Completions c(GetParam());
    Pair p = Connected();
    c.Attach(p.a);
    SendAll(p.b, "hello", 5);
    // Loopback delivery is not instantaneous. Without this wait the receive could be issued before
    // the five bytes arrive and return pending instead of 0.
    ASSERT_TRUE(WaitReadable(p.a));
    char buf[16];
    WSABUF b{sizeof buf, buf};
    OVERLAPPED ov;
    DWORD got = 0;
    ASSERT_EQ(c.Recv(p.a, &b, 1, &ov, &got), 0);
    EXPECT_EQ(got, 5u);
    Completion done = c.Next();
    EXPECT_EQ(done.ov, &ov);
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.bytes, 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(c.Next(50).ov, nullptr);  // one completion only
    closesocket(p.a);
    closesocket(p.b);
}

// The opposite case: nothing has been sent, so the call reports WSA_IO_PENDING and the completion
// appears only after the peer writes.
TEST_P(SocketIo, WithoutDataItPendsUntilThePeerWrites) {
    Completions c(GetParam());
    Pair p = Connected();
    c.Attach(p.a);
    char buf[16];
    WSABUF b{sizeof buf, buf};
    OVERLAPPED ov;
    ASSERT_EQ(c.Recv(p.a, &b, 1, &ov), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    DWORD n = 0;
    DWORD flags = 0;
    // Asking early does not disturb the request: the query fails with WSA_IO_INCOMPLETE and the
    // receive stays queued for the bytes sent next.
    EXPECT_FALSE(WSAGetOverlappedResult(p.a, &ov, &n, FALSE, &flags));
    EXPECT_EQ(WSAGetLastError(), WSA_IO_INCOMPLETE);
    SendAll(p.b, "abc", 3);
    Completion done = c.Next();
    EXPECT_EQ(done.ov, &ov);
    EXPECT_EQ(done.status, 0u);
    EXPECT_EQ(done.bytes, 3u);
    EXPECT_TRUE(WSAGetOverlappedResult(p.a, &ov, &n, FALSE, &flags));
    EXPECT_EQ(n, 3u);
    // The request has already finished, so this failure can only come from the TRUE wait argument.
    EXPECT_FALSE(WSAGetOverlappedResult(p.a, &ov, &n, TRUE, &flags));  // only the non-waiting form
    EXPECT_EQ(WSAGetLastError(), WSA_INVALID_PARAMETER);
    closesocket(p.a);
    closesocket(p.b);
}

// An error other than WSA_IO_PENDING ends the request in the call itself. A caller may then reuse
// or free the OVERLAPPED, which would break if a completion came later.
TEST_P(SocketIo, AnImmediateFailureIsReturnedAndNothingFollows) {
    Completions c(GetParam());
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    c.Attach(s);
    char buf[4];
    WSABUF b{sizeof buf, buf};
    OVERLAPPED ov;
    EXPECT_EQ(c.Recv(s, &b, 1, &ov), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTCONN);
    // Prepare listed ov as pending before the call failed, so with the event target this really
    // waits on its event for 50 ms and would notice a late signal.
    EXPECT_EQ(c.Next(50).ov, nullptr);
    closesocket(s);
}

// A cancelled request still completes through its target, so its OVERLAPPED may be reused only
// after that completion has been taken.
TEST_P(SocketIo, CancelGivesOne995AndAFinishedRequestIsNotFound) {
    Completions c(GetParam());
    Pair p = Connected();
    c.Attach(p.a);
    char buf[8];
    WSABUF b{sizeof buf, buf};
    OVERLAPPED ov;
    ASSERT_EQ(c.Recv(p.a, &b, 1, &ov), SOCKET_ERROR);
    // The peer has sent nothing, so the receive is certain to be pending and the cancel has to
    // find it.
    ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(p.a), &ov));
    Completion done = c.Next();
    EXPECT_EQ(done.ov, &ov);
    EXPECT_EQ(done.status, static_cast<DWORD>(WSA_OPERATION_ABORTED));
    EXPECT_EQ(c.Next(50).ov, nullptr);
    // The completion has been consumed by now, so the same pointer no longer names a request and
    // the cancel fails with ERROR_NOT_FOUND.
    EXPECT_FALSE(CancelIoEx(reinterpret_cast<HANDLE>(p.a), &ov));
    EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
    closesocket(p.a);
    closesocket(p.b);
}

// Closing the socket aborts what is queued on it, and the completions arrive after the handle is
// gone. They must be collected before ov and buf leave scope.
TEST_P(SocketIo, ClosingCancelsEveryPendingRequest) {
    Completions c(GetParam());
    Pair p = Connected();
    c.Attach(p.a);
    char buf[3][8];
    WSABUF b[3] = {{8, buf[0]}, {8, buf[1]}, {8, buf[2]}};
    OVERLAPPED ov[3];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Recv(p.a, &b[i], 1, &ov[i]), SOCKET_ERROR);
    ASSERT_EQ(closesocket(p.a), 0);
    // The aborts are expected in issue order. For events, Next lists the handles in issue order
    // and the wait reports the lowest signalled index, so three events set together also come out
    // as 0, 1, 2.
    for (int i = 0; i < 3; ++i) {
        Completion done = c.Next();
        EXPECT_EQ(done.ov, &ov[i]);
        EXPECT_EQ(done.status, static_cast<DWORD>(WSA_OPERATION_ABORTED));
    }
    EXPECT_EQ(c.Next(50).ov, nullptr);
    closesocket(p.b);
}

// Sends 2000 bytes into a 1500-byte buffer: the receive completes with WSAEMSGSIZE, yet reports
// the 1500 bytes stored and the sender's address.
TEST_P(SocketIo, DatagramsCompleteOnceAndTruncationIsReported) {
    Completions c(GetParam());
    SOCKET r = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET w = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    // Port 0 lets the system choose a free port, which PortOf reads back later.
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(r, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    c.Attach(r);
    std::vector<char> small(1500);
    WSABUF b{1500, small.data()};
    OVERLAPPED ov;
    // The address and its length are filled in when the datagram arrives, not when the call
    // returns, so both have to outlive the pending request.
    sockaddr_storage from{};
    int fromLen = sizeof from;
    DWORD flags = 0;
    // Completions wraps only Recv and Send, so a WSARecvFrom caller runs Prepare itself. It has to
    // come before the call because it clears ov and sets the event.
    auto routine = c.Prepare(&ov);
    ASSERT_EQ(
        WSARecvFrom(r, &b, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&from), &fromLen, &ov, routine),
        SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    std::vector<char> big(2000, 'x');
    WSABUF out{2000, big.data()};
    sockaddr_in to = Loopback(PortOf(r));
    DWORD sent = 0;
    // With no OVERLAPPED the send is synchronous. It also binds w implicitly, which is why
    // PortOf(w) gives a real port below.
    ASSERT_EQ(WSASendTo(w, &out, 1, &sent, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr),
              0);
    Completion done = c.Next();
    EXPECT_EQ(done.status, static_cast<DWORD>(WSAEMSGSIZE));
    EXPECT_EQ(done.bytes, 1500u);
    // fromLen went in as the size of sockaddr_storage and comes back as the length actually
    // written.
    EXPECT_EQ(fromLen, static_cast<int>(sizeof(sockaddr_in)));
    EXPECT_EQ(from.ss_family, AF_INET);
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&from)->sin_port, htons(PortOf(w)));
    closesocket(r);
    closesocket(w);
}

// Receives queued on a datagram socket are served together once datagrams come: each completes once, in the
// order issued, with its own datagram and source; a truncated one in the middle fails alone.
TEST_P(SocketIo, QueuedDatagramReceivesCompleteInOrderEachWithItsOwnOutcome) {
    Completions c(GetParam());
    SOCKET r = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET w = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(r, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    c.Attach(r);
    constexpr int kCount = 6;
    // One short buffer in the middle shows that a truncated receive neither fails its neighbours
    // nor shifts their datagrams.
    constexpr int kShort = 3;  // its buffer holds 4 of the 10 bytes
    char bufs[kCount][32];
    WSABUF b[kCount];
    OVERLAPPED ov[kCount];
    sockaddr_storage from[kCount];
    int fromLen[kCount];
    for (int i = 0; i < kCount; ++i) {
        // Each request gets its own buffer, address and length, so a result written to the wrong
        // slot shows up in the checks below.
        b[i] = WSABUF{i == kShort ? 4u : 32u, bufs[i]};
        from[i] = sockaddr_storage{};
        fromLen[i] = sizeof from[i];
        DWORD flags = 0;
        auto routine = c.Prepare(&ov[i]);
        ASSERT_EQ(WSARecvFrom(r, &b[i], 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&from[i]),
                              &fromLen[i], &ov[i], routine),
                  SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
    sockaddr_in to = Loopback(PortOf(r));
    for (int i = 0; i < kCount; ++i) {
        char text[32];
        snprintf(text, sizeof text, "datagram-%d", i);
        // "datagram-" has nine characters and i has one digit, so ten bytes are sent. A kCount
        // above 10 would need a computed length.
        WSABUF out{10, text};
        DWORD sent = 0;
        ASSERT_EQ(
            WSASendTo(w, &out, 1, &sent, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr),
            0);
    }
    for (int i = 0; i < kCount; ++i) {
        Completion done = c.Next();
        // A fatal check, because once the order is wrong the comparisons by index that follow mean
        // nothing.
        ASSERT_EQ(done.ov, &ov[i]) << i;
        EXPECT_EQ(done.status, i == kShort ? static_cast<DWORD>(WSAEMSGSIZE) : 0u) << i;
        EXPECT_EQ(done.bytes, i == kShort ? 4u : 10u) << i;
        const std::string expected = "datagram-" + std::to_string(i);
        // Compares just the part that was stored: for i = 3 done.bytes is 4, so the expected text
        // is cut to "data".
        EXPECT_EQ(std::string(bufs[i], done.bytes), expected.substr(0, done.bytes)) << i;
        EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&from[i])->sin_port, htons(PortOf(w))) << i;
    }
    EXPECT_EQ(c.Next(50).ov, nullptr);  // one completion each
    closesocket(r);
    closesocket(w);
}

// Cancelling one of several queued datagram receives takes only that one; the rest still get datagrams.
TEST_P(SocketIo, CancellingAQueuedDatagramReceiveLeavesTheOthers) {
    Completions c(GetParam());
    SOCKET r = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    SOCKET w = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(bind(r, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    c.Attach(r);
    char bufs[3][16];
    WSABUF b[3];
    OVERLAPPED ov[3];
    for (int i = 0; i < 3; ++i) {
        b[i] = WSABUF{16, bufs[i]};
        DWORD flags = 0;
        auto routine = c.Prepare(&ov[i]);
        // The source address is optional; with null for both pointers the sender is simply not
        // reported.
        ASSERT_EQ(WSARecvFrom(r, &b[i], 1, nullptr, &flags, nullptr, nullptr, &ov[i], routine), SOCKET_ERROR);
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
    // Takes the middle request, so a queue that dropped its head or its tail instead would be
    // caught.
    ASSERT_TRUE(CancelIoEx(reinterpret_cast<HANDLE>(r), &ov[1]));
    Completion cancelled = c.Next();
    EXPECT_EQ(cancelled.ov, &ov[1]);
    EXPECT_EQ(cancelled.status, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    sockaddr_in to = Loopback(PortOf(r));
    for (const char* text : {"first", "second"}) {
        WSABUF out{static_cast<ULONG>(strlen(text)), const_cast<char*>(text)};
        DWORD sent = 0;
        ASSERT_EQ(
            WSASendTo(w, &out, 1, &sent, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, nullptr, nullptr),
            0);
    }
    // Two datagrams for two remaining receives: "first" goes to request 0 and "second" to request
    // 2, which moves up into the place of the cancelled one.
    Completion first = c.Next();
    Completion second = c.Next();
    EXPECT_EQ(first.ov, &ov[0]);
    EXPECT_EQ(std::string(bufs[0], first.bytes), "first");
    EXPECT_EQ(second.ov, &ov[2]);
    EXPECT_EQ(std::string(bufs[2], second.bytes), "second");
    EXPECT_EQ(c.Next(50).ov, nullptr);
    closesocket(r);
    closesocket(w);
}

// The generator ends each test name with Port, Routine or Event instead of an index. Names must be
// unique and hold only characters that googletest accepts.
INSTANTIATE_TEST_SUITE_P(Targets, SocketIo, ::testing::Values(Via::Port, Via::Routine, Via::Event),
                         [](const auto& row) { return std::string(ViaName(row.param)); });

// A completion routine is queued to the thread that issued the request and runs only while that
// thread is in an alertable wait. The test separates the two moments: the I/O finishes first, the
// routine runs later.
TEST(SocketTargets, ARoutineRunsOnTheIssuingThreadInAnAlertableWaitOnly) {
    Completions c(Via::Routine);
    Pair p = Connected();
    char buf[8];
    WSABUF b{sizeof buf, buf};
    OVERLAPPED ov;
    ASSERT_EQ(c.Recv(p.a, &b, 1, &ov), SOCKET_ERROR);
    SendAll(p.b, "x", 1);
    // Nobody sets this event, so a wait on it ends by timeout or, if alertable, by running a
    // routine.
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Done (the status is written before the routine is queued), yet the routine waits for this thread.
    std::atomic_ref<ULONG_PTR> status(ov.Internal);
    // Polls the status for at least 10 seconds before giving up. Sleeping this way is not an
    // alertable wait, so the routine cannot run here.
    for (int i = 0; i < 10000 && status.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(status.load(), 0u);
    EXPECT_EQ(WaitForSingleObject(never, 50), WAIT_TIMEOUT);  // not alertable: nothing runs
    // A zero timeout makes Next look at the completions already collected and return without
    // waiting, which shows that the routine has not run.
    EXPECT_EQ(c.Next(0).ov, nullptr);
    // Next waits alertably for this target; the queued routine runs inside that wait on this
    // thread, as done.thread confirms.
    Completion done = c.Next();
    EXPECT_EQ(done.ov, &ov);
    EXPECT_EQ(done.thread, static_cast<DWORD>(gettid()));
    CloseHandle(never);
    closesocket(p.a);
    closesocket(p.b);
}

// Checks which thread does the socket work for a port: the one blocked in
// GetQueuedCompletionStatusEx, not the issuer or a helper thread.
TEST(SocketTargets, APortsSocketsAreDrivenByItsWaitingThread) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    Pair p = Connected();
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(p.a), port, 5, 0), port);
    // A socket stays with its first port and key; the second association fails, and the completion
    // below still carries key 5.
    EXPECT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(p.a), port, 6, 0), nullptr);  // once
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    char buf[8];
    WSABUF b{sizeof buf, buf};
    OVERLAPPED ov{};
    DWORD flags = 0;
    ASSERT_EQ(WSARecv(p.a, &b, 1, nullptr, &flags, &ov, nullptr), SOCKET_ERROR);
    std::atomic<DWORD> waiterTid{0};
    // Written by the waiter and read by this thread only after join, which orders the two accesses
    // without a lock.
    OVERLAPPED_ENTRY e{};
    std::thread waiter([&] {
        waiterTid = static_cast<DWORD>(gettid());
        ULONG got = 0;
        GetQueuedCompletionStatusEx(port, &e, 1, &got, 10000, TRUE);
    });
    // Gives the waiter time to block on the port before data arrives, so that it is the thread in
    // place to drive the socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SendAll(p.b, "zz", 2);
    waiter.join();
    EXPECT_EQ(e.lpOverlapped, &ov);
    EXPECT_EQ(e.lpCompletionKey, 5u);
    EXPECT_EQ(e.dwNumberOfBytesTransferred, 2u);
    EXPECT_EQ(pal::LastDriverThread(p.a), waiterTid.load());
    closesocket(p.a);
    closesocket(p.b);
    CloseHandle(port);
}

// One send gathers five strings and each receive scatters over three buffers of unequal size, so
// the boundaries on the two sides never line up by design of either call.
TEST(SocketStreams, ScatterAndGatherKeepBufferOrder) {
    Completions c(Via::Port);
    Pair p = Connected();
    c.Attach(p.a);
    c.Attach(p.b);
    std::string parts[5] = {"alpha-", "beta-", "gamma-", "delta-", "epsilon"};
    WSABUF out[5];
    for (int i = 0; i < 5; ++i) out[i] = {static_cast<ULONG>(parts[i].size()), parts[i].data()};
    OVERLAPPED sov;
    c.Send(p.a, out, 5, &sov);
    std::string expected = parts[0] + parts[1] + parts[2] + parts[3] + parts[4];
    std::string got;
    // TCP keeps the byte order but not the message boundary, so the 30 bytes may take several
    // receives. If they come at once, r0 gets "alph", r1 "a-beta-" and r2 the remaining 19.
    while (got.size() < expected.size()) {
        char r0[4], r1[7], r2[40];
        WSABUF in[3] = {{4, r0}, {7, r1}, {40, r2}};
        OVERLAPPED rov;
        c.Recv(p.b, in, 3, &rov);
        Completion d;
        // Both sockets report to the same port, so the send's completion can come before the
        // receive's. It is skipped by comparing the OVERLAPPED.
        do {
            d = c.Next();
            ASSERT_NE(d.ov, nullptr);
        } while (d.ov != &rov);
        ASSERT_EQ(d.status, 0u);
        // Buffers fill in array order, so joining them at full size and cutting at d.bytes yields
        // the received bytes.
        std::string chunk = std::string(r0, 4) + std::string(r1, 7) + std::string(r2, 40);
        got += chunk.substr(0, d.bytes);
    }
    EXPECT_EQ(got, expected);
    closesocket(p.a);
    closesocket(p.b);
}

// A peer that has finished sending is reported as success with 0 bytes, so a reader must test the
// count to recognise the end of the stream.
TEST(SocketStreams, EndOfStreamIsZeroBytesAndSuccess) {
    Completions c(Via::Port);
    Pair p = Connected();
    c.Attach(p.a);
    ASSERT_EQ(shutdown(p.b, SD_SEND), 0);
    char buf[8];
    WSABUF b{sizeof buf, buf};
    OVERLAPPED ov;
    // The return value does not matter here: whether the end of stream has arrived already or
    // comes later, a completion follows.
    c.Recv(p.a, &b, 1, &ov);
    Completion d = c.Next();
    EXPECT_EQ(d.ov, &ov);
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.bytes, 0u);
    closesocket(p.a);
    closesocket(p.b);
}

TEST(SocketStreams, SendingToAResetPeerGives10054WithoutSigpipe) {
    Completions c(Via::Port);
    Pair p = Connected();
    c.Attach(p.a);
    // Lingering switched on with a zero timeout makes the close send a reset instead of an orderly
    // end of stream.
    const linger abort{1, 0};
    ASSERT_EQ(setsockopt(p.b, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort), 0);
    closesocket(p.b);  // the peer resets
    // The reset makes the socket readable, so after this the sends meet a connection that is
    // already broken.
    ASSERT_TRUE(WaitReadable(p.a));
    std::vector<char> data(4096, 'r');
    int last = 0;
    // Repeats until a send fails, at most 50 times. The error may be returned by the call or
    // arrive as the status of a pending send, and both end up in last.
    for (int i = 0; i < 50 && last == 0; ++i) {
        WSABUF b{static_cast<ULONG>(data.size()), data.data()};
        OVERLAPPED ov;
        DWORD n = 0;
        if (c.Send(p.a, &b, 1, &ov, &n) == SOCKET_ERROR) {
            last = WSAGetLastError();
            if (last == WSA_IO_PENDING) last = static_cast<int>(c.Next().status);
        } else {
            // A send that succeeded at once still queues a completion. Taking it here keeps it out
            // of the next round and ends the use of this round's ov.
            c.Next();
        }
    }
    EXPECT_EQ(last, WSAECONNRESET);  // and the process is still here
    closesocket(p.a);
}

// Here the local side has given up sending, which has its own error: WSAESHUTDOWN rather than the
// reset code of the previous test.
TEST(SocketStreams, SendingAfterOurOwnShutdownGives10058) {
    Completions c(Via::Port);
    Pair p = Connected();
    c.Attach(p.a);
    ASSERT_EQ(shutdown(p.a, SD_SEND), 0);
    char data[8] = {};
    WSABUF b{sizeof data, data};
    OVERLAPPED ov;
    EXPECT_EQ(c.Send(p.a, &b, 1, &ov), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAESHUTDOWN);
    EXPECT_EQ(c.Next(30).ov, nullptr);  // failed at once: nothing follows
    closesocket(p.a);
    closesocket(p.b);
}

// Queues 100 sends of 64 KiB without waiting and lets an independent program write what it
// receives to a file, which is then compared byte for byte.
TEST(SocketStreams, HundredLargeSendsInFlightArriveInOrderAtSocat) {
    ASSERT_EQ(access("/usr/bin/socat", X_OK), 0) << "socat is not installed";
    SOCKET l = Listener();
    char path[] = "/tmp/pal-socat-XXXXXX";
    // mkstemp replaces the X characters in path and creates the file. Its descriptor is not
    // needed, as socat opens the file by name.
    const int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    close(tmp);
    const std::string target = "TCP4:127.0.0.1:" + std::to_string(PortOf(l));
    const std::string sink = std::string("OPEN:") + path + ",trunc";
    // With -u data flows one way, from the socket to the file. The 512-byte blocks slow the
    // reader, so sends pile up and get split.
    const char* argv[] = {"socat", "-b", "512", "-u", target.c_str(), sink.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/usr/bin/socat", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Blocks until the child connects, so no separate start-up signal is needed.
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    Completions c(Via::Port);
    c.Attach(s);
    constexpr int kSends = 100;
    constexpr size_t kSize = 64 * 1024;
    std::vector<std::vector<char>> bufs(kSends, std::vector<char>(kSize));
    std::string expected;
    for (int i = 0; i < kSends; ++i) {
        // The letter changes every 997 bytes and the start shifts with i: buffer 0 begins with 997
        // times 'A', buffer 1 with 'B'. Swapped or shifted pieces therefore show in the
        // comparison.
        for (size_t j = 0; j < kSize; ++j) bufs[i][j] = static_cast<char>('A' + (i + j / 997) % 26);
        expected.append(bufs[i].data(), kSize);
    }
    std::vector<OVERLAPPED> ovs(kSends);
    for (int i = 0; i < kSends; ++i) {
        // The descriptor b ends with this iteration while the send may still be pending, so only
        // the bytes in bufs and the entry in ovs have to last.
        WSABUF b{kSize, bufs[i].data()};
        const int r = c.Send(s, &b, 1, &ovs[i]);
        ASSERT_TRUE(r == 0 || WSAGetLastError() == WSA_IO_PENDING);
    }
    std::vector<int> seen(kSends, 0);
    for (int i = 0; i < kSends; ++i) {
        Completion d = c.Next(30000);
        ASSERT_NE(d.ov, nullptr);
        EXPECT_EQ(d.status, 0u);
        EXPECT_EQ(d.bytes, kSize);  // each completes with its full count
        // The distance from the start of the vector gives the request's index. This holds because
        // ovs is never resized after its addresses are handed out.
        ++seen[d.ov - ovs.data()];
    }
    for (int n : seen) EXPECT_EQ(n, 1);
    EXPECT_EQ(c.Next(50).ov, nullptr);
    // Closing ends the stream, which lets socat finish and exit; otherwise waitpid below would
    // block. The file is read only after that exit, when it is complete.
    closesocket(s);
    closesocket(l);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    EXPECT_EQ(got.size(), expected.size());
    // A boolean check keeps a mismatch from printing both strings, each 6,553,600 bytes long.
    EXPECT_TRUE(got == expected);
}

// In each round a one-byte send and a cancel compete for the same receive. Either may win, but the
// request must complete exactly once.
TEST(SocketStreams, CancelsRacingCompletionsCompleteEveryRequestOnce) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    Pair p = Connected();
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(p.a), port, 1, 0), port);
    constexpr int kRounds = 10000;
    // Starts below the first index, so the writer spins until the receive of round 0 has been
    // issued.
    std::atomic<int> round{-1};
    std::thread writer([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (round.load() < i) std::this_thread::yield();
            SendAll(p.b, "w", 1);
        }
    });
    std::vector<OVERLAPPED> ovs(kRounds);
    std::vector<int> completions(kRounds, 0);
    // All receives share this buffer because its content is never checked. A byte left over from a
    // cancelled round is simply taken by a later receive.
    char sink[64];
    int cancelled = 0;
    for (int i = 0; i < kRounds; ++i) {
        WSABUF b{sizeof sink, sink};
        DWORD flags = 0;
        WSARecv(p.a, &b, 1, nullptr, &flags, &ovs[i], nullptr);
        // Releases the writer right before the cancel, which puts the two as close together as
        // possible.
        round.store(i);
        // The result is ignored, since failing to find a request that has just completed is a
        // legitimate outcome.
        CancelIoEx(reinterpret_cast<HANDLE>(p.a), &ovs[i]);
        OVERLAPPED_ENTRY e[16];
        ULONG got = 0;
        ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 16, &got, 10000, TRUE));
        for (ULONG k = 0; k < got; ++k) {
            ++completions[e[k].lpOverlapped - ovs.data()];
            if (e[k].Internal == WSA_OPERATION_ABORTED) ++cancelled;
        }
        // Stays in round i until its request has been counted, so there is one outstanding receive
        // at a time.
        while (completions[i] == 0) {
            ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 16, &got, 10000, TRUE));
            for (ULONG k = 0; k < got; ++k) ++completions[e[k].lpOverlapped - ovs.data()];
        }
    }
    writer.join();
    OVERLAPPED_ENTRY e[16];
    ULONG got = 0;
    // After the last round the port must be empty; an extra completion would turn up here.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 16, &got, 50, FALSE));
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(completions[i], 1) << i;
    RecordProperty("cancelled", cancelled);
    closesocket(p.a);
    closesocket(p.b);
    CloseHandle(port);
}

}  // namespace

namespace {

using namespace sockets;

// Setting bit zero of hEvent asks for the event to be signalled without queueing a port
// completion, although the socket belongs to the port.
TEST(SocketTargets, AnEventWithBitZeroSetIsSignalledAndThePortSkipped) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    Pair p = Connected();
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(p.a), port, 5, 0), port);
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    char buf[8];
    WSABUF b{sizeof buf, buf};
    OVERLAPPED ov{};
    // Event handles leave the lowest bit free, so it can carry this flag; ev itself stays
    // unchanged for the waits and the close.
    ov.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<uintptr_t>(ev) | 1);
    DWORD flags = 0;
    ASSERT_EQ(WSARecv(p.a, &b, 1, nullptr, &flags, &ov, nullptr), SOCKET_ERROR);
    SendAll(p.b, "e", 1);
    // The port's waiter drives the socket; the completion goes to the event only.
    OVERLAPPED_ENTRY e[1];
    ULONG got = 0;
    // Each port wait lasts up to 20 ms and must come back empty, while still moving the socket
    // forward. With 500 rounds this allows about 10 seconds for the event.
    for (int i = 0; i < 500 && WaitForSingleObject(ev, 0) != WAIT_OBJECT_0; ++i) {
        EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 1, &got, 20, FALSE));
    }
    EXPECT_EQ(WaitForSingleObject(ev, 0), WAIT_OBJECT_0);
    DWORD n = 0;
    EXPECT_TRUE(WSAGetOverlappedResult(p.a, &ov, &n, FALSE, &flags));
    EXPECT_EQ(n, 1u);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 1, &got, 20, FALSE));
    CloseHandle(ev);
    closesocket(p.a);
    closesocket(p.b);
    CloseHandle(port);
}

}  // namespace
