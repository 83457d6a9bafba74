// The SOCKS client: its pure reply parsers and packets, then whole dialogues on loopback against microsocks
// (SOCKS 5 CONNECT, no account and user/password) and against a scripted proxy (every other reply, SOCKS 4
// and 4a, BIND), with a plain echo server behind them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "proxy_host.h"
#include "socks_reply.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/string_setter.h"

namespace proxy_test {
namespace {

using namespace proxy::socks;

// Feeds hex-coded bytes to the parsers, then drives real handlers through dialogues and compares
// what both ends saw. SocksHost supplies the handler side: Socks makes and opens one on the chosen
// engine's thread, Dial connects it and waits for the code, and Echo moves data through it.
// ScriptedSocks joins all rows into one step list for a single proxy process and then dials them
// in the same order, one connection each. Each handler must therefore be closed, and its captured
// bytes read, before the next row starts. Hex text is the common form for replies, packets and
// captures.
std::string Hex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string HexOf(std::string_view text) {
    return Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// Takes two digits per byte, so "0500" gives 05 and 00. An odd digit at the end is dropped, and
// text that is no hex makes stoi throw.
std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// ---- The parsers and packets, without sockets.

TEST(SocksReply, Socks5RepliesTable) {
    struct Case {
        const char* reply;
        // The family the caller expects, 2 for IPv4 and 23 for IPv6. It is judged only once the
        // whole address is there, because an all-zero address passes for either: "0500000400" with
        // family 2 still asks for 22 bytes.
        uint32_t family;
        Verdict verdict;
        // For kNeedMore the total length wanted, for a failure the offending byte, and for kOk not
        // looked at. Four fixed bytes, the address and a two-byte port make 10 for IPv4 and 22 for
        // IPv6. A name adds its length byte, so a 5-byte name needs 4 + 1 + 5 + 2 = 12. With only
        // two bytes the answer is 5, as the fifth may be that length. Bad version, reserved and
        // reply codes are reported before the address has arrived.
        uint32_t needOrValue;
    } cases[] = {
        {"", 2, Verdict::kNeedMore, 5},
        {"0500", 2, Verdict::kNeedMore, 5},
        {"050000017f", 2, Verdict::kNeedMore, 10},
        {"050000017f0000011f", 2, Verdict::kNeedMore, 10},
        {"0500000300", 2, Verdict::kOk, 0},  // an empty name: 7 bytes in all
        {"0500000305", 2, Verdict::kNeedMore, 12},
        {"0500000400", 23, Verdict::kNeedMore, 22},
        {"04", 2, Verdict::kBadVersion, 4},
        {"050001", 2, Verdict::kBadReserved, 1},
        {"050900", 2, Verdict::kRefused, 9},
        {"0500000400", 2, Verdict::kNeedMore, 22},
        {"0500000400000000000000000000000000000001"
         "0050",
         2, Verdict::kBadFamily, 4},
        {"050000017f0000010050", 23, Verdict::kBadFamily, 1},
        {"05000001000000000000", 23, Verdict::kOk, 0},  // unspecified: any family
        {"0500000200", 2, Verdict::kBadAddressType, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        auto bytes = Bytes(c.reply);
        // The table text stops at the length byte 0. Two port bytes are added here to complete the
        // reply: 5 + 0 + 2 = 7.
        if (std::string(c.reply) == "0500000300") bytes.push_back(0), bytes.push_back(80);
        BoundAddress bound;
        const Outcome outcome =
            ParseReply5(bytes.data(), static_cast<uint32_t>(bytes.size()), c.family, &bound);
        EXPECT_EQ(outcome.verdict, c.verdict);
        if (c.verdict == Verdict::kNeedMore) {
            EXPECT_EQ(outcome.need, c.needOrValue);
        }
        if (c.verdict != Verdict::kNeedMore && c.verdict != Verdict::kOk) {
            EXPECT_EQ(outcome.value, c.needOrValue);
        }
    }
    // The length byte says 9 although "bound.test" has 10 letters. The parser must trust the
    // length, so the last t (0x74) and the next 00 become the port, and the final 50 is left over.
    const auto whole = Bytes(
        "0500000309626f756e642e74657374"
        "0050");
    BoundAddress bound;
    ASSERT_EQ(ParseReply5(whole.data(), static_cast<uint32_t>(whole.size()), 2, &bound).verdict,
              Verdict::kOk);
    EXPECT_EQ(bound.name, "bound.tes");
    EXPECT_EQ(bound.port, 0x7400);  // the name is 9 bytes: the port follows it
}

TEST(SocksReply, OtherRepliesTable) {
    uint8_t method = 0, status = 0;
    auto m = Bytes("0502");
    // One byte is not enough even when it is the right version, as the method is in the second.
    EXPECT_EQ(ParseMethodReply(m.data(), 1, 5, &method).verdict, Verdict::kNeedMore);
    EXPECT_EQ(ParseMethodReply(m.data(), 2, 5, &method).verdict, Verdict::kOk);
    EXPECT_EQ(method, 2);
    // The expected version is an argument: the same two bytes that passed with 5 fail with 4.
    EXPECT_EQ(ParseMethodReply(m.data(), 2, 4, &method).verdict, Verdict::kBadVersion);
    auto a = Bytes("0101");
    // A status other than 0 is still a well-formed reply. The parser only hands it on, and the
    // refusal is decided by its caller, as the "verify refused" row shows.
    EXPECT_EQ(ParseAuthReply(a.data(), 2, &status).verdict, Verdict::kOk);
    EXPECT_EQ(status, 1);
    auto c = Bytes("0101031000");
    ChallengeAttribute first;
    // Four head bytes announce a value of 0x10 = 16 bytes, so 20 are needed in all although only 5
    // are here.
    EXPECT_EQ(ParseChallenge(c.data(), 5, &first).need, 20u);  // the value is read in full
    auto zero = Bytes("0100");
    EXPECT_EQ(ParseChallenge(zero.data(), 2, &first).verdict, Verdict::kBadCount);
    auto other = Bytes("01010900");
    EXPECT_EQ(ParseChallenge(other.data(), 4, &first).verdict, Verdict::kBadAttribute);
    BoundAddress bound;
    // SOCKS 4 puts the port before the address: 5a grants, 1f90 is port 8080, and 7f000001 is
    // 127.0.0.1.
    auto four = Bytes("005a1f907f000001");
    ASSERT_EQ(ParseReply4(four.data(), 8, &bound).verdict, Verdict::kOk);
    EXPECT_EQ(bound.port, 8080);
    auto refused = Bytes("005b");
    // A refusal is known from the first two bytes, so the remaining six are not waited for. 0x5b
    // is 91.
    const Outcome r = ParseReply4(refused.data(), 2, &bound);
    EXPECT_EQ(r.verdict, Verdict::kRefused);
    EXPECT_EQ(r.value, 91u);
}

// Only whole datagrams of the relay with an address header count.
TEST(SocksReply, DatagramHeaders) {
    struct Case {
        const char* datagram;
        bool counted;
        // The offset where the data starts: 4 fixed bytes, the address and 2 port bytes, so 10 for
        // IPv4 and 22 for IPv6. A datagram of exactly 10 bytes has a header and no data and does
        // not count.
        uint32_t header;
    } cases[] = {
        {"000000017f000001003578", true, 10},
        {"00000004"
         "00000000000000000000000000000001"
         "003579",
         true, 22},
        {"000001017f000001003578", false, 0},  // a fragment
        {"00000003016100350078", false, 0},    // a name
        {"000000017f0000010035", false, 0},    // no data
        {"000000017f", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.datagram);
        const auto bytes = Bytes(c.datagram);
        UdpHeader header;
        EXPECT_EQ(ParseUdpHeader(bytes.data(), static_cast<uint32_t>(bytes.size()), &header), c.counted);
        if (c.counted) {
            EXPECT_EQ(header.header, c.header);
            EXPECT_EQ(header.port, 53);
        }
    }
}

// A field over 255 bytes is never cut to its length modulo 256.
TEST(SocksReply, PacketsRefuseLongFields) {
    // One buffer serves every packet, since only the returned length is checked. The longest one
    // here is 520 bytes, the last SOCKS 4 request.
    uint8_t out[kPacketRoom];
    const std::string long256(256, 'x');
    const std::string long255(255, 'x');
    // A return of 0 means that there is no packet to send, for a long user as for a long password.
    EXPECT_EQ(BuildUserPassword(long256, "p", out), 0u);
    EXPECT_EQ(BuildUserPassword("u", long256, out), 0u);
    // The version and two length bytes come on top of the two fields of 255.
    EXPECT_EQ(BuildUserPassword(long255, long255, out), 3u + 510u);
    EXPECT_EQ(BuildChallengeRequest(long256, out), 0u);
    EXPECT_EQ(BuildRequest5Name(1, long256, 80, out), 0u);
    // Four fixed bytes, the length byte and the two-byte port make the 7.
    EXPECT_EQ(BuildRequest5Name(1, long255, 80, out), 7u + 255u);
    const uint8_t address[4] = {127, 0, 0, 1};
    EXPECT_EQ(BuildRequest4(1, 80, address, long256, {}, out), 0u);
    EXPECT_EQ(BuildRequest4(1, 80, address, "u", long256, out), 0u);
    // SOCKS 4 ends its fields with a zero byte instead of giving a length, hence 256 for each. The
    // limit of 255 applies all the same.
    EXPECT_EQ(BuildRequest4(1, 80, address, long255, long255, out), 8u + 256u + 256u);
}

// ---- Peers on loopback.

// Accepts on an ephemeral loopback port and echoes every connection until it ends.
class EchoServer {
public:
    // port 0: an ephemeral one; bound false when the port was taken.
    explicit EchoServer(int family, uint16_t wanted = 0) {
        m_listener = socket(family, SOCK_STREAM, 0);
        int rc = -1;
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            a.sin6_port = htons(wanted);
            rc = bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(wanted);
            rc = bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        // A failed bind is only noted, so that the caller can try another port.
        bound = rc == 0 && listen(m_listener, 16) == 0;
        sockaddr_storage s{};
        socklen_t length = sizeof s;
        // With wanted 0 the kernel picked the port at bind, so it has to be read back.
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&s), &length);
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
        // The thread starts even when bind failed. accept then fails at once on a socket that does
        // not listen and the thread ends, so the destructor can join it in either case.
        m_accepting = std::thread([this] { Accept(); });
    }
    // The order matters. Shutting the listener down wakes accept, and joining that thread means
    // that m_open and m_echoes no longer grow. The connections are then shut down to wake their
    // recv calls. Descriptors are closed last, after their threads, since a closed number could be
    // reused while a thread still reads from it.
    ~EchoServer() {
        shutdown(m_listener, SHUT_RDWR);
        m_accepting.join();
        close(m_listener);
        {
            // Connections still open end here, so that their echo threads do.
            std::scoped_lock lock(m_mutex);
            for (const int s : m_open) shutdown(s, SHUT_RDWR);
        }
        for (auto& t : m_echoes) t.join();
        for (const int s : m_open) close(s);
    }
    uint16_t port = 0;
    bool bound = false;

private:
    void Accept() {
        for (;;) {
            const int s = accept(m_listener, nullptr, nullptr);
            if (s < 0) return;
            {
                std::scoped_lock lock(m_mutex);
                m_open.push_back(s);
            }
            // m_echoes needs no lock: only this thread adds to it, and the destructor reads it
            // after joining this thread.
            m_echoes.emplace_back([s] {
                char buffer[65536];
                for (;;) {
                    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
                    if (n <= 0) break;
                    // MSG_NOSIGNAL turns a write to a vanished peer into an error; a SIGPIPE would
                    // end the whole test process. While send blocks nothing more is received,
                    // which matters to Echo below.
                    if (send(s, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
                }
                // Tells the peer that the echo has ended but keeps the descriptor, which stays in
                // m_open for the destructor to close.
                shutdown(s, SHUT_RDWR);
            });
        }
    }
    int m_listener = -1;
    std::mutex m_mutex;
    std::vector<int> m_open;  // closed by the destructor, after their threads
    std::thread m_accepting;
    std::vector<std::thread> m_echoes;
};

// Handles both families, and returns 0 when the socket has no address to read.
uint16_t LocalPort(int s) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// The port is released again before anyone uses it, so another process may take it in between.
// StartMicrosocks therefore tries several ports.
uint16_t FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
}

// A single attempt without waiting; the caller repeats it until its own time limit.
bool Accepts(uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Only SocksEngines reads the test parameter. The TEST_F tests have none, so code here must ask
// engine() and not GetParam.
class SocksHost : public ProxyHost, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override {
        ProxyHost::SetUp();
        // A failed ASSERT in the base leaves only the base's function. Without this check the code
        // below would go on with a host that did not start.
        if (HasFatalFailure()) return;
        // The handler's thread: the completion-port engine (the host's) or the APC engine.
        if (engine() == ENGINE_COMPLETION_PORT) {
            socksThread = thread;
            socksFrame = frame;
        } else {
            // The other engine needs a thread and frame of its own, which report to the same sink.
            // Completed can therefore wait for operations of either engine in the same way.
            ASSERT_EQ(vesksdk::StartFrameThread(manager, engine(), sink.get(), socksThread.put()), 0);
            ASSERT_EQ(socksThread->CreateTavrin(sink.get(), 8, socksFrame.put()), 0);
        }
    }
    // Handlers are closed and released first, while their thread, their frame and the proxy still
    // exist. The base comes last, because it takes down the host that everything here was made
    // from.
    void TearDown() override {
        for (auto& h : handlers) h->Close(0);
        handlers.clear();
        microsocks.Stop();
        // On the completion-port engine this is the host's own frame, which is left to the base.
        // Only a frame made in SetUp is shut down here.
        if (socksFrame && socksFrame.get() != frame.get()) socksFrame->Shutdown();
        socksFrame = CInterfacePtr<ITavrin>();
        socksThread = CInterfacePtr<ITavrinThread>();
        ProxyHost::TearDown();
    }
    virtual uint32_t engine() const { return ENGINE_COMPLETION_PORT; }

    // microsocks on a free loopback port, with an account when user is given; retried on another port when
    // the start fails.
    void StartMicrosocks(const char* user = nullptr, const char* password = nullptr) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t port = FreePort();
            std::vector<std::string> args = {"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                             std::to_string(port)};
            if (user != nullptr) args.insert(args.end(), {"-u", user, "-P", password});
            // Ends the process of an earlier attempt, or of an earlier call in the same test,
            // before the object is started again.
            microsocks.Stop();
            ASSERT_TRUE(microsocks.Start(args)) << "microsocks is a required peer (run.sh installs it)";
            // Started does not mean listening yet, so connections are tried for up to ten seconds.
            // If another process took the port first, this is where the attempt fails and the next
            // port is tried.
            if (tavrin_test::WaitUntil([&] { return Accepts(port); }, std::chrono::seconds(10))) {
                microsocksPort = port;
                return;
            }
        }
        FAIL() << "microsocks did not start";
    }

    // Operations belong to socksFrame, the frame of the engine under test. With size 0 there is no
    // buffer: Connect, Bind and Accept need none, and a write brings its own data.
    CInterfacePtr<IVeskNetIoOperation> Op(uint32_t size = 0) {
        CInterfacePtr<IVeskNetIoOperation> op;
        EXPECT_EQ(network->CreateVeskIoOperation(socksFrame.get(), 0, 0, IID_IVeskNetIoOperation,
                                                 vesksdk::PutVoid(op)),
                  0);
        if (size != 0) {
            op->AllocIoBuffer(0, nullptr, 0, 0, size, nullptr);
            op->SetIoBuffer(0, size, 1);
        }
        return op;
    }

    // A handler made as a host makes one, pointed at the proxy and opened on the handler's thread.
    CInterfacePtr<IVeskProxySocket> Socks(const char* protocol, uint16_t proxyPort,
                                          const std::string& account, const char* userIdKey = nullptr,
                                          const char* proxyHost = "127.0.0.1") {
        auto tcp = NewTcp();
        CInterfacePtr<IUnknown> made;
        EXPECT_EQ(Create(protocol, tcp.get(), &made), 0);
        CInterfaceQIPtr<IVeskProxySocket> handler(made.get());
        EXPECT_TRUE(handler);
        if (!handler) return {};
        CInterfacePtr<IKeyvalSetter> params(vesksdk::CKeyvalSetter::New(), false);
        // Without an account the key is left out altogether, and the handler then greets with
        // kGreeting and not with kGreetingAccount.
        if (!account.empty()) vesksdk::SetKeyvalString(params.get(), ";account", account);
        // Names the key whose value serves as the SOCKS 4 user id. With "account" the whole
        // "alice:pw" is sent, where the default sends only "alice".
        if (userIdKey != nullptr) vesksdk::SetKeyvalString(params.get(), ";socks4.userid", userIdKey);
        EXPECT_EQ(handler->SetProxyContext(Str(proxyHost), proxyPort, Str(""), params.get()), 0);
        // The family is that of the connection to the proxy at 127.0.0.1. The target may still be
        // IPv6, as the "::1" case shows.
        EXPECT_EQ(handler->Open(socksThread.get(), VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP), 0);
        // A second reference, so that TearDown can close the handler even when a failed ASSERT
        // left the test early.
        handlers.push_back(CInterfacePtr<IVeskProxySocket>(handler.get()));
        return CInterfacePtr<IVeskProxySocket>(handler.get());
    }

    // Connects through the handler; the completion code.
    uint32_t Dial(IVeskProxySocket* handler, const char* host, uint16_t port) {
        CInterfaceQIPtr<IVeskTcpSocket> tcp(handler);
        auto op = Op();
        const HRESULT hr = tcp->Connect(Str(host), port, 0, op.get(), 0);
        // A call refused at once never completes, so waiting would only time out. Its result is
        // returned in place of a completion code, and callers compare both kinds the same way.
        if (hr != 0) return static_cast<uint32_t>(hr);
        return Completed(op.get());
    }

    std::string Bracket(IVeskProxySocket* handler) {
        std::ostringstream out;
        out << "[" << vesksdk::Ptr(handler) << "]";
        return out.str();
    }
    // The line holds text, at level 5, with the handler's address.
    bool FailLine(IVeskProxySocket* handler, const std::string& text) {
        return log->CountAll({Bracket(handler) + text}, " E ") > 0;
    }

    // Writes data through the handler while reading its echo; the bytes that came back.
    std::string Echo(IVeskProxySocket* handler, const std::string& data) {
        auto out = Op();
        const auto size = static_cast<uint32_t>(data.size());
        EXPECT_EQ(out->AllocIoBuffer(0, data.data(), 0, size, size, nullptr), 0);
        EXPECT_EQ(out->SetIoBuffer(0, size, size), 0);
        EXPECT_LE(handler->Write(out.get(), 0), 1);  // done or pending
        std::string back;
        auto in = Op(65536);
        // The stream has no end mark, as the server keeps the connection open, so the loop counts
        // bytes. An error or an empty read ends it early, and the short text then fails the
        // caller's comparison.
        while (back.size() < data.size()) {
            // The same operation is used for every read, so its buffer is set up again each time.
            in->SetIoBuffer(0, 65536, 1);
            EXPECT_LE(handler->Read(in.get()), 1);
            uint32_t got = 0;
            if (Completed(in.get()) != 0) break;
            in->GetCompletedResult(nullptr, &got, nullptr);
            if (got == 0) break;
            void* bytes = nullptr;
            in->GetIoBufferObject(0, nullptr, &bytes);
            // A read may return fewer bytes than the buffer holds, so only the count just reported
            // is taken.
            back.append(static_cast<const char*>(bytes), got);
        }
        EXPECT_EQ(Completed(out.get()), 0u);
        return back;
    }

    msg_test::Peer microsocks;
    uint16_t microsocksPort = 0;
    CInterfacePtr<ITavrinThread> socksThread;
    CInterfacePtr<ITavrin> socksFrame;
    // Holds every handler that Socks made, for TearDown to close.
    std::vector<CInterfacePtr<IVeskProxySocket>> handlers;
};

class SocksEngines : public SocksHost {
protected:
    uint32_t engine() const override { return GetParam(); }
};

// CONNECT through microsocks by IPv4, IPv6 and name, 1 MiB echoed byte-exact; before the reply the stream
// is closed to the caller.
TEST_P(SocksEngines, MicrosocksConnectsAndRelays) {
    ASSERT_NO_FATAL_FAILURE(StartMicrosocks());
    // The same port on both families, so that the proxy reaches "localhost" whichever address it picks.
    std::unique_ptr<EchoServer> echo4, echo6;
    // Looks for a port that is free on both families: IPv4 takes any, and IPv6 must get the same
    // one. When that fails, the new IPv4 server is built before the old one is destroyed, so the
    // old port is still in use and a different one comes up.
    for (int attempt = 0; attempt < 20 && !(echo6 && echo6->bound); ++attempt) {
        echo6.reset();
        echo4 = std::make_unique<EchoServer>(AF_INET);
        echo6 = std::make_unique<EchoServer>(AF_INET6, echo4->port);
    }
    ASSERT_TRUE(echo6->bound);
    std::string block(1 << 20, '\0');
    // The first term repeats every 256 bytes and the second changes every 512, so the pattern as a
    // whole repeats only after 128 KiB. A block that is lost, doubled or swapped inside that span
    // shows in the comparison.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131) ^ (i >> 9));
    struct Case {
        const char* host;
        uint16_t port;
    } cases[] = {{"127.0.0.1", echo4->port}, {"::1", echo6->port}, {"localhost", echo4->port}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto handler = Socks("socks/5.0", microsocksPort, "");
        // Used before Dial to show that neither reading nor writing is allowed yet. Both calls are
        // refused at once, so no completion has to be awaited.
        auto early = Op(16);
        EXPECT_EQ(handler->Read(early.get()), E_ACCESSDENIED);
        EXPECT_EQ(handler->Write(early.get(), 0), E_ACCESSDENIED);
        ASSERT_EQ(Dial(handler.get(), c.host, c.port), 0u);
        auto bound = tavrin_test::Make<vesksdk::CStringSetter, IStringSetter>();
        uint16_t boundPort = 0;
        uint32_t family = 0;
        ASSERT_EQ(handler->GetSockAddress(bound.get(), nullptr, &boundPort, &family), 0);
        // Only checked for being present, as the address that microsocks reports is its own
        // choice.
        EXPECT_FALSE(bound->Text().empty());
        EXPECT_EQ(family, std::string(c.host) == "::1" ? 23u : 2u);
        // One target carries the whole MiB; for the others a short text is enough to show that the
        // relay works.
        const std::string& data = std::string(c.host) == "127.0.0.1" ? block : std::string("hello through");
        // Compared inside EXPECT_TRUE, so that a mismatch does not print the whole block.
        EXPECT_TRUE(Echo(handler.get(), data) == data);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, SocksEngines, ::testing::Values(ENGINE_COMPLETION_PORT, ENGINE_APC));

TEST_F(SocksHost, MicrosocksAccount) {
    ASSERT_NO_FATAL_FAILURE(StartMicrosocks("alice", "right-pass"));
    EchoServer echo(AF_INET);
    auto good = Socks("socks/5.0", microsocksPort, "alice:right-pass");
    ASSERT_EQ(Dial(good.get(), "127.0.0.1", echo.port), 0u);
    EXPECT_EQ(Echo(good.get(), "with account"), "with account");
    // The proxy itself turns this account down, so the code names the account and the log line
    // gives the status it sent.
    auto wrong = Socks("socks/5.0", microsocksPort, "alice:wrong-pass");
    EXPECT_EQ(Dial(wrong.get(), "127.0.0.1", echo.port), static_cast<uint32_t>(VESK_E_ACCOUNT));
    EXPECT_TRUE(FailLine(wrong.get(), "result of verify: "));
    // Without an account the greeting offers only method 0, which this proxy does not accept. It
    // answers 255, no acceptable method, and that ends as E_NOTIMPL, not as an account error.
    auto none = Socks("socks/5.0", microsocksPort, "");
    EXPECT_EQ(Dial(none.get(), "127.0.0.1", echo.port), static_cast<uint32_t>(E_NOTIMPL));
    EXPECT_TRUE(FailLine(none.get(), "unknown method: 255"));
}

// ---- The scripted proxy.

constexpr const char* kRequest = "050100017f0000011f90";  // CONNECT 127.0.0.1:8080
constexpr const char* kGranted = "050000017f0000013039";  // bound 127.0.0.1:12345
// Version 5, one method offered, method 0 (no account).
constexpr const char* kGreeting = "050100";
// Version 5 and three methods in this order: 0, 3 (challenge) and 2 (user and password). The proxy
// picks one of them in its reply.
constexpr const char* kGreetingAccount = "0503000302";
// Version 1, one attribute, attribute 3 with length 0x10, then the 16 challenge bytes 0 to 15.
constexpr const char* kChallenge = "01010310000102030405060708090a0b0c0d0e0f";
// HMAC-MD5 of the challenge bytes 0..15, computed by an independent HMAC implementation: with the key
// "secret", and with 65 "p" (a key over one block, hashed first).
constexpr const char* kHmacSecret = "e7f1da1adcb40711ddd4ac439ec0187b";
constexpr const char* kHmacLong = "44a04306118e4cfa1a909b4e055c4af5";

// One dialogue: how the handler is set up, what the proxy does, and what must come out on the
// wire, as the completion code and in the log.
struct Row {
    std::string name;
    const char* protocol;
    std::string account;
    std::string target;
    // In these rows the number after r is the length of the packet the client sends at that point,
    // w carries a reply in hex and c closes the connection. A wrong count would leave both sides
    // waiting, so it has to follow any change of the packet.
    std::vector<std::string> steps;
    std::string sent;  // every byte the proxy received, in hex
    // 0 when connected. 0x10000 stands for a malformed reply, 0x10003 for an account problem and
    // 10101 for a proxy that went away; a refusal gives the proxy's own reply code.
    uint32_t code;
    std::string line;  // a level-5 line of the handler; empty: none asked for
    const char* userIdKey = nullptr;
};

class ScriptedSocks : public SocksHost {
protected:
    // Starts the scripted proxy with steps; its port.
    uint16_t StartScript(msg_test::Peer* peer, const std::vector<std::string>& steps) {
        // The system's interpreter: a version manager's shim would add seconds to every start.
        std::vector<std::string> args = {"/usr/bin/python3", SOCKS_SCRIPT};
        args.insert(args.end(), steps.begin(), steps.end());
        EXPECT_TRUE(peer->Start(args));
        std::string line;
        if (!peer->LineWith("port ", &line, 30000)) {
            // Not fatal in a function that returns a value, so callers get port 0 and have to stop
            // by themselves.
            ADD_FAILURE() << "the scripted proxy did not start";
            return 0;
        }
        return static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    static std::string Captured(msg_test::Peer* peer) {
        std::string line;
        if (!peer->LineWith("captured", &line, 30000)) return "<none>";
        return line.size() > 9 ? line.substr(9) : "";
    }
    // Plays rows against one scripted proxy, one connection each, its replies whole or one byte per segment.
    void Play(const std::vector<Row>& rows, bool split) {
        std::vector<std::string> steps;
        for (const Row& row : rows) {
            // Separates the rows: the steps after "next" belong to the following connection.
            if (!steps.empty()) steps.push_back("next");
            for (std::string step : row.steps) {
                // Replaces only the letter of a write step, so the same reply goes out byte by
                // byte. It works on a copy, since the rows are used for both runs. The parsers
                // then see every incomplete length, and the results must not change.
                if (split && step[0] == 'w') step[0] = 's';
                steps.push_back(step);
            }
        }
        msg_test::Peer peer;
        const uint16_t port = StartScript(&peer, steps);
        ASSERT_NE(port, 0);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name + (split ? " (split)" : ""));
            auto handler = Socks(row.protocol, port, row.account, row.userIdKey);
            ASSERT_TRUE(handler);
            // Port 8080 is the 1f90 found in the expected requests.
            const uint32_t code = Dial(handler.get(), row.target.c_str(), 8080);
            EXPECT_EQ(code, row.code);
            if (!row.line.empty()) {
                EXPECT_TRUE(FailLine(handler.get(), row.line)) << row.line;
            }
            // Ends this row's connection before its capture is read. Leaving it open would also
            // keep the proxy from moving on to the next row.
            handler->Close(0);
            // Fatal, unlike the checks above: once a capture does not match, proxy and rows may be
            // out of step and later results would mean nothing.
            ASSERT_EQ(Captured(&peer), row.sent);
        }
    }
};

// Builds a complete 10-byte reply with any code, not only the granting 0. The address and port are
// zero, so nothing but the code decides the outcome.
std::string Granted(uint8_t code) {
    std::string hex = "05" + Hex(&code, 1) + "0001000000000000";
    return hex;
}

std::vector<Row> Socks5Rows() {
    const std::string req = kRequest;
    const std::string ok = std::string("w") + kGranted;
    // Seven bytes and the name: with "user" that makes 11, hence the step r11, and with "u" it
    // makes 8, hence r8. The answer to the challenge has four head bytes and a 16-byte hash, hence
    // r20.
    const std::string challengeRequest = "0102110185020475736572";  // user "user"
    const std::string longPassword(65, 'p');
    // Starts with the dialogues that succeed and goes on to each point where one can fail. An
    // expected capture ends with the last packet the client may send, so a row also shows that
    // nothing more goes out after the failure. "user without password" still sends a password
    // field of length 0, 7 bytes in all. In "name target" the name takes the place of the address:
    // 5 + 9 + 2 = 16 bytes.
    std::vector<Row> rows = {
        {"no account", "socks/5.0", "", "127.0.0.1", {"r3", "w0500", "r10", ok, "h"}, kGreeting + req, 0, ""},
        {"challenge",
         "socks/5.0",
         "user:secret",
         "127.0.0.1",
         {"r5", "w0503", "r11", std::string("w") + kChallenge, "r20", "w0101000100", "r10", ok, "h"},
         kGreetingAccount + challengeRequest + "01010410" + kHmacSecret + req,
         0,
         ""},
        {"challenge, 65-byte password",
         "socks/5.0",
         "user:" + longPassword,
         "127.0.0.1",
         {"r5", "w0503", "r11", std::string("w") + kChallenge, "r20", "w0101000100", "r10", ok, "h"},
         kGreetingAccount + challengeRequest + "01010410" + kHmacLong + req,
         0,
         ""},
        {"status attribute of any value",
         "socks/5.0",
         "user:secret",
         "127.0.0.1",
         {"r5", "w0503", "r11", "w01010001ff", "r10", ok, "h"},
         kGreetingAccount + challengeRequest + req,
         0,
         ""},
        {"user without password",
         "socks/5.0",
         "user",
         "127.0.0.1",
         {"r5", "w0502", "r7", "w0100", "r10", ok, "h"},
         kGreetingAccount + std::string("01047573657200") + req,
         0,
         ""},
        {"name target",
         "socks/5.0",
         "",
         "echo.test",
         {"r3", "w0500", "r16", ok, "h"},
         kGreeting + std::string("0501000309") + HexOf("echo.test") + "1f90",
         0,
         ""},
        {"method version",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "w0400", "h"},
         kGreeting,
         0x10000,
         "Socks packet: ver=4"},
        {"garbage",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "wdeadbeef", "h"},
         kGreeting,
         0x10000,
         "Socks packet: ver=222"},
        {"user/password version",
         "socks/5.0",
         "u:p",
         "127.0.0.1",
         {"r5", "w0502", "r5", "w0200", "h"},
         kGreetingAccount + std::string("0101750170"),
         0x10000,
         "Socks packet: ver=2"},
        {"reply version",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "w0500", "r10", "w04000001000000000000", "h"},
         kGreeting + req,
         0x10000,
         "Socks packet: ver=4"},
        {"reserved byte",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "w0500", "r10", "w050001017f0000013039", "h"},
         kGreeting + req,
         0x10000,
         "Socks packet: rsv=1"},
        {"family",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "w0500", "r10",
          "w0500000400000000000000000000000000000001"
          "3039",
          "h"},
         kGreeting + req,
         0x10000,
         "Socks packet: IPv6, af: 2"},
        {"address type",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "w0500", "r10", "w05000007000000000000", "h"},
         kGreeting + req,
         0x10000,
         "unknown address.type=7"},
        {"challenge count",
         "socks/5.0",
         "u:p",
         "127.0.0.1",
         {"r5", "w0503", "r8", "w0100", "h"},
         kGreetingAccount + std::string("0102110185020175"),
         0x10000,
         "Socks packet: num=0"},
        {"challenge attribute",
         "socks/5.0",
         "u:p",
         "127.0.0.1",
         {"r5", "w0503", "r8", "w01010700", "h"},
         kGreetingAccount + std::string("0102110185020175"),
         0x10000,
         "unknown method.type=7"},
        {"method 2 without account",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "w0502", "h"},
         kGreeting,
         0x10003,
         "Socks need account to verify"},
        {"verify refused",
         "socks/5.0",
         "u:p",
         "127.0.0.1",
         {"r5", "w0502", "r5", "w0101", "h"},
         kGreetingAccount + std::string("0101750170"),
         0x10003,
         "result of verify: 1"},
        {"method 0xFF",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "w05ff", "h"},
         kGreeting,
         static_cast<uint32_t>(E_NOTIMPL),
         "unknown method: 255"},
        // Nothing of an account too long for its one-byte length goes out.
        {"256-byte user",
         "socks/5.0",
         std::string(256, 'u') + ":p",
         "127.0.0.1",
         {"r5", "w0502", "h"},
         kGreetingAccount,
         0x10003,
         "Socks account too long"},
        {"256-byte password",
         "socks/5.0",
         "u:" + std::string(256, 'p'),
         "127.0.0.1",
         {"r5", "w0502", "h"},
         kGreetingAccount,
         0x10003,
         "Socks account too long"},
        // The proxy going away is never a reply to parse or a reason to read again.
        {"close after greeting",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "c"},
         kGreeting,
         10101,
         "recv Socks packet, lErrorCode: 10101"},
        {"one byte then close",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "w05", "c"},
         kGreeting,
         10101,
         "recv Socks packet, lErrorCode: 10101"},
        {"close inside the reply",
         "socks/5.0",
         "",
         "127.0.0.1",
         {"r3", "w0500", "r10", "w0500000100", "c"},
         kGreeting + req,
         10101,
         "recv Socks packet, lErrorCode: 10101"},
    };
    // In the order of the reply codes from 1, so code 5 finds "connection refused" at index 4.
    const char* texts[] = {"general socks server failure", "connection not allowed by socks ruleset",
                           "network unreachable",          "host unreachable",
                           "connection refused",           "ttl expired",
                           "command not supported",        "address type not supported"};
    // Runs one past the texts on purpose: 9 has no text and must be logged as a number, not looked
    // up beyond the array.
    for (uint8_t code = 1; code <= 9; ++code) {
        // The completion code is the proxy's reply code unchanged, so a caller can tell the
        // reasons apart.
        rows.push_back({"reply code " + std::to_string(code),
                        "socks/5.0",
                        "",
                        "127.0.0.1",
                        {"r3", "w0500", "r10", "w" + Granted(code), "h"},
                        kGreeting + req,
                        code,
                        code <= 8 ? std::string("Socks packet: ") + texts[code - 1] : "Socks packet: rep=9"});
    }
    return rows;
}

