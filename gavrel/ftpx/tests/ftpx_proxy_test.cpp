// The FTP proxy through the host's --agent code, against python3 ftplib, curl and lftp as clients and
// pyftpdlib or a scripted server as origins, all on loopback.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "ftpx_peers.h"
#include "tavrin/results.h"
#include "tavrin/sdk/logger_client.h"

namespace {

using gavrel_test::Curl;
using gavrel_test::Dialogue;
using gavrel_test::FtpPeer;
using gavrel_test::FtpxHost;
using gavrel_test::Holds;
using gavrel_test::SameFile;
using gavrel_test::WaitUntil;

constexpr size_t kBigSize = 10u << 20;

using Lines = std::vector<std::string>;

bool HoldsCode(const std::vector<uint32_t>& codes, uint32_t code) {
    for (uint32_t c : codes) {
        if (c == code) return true;
    }
    return false;
}

// Adds nothing to FtpxHost; it gives the suite its name.
class FtpxProxy : public FtpxHost {};

TEST_F(FtpxProxy, LogInDialogueRepliesWordForWord) {
    const uint16_t origin = StartOrigin();
    host::AgentSettings settings = Policy({{"127.0.0.1", origin, origin}});
    settings.anonymous = false;
    ASSERT_NO_FATAL_FAILURE(StartProxy(settings));
    const std::string port = std::to_string(origin);
    struct Case {
        const char* name;
        Lines steps;
        Lines replies;  // after the greeting
        uint32_t code;  // the host operation's end code, 0 when the session goes on
    } cases[] = {
        {"account",
         {"PROT P", "USER alice", "LIST", "PASS secret", "QUIT", "SITE 127.0.0.1:0", "SITE 127.0.0.1:70000",
          "OPEN 127.0.0.1:x", "OPEN 127.0.0.2:" + port},
         {"200 OK", "331 Please specify the password.", "400 Error command sequence", "230 Login successful.",
          "400 Please open host first.", "400 Please open host first.", "400 Please open host first.",
          "400 Please open host first.", "403 Forbidden"},
         0},
        {"refused password",
         {"USER alice", "PASS wrong"},
         {"331 Please specify the password.", "530 User can't login."},
         530},
        {"quit", {"NOOP", "QUIT"}, {"400 Please open host first.", "221 Service is stopped now."}, 221},
        {"anonymous refused",
         {"USER u@127.0.0.1:" + port, "OPEN 127.0.0.1:" + port, "NOOP"},
         {"530 Please login first.", "530 Please login first.", "400 Please open host first."},
         0},
        {"open",
         {"USER alice", "PASS secret", "OPEN 127.0.0.1:" + port, "PASS x", "USER u",
          std::string("PASS ") + gavrel_test::kOriginPassword, "NOOP"},
         {"331 Please specify the password.", "230 Login successful.", "220 pyftpdlib 1.5.7 ready.",
          "400 Error command sequence", "331 Username ok, send password.", "230 Login successful.",
          "200 I successfully did nothing'."},
         0},
    };
    // Every case is a new connection to the same proxy. The list of refusals grows across them,
    // which does no harm because 530 and 221 are each awaited in one case only.
    for (const auto& c : cases) {
        const Lines got = Dialogue("127.0.0.1", proxyPort, c.steps);
        // Needed before got[0] and begin() + 1, which are invalid on the empty vector Dialogue
        // returns when its pipe gives no lines.
        ASSERT_FALSE(got.empty()) << c.name;
        EXPECT_EQ(got[0], "220 Service ready") << c.name;
        EXPECT_EQ(Lines(got.begin() + 1, got.end()), c.replies) << c.name;
        if (c.code != 0) {
            // Polled, since the client can read its last reply before the host has noted how the
            // operation ended.
            EXPECT_TRUE(WaitUntil([&] { return HoldsCode(server->Refusals(), c.code); })) << c.name;
        }
    }
}

TEST_F(FtpxProxy, TargetsReachTheHostAndTheServer) {
    const uint16_t origin = StartOrigin();
    // An origin that greets with 421 instead of 220, for the last part of the test.
    FtpPeer refusing("odd 127.0.0.1 greet421");
    ASSERT_NE(refusing.port, 0);
    ASSERT_NO_FATAL_FAILURE(
        StartProxy(Policy({{"127.0.0.1", origin, origin}, {"127.0.0.1", refusing.port, refusing.port}})));
    // Before any log-in: the anonymous account, then the server's own log-in with the user alone.
    EXPECT_EQ(Dialogue("127.0.0.1", proxyPort, {LoggedIn(origin)[0], LoggedIn(origin)[1], "PWD"}),
              (Lines{"220 Service ready", "331 Username ok, send password.", "230 Login successful.",
                     "257 \"/\" is the current directory."}));
    // The client never logged in to the proxy itself, so the verify event shows that the anonymous
    // account is put to the host as well, before the connect event for the origin.
    const auto events = server->Events();
    EXPECT_TRUE(Holds(events, "gavrel/ftp.account.verify"));
    EXPECT_TRUE(Holds(events, "gavrel/ftp.tcp.connect tcp://127.0.0.1:" + std::to_string(origin)));
    // Brackets go; the host is asked (and refuses what it does not list).
    EXPECT_EQ(Dialogue("127.0.0.1", proxyPort, {"OPEN [::1]:" + std::to_string(origin)}),
              (Lines{"220 Service ready", "403 Forbidden"}));
    // The event is there although the client got 403: the refusal is the host's answer to it, and
    // the address is bracketed again in its text.
    EXPECT_TRUE(Holds(server->Events(), "gavrel/ftp.tcp.connect tcp://[::1]:" + std::to_string(origin)));
    // A refusing greeting is passed on and ends the set-up with its number.
    EXPECT_EQ(Dialogue("127.0.0.1", proxyPort, {"USER x@127.0.0.1:" + std::to_string(refusing.port)}),
              (Lines{"220 Service ready", "421 Too many users, come back later."}));
    EXPECT_TRUE(WaitUntil([&] { return HoldsCode(server->Refusals(), 421); }));
}

TEST_F(FtpxProxy, CurlFetchesInEveryDataMode) {
    gavrel_test::WriteRandomFile(root / "srv/big", kBigSize);
    const uint16_t origin = StartOrigin();
    ASSERT_NO_FATAL_FAILURE(StartProxy(Policy({{"127.0.0.1", origin, origin}})));
    // EPSV (curl's default), active, and PASV only.
    for (const char* mode : {"", "-P 127.0.0.1", "--ftp-pasv --disable-epsv"}) {
        const auto out = root / "curl.out";
        // Without this a failed download could still pass the comparison, on the copy the previous
        // mode left.
        std::filesystem::remove(out);
        EXPECT_EQ(Curl(std::string(mode) + " -o " + out.string() + " '" + CurlUrl(origin, "big") + "'"), 0)
            << mode;
        EXPECT_TRUE(SameFile(root / "srv/big", out)) << mode;
    }
    const auto up = root / "up";
    gavrel_test::WriteRandomFile(up, kBigSize / 2);
    // An upload runs the data connection the other way, from client to server, under curl's
    // default mode.
    EXPECT_EQ(Curl("-T " + up.string() + " '" + CurlUrl(origin, "uploaded") + "'"), 0);
    EXPECT_TRUE(SameFile(up, root / "srv/uploaded"));
    // The relay sink saw every chunk.
    EXPECT_GE(server->Bytes(), 3 * kBigSize + kBigSize / 2);
}

TEST_F(FtpxProxy, LftpGetPutAndListThroughFtpProxy) {
    gavrel_test::WriteRandomFile(root / "srv/big", kBigSize);
    const uint16_t origin = StartOrigin();
    ASSERT_NO_FATAL_FAILURE(StartProxy(Policy({{"127.0.0.1", origin, origin}})));
    const auto put = root / "put.src";
    gavrel_test::WriteRandomFile(put, kBigSize);
    // Two ways of naming the server to the proxy times two data modes give four runs. The tag
    // keeps their files apart, so no run can pass on what another one left.
    for (const char* auth : {"user", "open"}) {
        for (const char* passive : {"on", "off"}) {
            const std::string tag = std::string(auth) + "-" + passive;
            const auto got = root / ("got-" + tag);
            const auto listing = root / ("ls-" + tag);
            // lftp is told to open the origin itself; the ftp:proxy setting is what sends it to
            // the proxy. One try and a 30 second limit let a broken run fail by itself before the
            // outer time-out of 120 seconds.
            const std::string script = "set ftp:proxy ftp://127.0.0.1:" + std::to_string(proxyPort) +
                                       "; set ftp:proxy-auth-type " + auth + "; set ftp:passive-mode " +
                                       passive + "; set net:max-retries 1; set net:timeout 30; open -u u," +
                                       gavrel_test::kOriginPassword +
                                       " ftp://127.0.0.1:" + std::to_string(origin) + "; get big -o " +
                                       got.string() + "; put " + put.string() + " -o put-" + tag + "; ls";
            // Error output goes to the listing file too, so that the failure message below can
            // show it.
            const std::string command =
                "timeout 120 lftp -c '" + script + "' > " + listing.string() + " 2>&1";
            EXPECT_EQ(std::system(command.c_str()), 0) << tag;
            EXPECT_TRUE(SameFile(root / "srv/big", got)) << tag;
            EXPECT_TRUE(SameFile(put, root / ("srv/put-" + tag))) << tag;
            std::ifstream in(listing);
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            // SetUp put the file small into the served folder; the blank before it matches a name
            // that starts its column.
            EXPECT_NE(text.find(" small"), std::string::npos) << tag << ": " << text;
        }
    }
}

TEST_F(FtpxProxy, PassiveRepliesFollowTheClientsCommand) {
    const uint16_t origin = StartOrigin();
    ASSERT_NO_FATAL_FAILURE(StartProxy(Policy({{"127.0.0.1", origin, origin}})));
    Lines steps = LoggedIn(origin);
    for (const char* s : {"TYPE I", "EPSV", "@retr small", "PASV", "@retr small"}) steps.push_back(s);
    const Lines got = Dialogue("127.0.0.1", proxyPort, steps);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_TRUE(std::regex_match(got[4], std::regex(R"(229 Entering Extended Passive Mode \(\|\|\|\d+\|\))")))
        << got[4];
    // A @retr step prints one line: the opening 1xx reply, the number of bytes received and the
    // closing reply. 4096 is the size SetUp gave the file small.
    EXPECT_TRUE(std::regex_match(got[5], std::regex(R"(1\d\d .* 4096 226 .*)"))) << got[5];
    EXPECT_TRUE(std::regex_match(got[6], std::regex(R"(227 Entering Passive Mode \(127,0,0,1,\d+,\d+\))")))
        << got[6];
    EXPECT_TRUE(std::regex_match(got[7], std::regex(R"(1\d\d .* 4096 226 .*)"))) << got[7];
}

TEST_F(FtpxProxy, Ipv6ClientGetsEpsvAndNoPasv) {
    const uint16_t origin = StartOrigin("::1");
    host::AgentSettings settings = Policy({{"::1", origin, origin}});
    // The listener moves to IPv6 loopback. Port 0 leaves the choice to the system, and StartProxy
    // reads the result back through FtpPort.
    settings.ftp = "[::1]:0";
    ASSERT_NO_FATAL_FAILURE(StartProxy(settings));
    // Toward an IPv6 server the proxy sends EPSV: its "(|||port|)" is connected at the server's host.
    Lines steps = LoggedIn(origin, "[::1]");
    for (const char* s : {"TYPE I", "EPSV", "@retr small", "PASV", "NOOP"}) steps.push_back(s);
    const Lines got = Dialogue("::1", proxyPort, steps);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_TRUE(std::regex_match(got[4], std::regex(R"(229 Entering Extended Passive Mode \(\|\|\|\d+\|\))")))
        << got[4];
    EXPECT_TRUE(std::regex_match(got[5], std::regex(R"(1\d\d .* 4096 226 .*)"))) << got[5];
    // A 227 reply has room for four address bytes only, so an IPv6 client is pointed to EPSV. The
    // NOOP after it shows that the refusal does not end the session.
    EXPECT_EQ(got[6], "425 Use EPSV.");
    EXPECT_EQ(got[7], "200 I successfully did nothing'.");
    EXPECT_TRUE(Holds(server->Events(), "gavrel/ftp.tcp.connect tcp://[::1]:"));
}

TEST_F(FtpxProxy, PassiveReplyNamingAnotherHostIsConnectedAtTheServer) {
    // This origin's passive reply names a host other than its own; the proxy must not follow it
    // there.
    FtpPeer odd("odd 127.0.0.1 pasv-foreign");
    ASSERT_NE(odd.port, 0);
    ASSERT_NO_FATAL_FAILURE(StartProxy(Policy({{"127.0.0.1", odd.port, odd.port}})));
    const Lines got = Dialogue("127.0.0.1", proxyPort,
                               {"USER x@127.0.0.1:" + std::to_string(odd.port), "PASS y", "PASV", "@retr f"});
    ASSERT_EQ(got.size(), 5u);
    // The client sees the proxy's own address and port, not the ones the origin announced.
    EXPECT_TRUE(std::regex_match(got[3], std::regex(R"(227 Entering Passive Mode \(127,0,0,1,\d+,\d+\))")))
        << got[3];
    EXPECT_EQ(got[4], "150 here it comes 8 226 done");
    const auto events = server->Events();
    EXPECT_FALSE(Holds(events, "127.0.0.2"));
    // Two connects are expected, one for the control connection and one for the data connection,
    // both at the server's address. rfind from position 0 compares the start of the event only.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) {
                                return e.rfind("gavrel/ftp.tcp.connect tcp://127.0.0.1:", 0) == 0;
                            }),
              2);
}

