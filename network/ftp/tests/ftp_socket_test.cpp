// The FTP socket against vsftpd, a scripted python3 peer and lftp.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "msg_host.h"

namespace {

using namespace msg_test;

// Lets the kernel choose the port: a{} leaves sin_port at 0, so bind takes a free one on loopback.
// The socket is closed again before the number is returned in host order, so that a server started
// later can bind it.
uint16_t FreePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    // bind does not write the chosen port back into a, so it has to be read from the socket.
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// One connection attempt, closed at once whatever the outcome. A server polled this way sees a
// short-lived extra client before the real one.
bool CanConnect(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class FtpSocket : public MsgHost {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartHost(FTP_MODULE, "ftp.so")); }
    void TearDown() override {
        // The listener is closed and its reference dropped before the base class tears down the
        // host it came from. Tests that never create one leave it null.
        if (listener) listener->Close(0);
        listener = CInterfacePtr<IVeskTcpSocketListener>();
        MsgHost::TearDown();
    }

    // Connects an ftp socket; the greeting's start line, or the error.
    CInterfacePtr<INet> Connected(uint16_t port, std::string* greeting, const char* protocol = "tcp") {
        // A null result leaves *greeting untouched, so callers check the returned pointer before
        // they look at the text.
        CInterfacePtr<INet> net = NewSocket("ftp", protocol);
        if (!net) return net;
        CInterfaceQIPtr<IVeskTcpSocket> tcp(net.get());
        auto op = NewOp();
        EXPECT_EQ(tcp->Connect(Str("127.0.0.1"), port, 0, op.get(), 0), 0);
        const uint32_t error = Done(op.get(), IO_CONNECT);
        *greeting = error == 0 ? StartLineOf(op.get()) : "error " + std::to_string(error);
        return net;
    }
    // Sends a command and reads the reply: "code|text|", or "error n".
    std::string Ask(INet* net, const char* command, const std::string& argument) {
        // No operation is passed, so nothing waits for the write itself; the reply read next shows
        // that the command went out.
        EXPECT_EQ(net->Request(Str(command), Str(argument), nullptr, nullptr), 0);
        return ReadReply(net);
    }
    std::string ReadReply(INet* net) {
        auto op = NewOp();
        const HRESULT hr = net->Read(op.get());
        // Both 0 and 1 are accepted as success here; whether the read worked is told by the
        // completion's error.
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        const uint32_t error = Done(op.get(), IO_READ);
        return error == 0 ? StartLineOf(op.get()) : "error " + std::to_string(error);
    }

    CInterfacePtr<IVeskTcpSocketListener> listener;
};

