// Datagrams through the UDP socket on real frame threads of both engines, against loopback peers and socat.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pal/winsock.h"
#include "socket_host.h"
#include "socket_routines.h"
#include "tavrin/codes.h"

// Runs UDP traffic through the socket under test and checks both what the far side sees and what
// the operation reports. A test binds the fixture's socket, passes an operation to Read, Write or
// Bind, and then takes the outcome from the completion, because the return value tells only that
// the request was accepted. Peer plays the far end on the test's own thread, and SocatEcho does so
// from another process. The fixture supplies the frame thread and the network object, so its
// set-up must succeed before a socket can be created.
extern char** environ;

namespace {

using namespace telvor_test;

// A plain loopback UDP socket of family af on a port the kernel chose.
struct Peer {
    // Families use Winsock's numbers, 2 for IPv4 and 23 for IPv6, which differ from Linux's own
    // value for IPv6.
    explicit Peer(uint32_t af, const char* host) : s(socket(static_cast<int>(af), SOCK_DGRAM, 17)) {
        // Winsock makes IPv6 sockets IPv6-only by default. Clearing the option, which has to
        // happen before the bind, lets one peer also receive IPv4 datagrams, with sources in the
        // ::ffff:a.b.c.d form.
        if (af == 23) {
            const int off = 0;
            setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof(off));
        }
        // Port 0 leaves the choice to the kernel, and the record comes back with the bound
        // address, from which port is read. Its family later decides the address form in Receive
        // and SendTo.
        EXPECT_EQ(telvor::BindSockAddress(s, af, host, 0, 0, &record, this), 0);
        vesksdk::GetAddressPort(&record, &port);
    }
    ~Peer() { closesocket(s); }
    // The next datagram and the text of its source address; "<nothing>" after the generous wait.
    std::string Receive(std::string* from = nullptr, uint16_t* fromPort = nullptr) {
        int32_t error = 0;
        // Waiting first bounds the call: a lost datagram becomes a text mismatch in the caller
        // after 60 seconds instead of a hang in the receive.
        if (telvor::WaitSocketReady(s, INVALID_SOCKET, 60000, &error) != 1) return "<nothing>";
        char data[2048];
        WSABUF buffer{sizeof(data), data};
        DWORD received = 0;
        DWORD flags = 0;
        vesksdk::SockAddressRecord source{};
        // The family must be set before the receive, since WSARecvFrom reads source.length as the
        // room available and then overwrites it with the size of the sender's address.
        vesksdk::SetAddressFamily(&source, record.family, true);
        if (WSARecvFrom(s, &buffer, 1, &received, &flags, reinterpret_cast<sockaddr*>(&source.address),
                        &source.length, nullptr, nullptr) != 0) {
            return "<error>";
        }
        if (from != nullptr) vesksdk::GetAddressText(&source, from);
        if (fromPort != nullptr) vesksdk::GetAddressPort(&source, fromPort);
        // The explicit length keeps zero bytes inside the datagram.
        return std::string(data, received);
    }
    void SendTo(const std::string& data, const char* host, uint16_t to) {
        vesksdk::SockAddressRecord target{};
        vesksdk::SetAddressFamily(&target, record.family, true);
        vesksdk::SetAddressText(&target, host, false);
        vesksdk::SetAddressPort(&target, to);
        WSABUF buffer{static_cast<ULONG>(data.size()), const_cast<char*>(data.data())};
        DWORD sent = 0;
        // A fatal assertion leaves only this function, so callers wrap SendTo in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_EQ(WSASendTo(s, &buffer, 1, &sent, 0, reinterpret_cast<const sockaddr*>(&target.address),
                            target.length, nullptr, nullptr),
                  0);
    }

    SOCKET s;
    vesksdk::SockAddressRecord record{};
    uint16_t port = 0;
};

