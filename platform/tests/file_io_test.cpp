/*
 * Checks overlapped file transfers, cancellation, the file workers, create dispositions and
 * TransmitFile against real files and sockets. A typical test makes a TempDir, opens a handle,
 * ties it or a socket to a completion target, starts requests and compares the completions with
 * what it asked for. The parameterised suites repeat the same steps for several Via values through
 * Completions, with Attach before the first request and Prepare before each one. An OVERLAPPED and
 * its buffer must stay in place until their completion has been taken. HoldFileWorkers and
 * DenyTransmitFile change state that outlives a test, so a test that turns one on turns it off
 * again.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "pal/sysinfo.h"
#include "socket_test_util.h"
#include "tavrin_test/wait_until.h"

extern char** environ;

namespace {

using namespace sockets;

// Owns one directory under /tmp. Handles into it are closed before the test returns, and the
// destructor then deletes the whole tree.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/pal-files-XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() {
        const std::string cmd = "rm -rf '" + m_path + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_path;
    }
    std::string File(const char* name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Splits a 64-bit position into the two halves an OVERLAPPED carries: 4096 gives Offset 4096 and
// OffsetHigh 0, while 1 << 32 would give Offset 0 and OffsetHigh 1. The other fields stay zero.
OVERLAPPED At(uint64_t offset) {
    OVERLAPPED ov{};
    ov.Offset = static_cast<DWORD>(offset);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return ov;
}

class FileIo : public ::testing::TestWithParam<Via> {};

// Issues one overlapped transfer through the target kind under test.
void Issue(Completions& c, HANDLE f, void* buf, DWORD n, OVERLAPPED* ov, bool write) {
    // The position is saved before Prepare gets the OVERLAPPED and is put back afterwards, so the
    // transfer uses the caller's offset whatever Prepare writes there.
    const OVERLAPPED where = *ov;
    auto routine = c.Prepare(ov);
    ov->Offset = where.Offset;
    ov->OffsetHigh = where.OffsetHigh;
    if (routine != nullptr) {
        // The Ex calls return TRUE once the request has started; its result arrives later through
        // the routine.
        ASSERT_TRUE(write ? WriteFileEx(f, buf, n, ov, routine) : ReadFileEx(f, buf, n, ov, routine));
    } else {
        // Without a routine the request has to report itself as pending. A transfer that finished
        // inside the call would fail this check.
        ASSERT_FALSE(write ? WriteFile(f, buf, n, nullptr, ov) : ReadFile(f, buf, n, nullptr, ov));
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    }
}

TEST_P(FileIo, TransfersLandAtTheOffsetAndEndOfFileIs38) {
    TempDir dir;
    Completions c(GetParam());
    HANDLE f = CreateFileA(dir.File("data.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // Attach is declared for sockets, so the file handle is cast. It has to come before the first
    // transfer, or a port would not hear of that transfer.
    c.Attach(reinterpret_cast<SOCKET>(f));
    char text[] = "overlapped";
    OVERLAPPED w = At(4096);
    Issue(c, f, text, 10, &w, true);
    Completion d = c.Next();
    EXPECT_EQ(d.ov, &w);
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.bytes, 10u);
    DWORD n = 0;
    // The request is already complete, so FALSE (do not wait) must still give the result.
    EXPECT_TRUE(GetOverlappedResult(f, &w, &n, FALSE));
    EXPECT_EQ(n, 10u);

    char back[32] = {};
    // Starts four bytes into "overlapped", past "over". The file ends after six more bytes, so a
    // request for 32 succeeds with 6.
    OVERLAPPED r = At(4096 + 4);
    Issue(c, f, back, sizeof back, &r, false);
    d = c.Next();
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.bytes, 6u);
    EXPECT_EQ(std::string(back, 6), "lapped");

    // The file is 4106 bytes long, so a read at 1048576 starts past its end. It completes with an
    // error and 0 bytes, unlike the short read above.
    OVERLAPPED eof = At(1 << 20);
    Issue(c, f, back, sizeof back, &eof, false);
    d = c.Next();
    EXPECT_EQ(d.status, ERROR_HANDLE_EOF);
    EXPECT_EQ(d.bytes, 0u);
    // A null OVERLAPPED after 30 ms means that no further completion arrived: three requests,
    // three completions.
    EXPECT_EQ(c.Next(30).ov, nullptr);
    CloseHandle(f);
}

INSTANTIATE_TEST_SUITE_P(Targets, FileIo, ::testing::Values(Via::Port, Via::Routine, Via::Event),
                         [](const auto& row) { return std::string(ViaName(row.param)); });

TEST(Files, QueuedPoolRequestsCancelWith995AndEveryOneCompletesOnce) {
    TempDir dir;
    HANDLE f = CreateFileA(dir.File("c.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f, "0123456789", 10, &written, nullptr));
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(f, port, 3, 0), port);
    constexpr int kRequests = 500;
    // Sized once and never grown, because pending requests keep pointers into both vectors. The
    // element addresses also serve to recover a request's index later.
    std::vector<OVERLAPPED> ovs(kRequests);
    std::vector<char> bufs(kRequests * 4);
    // With the workers held, the requests stay in the queue, so the cancel below is sure to find
    // the last one still waiting.
    pal::HoldFileWorkers(true);
    for (int i = 0; i < kRequests; ++i) ReadFile(f, &bufs[i * 4], 4, nullptr, &ovs[i]);
    EXPECT_TRUE(CancelIoEx(f, &ovs[kRequests - 1]));  // queued: 995
    pal::HoldFileWorkers(false);
    // A null OVERLAPPED asks for every outstanding request of the handle to be cancelled, not for
    // one in particular.
    CancelIoEx(f, nullptr);  // racing the workers: each completes once either way
    std::vector<int> seen(kRequests, 0);
    int cancelled = 0;
    // Counts packets, not calls. A call returns at most 16, so 500 requests take at least 32
    // rounds, and a lost completion ends the test by the 10 second timeout.
    for (int got = 0; got < kRequests;) {
        OVERLAPPED_ENTRY e[16];
        ULONG n = 0;
        ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 16, &n, 10000, FALSE));
        for (ULONG k = 0; k < n; ++k) {
            // The distance from the start of the vector is the request's index. A second
            // completion of the same request would raise its count to 2.
            ++seen[e[k].lpOverlapped - ovs.data()];
            EXPECT_TRUE(e[k].Internal == 0 || e[k].Internal == ERROR_OPERATION_ABORTED);
            if (e[k].Internal == ERROR_OPERATION_ABORTED) ++cancelled;
        }
        got += static_cast<int>(n);
    }
    for (int s : seen) EXPECT_EQ(s, 1);
    // The request cancelled while the workers were held guarantees at least one, however the race
    // after the release went.
    EXPECT_GT(cancelled, 0);
    CloseHandle(f);
    CloseHandle(port);
}

// The layer's file workers alive now, by their thread name.
size_t FileWorkers() {
    size_t n = 0;
    // With an error_code the iterator's constructor reports a failure without throwing. A thread
    // that ends between the listing and the read has no comm file left to read and is simply not
    // counted.
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "pal-files") ++n;
    }
    return n;
}

TEST(Files, ManyRequestsGetWorkersSideBySideWhoLeaveWhenIdle) {
    TempDir dir;
    HANDLE f = CreateFileA(dir.File("w.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                           nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f, "0123456789abcdef", 16, &written, nullptr));
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(f, port, 3, 0), port);
    constexpr int kRequests = 64;
    std::vector<OVERLAPPED> ovs(kRequests);
    std::vector<char> bufs(kRequests * 4);
    // Held, none can finish: every queued request wants a worker of its own.
    pal::HoldFileWorkers(true);
    for (int i = 0; i < kRequests; ++i) {
        // Spreads the requests over the four 4-byte pieces of the 16-byte file: request 5 gets 5 %
        // 4 * 4 = 4, request 7 gets 12.
        ovs[i] = At(i % 4 * 4);
        ASSERT_FALSE(ReadFile(f, &bufs[i * 4], 4, nullptr, &ovs[i]));
    }
    // One worker per request, up to twice the processors.
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // The limit has a floor of 4: one processor gives max(4, 2) = 4, eight give 16.
    const size_t most = std::max<size_t>(4, 2 * info.dwNumberOfProcessors);
    EXPECT_TRUE(tavrin_test::WaitUntil([&] { return FileWorkers() >= most; }))
        << FileWorkers() << " workers for " << kRequests << " requests";
    // Checked while the workers are still held. After the release they could leave, and a count
    // above the limit might go unseen.
    EXPECT_LE(FileWorkers(), most);
    pal::HoldFileWorkers(false);
    for (int got = 0; got < kRequests;) {
        OVERLAPPED_ENTRY e[16];
        ULONG n = 0;
        ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 16, &n, 10000, FALSE));
        for (ULONG k = 0; k < n; ++k) {
            const auto i = e[k].lpOverlapped - ovs.data();
            EXPECT_EQ(e[k].Internal, 0u);
            // Completions may come in any order, so the expected piece is worked out from the
            // request's index: request 5 read at offset 4 and must hold "4567".
            EXPECT_EQ(std::string(&bufs[i * 4], 4), std::string("0123456789abcdef").substr(i % 4 * 4, 4));
        }
        got += static_cast<int>(n);
    }
    // Without work the extra workers leave; a few stay for the next request.
    EXPECT_TRUE(tavrin_test::WaitUntil([] { return FileWorkers() <= 4; })) << FileWorkers();
    EXPECT_GE(FileWorkers(), 1u);
    CloseHandle(f);
    CloseHandle(port);
}

TEST(Files, CreateDispositions) {
    TempDir dir;
    const std::string path = dir.File("d.txt");
    // The steps share one path and build on each other: the file is missing here, is created by
    // the first CREATE_NEW, and exists from then on.
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(f, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    // The open succeeded, yet the last error tells that the file was already there. It has to be
    // read before CloseHandle can change it.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    CloseHandle(f);
    // An empty name leaves the directory's own path with a slash at its end.
    EXPECT_EQ(CreateFileA(dir.File("").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);  // a folder is not a regular file
    // The dispositions run from 1 to 5, so 9 is none of them and is refused even though the file
    // exists.
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, 9, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Asks the socket's provider for the function by its GUID. A failed query gives null, which is
// what the denial test at the end looks for.
LPFN_TRANSMITFILE TransmitFileOf(SOCKET s) {
    GUID id = WSAID_TRANSMITFILE;
    LPFN_TRANSMITFILE fn = nullptr;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn, &bytes, nullptr,
                 nullptr) != 0) {
        return nullptr;
    }
    return fn;
}

TEST(Transmit, TenMegabytesWithHeadAndTailReachSocatExactly) {
    ASSERT_EQ(access("/usr/bin/socat", X_OK), 0) << "socat is not installed";
    TempDir dir;
    const std::string src = dir.File("src.bin");
    const std::string dst = dir.File("dst.bin");
    constexpr size_t kSize = 10 << 20;
    std::string body(kSize, '\0');
    // The i / 4096 term makes neighbouring blocks differ. Since 7 * 4096 is a multiple of 256, i *
    // 7 alone would repeat in each block, and a lost or swapped block could go unnoticed. With the
    // term, byte 0 is 0 and byte 4096 is 1.
    for (size_t i = 0; i < kSize; ++i) body[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    {
        // The inner scope closes the stream, which flushes it, before the file is opened for the
        // transfer.
        std::ofstream out(src, std::ios::binary);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    SOCKET l = Listener();
    const std::string target = "TCP4:127.0.0.1:" + std::to_string(PortOf(l));
    const std::string sink = "OPEN:" + dst + ",creat,trunc";
    // With -u socat copies one way, from the first address to the second: from the socket into the
    // destination file.
    const char* argv[] = {"socat", "-u", target.c_str(), sink.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/usr/bin/socat", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    SOCKET s = accept(l, nullptr, nullptr);
    ASSERT_NE(s, INVALID_SOCKET);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 9, 0), port);
    HANDLE f = CreateFileA(src.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    std::string head(100, 'H');
    std::string tail(100, 'T');
    TRANSMIT_FILE_BUFFERS tb{head.data(), 100, tail.data(), 100};
    LPFN_TRANSMITFILE transmit = TransmitFileOf(s);
    ASSERT_NE(transmit, nullptr);
    OVERLAPPED ov{};
    // The refused call must start nothing. The same OVERLAPPED is used again right after, and the
    // single packet expected below shows that this call queued none.
    EXPECT_FALSE(transmit(s, f, 0, 0, &ov, &tb, 1));  // flags other than 0
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // The transfer may finish inside the call or stay pending. Both ways its packet goes to the
    // port, so the code after this is the same.
    if (!transmit(s, f, 0, 0, &ov, &tb, 0)) {
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
    OVERLAPPED_ENTRY e[4];
    ULONG n = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 4, &n, 30000, FALSE));
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(e[0].lpOverlapped, &ov);
    EXPECT_EQ(e[0].Internal, 0u);
    EXPECT_EQ(e[0].dwNumberOfBytesTransferred, kSize + 200);
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 4, &n, 30, FALSE));  // one completion
    // Closing the socket gives socat its end of stream. Waiting for socat to exit then makes sure
    // that the destination is complete before it is read; without the close the wait would not
    // end.
    closesocket(s);
    int status = 0;
    waitpid(pid, &status, 0);
    std::ifstream in(dst, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got.size(), kSize + 200);
    // Compared inside EXPECT_TRUE so that a mismatch does not print ten megabytes.
    EXPECT_TRUE(got == head + body + tail);
    CloseHandle(f);
    CloseHandle(port);
    closesocket(l);
}

TEST(Transmit, AReaderLeavingMidwayEndsTheTransferWithAnError) {
    TempDir dir;
    const std::string src = dir.File("big.bin");
    {
        std::ofstream out(src, std::ios::binary);
        std::string chunk(1 << 20, 'z');
        // 32 MiB is far more than the reader takes before it leaves, so the transfer is still
        // under way when the connection goes.
        for (int i = 0; i < 32; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    Pair p = Connected();
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(p.a), port, 1, 0), port);
    HANDLE f = CreateFileA(src.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    OVERLAPPED ov{};
    if (!TransmitFile(p.a, f, 0, 0, &ov, nullptr, 0)) {
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
    char buf[4096];
    WSABUF b{sizeof buf, buf};
    DWORD got = 0;
    DWORD flags = 0;
    // Waits until some bytes have arrived, which proves that the transfer has begun. Failed reads
    // are repeated after 1 ms, for about ten seconds at most.
    for (int i = 0; i < 10000 && got == 0; ++i) {
        if (WSARecv(p.b, &b, 1, &got, &flags, nullptr, nullptr) != 0) {
            got = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Linger switched on with a time of zero makes closesocket reset the connection and not end it
    // in an orderly way, so the sender gets an error.
    const linger abort{1, 0};
    setsockopt(p.b, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    closesocket(p.b);
    OVERLAPPED_ENTRY e[1];
    ULONG n = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 1, &n, 30000, FALSE));
    EXPECT_EQ(e[0].lpOverlapped, &ov);
    // Any failure code will do. What counts is that the request completes, does not report
    // success, and counts fewer bytes than the file holds.
    EXPECT_NE(e[0].Internal, 0u);
    EXPECT_LT(e[0].dwNumberOfBytesTransferred, 32u << 20);
    closesocket(p.a);
    CloseHandle(f);
    CloseHandle(port);
}

// Reads n bytes from s, waiting in WSAPoll between reads.
std::string Drain(SOCKET s, size_t n) {
    // Returns what has arrived when the poll times out, the read fails or the peer closes, so the
    // caller has to compare the result. It can also be longer than n, because each read is
    // appended whole.
    std::string got;
    char buf[65536];
    while (got.size() < n) {
        WSAPOLLFD fd{s, POLLRDNORM, 0};
        if (WSAPoll(&fd, 1, 30000) != 1) break;
        WSABUF b{sizeof buf, buf};
        DWORD bytes = 0;
        DWORD flags = 0;
        if (WSARecv(s, &b, 1, &bytes, &flags, nullptr, nullptr) != 0) {
            if (WSAGetLastError() == WSAEWOULDBLOCK) continue;
            break;
        }
        if (bytes == 0) break;
        got.append(buf, bytes);
    }
    return got;
}

class TransmitTargets : public ::testing::TestWithParam<Via> {};

// The port engine takes the packet; the APC engine has no routine for a transmission and learns of its end
// through the OVERLAPPED's event.
TEST_P(TransmitTargets, HeadFileAndTailCompleteOnceWithTheTotal) {
    TempDir dir;
    const std::string src = dir.File("src.bin");
    std::string body(300000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 13 + i / 1000) & 0xFF);
    {
        std::ofstream out(src, std::ios::binary);
        out.write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    HANDLE f = CreateFileA(src.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    std::string head = "HEAD:";
    std::string tail = ":TAIL-END";
    struct Case {
        bool file;
        uint64_t offset;
        // A count of 0 stands for everything from the offset to the file's end.
        DWORD count;
        std::string expected;
    };
    // With a 5-byte head and a 9-byte tail the totals are 14, 200014 and 295014 bytes.
    const Case cases[] = {
        {false, 0, 0, head + tail},  // no file: head and tail alone
        {true, 1000, 200000, head + body.substr(1000, 200000) + tail},
        {true, 5000, 0, head + body.substr(5000) + tail},  // to the file's end
    };
    for (const Case& k : cases) {
        Pair p = Connected();
        Completions c(GetParam());
        c.Attach(p.a);
        std::string got;
        // The peer has to read while the transmission runs, or full socket buffers could stall it.
        // got belongs to this thread until the join below.
        std::thread reader([&] { got = Drain(p.b, k.expected.size()); });
        OVERLAPPED ov{};
        c.Prepare(&ov);
        // Set after Prepare, which is handed the whole OVERLAPPED. The largest offset here is
        // 5000, so the upper half is not needed.
        ov.Offset = static_cast<DWORD>(k.offset);
        TRANSMIT_FILE_BUFFERS tb{head.data(), static_cast<DWORD>(head.size()), tail.data(),
                                 static_cast<DWORD>(tail.size())};
        if (!TransmitFile(p.a, k.file ? f : nullptr, k.count, 0, &ov, &tb, 0)) {
            EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }
        const Completion done = c.Next(30000);
        EXPECT_EQ(done.ov, &ov) << k.expected.size();
        EXPECT_EQ(done.status, 0u);
        EXPECT_EQ(done.bytes, k.expected.size());
        EXPECT_EQ(c.Next(50).ov, nullptr);  // once
        reader.join();
        EXPECT_TRUE(got == k.expected) << got.size() << " of " << k.expected.size();
        closesocket(p.a);
        closesocket(p.b);
    }
    CloseHandle(f);
}

// Via::Routine is left out because TransmitFile takes no completion routine.
INSTANTIATE_TEST_SUITE_P(Engines, TransmitTargets, ::testing::Values(Via::Port, Via::Event),
                         [](const auto& row) { return std::string(ViaName(row.param)); });

TEST(Transmit, TheLookUpCanBeDenied) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(TransmitFileOf(s), nullptr);
    pal::DenyTransmitFile(true);
    EXPECT_EQ(TransmitFileOf(s), nullptr);
    // Lifted again at once, since other tests in this process need the look-up to succeed.
    pal::DenyTransmitFile(false);
    closesocket(s);
}

}  // namespace