TEST_F(FtpxProxy, DataConnectionsGoOnlyToTheirParties) {
    const uint16_t origin = StartOrigin();
    ASSERT_NO_FATAL_FAILURE(StartProxy(Policy({{"127.0.0.1", origin, origin}})));
    // The first two added steps name one address in both syntaxes: 4,1 is port 4 * 256 + 1 = 1025,
    // the port EPRT spells out. Refusing just one form would leave the other open.
    Lines steps = LoggedIn(origin);
    // A PORT toward another host is refused and the session goes on; so does a data connection from one.
    for (const char* s : {"PORT 127,0,0,2,4,1", "EPRT |1|127.0.0.2|1025|", "EPSV", "@foreign", "NOOP",
                          "PORT 0,1,2,3,4,5", "NOOP"})
        steps.push_back(s);
    const Lines got = Dialogue("127.0.0.1", proxyPort, steps);
    // Nine steps and the greeting would give ten lines, but the PORT that starts with 0 closes the
    // connection: EOF takes index 8 and the last NOOP has no line.
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[3], "403 Forbidden");
    EXPECT_EQ(got[4], "403 Forbidden");
    EXPECT_EQ(got[6], "refused");
    EXPECT_EQ(got[7], "200 I successfully did nothing'.");
    // An address that cannot be read ends the session.
    EXPECT_EQ(got[8], "EOF");
    // This session was past its log-in, so its code is looked up in EndCodes; sessions that end
    // during the set-up are found in Refusals by the other tests.
    EXPECT_TRUE(WaitUntil([&] { return HoldsCode(server->EndCodes(), VESK_E_PROTOCOL); }));
}