// socat echoing one datagram back to its sender on 127.0.0.1; ready once it says it is receiving.
class SocatEcho {
public:
    // Any early return leaves ready false, which is what the test checks before using the port.
    SocatEcho() {
        if (access("/usr/bin/socat", X_OK) != 0) return;
        Peer probe(2, "127.0.0.1");  // a port nobody holds, handed to socat
        port = probe.port;
        // The port has to be free again before socat can bind it. Marking the handle invalid keeps
        // probe's destructor from closing a descriptor number that may since have been reused, for
        // example by the pipe below.
        closesocket(probe.s);
        probe.s = INVALID_SOCKET;
        const std::string address = "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1";
        // The doubled -d makes socat print its notices, among them the line awaited below. PIPE
        // without a name is an unnamed pipe, so what socat writes into it is read back and
        // returned to the sender.
        const char* argv[] = {"socat", "-d", "-d", "-T", "60", address.c_str(), "PIPE", nullptr};
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stderr becomes the pipe's write end, because socat logs there.
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const int rc =
            posix_spawn(&m_pid, "/usr/bin/socat", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // While the parent held its own copy of the write end, fgets would never see end of file,
        // and a socat that exits early would block the loop below.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            // After a failed spawn the pid is not meaningful; zero makes the destructor skip kill
            // and waitpid.
            m_pid = 0;
            return;
        }
        m_stderr = fdopen(out[0], "r");
        char line[512];
        while (m_stderr != nullptr && fgets(line, sizeof(line), m_stderr) != nullptr) {
            if (std::strstr(line, "receiving on") != nullptr) {
                ready = true;
                break;
            }
        }
    }
    ~SocatEcho() {
        if (m_pid > 0) {
            // waitpid reaps the child so that no zombie stays behind. The pipe's read end is
            // closed only afterwards, so socat can still log while it ends.
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_stderr != nullptr) fclose(m_stderr);
    }

    bool ready = false;
    uint16_t port = 0;

private:
    pid_t m_pid = 0;
    FILE* m_stderr = nullptr;
};

class UdpDataPath : public FrameHost {
protected:
    void SetUp() override {
        FrameHost::SetUp();
        // A fatal failure in the base set-up returns only from that function, and network may then
        // still be null.
        if (HasFatalFailure()) return;
        ASSERT_EQ(network->CreateVeskUdpSocket(udp.put()), 0);
    }
    void CloseDevices() override {
        // The socket is null if set-up stopped early.
        if (udp) udp->Close(0);
        udp = CInterfacePtr<IVeskUdpSocket>();
    }
    // Opens the socket of family af bound to host on a port the kernel chose.
    void OpenBound(int32_t af, const char* host) {
        ASSERT_EQ(udp->Open(thread.get(), af, SOCK_DGRAM, 17), 0);
        ASSERT_EQ(udp->Bind(Str(host), 0, 0, nullptr), 0);
        ASSERT_EQ(udp->GetSockAddress(nullptr, nullptr, &port, nullptr), 0);
    }
    // A write to one destination; false (and the test skipped) while the core runs no device steps.
    bool WriteTo(IVeskNetIoOperation* op, const std::string& data, const char* host, uint16_t to,
                 uint32_t af) {
        Fill(op, data);
        EXPECT_EQ(op->SetPeerAddress(0, Str(host), nullptr, to, af), 0);
        const HRESULT hr = udp->Write(op, 0);
        if (hr == E_NOTIMPL) return false;
        // Both 0 and 1 count as accepted; the send's own error arrives with the completion.
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        return true;
    }

    CInterfacePtr<IVeskUdpSocket> udp;
    uint16_t port = 0;
};

TEST_P(UdpDataPath, DatagramsRoundTripWithTheirSource) {
    ASSERT_NO_FATAL_FAILURE(OpenBound(2, "127.0.0.1"));
    Peer peer(2, "127.0.0.1");
    // Built from the pointer alone, the text would stop at its zero byte after 11 characters. The
    // given length of 17 carries the payload past it.
    const std::string text = std::string("datagram \x01\x02\0 bytes", 17);
    auto out = NewOp();
    if (!WriteTo(out.get(), text, "127.0.0.1", peer.port, 2)) FAIL() << kNoSteps;
    uint16_t from = 0;
    EXPECT_EQ(peer.Receive(nullptr, &from), text);
    EXPECT_EQ(from, port);
    ExpectDone(out.get(), IO_WRITE, 0);

    auto in = NewOp();  // no buffers: the block size is received into
    const HRESULT read = udp->Read(in.get());
    EXPECT_TRUE(read == 0 || read == 1) << read;
    ASSERT_NO_FATAL_FAILURE(peer.SendTo("pong", "127.0.0.1", port));
    uint32_t transferred = 0;
    ExpectDone(in.get(), IO_READ, 0, &transferred);
    EXPECT_EQ(transferred, 4u);
    EXPECT_EQ(Received(in.get()), "pong");
    vesksdk::CStringSetter host(1);
    uint16_t source = 0;
    EXPECT_EQ(in->GetPeerAddress(&host, nullptr, &source, nullptr), 0);
    EXPECT_EQ(host.Text(), "127.0.0.1");
    EXPECT_EQ(source, peer.port);
}