std::vector<Row> Socks4Rows() {
    const std::string user = HexOf("alice");
    return {
        {"address",
         "socks/4.0",
         "alice:pw",
         "127.0.0.1",
         {"r14", "w005a000000000000", "h"},
         "04011f907f000001" + user + "00",
         0,
         ""},
        {"whole account on request",
         "socks/4.0",
         "alice:pw",
         "127.0.0.1",
         {"r17", "w005a000000000000", "h"},
         "04011f907f000001" + HexOf("alice:pw") + "00",
         0,
         "",
         "account"},
        {"4a name",
         "socks/4.a",
         "alice:pw",
         "host.test",
         {"r24", "w005a000000000000", "h"},
         "04011f9000000009" + user + "00" + HexOf("host.test") + "00",
         0,
         ""},
        {"zone name resolved first",
         "socks/4.0",
         "alice:pw",
         "zoned.test",
         {"r14", "w005a000000000000", "h"},
         "04011f907f000009" + user + "00",
         0,
         ""},
        {"refused",
         "socks/4.0",
         "alice:pw",
         "127.0.0.1",
         {"r14", "w005b000000000000", "h"},
         "04011f907f000001" + user + "00",
         91,
         "Socks packet: rep=91"},
        {"version",
         "socks/4.0",
         "alice:pw",
         "127.0.0.1",
         {"r14", "w045a000000000000", "h"},
         "04011f907f000001" + user + "00",
         0x10000,
         "Socks packet: ver=4"},
        {"256-byte user id",
         "socks/4.0",
         std::string(256, 'u'),
         "127.0.0.1",
         {"h"},
         "",
         0x10003,
         "Socks account too long"},
    };
}