TEST_F(FtpxProxy, RelaySinkAnswersEndTheDataConnection) {
    gavrel_test::WriteRandomFile(root / "srv/big", kBigSize);
    const uint16_t origin = StartOrigin();
    // Shared between the test body and the hook, which the server may call on another thread,
    // hence atomic.
    std::atomic<int> answer{0};
    std::atomic<uint64_t> first{0};
    std::atomic<uint64_t> chunks{0};
    ASSERT_NO_FATAL_FAILURE(StartProxy(Policy({{"127.0.0.1", origin, origin}}), [&](uint64_t n) -> HRESULT {
        uint64_t none = 0;
        // Succeeds only while first is 0, so it keeps the size of the case's first chunk; later
        // chunks just change the local none.
        first.compare_exchange_strong(none, n);
        chunks.fetch_add(1);
        return answer.load();
    }));
    // The hook's answer 0 lets the relay go on, 1 passes the current chunk on and then ends the
    // data connection, and 2 ends it without passing that chunk.
    struct Case {
        int answer;
        bool all;  // the whole file reaches the client
    } cases[] = {{0, true}, {1, false}, {2, false}};
    for (const auto& c : cases) {
        // Set before the dialogue starts, because the hook reads answer from the first chunk on
        // and the counters must not carry over from the previous case.
        answer = c.answer;
        first = 0;
        chunks = 0;
        // Bytes adds up over the server's lifetime, so a case is measured by the difference.
        const uint64_t before = server->Bytes();
        Lines steps = LoggedIn(origin);
        for (const char* s : {"TYPE I", "EPSV", "@retr big", "NOOP"}) steps.push_back(s);
        const Lines got = Dialogue("127.0.0.1", proxyPort, steps);
        ASSERT_EQ(got.size(), 7u) << c.answer;
        std::smatch m;
        // The closing code may be an error when the transfer was cut, so any from 1xx to 5xx is
        // accepted. The lazy match stops at the first number followed by such a code: "150 here it
        // comes 8 226 done" would give 8.
        ASSERT_TRUE(std::regex_match(got[5], m, std::regex(R"(1\d\d .*? (\d+) [1-5]\d\d .*)"))) << got[5];
        const uint64_t received = std::stoull(m[1]);
        if (c.all) {
            EXPECT_EQ(received, kBigSize);
            // The chunks' sizes add up to the file.
            EXPECT_EQ(server->Bytes() - before, kBigSize);
        } else {
            // One chunk only: after an answer other than 0 the hook must not be called again for
            // this transfer.
            EXPECT_EQ(chunks.load(), 1u) << c.answer;
            EXPECT_EQ(received, c.answer == 1 ? first.load() : 0u) << c.answer;
        }
        // Both controls are read again.
        EXPECT_EQ(got[6], "200 I successfully did nothing'.") << c.answer;
    }
}