// The write itself is accepted and the refusal arrives as the completion's error, so both steps
// are checked for each family.
TEST_P(UdpDataPath, UnspecifiedDestinationsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(OpenBound(23, ""));
    for (const auto& [host, af] : {std::pair{"0.0.0.0", 2u}, std::pair{"::", 23u}}) {
        auto out = NewOp();
        if (!WriteTo(out.get(), "x", host, 9, af)) FAIL() << kNoSteps;
        ExpectDone(out.get(), IO_WRITE, WSAEADDRNOTAVAIL);
    }
    EXPECT_GE(log->Count("send to ", " E "), 2u);
}

// Records 0 and 1 are IPv4, record 2 IPv6, all to one dual-stack peer: the order shows in the sources.
TEST_P(UdpDataPath, MultiRecordsAreSentLastFirstAndIpv4GoesMapped) {
    ASSERT_NO_FATAL_FAILURE(OpenBound(23, ""));
    Peer peer(23, "");
    auto out = NewOp();
    Fill(out.get(), "multi");
    ASSERT_EQ(out->SetPeerAddress(0, Str("127.0.0.1"), nullptr, peer.port, 2), 0);
    ASSERT_EQ(out->SetPeerAddress(1, Str("127.0.0.1"), nullptr, peer.port, 2), 0);
    // The index 1 is passed a second time yet adds a third record instead of replacing the second,
    // as the three datagrams expected below show.
    ASSERT_EQ(out->SetPeerAddress(1, Str("::1"), nullptr, peer.port, 23), 0);
    const HRESULT hr = udp->Write(out.get(), 0);
    if (hr == E_NOTIMPL) FAIL() << kNoSteps;
    std::vector<std::string> sources(3);
    for (auto& source : sources) EXPECT_EQ(peer.Receive(&source), "multi");
    EXPECT_EQ(sources, (std::vector<std::string>{"::1", "127.0.0.1", "127.0.0.1"}));
    uint32_t transferred = 0;
    ExpectDone(out.get(), IO_WRITE, 0, &transferred);
    EXPECT_EQ(transferred, 15u);  // five bytes to each record
}

TEST_P(UdpDataPath, Ipv6SocketReachesSocatOnIpv4) {
    SocatEcho echo;
    ASSERT_TRUE(echo.ready) << "socat is not available";
    ASSERT_NO_FATAL_FAILURE(OpenBound(23, ""));
    auto in = NewOp();
    // The 64-byte buffer leaves room for the 60-byte echo, and posting the read before the write
    // means it is already waiting when the echo arrives.
    Fill(in.get(), std::string(64, '\0'));
    const HRESULT read = udp->Read(in.get());
    if (read == E_NOTIMPL) FAIL() << kNoSteps;
    std::string payload(1400, '\0');
    // Multiples of 7 modulo 256 do not repeat within 256 bytes, so shifted or swapped data would
    // show. At i = 37 the product 259 wraps to 3.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    auto out = NewOp();
    if (!WriteTo(out.get(), payload.substr(0, 60), "127.0.0.1", echo.port, 2)) FAIL() << kNoSteps;
    // The echo may come back before the write's completion reaches the sink.
    for (int i = 0; i < 2; ++i) {
        Completion done;
        ASSERT_TRUE(sink->Wait(&done));
        // The operation pointer tells which of the two completions this is, as either may come
        // first.
        EXPECT_EQ(done.action, done.operation.get() == in.get() ? IO_READ : IO_WRITE);
        EXPECT_EQ(ErrorOf(done.operation.get()), 0u);
    }
    EXPECT_EQ(Received(in.get()), payload.substr(0, 60));
    vesksdk::CStringSetter host(1);
    uint16_t source = 0;
    uint32_t af = 0;
    EXPECT_EQ(in->GetPeerAddress(&host, nullptr, &source, &af), 0);
    EXPECT_EQ(af, 23u);
    EXPECT_EQ(host.Text(), "127.0.0.1");  // ::ffff:127.0.0.1, shown dotted
    EXPECT_EQ(source, echo.port);
}