TEST_F(ScriptedSocks, Socks5Replies) {
    // All rows run twice, first with whole replies and then split into single bytes, each run with
    // a fresh proxy process.
    for (const bool split : {false, true}) ASSERT_NO_FATAL_FAILURE(Play(Socks5Rows(), split));
    // No line carries an account's password.
    for (const auto& line : log->Texts()) {
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find(std::string(65, 'p')), std::string::npos) << line;
    }
}

TEST_F(ScriptedSocks, Socks4Requests) {
    const tagSTRING address = Str("127.0.0.9");
    CInterfacePtr<IVeskDnsResolver> resolver;
    CInterfaceQIPtr<IObjectHolder> holder(network.get());
    ASSERT_EQ(holder->Get(HOLDER_RESOLVER, 0, IID_IVeskDnsResolver, vesksdk::PutVoid(resolver)), 0);
    // The zone is reached through the resolver's own holder, so the resolver has to be fetched
    // from the network object first.
    CInterfaceQIPtr<IObjectHolder> companions(resolver.get());
    CInterfacePtr<IDnsHostZone> zone;
    ASSERT_TRUE(companions);
    ASSERT_EQ(companions->Get(HOLDER_RESOLVER_ZONE, 0, IID_IDnsHostZone, vesksdk::PutVoid(zone)), 0);
    ASSERT_EQ(zone->Add(Str("zoned.test"), 0, Str("zoned.test"), &address, 1, 0), 0);
    for (const bool split : {false, true}) ASSERT_NO_FATAL_FAILURE(Play(Socks4Rows(), split));
    for (const auto& line : log->Texts()) EXPECT_EQ(line.find(":pw"), std::string::npos) << line;
}