// A plain TCP client of the proxy.
int ConnectTo(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    // Bounds each recv at 60 seconds, so a session the proxy fails to close makes ReadsToEnd
    // return false instead of hanging the test.
    timeval t{60, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    return s;
}

// Reads until the peer closes; false on a time-out.
bool ReadsToEnd(int s) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        // A reset counts as closed too: TCP sends one when a side closes with unread bytes, as can
        // happen to a client that floods the proxy. A time-out has another errno and gives false.
        if (n < 0) return errno == ECONNRESET;
    }
}

TEST_F(FtpxProxy, GarbageAndSilenceEndOnlyTheirSession) {
    const uint16_t origin = StartOrigin();
    host::AgentSettings settings = Policy({{"127.0.0.1", origin, origin}});
    // Short, so that the silent client is dropped within the test and well before ConnectTo's
    // receive limit of 60 seconds.
    settings.timeout = 1500;
    ASSERT_NO_FATAL_FAILURE(StartProxy(settings));
    const int silent = ConnectTo(proxyPort);
    const int noisy = ConnectTo(proxyPort);
    ASSERT_GE(silent, 0);
    ASSERT_GE(noisy, 0);
    // Taken after both connects, when the silent session's time may already be running, so the
    // check below asks for 1000 ms and not the full 1500.
    const auto started = std::chrono::steady_clock::now();
    // A megabyte without a line end.
    const std::string line(1u << 20, 'A');
    ::send(noisy, line.data(), line.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(ReadsToEnd(noisy));
    EXPECT_TRUE(ReadsToEnd(silent));
    // Shows that the silent client was left its time, and was not dropped along with the noisy
    // one.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    ::close(silent);
    ::close(noisy);
    // Nothing else noticed.
    Lines steps = LoggedIn(origin);
    steps.push_back("NOOP");
    EXPECT_EQ(Dialogue("127.0.0.1", proxyPort, steps).back(), "200 I successfully did nothing'.");
    // The endless line ends its session as a protocol error, still during the set-up.
    EXPECT_TRUE(WaitUntil([&] { return HoldsCode(server->Refusals(), VESK_E_PROTOCOL); }));
}

// The process's socket descriptors (not its pipes, files or event descriptors, which other threads open too).
size_t SocketCount() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminating NUL, so the text is bounded by n. A socket's link reads
        // "socket:" and its inode number in brackets.
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string_view(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0) ++count;
    }
    closedir(dir);
    return count;
}

