// Named pipes of the layer against real peers: its own client, socat and python3 (for what socat cannot do:
// passing descriptors, a dead server's socket, another user by setpriv).

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pal/pipes.h"
#include "pal/synch.h"
#include "socket_test_util.h"
#include "tavrin_test/wait_until.h"

namespace {

using namespace sockets;

// Overlapped mode, so that connects, reads and writes may stay pending.
constexpr DWORD kDuplex = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
constexpr const char* kPython = "/usr/bin/python3";
// Runs a command under another user id with no extra groups, to act as a foreign peer.
constexpr const char* kAsNobody = "setpriv --reuid nobody --regid nogroup --clear-groups ";
// Lets that foreign user pass file permission checks while keeping its user id. The folder and
// socket modes then no longer stop it, and the check of the peer's user is what gets tested.
constexpr const char* kOverride = "--inh-caps +dac_override --ambient-caps +dac_override ";

std::string PipeName(const std::string& rest) { return "\\\\.\\pipe\\" + rest; }

// A private temporary folder whose "pipes" child is the pipe folder of the test.
class PipeFolder : public ::testing::Test {
protected:
    // The pipes child is named but not made, because creating it is part of what the layer has to
    // do. Tests that need it earlier make it themselves with mode 0700. The template is an array
    // because mkdtemp writes the final name into it.
    void SetUp() override {
        char tmpl[] = "/tmp/pal-pipes-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_folder = m_root + "/pipes";
        setenv("TAVRIN_PIPE_FOLDER", m_folder.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TAVRIN_PIPE_FOLDER");
        const std::string cmd = "rm -rf '" + m_root + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_root;
    }
    std::string PathOf(const std::string& rest) const { return m_folder + "/" + rest; }

    std::string m_root;
    std::string m_folder;
};

// The defaults give a duplex byte pipe that allows four instances; message tests pass their own
// pipe mode.
HANDLE Server(const std::string& rest, DWORD pipeMode = 0, DWORD openMode = kDuplex, DWORD instances = 4) {
    return CreateNamedPipeA(PipeName(rest).c_str(), openMode, pipeMode, instances, 0, 0, 0, nullptr);
}

HANDLE Client(const std::string& rest, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileA(PipeName(rest).c_str(), access, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

// A connect request with its own event (ConnectNamedPipe takes no routine).
struct PendingConnect {
    OVERLAPPED ov{};
    // Expects the connect to stay pending, even when a client is already there. The object must
    // live until the request has ended, since the request uses its OVERLAPPED and event.
    explicit PendingConnect(HANDLE pipe) {
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        EXPECT_FALSE(ConnectNamedPipe(pipe, &ov));
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    ~PendingConnect() { CloseHandle(ov.hEvent); }
    // The event is manual-reset, so the answer can be asked for again: a test may check with 0 ms
    // that nothing has come and wait properly later.
    bool Done(DWORD ms = 10000) { return WaitForSingleObject(ov.hEvent, ms) == WAIT_OBJECT_0; }
};

// Makes one read and cuts the string to what arrived. On a message pipe that is one message, or
// its first part when room is too small.
std::string SyncRead(HANDLE h, DWORD room = 256) {
    std::string s(room, '\0');
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, s.data(), room, &n, nullptr)) << GetLastError();
    s.resize(n);
    return s;
}

void SyncWrite(HANDLE h, const std::string& s) {
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, s.data(), static_cast<DWORD>(s.size()), &n, nullptr)) << GetLastError();
    ASSERT_EQ(n, s.size());
}

// A child shell command whose output the test reads line by line; killed at the end when still running.
class Peer {
public:
    explicit Peer(const std::string& cmd) : m_f(popen(cmd.c_str(), "r")) { EXPECT_NE(m_f, nullptr) << cmd; }
    // The kill has to come before pclose, which waits for the child: a peer sleeping for 60
    // seconds would otherwise hold up the test. With no pid taken, pclose waits until the command
    // ends by itself.
    ~Peer() {
        if (m_pid > 0) kill(m_pid, SIGKILL);
        if (m_f != nullptr) pclose(m_f);
    }
    // Returns a marker text at the end of the output, so a comparison with an expected line fails
    // readably.
    std::string Line() {
        char buf[512] = {};
        if (m_f == nullptr || fgets(buf, sizeof buf, m_f) == nullptr) return "<eof>";
        std::string s(buf);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // For python peers that print their pid first.
    pid_t TakePid() {
        // Text that is not a number, such as the end marker, gives 0. Callers check for a positive
        // pid, and the destructor then sends no signal.
        m_pid = std::atoi(Line().c_str());
        return m_pid;
    }
    // For a peer that was killed already or will end by itself: its pid could by then belong to
    // another process and must not be signalled.
    void Forget() { m_pid = 0; }

private:
    FILE* m_f;
    pid_t m_pid = 0;
};

// The script stands between single quotes for the shell, so the scripts here use double quotes
// inside. The -u switch turns off output buffering, so a printed pid arrives while the script is
// still running, and errors are read as ordinary lines.
std::string Python(const std::string& prefix, const std::string& script) {
    return prefix + kPython + " -u -c '" + script + "' 2>&1";
}

// Uses lstat, so a symlink would be judged itself and not its target.
mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// ---- folder and names ----

TEST_F(PipeFolder, FolderIsMadePrivateAndTheSocketIsTheUsersAlone) {
    HANDLE s = Server("modes");
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    // SetUp did not make the folder, so this mode was chosen by the layer when it created the
    // server.
    EXPECT_EQ(ModeOf(m_folder), 0700u);
    EXPECT_EQ(ModeOf(PathOf("modes")), 0600u);
    EXPECT_TRUE(S_ISSOCK([&] {
        struct stat st {};
        lstat(PathOf("modes").c_str(), &st);
        return st.st_mode;
    }()));
    CloseHandle(s);
    EXPECT_NE(access(PathOf("modes").c_str(), F_OK), 0) << "a closed server leaves its socket behind";
}

TEST_F(PipeFolder, FolderThatOthersCouldReachIsRefused) {
    const std::string other = m_root + "/elsewhere";
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Each case puts a different unfit folder at the pipe path. The chown needs the right to give
    // files away, so this test has to run with such privileges.
    const std::vector<Case> cases = {
        {"mode 0755", [&] { ASSERT_EQ(mkdir(m_folder.c_str(), 0755), 0); }},
        {"another owner",
         [&] {
             ASSERT_EQ(mkdir(m_folder.c_str(), 0700), 0);
             ASSERT_EQ(chown(m_folder.c_str(), 65534, 65534), 0);
         }},
        {"a symlink", [&] { ASSERT_EQ(symlink(other.c_str(), m_folder.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        EXPECT_EQ(Server("x"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        EXPECT_EQ(Client("x"), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        // Clears the path for the next case. On a symlink this removes the link and leaves its
        // target, which is inspected after the loop.
        ASSERT_EQ(std::system(("rm -rf '" + m_folder + "'").c_str()), 0);
    }
    DIR* d = opendir(other.c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 0) << "something was made through the symlink";
}

TEST_F(PipeFolder, NamesThatCouldLeaveTheFolderAreRefused) {
    // A socket address on Linux holds 108 bytes with the closing zero, so 107 characters fit.
    // Folder, slash and this name make 121 and are too long.
    const std::string longRest(120 - m_folder.size(), 'n');
    struct Case {
        std::string name;
        DWORD error;
    };
    // The entry with an embedded zero is passed through c_str(), so it ends right after the prefix
    // and counts as an empty name.
    const std::vector<Case> cases = {
        {PipeName(""), ERROR_INVALID_PARAMETER},
        {PipeName("."), ERROR_INVALID_PARAMETER},
        {PipeName(".."), ERROR_INVALID_PARAMETER},
        {PipeName("a/b"), ERROR_INVALID_PARAMETER},
        {PipeName("../up"), ERROR_INVALID_PARAMETER},
        {std::string("\\\\.\\pipe\\\0tail", 14), ERROR_INVALID_PARAMETER},
        {PipeName(longRest), ERROR_FILENAME_EXCED_RANGE},
        {"\\\\host\\pipe\\x", ERROR_BAD_NETPATH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CreateNamedPipeA(c.name.c_str(), kDuplex, 0, 1, 0, 0, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
        // The client side must refuse the same names with the same errors as the server side.
        EXPECT_EQ(CreateFileA(c.name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The longest name that fits a socket address still works.
    const std::string fits(107 - m_folder.size() - 1, 'f');
    HANDLE s = Server(fits);
    EXPECT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(s);
    EXPECT_EQ(Client("missing"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A client may open an existing pipe but not ask for one to be made, so OPEN_ALWAYS is refused
    // whether or not the pipe exists.
    EXPECT_EQ(CreateFileA(PipeName("x").c_str(), GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- byte pipes ----

class BytePipe : public PipeFolder, public ::testing::WithParamInterface<Via> {};

// Prepare readies the OVERLAPPED for the target under test. When it returns a routine, the request
// has to go through the Ex form; otherwise the plain form is used, with no byte count pointer, as
// the count comes with the completion.
BOOL StartRead(Completions& c, HANDLE h, char* buf, DWORD n, OVERLAPPED* ov) {
    auto routine = c.Prepare(ov);
    return routine != nullptr ? ReadFileEx(h, buf, n, ov, routine) : ReadFile(h, buf, n, nullptr, ov);
}

BOOL StartWrite(Completions& c, HANDLE h, const char* buf, DWORD n, OVERLAPPED* ov) {
    auto routine = c.Prepare(ov);
    return routine != nullptr ? WriteFileEx(h, buf, n, ov, routine) : WriteFile(h, buf, n, nullptr, ov);
}

// The completion of a request just started: a failure at once is reported by the call alone.
Completion Await(Completions& c, BOOL started, OVERLAPPED* ov) {
    // No completion follows a failure at once, so waiting for one would be in vain. A call that
    // succeeds at once still delivers its completion, so it goes on to Next like a pending one.
    if (!started && GetLastError() != ERROR_IO_PENDING) return {ov, GetLastError(), 0, 0};
    return c.Next();
}

TEST_P(BytePipe, BytesFlowBothWaysAndTheEndsAreReported) {
    Completions c(GetParam());
    HANDLE s = Server("bytes");
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    // The completion helper was written for sockets and takes the pipe handle in that form.
    c.Attach(reinterpret_cast<SOCKET>(s));
    char buf[64] = {};
    DWORD n = 0;
    // With no client yet, both a direct read and an overlapped write are turned down at once and
    // leave nothing pending.
    EXPECT_FALSE(ReadFile(s, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);
    OVERLAPPED early{};
    EXPECT_FALSE(WriteFile(s, "x", 1, nullptr, &early));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING);

    OVERLAPPED connect{};
    // The returned routine is ignored, because ConnectNamedPipe has no parameter for one.
    c.Prepare(&connect);
    ASSERT_FALSE(ConnectNamedPipe(s, &connect));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    HANDLE k = Client("bytes");
    ASSERT_NE(k, INVALID_HANDLE_VALUE) << GetLastError();
    if (GetParam() != Via::Routine) {
        const Completion done = c.Next();
        ASSERT_EQ(done.ov, &connect);
        EXPECT_EQ(done.status, 0u);
    } else {
        // A connect takes no routine: without a port or an event only its OVERLAPPED says it ended.
        ASSERT_TRUE(tavrin_test::WaitUntil([&] {
            return std::atomic_ref<ULONG_PTR>(connect.Internal).load(std::memory_order_acquire) !=
                   ERROR_IO_PENDING;
        }));
        EXPECT_EQ(connect.Internal, 0u);
    }
    ULONG pid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(s, &pid));
    // The client was opened in this same process, so its pid is our own.
    EXPECT_EQ(pid, static_cast<ULONG>(getpid()));

    OVERLAPPED rd{};
    // Started before anything is written, so the read really has to wait for the data.
    StartRead(c, s, buf, sizeof buf, &rd);
    SyncWrite(k, "ping");
    Completion got = c.Next();
    ASSERT_EQ(got.ov, &rd);
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(std::string(buf, got.bytes), "ping");

    OVERLAPPED wr{};
    StartWrite(c, s, "pong", 4, &wr);
    got = c.Next();
    ASSERT_EQ(got.ov, &wr);
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(SyncRead(k), "pong");

    // A waiting read is cancelled; then the client leaves and the next read sees the end.
    OVERLAPPED waiting{};
    StartRead(c, s, buf, sizeof buf, &waiting);
    // The cancelled read must still deliver one completion, with the aborted status, before its
    // OVERLAPPED and buffer are used again.
    EXPECT_TRUE(CancelIoEx(s, &waiting));
    got = c.Next();
    ASSERT_EQ(got.ov, &waiting);
    EXPECT_EQ(got.status, ERROR_OPERATION_ABORTED);
    CloseHandle(k);
    // The end of the connection may be reported by the call itself or by a completion, and Await
    // accepts both.
    got = Await(c, StartRead(c, s, buf, sizeof buf, &rd), &rd);
    ASSERT_EQ(got.ov, &rd);
    EXPECT_EQ(got.status, ERROR_BROKEN_PIPE);
    // A write after the peer left fails, and no signal ends the process.
    got = Await(c, StartWrite(c, s, "late", 4, &wr), &wr);
    // A write to a departed peer reports ERROR_NO_DATA, where a read reports ERROR_BROKEN_PIPE.
    EXPECT_EQ(got.status, ERROR_NO_DATA);
    EXPECT_EQ(c.Next(100).ov, nullptr) << "the connect or a request completed twice";
    CloseHandle(s);
}

TEST_P(BytePipe, AClientThatCameBeforeTheConnectCompletesItOnce) {
    Completions c(GetParam());
    HANDLE s = Server("early");
    ASSERT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    c.Attach(reinterpret_cast<SOCKET>(s));
    // The client connects and writes while the server has not asked for a connection yet, so both
    // the connection and its data have to be kept for it.
    HANDLE k = Client("early");
    ASSERT_NE(k, INVALID_HANDLE_VALUE) << GetLastError();
    SyncWrite(k, "first");
    OVERLAPPED connect{};
    c.Prepare(&connect);
    // The connect cannot report through a routine, so for this target it needs an event of its
    // own.
    if (GetParam() == Via::Routine) connect.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Even with a client waiting, the first connect is reported as pending and ends through its
    // target. A further connect on the same instance fails at once with ERROR_PIPE_CONNECTED.
    ASSERT_FALSE(ConnectNamedPipe(s, &connect));
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    if (GetParam() == Via::Routine) {
        EXPECT_EQ(WaitForSingleObject(connect.hEvent, 10000), WAIT_OBJECT_0);
        CloseHandle(connect.hEvent);
    } else {
        EXPECT_EQ(c.Next().ov, &connect);
    }
    EXPECT_EQ(connect.Internal, 0u);
    OVERLAPPED again{};
    EXPECT_FALSE(ConnectNamedPipe(s, &again));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
    EXPECT_EQ(SyncRead(s), "first");
    EXPECT_EQ(c.Next(100).ov, nullptr);
    CloseHandle(k);
    CloseHandle(s);
}

// Runs every BytePipe test three times, once for each way of learning about a completion, and
// names the runs after it.
INSTANTIATE_TEST_SUITE_P(Targets, BytePipe, ::testing::Values(Via::Port, Via::Routine, Via::Event),
                         [](const auto& info) { return std::string(ViaName(info.param)); });

TEST_F(PipeFolder, DisconnectEndsWaitingRequestsAndTheConnection) {
    HANDLE s = Server("disc");
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    PendingConnect pc(s);
    HANDLE k = Client("disc");
    ASSERT_NE(k, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(pc.Done());
    Completions c(Via::Event);
    char buf[16];
    OVERLAPPED rd{};
    StartRead(c, s, buf, sizeof buf, &rd);
    // The server's waiting read ends as not connected, while the client at the other end sees a
    // broken pipe.
    EXPECT_TRUE(DisconnectNamedPipe(s));
    const Completion got = c.Next();
    ASSERT_EQ(got.ov, &rd);
    EXPECT_EQ(got.status, ERROR_PIPE_NOT_CONNECTED);
    char one = 0;
    DWORD n = 0;
    EXPECT_FALSE(ReadFile(k, &one, 1, &n, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    CloseHandle(k);
    CloseHandle(s);
}

// ---- message pipes ----

TEST_F(PipeFolder, MessagesKeepTheirBoundariesAndALongOneIsReadInParts) {
    HANDLE s = Server("msgs", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    PendingConnect pc(s);
    HANDLE k = Client("msgs");
    ASSERT_NE(k, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(pc.Done());
    // Thirty characters: the read of 10 takes abcdefghij and reports ERROR_MORE_DATA, and the next
    // read gets the remaining 20 with status 0.
    const std::string thirty = "abcdefghij0123456789ABCDEFGHIJ";
    SyncWrite(k, thirty);
    SyncWrite(k, "short");
    SyncWrite(k, "again");

    Completions c(Via::Event);
    char buf[64] = {};
    OVERLAPPED rd{};
    StartRead(c, s, buf, 10, &rd);
    Completion got = c.Next();
    ASSERT_EQ(got.ov, &rd);
    EXPECT_EQ(got.status, ERROR_MORE_DATA);
    EXPECT_EQ(std::string(buf, got.bytes), thirty.substr(0, 10));
    DWORD n = 0;
    // The call returns FALSE for a partial message but still fills in the count, so the 10 bytes
    // in the buffer are valid.
    EXPECT_FALSE(GetOverlappedResult(s, &rd, &n, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(n, 10u);
    StartRead(c, s, buf, sizeof buf, &rd);
    got = c.Next();
    EXPECT_EQ(got.status, 0u);
    EXPECT_EQ(std::string(buf, got.bytes), thirty.substr(10));
    // Both messages are waiting already, and the buffer would hold them together. Getting just one
    // shows that the boundary is kept.
    EXPECT_EQ(SyncRead(s), "short");
    EXPECT_EQ(SyncRead(s), "again");
    CloseHandle(k);
    CloseHandle(s);
}

TEST_F(PipeFolder, SocatTalksToAMessagePipe) {
    HANDLE s = Server("socat", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    PendingConnect pc(s);
    // Socket type 5 is SOCK_SEQPACKET on Linux, which keeps message boundaries as this pipe does.
    // The -t 10 makes socat stay up to ten seconds for the answer after its own input has ended.
    Peer socat("printf ping | socat -t 10 - UNIX-CONNECT:" + PathOf("socat") + ",type=5 2>&1");
    ASSERT_TRUE(pc.Done()) << "socat never came";
    SyncWrite(s, "pong\n");
    EXPECT_EQ(SyncRead(s), "ping");
    EXPECT_EQ(socat.Line(), "pong");
    CloseHandle(s);
}

// ---- instances and names in use ----

TEST_F(PipeFolder, OneListeningInstancePerNameAndTheNameIsFreeAfterTheAccept) {
    HANDLE s = Server("one");
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    // Four instances are allowed, yet a second listener on the name is refused while the first
    // still listens. The error depends on the flag: access denied when the caller insists on being
    // first, busy otherwise.
    EXPECT_EQ(Server("one", 0, kDuplex | FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Server("one"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    PendingConnect pc(s);
    HANDLE k = Client("one");
    ASSERT_NE(k, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(pc.Done());
    EXPECT_EQ(Client("one"), INVALID_HANDLE_VALUE) << "the path stays after the accept";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The accepted connection no longer holds the name, so even a caller that insists on being
    // first can take it, and the old connection keeps working.
    HANDLE next = Server("one", 0, kDuplex | FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(next, INVALID_HANDLE_VALUE) << GetLastError();
    SyncWrite(k, "still");
    EXPECT_EQ(SyncRead(s), "still");
    CloseHandle(next);
    CloseHandle(k);
    CloseHandle(s);
}

TEST_F(PipeFolder, ASocketOfADeadProcessIsTakenOverAndALiveOneIsBusy) {
    ASSERT_EQ(mkdir(m_folder.c_str(), 0700), 0);
    // The pid is printed after listen, so once the test has read it the socket is known to be
    // accepting. PATH is replaced for each use.
    const std::string bind =
        "import os,socket,time\ns=socket.socket(socket.AF_UNIX)\ns.bind(\"PATH\")\ns.listen(1)\n"
        "print(os.getpid())\ntime.sleep(60)\n";
    const auto script = [&](const std::string& rest) {
        std::string s = bind;
        s.replace(s.find("PATH"), 4, PathOf(rest));
        return s;
    };
    {
        Peer dead(Python("", script("stale")));
        const pid_t pid = dead.TakePid();
        ASSERT_GT(pid, 0);
        // SIGKILL gives the script no chance to remove its socket file. Leaving the block waits
        // for the process to end, so the file has no listener when Server tries the name.
        kill(pid, SIGKILL);
        dead.Forget();
    }
    HANDLE s = Server("stale");
    EXPECT_NE(s, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(s);

    Peer live(Python("", script("live")));
    ASSERT_GT(live.TakePid(), 0);
    // The same script left running: a live listener must not be displaced, and the errors match
    // those for a listener of this layer.
    EXPECT_EQ(Server("live", 0, kDuplex | FILE_FLAG_FIRST_PIPE_INSTANCE), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Server("live"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
}

TEST_F(PipeFolder, AFullBacklogIsBusy) {
    HANDLE s = Server("full", 0, kDuplex, 1);
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    std::vector<HANDLE> clients;
    DWORD error = 0;
    // No connect is posted, so the clients pile up until the backlog is full. The next one has to
    // fail as busy and not block; the limit of 16 ends the loop if that does not happen.
    for (int i = 0; i < 16 && error == 0; ++i) {
        HANDLE k = Client("full");
        if (k == INVALID_HANDLE_VALUE) {
            error = GetLastError();
        } else {
            clients.push_back(k);
        }
    }
    EXPECT_EQ(error, ERROR_PIPE_BUSY);
    for (HANDLE k : clients) CloseHandle(k);
    CloseHandle(s);
}

// ---- other users and passed descriptors ----

TEST_F(PipeFolder, AnotherUserIsDroppedAndTheAcceptWaitsForTheNextClient) {
    HANDLE s = Server("uid");
    ASSERT_NE(s, INVALID_HANDLE_VALUE);
    PendingConnect pc(s);
    // Prints the error number if connecting fails. Otherwise it prints how many bytes arrived,
    // where 0 means that the server closed the connection.
    const std::string client =
        "import socket\ns=socket.socket(socket.AF_UNIX)\n"
        "try:\n s.connect(\"" +
        PathOf("uid") +
        "\")\nexcept OSError as e:\n print(\"errno\", e.errno)\n"
        " raise SystemExit\nprint(\"connected\")\nprint(\"got\", len(s.recv(16)))\n";
    {
        // With the override the connection succeeds, so the server itself has to notice the
        // foreign user and close it.
        Peer intruder(Python(std::string(kAsNobody) + kOverride, client));
        EXPECT_EQ(intruder.Line(), "connected");
        EXPECT_EQ(intruder.Line(), "got 0") << "the server kept a connection of another user";
    }
    {
        Peer noCaps(Python(kAsNobody, client));
        // Without the override the file modes already stop the foreign user: errno 13 is EACCES on
        // Linux.
        EXPECT_EQ(noCaps.Line(), "errno 13");
    }
    // The dropped connection must not have completed the pending connect, which then goes to the
    // next client of the right user.
    EXPECT_FALSE(pc.Done(0)) << "the accept ended on another user's connection";
    HANDLE k = Client("uid");
    ASSERT_NE(k, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(pc.Done());
    CloseHandle(k);
    CloseHandle(s);
}

TEST_F(PipeFolder, AServerOfAnotherUserIsRefusedByTheClient) {
    ASSERT_EQ(mkdir(m_folder.c_str(), 0700), 0);
    // The override lets the foreign user create its socket inside the private folder. Mode 0666
    // opens the socket to everyone, so the refusal below rests on who owns the server and not on
    // file permissions.
    const std::string server = "import os,socket,time\ns=socket.socket(socket.AF_UNIX)\ns.bind(\"" +
                               PathOf("foreign") + "\")\nos.chmod(\"" + PathOf("foreign") +
                               "\", 0o666)\ns.listen(4)\nprint(os.getpid())\ntime.sleep(60)\n";
    Peer foreign(Python(std::string(kAsNobody) + kOverride, server));
    ASSERT_GT(foreign.TakePid(), 0);
    EXPECT_EQ(Client("foreign"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

// Lists what each open descriptor of this process points to, so a test can recognise a passed file
// by its path. readlink adds no closing zero, so the returned length is used.
std::vector<std::string> OpenFdTargets() {
    std::vector<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        char link[PATH_MAX] = {};
        const std::string entry = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(entry.c_str(), link, sizeof link - 1);
        if (n > 0) out.emplace_back(link, static_cast<size_t>(n));
    }
    if (d != nullptr) closedir(d);
    return out;
}

TEST_F(PipeFolder, DescriptorsAPeerSendsAreClosedOnArrivalOrWithTheHandle) {
    for (const DWORD mode : {DWORD{0}, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE}) {
        SCOPED_TRACE(mode);
        HANDLE s = Server("fds", mode);
        ASSERT_NE(s, INVALID_HANDLE_VALUE);
        PendingConnect pc(s);
        // One file per mode, so a descriptor left from the first round cannot be mistaken for one
        // of the second.
        const std::string marker = m_root + "/passed-" + std::to_string(mode);
        const std::string type = mode != 0 ? "socket.SOCK_SEQPACKET" : "socket.SOCK_STREAM";
        // Sends the same file twice along with four bytes of data, so closing just one of the two
        // descriptors would be noticed. The last recv keeps the sender alive until the server
        // closes.
        const std::string sender = "import os,socket\nf=open(\"" + marker +
                                   "\",\"w\")\ns=socket.socket(socket.AF_UNIX," + type + ")\ns.connect(\"" +
                                   PathOf("fds") +
                                   "\")\nprint(os.getpid())\n"
                                   "socket.send_fds(s,[b\"hand\"],[f.fileno(),f.fileno()])\ns.recv(1)\n";
        Peer py(Python("", sender));
        ASSERT_TRUE(pc.Done()) << py.Line();
        const pid_t pid = py.TakePid();
        // Passed descriptors arrive together with the data, so this read brings them into the
        // process.
        EXPECT_EQ(SyncRead(s), "hand");
        ULONG client = 0;
        EXPECT_TRUE(GetNamedPipeClientProcessId(s, &client));
        EXPECT_EQ(client, static_cast<ULONG>(pid));
        // A message pipe closes them on arrival; a byte pipe holds at most eight for the section taker,
        // until its handle closes.
        if (mode != 0) {
            for (const std::string& target : OpenFdTargets()) EXPECT_NE(target, marker);
        }
        CloseHandle(s);
        // Once the handle is closed, neither kind of pipe may have left a passed descriptor open.
        for (const std::string& target : OpenFdTargets()) EXPECT_NE(target, marker);
        // Closing the server ended the script's last recv, so it exits by itself and needs no
        // signal.
        py.Forget();
    }
}

}  // namespace