// A type-3 address in the reply is the bound name.
TEST_F(ScriptedSocks, BoundNameFromReply) {
    msg_test::Peer peer;
    // 0a announces the 10 letters of the name, and 0050 after them is port 80.
    const uint16_t port =
        StartScript(&peer, {"r3", "w0500", "r10", "w050000030a" + HexOf("bound.test") + "0050", "h"});
    auto handler = Socks("socks/5.0", port, "");
    ASSERT_EQ(Dial(handler.get(), "127.0.0.1", 8080), 0u);
    auto bound = tavrin_test::Make<vesksdk::CStringSetter, IStringSetter>();
    uint16_t boundPort = 0;
    ASSERT_EQ(handler->GetSockAddress(bound.get(), nullptr, &boundPort, nullptr), 0);
    EXPECT_EQ(bound->Text(), "bound.test");
    EXPECT_EQ(boundPort, 80);
}

// Targets that cannot be framed are refused before the proxy is contacted.
TEST_F(ScriptedSocks, UnframeableTargetsNeverReachTheProxy) {
    // Stands in for the proxy but never accepts. A connection attempt would wait in its queue,
    // where the poll at the end can see it.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    const uint16_t port = LocalPort(listener);
    // The length is given because the literal alone would end at the zero byte and leave just
    // "host".
    const std::string withNul("host\0name", 9);
    // A name over 255 bytes does not fit its field in either version, a name with a zero byte is
    // refused for SOCKS 5, and SOCKS 4 has only four bytes for an address, which rules out "::1".
    struct Case {
        const char* protocol;
        std::string target;
    } cases[] = {{"socks/5.0", std::string(256, 'n')},
                 {"socks/5.0", withNul},
                 {"socks/4.a", std::string(256, 'n')},
                 {"socks/4.0", "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol + (" " + c.target.substr(0, 12)));
        auto handler = Socks(c.protocol, port, "");
        CInterfaceQIPtr<IVeskTcpSocket> tcp(handler.get());
        auto op = Op();
        // The text is passed with its own length, so that the zero byte and what follows reach the
        // handler.
        EXPECT_EQ(tcp->Connect(tagSTRING{static_cast<uint32_t>(c.target.size()), c.target.data()}, 8080, 0,
                               op.get(), 0),
                  E_INVALIDARG);
    }
    // The listener becomes readable when a connection is queued. A result of 0 means that 200 ms
    // passed without one.
    pollfd p{listener, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a connection reached the proxy";
    close(listener);
}

// BIND: a random port asked for, the first reply gives the proxy's listening address, Accept hands over the
// connection of a loopback connector, and data flows both ways.
TEST_F(ScriptedSocks, BindAndAccept) {
    msg_test::Peer peer;
    // The first reply is written without its port. The scripted proxy opens a listener and adds
    // that port, which the test reads from its "listen" line and compares with the bound port.
    const uint16_t port = StartScript(&peer, {"r3", "w0500", "r10", "b050000017f000001", "a"});
    auto handler = Socks("socks/5.0", port, "");
    CInterfaceQIPtr<IVeskTcpSocketListener> listener(handler.get());
    ASSERT_TRUE(listener);
    auto early = Op();
    // There is nothing to accept before a Bind has completed, so the call is refused at once.
    EXPECT_EQ(listener->Accept(early.get()), E_ACCESSDENIED);
    auto bindOp = Op();
    ASSERT_EQ(listener->Bind(Str("127.0.0.1"), 0, 0, bindOp.get()), 0);
    std::string line;
    ASSERT_TRUE(peer.LineWith("listen ", &line, 30000));
    const uint16_t listening = static_cast<uint16_t>(std::stoi(line.substr(7)));
    // The first reply only ends the Bind. The second, sent when somebody connects, is what Accept
    // waits for.
    ASSERT_EQ(Completed(bindOp.get()), 0u);
    auto bound = tavrin_test::Make<vesksdk::CStringSetter, IStringSetter>();
    uint16_t boundPort = 0;
    ASSERT_EQ(handler->GetSockAddress(bound.get(), nullptr, &boundPort, nullptr), 0);
    EXPECT_EQ(bound->Text(), "127.0.0.1");
    EXPECT_EQ(boundPort, listening);

    auto acceptOp = Op();
    // 1 means pending: nobody has connected yet, so Accept cannot be done at once.
    EXPECT_EQ(listener->Accept(acceptOp.get()), 1);
    const int connector = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(listening);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connector goes to the proxy's port and not to the handler, which has no listener of its
    // own.
    ASSERT_EQ(connect(connector, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(Completed(acceptOp.get()), 0u);
    uint16_t peerPort = 0;
    acceptOp->GetPeerAddress(nullptr, nullptr, &peerPort, nullptr);
    // The peer reported with the accept is the connector itself, taken from the proxy's second
    // reply.
    EXPECT_EQ(peerPort, LocalPort(connector));
    CInterfacePtr<IVeskIoDevice> accepted;
    acceptOp->GetCompletedObject(0, IID_IVeskIoDevice, vesksdk::PutVoid(accepted));
    EXPECT_TRUE(accepted);

    ASSERT_EQ(send(connector, "ping", 4, 0), 4);
    auto in = Op(16);
    // Data is read from the handler and not from the accepted object: after BIND the connection to
    // the proxy itself carries the stream.
    EXPECT_LE(handler->Read(in.get()), 1);
    ASSERT_EQ(Completed(in.get()), 0u);
    EXPECT_EQ(msg_test::Received(in.get()), "ping");
    auto out = Op();
    ASSERT_EQ(out->AllocIoBuffer(0, "pong", 0, 4, 4, nullptr), 0);
    ASSERT_EQ(out->SetIoBuffer(0, 4, 4), 0);
    EXPECT_LE(handler->Write(out.get(), 0), 1);
    ASSERT_EQ(Completed(out.get()), 0u);
    char back[4] = {};
    // MSG_WAITALL waits for all four bytes, as a single recv may return fewer.
    ASSERT_EQ(recv(connector, back, 4, MSG_WAITALL), 4);
    EXPECT_EQ(std::string(back, 4), "pong");
    close(connector);
}

// The port asked for when the caller gives none: in 10000-49999 and no sequence.
TEST_F(ScriptedSocks, BindPortIsRandom) {
    std::vector<uint32_t> ports;
    std::vector<std::string> steps;
    for (int i = 0; i < 20; ++i) {
        if (i > 0) steps.push_back("next");
        // The proxy reads the greeting and the request and then closes. The test needs only the
        // port in the request, so every Bind ends with 10101.
        steps.insert(steps.end(), {"r3", "w0500", "r10", "c"});
    }
    msg_test::Peer peer;
    const uint16_t port = StartScript(&peer, steps);
    ASSERT_NE(port, 0);
    for (int i = 0; i < 20; ++i) {
        auto handler = Socks("socks/5.0", port, "");
        CInterfaceQIPtr<IVeskTcpSocketListener> listener(handler.get());
        auto op = Op();
        ASSERT_EQ(listener->Bind(Str("127.0.0.1"), 0, 0, op.get()), 0);
        EXPECT_EQ(Completed(op.get()), 10101u);
        const std::string sent = Captured(&peer);
        // 3 greeting bytes and 10 request bytes are 26 hex digits. The next check covers the
        // greeting, command 2 (BIND) and the address type, and the port is the last two bytes, at
        // digit 22.
        ASSERT_EQ(sent.size(), 26u);
        EXPECT_EQ(sent.substr(0, 14), "05010005020001") << sent;
        ports.push_back(static_cast<uint32_t>(std::stoul(sent.substr(22, 4), nullptr, 16)));
        handler->Close(0);
    }
    // The set of distinct steps between neighbouring ports, 19 at most. A counter or a fixed
    // stride would leave only one or two, so more than 10 are asked for; repeated steps by chance
    // still pass.
    std::set<int64_t> gaps;
    for (size_t i = 0; i < ports.size(); ++i) {
        EXPECT_GE(ports[i], 10000u);
        EXPECT_LE(ports[i], 49999u);
        // Ports are unsigned, so both are widened to a signed type first, as the next port may be
        // lower.
        if (i > 0) gaps.insert(static_cast<int64_t>(ports[i]) - static_cast<int64_t>(ports[i - 1]));
    }
    EXPECT_GT(gaps.size(), 10u) << "the ports follow a sequence";
}

}  // namespace
}  // namespace proxy_test