TEST_F(FtpxProxy, AbandonedSessionsLeaveNothingBehind) {
    const uint16_t origin = StartOrigin();
    ASSERT_NO_FATAL_FAILURE(StartProxy(Policy({{"127.0.0.1", origin, origin}})));
    // Counted after the proxy has started, so its listening sockets belong to the baseline and do
    // not look like leaks.
    const size_t baseline = SocketCount();
    constexpr uint32_t kSessions = 1000;
    const std::string target = "USER u@127.0.0.1:" + std::to_string(origin) + "\r\n";
    // Left at once, during the proxy log-in, and while the server's log-in runs.
    for (uint32_t i = 0; i < kSessions; ++i) {
        const int s = ConnectTo(proxyPort);
        ASSERT_GE(s, 0);
        // By the remainder of i, 334 clients send nothing, 333 send a proxy user and 333 name the
        // origin. None waits for an answer, so the close can overtake any step of the set-up.
        if (i % 3 == 1) ::send(s, "USER alice\r\n", 12, MSG_NOSIGNAL);
        if (i % 3 == 2) ::send(s, target.data(), target.size(), MSG_NOSIGNAL);
        ::close(s);
    }
    // No client gets as far as a finished log-in, so each accepted session has to appear among the
    // refusals, exactly once. A session that hangs or is reported twice breaks the equality.
    EXPECT_TRUE(
        WaitUntil([&] { return server->Accepted() == kSessions && server->Refusals().size() == kSessions; },
                  std::chrono::seconds(120)))
        << server->Accepted() << " accepted, " << server->Refusals().size() << " ended";
    // Polled, as descriptors may be closed a little after the operation has ended.
    EXPECT_TRUE(WaitUntil([&] { return SocketCount() <= baseline; })) << SocketCount() << " > " << baseline;
    // The core's end check finds no live object left.
}