TEST_P(UdpDataPath, BindCompletesItsOperationWithTheChosenPort) {
    ASSERT_EQ(udp->Open(thread.get(), 2, SOCK_DGRAM, 17), 0);
    auto op = NewOp();
    ASSERT_EQ(udp->Bind(Str("127.0.0.1"), 0, 0, op.get()), 0);
    ExpectDone(op.get(), IO_BIND, 0);
    uint16_t chosen = 0;
    vesksdk::CStringSetter host(1);
    EXPECT_EQ(op->GetPeerAddress(&host, nullptr, &chosen, nullptr), 0);
    uint16_t bound = 0;
    ASSERT_EQ(udp->GetSockAddress(nullptr, nullptr, &bound, nullptr), 0);
    // Without this check, two ports that were both left at 0 would pass the comparison below.
    EXPECT_NE(chosen, 0);
    EXPECT_EQ(chosen, bound);
    EXPECT_EQ(host.Text(), "127.0.0.1");
}

// A receive without buffers takes the block size: a longer datagram is cut and reported as such.
TEST_P(UdpDataPath, ReceiveWithoutBuffersTakesTheBlockSize) {
    ASSERT_NO_FATAL_FAILURE(OpenBound(2, "127.0.0.1"));
    Peer peer(2, "127.0.0.1");
    struct Case {
        uint32_t block;  // 0: left as it is
        size_t sent;
        uint32_t error;
        uint32_t transferred;
    };
    // The rows share one socket, so their order matters: the first two use the initial block size
    // of 1500, and the last still has the 100 set by the third, which is why 101 bytes are too
    // many.
    const Case cases[] = {
        {0, 1500, 0, 1500}, {0, 1501, WSAEMSGSIZE, 0}, {100, 100, 0, 100}, {0, 101, WSAEMSGSIZE, 0}};
    for (const auto& c : cases) {
        if (c.block != 0) {
            // The option's value travels as the raw four bytes of the integer, with their count as
            // the string's length.
            tagSTRING value{sizeof(c.block), reinterpret_cast<const char*>(&c.block)};
            ASSERT_EQ(udp->SetSockOpt(0, -1, 1, &value), 0);
        }
        auto in = NewOp();
        if (udp->Read(in.get()) == E_NOTIMPL) FAIL() << kNoSteps;
        ASSERT_NO_FATAL_FAILURE(peer.SendTo(std::string(c.sent, 'b'), "127.0.0.1", port));
        uint32_t transferred = 0;
        ExpectDone(in.get(), IO_READ, c.error, &transferred);
        // The byte count is compared only for datagrams that fit; for a cut one the error is the
        // result that counts.
        if (c.error == 0) {
            EXPECT_EQ(transferred, c.transferred) << c.sent;
        }
    }
}

// The iterator's own descriptor on the directory is counted too, but equally in each call, so it
// cancels out when two counts are compared.
size_t OpenFds() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A thousand sockets opened on the frame thread and closed leave no descriptor behind.
TEST_P(UdpDataPath, ClosedSocketsLeaveNoDescriptors) {
    // Taken after set-up, so the descriptors of the core and the fixture's socket are part of the
    // baseline.
    const size_t before = OpenFds();
    for (int i = 0; i < 1000; ++i) {
        CInterfacePtr<IVeskUdpSocket> one;
        ASSERT_EQ(network->CreateVeskUdpSocket(one.put()), 0);
        ASSERT_EQ(one->Open(thread.get(), i % 2 == 0 ? 2 : 23, SOCK_DGRAM, 17), 0);
        // Alternating families by 2 and the way of closing by 3 covers all four combinations every
        // six passes: 334 sockets are closed explicitly and 666 by releasing the reference.
        if (i % 3 == 0) {
            ASSERT_EQ(one->Close(0), 0);
        }  // else the last reference closes it
    }
    // There is no wait here, so each descriptor must be gone by the time its Close or last release
    // returns.
    EXPECT_EQ(OpenFds(), before);
}

// Each of the tests above runs once per engine, and EngineName supplies the suffix that tells the
// runs apart.
INSTANTIATE_TEST_SUITE_P(Engines, UdpDataPath, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