TEST_F(FtpSocket, ClientLogsInToVsftpdAndReadsMultiLineReplies) {
    ASSERT_NO_FATAL_FAILURE(TraceModule("ftp"));
    const auto dir = root / "vsftpd";
    std::filesystem::create_directories(dir / "empty");
    std::filesystem::create_directories(dir / "anon");
    // Leaves read and execute for everybody and write for nobody (0555), because vsftpd refuses an
    // anonymous login whose root directory is writable.
    std::filesystem::permissions(
        dir / "anon", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                          std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                          std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
    const uint16_t port = FreePort();
    {
        // The inner scope closes the stream, so the settings are on disk before vsftpd reads them.
        std::ofstream conf(dir / "vsftpd.conf");
        conf << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << port
             << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nanon_root="
             << (dir / "anon").string() << "\nsecure_chroot_dir=" << (dir / "empty").string()
             << "\nseccomp_sandbox=NO\nftpd_banner=Tavrin test\nxferlog_enable=NO\nftp_username=daemon\n";
    }
    Peer vsftpd;
    ASSERT_TRUE(vsftpd.Start({"/usr/sbin/vsftpd", (dir / "vsftpd.conf").string()}));
    // Start only launches the process; the test goes on once the port accepts a connection.
    ASSERT_TRUE(tavrin_test::WaitUntil([&] { return CanConnect(port); }));
    std::string greeting;
    CInterfacePtr<INet> net = Connected(port, &greeting);
    ASSERT_TRUE(net);
    EXPECT_EQ(greeting, "220|Tavrin test|");
    EXPECT_EQ(Ask(net.get(), "USER", "anonymous"), "331|Please specify the password.|");
    EXPECT_EQ(Ask(net.get(), "PASS", "secret-pass-123"), "230|Login successful.|");
    const std::string feat = Ask(net.get(), "FEAT", "");
    EXPECT_EQ(feat.substr(0, 4), "211|") << feat;
    // Inner lines of a multi-line reply keep their leading blank and their CRLF inside the text
    // field.
    EXPECT_NE(feat.find("\r\n EPSV\r\n"), std::string::npos) << feat;
    // The closing "211 End" line loses its code, and the start line's own bar follows: CR, LF,
    // "End" and "|" make the six characters compared.
    EXPECT_EQ(feat.substr(feat.size() - 6), "\r\nEnd|") << feat;
    // The log has to name the command but must not hold its argument, which for PASS is the
    // password.
    EXPECT_TRUE(LogHolds("Request: a=PASS"));
    EXPECT_FALSE(LogHolds("secret-pass-123"));
}

TEST_F(FtpSocket, ClientWritesExactLinesAndRefusesBadReplies) {
    Peer peer;
    ASSERT_TRUE(peer.Start({"/usr/bin/python3", FTP_PEER, "120"}));
    std::string line;
    ASSERT_TRUE(peer.LineWith("PORT ", &line));
    // "PORT " is five characters long, so the number starts at index 5.
    const auto port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    std::string greeting;
    CInterfacePtr<INet> net = Connected(port, &greeting);
    ASSERT_TRUE(net);
    // The preliminary 120 is passed over: the greeting is the first final reply, multi-line here.
    EXPECT_EQ(greeting, "220|Scripted\r\npeer ready|");
    EXPECT_EQ(Ask(net.get(), "PASV", ""), "227|Entering Passive Mode (127,0,0,1,4,1)|");
    ASSERT_TRUE(peer.LineWith("LINE ", &line));
    // The peer prints the bytes in Python's notation, hence the doubled backslashes. An empty
    // argument adds no blank after the command word.
    EXPECT_EQ(line, "LINE b'PASV\\r\\n'");
    EXPECT_EQ(Ask(net.get(), "CWD", "a b"), "200|ok|");
    ASSERT_TRUE(peer.LineWith("LINE ", &line));
    EXPECT_EQ(line, "LINE b'CWD a b\\r\\n'");
    // Line ends and NUL in an argument are refused by Request itself, before any reply is awaited.
    // The third string needs its length of 3, or it would stop at the NUL and be just "x".
    for (const std::string& bad : {std::string("x\r\nDELE y"), std::string("x\ny"), std::string("x\0y", 3)}) {
        EXPECT_EQ(net->Request(Str("CWD"), Str(bad), nullptr, nullptr), E_INVALIDARG);
    }
    // A blank is refused in the command word, though the argument "a b" above was accepted.
    EXPECT_EQ(net->Request(Str("CW D"), Str(""), nullptr, nullptr), E_INVALIDARG);

    const std::string protocol = "error " + std::to_string(VESK_E_PROTOCOL);
    // Each bad reply gets a connection of its own, so one failure cannot colour the next case.
    for (const char* command : {"LONG", "WORD", "HUGE"}) {
        CInterfacePtr<INet> other = Connected(port, &greeting);
        ASSERT_TRUE(other);
        EXPECT_EQ(Ask(other.get(), command, ""), protocol) << command;
        other->Close(0);
    }
    // The first connection is untouched, and wrote nothing of the refused commands.
    EXPECT_EQ(Ask(net.get(), "NOOP", ""), "200|ok|");
    ASSERT_TRUE(peer.LineWith("LINE ", &line));
    // Connections share the peer's output, so the next line may be LONG from the loop or NOOP from
    // here. A refused CWD that had been written would come before both and fail this check.
    EXPECT_TRUE(line == "LINE b'LONG\\r\\n'" || line == "LINE b'NOOP\\r\\n'") << line;
}

TEST_F(FtpSocket, ProtocolTexts) {
    struct Case {
        const char* text;
        HRESULT result;
    } cases[] = {{"tcp", 0},
                 {"tcp/1.0", 0},
                 {"tls", 0},
                 {"udp", E_NOTIMPL},
                 {"ssl", E_NOTIMPL},
                 {"ftp", E_INVALIDARG},
                 {"tcp/", E_INVALIDARG}};
    // The socket itself is dropped at once; just the creation result counts. Unsupported
    // transports give E_NOTIMPL, while unknown or malformed texts give E_INVALIDARG.
    for (const Case& c : cases) {
        HRESULT hr = 0;
        NewSocket("ftp", c.text, &hr);
        EXPECT_EQ(hr, c.result) << c.text;
    }
    // Explicit TLS starts after the greeting, which needs the TLS plug-in: Connect completes with E_NOTIMPL.
    std::string greeting;
    CInterfacePtr<INet> net = Connected(1, &greeting, "tls");
    // Connected has already checked that Connect returned 0, so this error comes through the
    // completion. The cast is needed because HRESULT is signed and the completion error is not.
    EXPECT_EQ(greeting, "error " + std::to_string(static_cast<uint32_t>(E_NOTIMPL)));
}

TEST_F(FtpSocket, ServerGreetsAndLftpLogsInThroughTheReader) {
    ASSERT_EQ(network->CreateVeskTcpSocketListener(Str(""), listener.put()), 0);
    ASSERT_EQ(listener->Open(thread.get(), 2, 1, 6), 0);
    auto bind = NewOp();
    ASSERT_EQ(listener->Bind(Str("127.0.0.1"), 0, 1, bind.get()), 0);
    ASSERT_EQ(Done(bind.get(), IO_BIND), 0u);
    uint16_t port = 0;
    // Bind was given port 0, so the port lftp must use is known only after asking the listener.
    ASSERT_EQ(listener->GetSockAddress(nullptr, nullptr, &port, nullptr), 0);
    ASSERT_NE(port, 0);
    auto accept = NewOp();
    ASSERT_EQ(listener->Accept(accept.get()), 0);

    Peer lftp;
    const std::string url = "ftp://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(lftp.Start({"/usr/bin/lftp", "-u", "a@b,pw", "-e",
                            "set net:max-retries 1; set net:timeout 30; quote PWD; quit", url}));
    ASSERT_EQ(Done(accept.get(), IO_ACCEPT), 0u);
    CInterfacePtr<IUnknown> accepted;
    ASSERT_EQ(accept->GetCompletedObject(0, IID_IUnknown, vesksdk::PutVoid(accepted)), 0);
    IUnknown* lower = accepted.get();
    void* made = nullptr;
    ASSERT_EQ(network->CreateVeskPtlSocket(Str("ftp"), &lower, Str("tcp"), &made), 0);
    CInterfacePtr<IUnknown> object(static_cast<IUnknown*>(made), false);
    CInterfacePtr<INet> net;
    ASSERT_EQ(vesksdk::QueryInto(object.get(), &net), 0);
    CInterfaceQIPtr<IVeskIoObject> io(net.get());
    devices.push_back(CInterfacePtr<IVeskIoObject>(io.get()));
    auto attach = NewOp();
    ASSERT_EQ(net->Attach(thread.get(), 1, 0, nullptr, nullptr, attach.get()), 0);
    // Attaching as a server completes as a write, since the greeting is what it sends.
    EXPECT_EQ(Done(attach.get(), IO_WRITE), 0u);  // "220 ..." is out

    // The test is the reader: every command but AUTH reaches it.
    std::vector<std::string> seen;
    // The bound of 20 keeps a client that never sends QUIT from holding the test forever.
    for (int i = 0; i < 20; ++i) {
        const std::string command = ReadReply(net.get());
        if (command.rfind("error", 0) == 0) break;
        seen.push_back(command);
        const std::string word = command.substr(0, command.find('|'));
        // USER and PASS get the codes that carry the login on. Other commands lftp may try, such
        // as FEAT, get 502, which tells it to do without them.
        const char* code = word == "USER"   ? "331"
                           : word == "PASS" ? "230"
                           : word == "PWD"  ? "257"
                           : word == "QUIT" ? "221"
                                            : "502";
        const char* text = word == "PWD" ? "\"/\" is the current directory" : "as the test says";
        auto op = NewOp();
        ASSERT_EQ(net->Request(Str(code), Str(text), nullptr, op.get()), 0);
        // Waiting for the write keeps replies in step with the commands.
        EXPECT_EQ(Done(op.get(), IO_WRITE), 0u);
        if (word == "QUIT") break;
    }
    std::string all;
    for (const auto& s : seen) all += s + "\n";
    // The bars and the newline pin the whole entry: the argument must be exactly "a@b", and PWD
    // below must have an empty one.
    EXPECT_NE(all.find("USER|a@b|\n"), std::string::npos) << all;
    EXPECT_NE(all.find("PASS|pw|\n"), std::string::npos) << all;
    EXPECT_NE(all.find("PWD||\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("AUTH"), std::string::npos) << all;
    std::string line;
    ASSERT_TRUE(lftp.Line(&line));
    EXPECT_NE(line.find("257"), std::string::npos) << line;
}

}  // namespace