TEST_F(FtpxProxy, PasswordsNeverReachTheLog) {
    const uint16_t origin = StartOrigin();
    ASSERT_NO_FATAL_FAILURE(StartProxy(Policy({{"127.0.0.1", origin, origin}})));
    ASSERT_NO_FATAL_FAILURE(TraceEverything());
    CInterfacePtr<IVeskLoggerFactory> factory;
    ASSERT_EQ(manager->GetInstance(gavrel_test::Str("loggerfactory"), IID_IVeskLoggerFactory,
                                   reinterpret_cast<void**>(factory.put())),
              0);
    // Sets the level of the ftp logger itself, on top of the general tracing, before the dialogue
    // starts.
    ASSERT_EQ(factory->SetLevel(gavrel_test::Str("ftp"), 1), 0);
    // Takes the long way through both log-ins, so that the proxy account's password and the
    // server's each pass through the code that traces.
    Lines steps = {"USER alice",
                   "PASS secret",
                   "OPEN 127.0.0.1:" + std::to_string(origin),
                   "USER u",
                   std::string("PASS ") + gavrel_test::kOriginPassword,
                   "NOOP"};
    // A NOOP answered by the server proves that both log-ins went through, so both passwords were
    // really handled.
    EXPECT_EQ(Dialogue("127.0.0.1", proxyPort, steps).back(), "200 I successfully did nothing'.");
    bool traced = false;
    for (const auto& text : log->Texts()) {
        traced = traced || text.find("ftpx") != std::string::npos;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
        EXPECT_EQ(text.find(gavrel_test::kOriginPassword), std::string::npos) << text;
    }
    // Without at least one line from the proxy, finding no password would prove nothing.
    EXPECT_TRUE(traced);
}

}  // namespace
