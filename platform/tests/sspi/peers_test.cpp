// The provider against the openssl command line's server and client, the bytes moved by the test over
// loopback sockets.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sspi_pair.h"
#include "tavrin_test/wait_until.h"

// Runs the provider's TLS contexts against real openssl processes: as client and as server with
// TLS 1.2 and 1.3, and as a client that must refuse a TLS 1.1 server. Each test spawns its peer,
// joins it over loopback and hands the socket to HandshakeOver, which alternates Side::Pump with
// blocking receives. After the handshake the tests move encrypted records over the same socket
// themselves. Receive time-outs and bounded waits keep a silent peer from hanging the run.
extern char** environ;

namespace sspi_test {
namespace {

using tavrin_test::TestCerts;

// Owns one child process: the destructor kills and reaps a child that Wait has not already
// collected, so a failed assertion leaves no peer running.
class Process {
public:
    Process(std::vector<std::string> args, const std::string& outFile) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (outFile + ".err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // argv points into the strings of args, which is taken by value so they are writable and
        // outlive the spawn call; the list must end in a null pointer.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Process() {
        // The pid_ > 0 test matters because kill(-1, ...) would signal every process the user may
        // signal. After a successful Wait the pid is reaped and may belong to another process,
        // hence exited_.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool started() const { return pid_ > 0; }
    // The exit status, or -1 when it did not end in time.
    int Wait() {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, so the wait polls instead of
        // blocking past its limit.
        bool done = tavrin_test::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                           std::chrono::seconds(30));
        if (!done) return -1;
        exited_ = true;
        // Death by a signal is reported the way a shell does: SIGKILL, 9, gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

int Socket() {
    // Close-on-exec keeps a spawned peer from inheriting the socket and holding it open after the
    // test closes its own copy.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{20, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binding to port 0 lets the kernel choose; getsockname reads the choice back, and closing the
// socket frees the port for the openssl server to bind.
uint16_t FreePort() {
    int s = Socket();
    sockaddr_in a = Loopback(0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

void SendAll(int s, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns
        // a closed peer into an error return instead of a SIGPIPE that would end the test program.
        ssize_t n = send(s, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Appends what arrives; false at the end of the stream or a time-out.
bool Receive(int s, std::string* into) {
    char buffer[20000];
    ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into->append(buffer, static_cast<size_t>(n));
    return true;
}

// Runs side's handshake over s; true when it completed.
bool HandshakeOver(int s, Side& side) {
    for (int round = 0; round < 64 && !side.complete() && side.failure() == 0; ++round) {
        SendAll(s, side.Pump());
        // Checked before receiving: once the side is done the peer may have nothing more to send,
        // and the receive would sit out its time-out.
        if (side.complete() || side.failure() != 0) break;
        if (!Receive(s, &side.inbox())) break;
    }
    SendAll(s, side.Pump());
    return side.complete();
}

// flag goes to openssl and into the output file's name, as in s_server-tls1_2.out; version is what
// the client must then report.
struct ServerCase {
    const char* flag;
    uint32_t version;
};

// With -rev the server sends each line back reversed, so "hello" must return as "olleh".
TEST(OpensslPeers, ClientAgainstServer) {
    const auto& certs = TestCerts::Get();
    for (ServerCase c : {ServerCase{"-tls1_2", 0x0303}, ServerCase{"-tls1_3", 0x0304}}) {
        uint16_t port = FreePort();
        Process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept",
                        "1", "-cert", certs.Path("leaf.pem"), "-key", certs.Path("leaf.key"), "-cert_chain",
                        certs.Path("int.pem"), c.flag, "-rev", "-quiet"},
                       certs.Path(std::string("s_server") + c.flag + ".out"));
        ASSERT_TRUE(server.started());
        int s = Socket();
        sockaddr_in a = Loopback(port);
        // The server needs time to start listening, so connect is retried until it succeeds.
        ASSERT_TRUE(
            tavrin_test::WaitUntil([&] { return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; },
                                   std::chrono::seconds(30)));
        Side client(false, nullptr);
        ASSERT_TRUE(HandshakeOver(s, client)) << c.flag << std::hex << " " << client.failure();
        EXPECT_EQ(pal::GetNegotiatedVersion(client.context()), c.version);
        std::string line = "hello\n";
        SendAll(s, Encrypt(client.context(), line));
        std::string reply;
        // Records that arrived behind the last handshake flight are still in the inbox. They must
        // be decrypted first, since TLS records only decrypt in the order they were sent.
        std::string pending = client.inbox();
        for (int i = 0; i < 20 && reply.find("olleh") == std::string::npos; ++i) {
            SECURITY_STATUS last = 0;
            // Whole records only: keep a partial one for the next receive.
            while (!pending.empty()) {
                Decrypted d = Decrypt(client.context(), pending);
                last = d.status;
                if (d.status != SEC_E_OK) break;
                reply += d.data;
                // Keeps just the tail behind the decrypted record: with 100 bytes pending and
                // extra 30, substr(70) remains. Without EXTRA, extra is -1 and nothing is left.
                pending = d.extra > 0 ? pending.substr(pending.size() - static_cast<size_t>(d.extra)) : "";
            }
            // An incomplete record only means more bytes are needed; any other status than OK ends
            // the exchange.
            if (reply.find("olleh") != std::string::npos ||
                (last != SEC_E_OK && last != SEC_E_INCOMPLETE_MESSAGE))
                break;
            if (!Receive(s, &pending)) break;
        }
        EXPECT_NE(reply.find("olleh"), std::string::npos) << c.flag;
        close(s);
    }
}

TEST(OpensslPeers, Tls11ServerIsRefused) {
    const auto& certs = TestCerts::Get();
    uint16_t port = FreePort();
    // Security level 0 lets openssl itself speak TLS 1.1, so the refusal comes from our client and
    // not from the server's own settings.
    Process server({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-naccept", "1",
                    "-cert", certs.Path("leaf.pem"), "-key", certs.Path("leaf.key"), "-tls1_1", "-cipher",
                    "DEFAULT@SECLEVEL=0", "-quiet"},
                   certs.Path("s_server11.out"));
    ASSERT_TRUE(server.started());
    int s = Socket();
    sockaddr_in a = Loopback(port);
    ASSERT_TRUE(
        tavrin_test::WaitUntil([&] { return connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0; },
                               std::chrono::seconds(30)));
    Side client(false, nullptr);
    EXPECT_FALSE(HandshakeOver(s, client));
    EXPECT_EQ(client.failure(), SEC_E_ALGORITHM_MISMATCH) << std::hex << client.failure();
    EXPECT_STRNE(pal::LastSecurityErrorText(), "");
    close(s);
}

// Our server presents its chain: the command-line client verifies it against the root and the name.
TEST(OpensslPeers, ServerAgainstClient) {
    const auto& certs = TestCerts::Get();
    Loaded cert(certs.Read("leaf.p12"), u"secret");
    ASSERT_NE(cert.cert, nullptr);
    for (const char* flag : {"-tls1_2", "-tls1_3"}) {
        int listener = Socket();
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a = Loopback(0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
        // Listening starts before the client is spawned, so its single connection attempt cannot
        // come too early.
        listen(listener, 1);
        std::string out = certs.Path(std::string("s_client") + flag + ".out");
        // -verify_return_error makes a bad chain or name end the client with an error, which the
        // exit status shows later. -ign_eof keeps it running although its stdin, /dev/null, is at
        // its end at once.
        Process client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                        flag, "-servername", "localhost", "-CAfile", certs.Path("ca.pem"),
                        "-verify_return_error", "-verify_hostname", "localhost", "-ign_eof", "-quiet"},
                       out);
        ASSERT_TRUE(client.started());
        int s = accept(listener, nullptr, nullptr);
        ASSERT_GE(s, 0);
        Side server(true, cert.cert);
        ASSERT_TRUE(HandshakeOver(s, server)) << flag << std::hex << " " << server.failure();
        char sni[64];
        pal::GetServerNameIndication(server.context(), sni, sizeof sni);
        EXPECT_STREQ(sni, "localhost");
        std::string line = "from the layer\n";
        SendAll(s, Encrypt(server.context(), line));
        DWORD kind = SCHANNEL_SHUTDOWN;
        SecBuffer b{sizeof kind, SECBUFFER_TOKEN, &kind};
        SecBufferDesc d{SECBUFFER_VERSION, 1, &b};
        ApplyControlToken(server.context(), &d);
        long extra = -1;
        // The control token only asks for the shutdown; the next step produces the close_notify.
        // Call is used directly because Pump does nothing once the handshake is complete.
        SendAll(s, server.Call(nullptr, &extra).token);
        shutdown(s, SHUT_WR);
        std::string ignored;
        // Drains until the client closes: closing a socket with unread bytes can reset the
        // connection and lose data the client has not read yet.
        while (Receive(s, &ignored)) {
        }
        close(s);
        close(listener);
        // Waiting comes before reading the output file, which is complete only once the client has
        // exited.
        EXPECT_EQ(client.Wait(), 0) << flag << ": "
                                    << certs.Read(std::string("s_client") + flag + ".out.err");
        EXPECT_NE(certs.Read(std::string("s_client") + flag + ".out").find("from the layer"),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace sspi_test
