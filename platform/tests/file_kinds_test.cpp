// CreateFileA beyond regular files (names, FIFOs, devices, directories, flags) and overlapped I/O on each
// kind.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "socket_test_util.h"

namespace {

using namespace sockets;

// A directory of its own for each test, so names such as "f" or "d" cannot clash. It is deleted
// with its contents at the end, FIFOs included.
class Folder {
public:
    Folder() {
        char tmpl[] = "/tmp/pal-kinds-XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~Folder() {
        const std::string cmd = "rm -rf '" + m_path + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_path;
    }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The fds of this process that name target, from /proc/self/fd.
std::vector<int> FdsOf(const std::string& target) {
    std::vector<int> fds;
    DIR* d = opendir("/proc/self/fd");
    // A failed opendir makes the condition null at once, so the result is empty. The entries "."
    // and ".." are not links; readlink fails on them and they are passed over.
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        char link[PATH_MAX] = {};
        const std::string entry = std::string("/proc/self/fd/") + e->d_name;
        // readlink adds no terminator, so the string is built from the returned length.
        const ssize_t n = readlink(entry.c_str(), link, sizeof link - 1);
        if (n > 0 && target == std::string(link, static_cast<size_t>(n))) fds.push_back(std::atoi(e->d_name));
    }
    if (d != nullptr) closedir(d);
    return fds;
}

// The octal "flags:" line of /proc/self/fdinfo/fd.
long FdFlags(int fd) {
    // Reads word by word until the "flags:" label and parses the next word in base 8. The result
    // can be tested against the O_ constants; -1 means that no such line was found.
    std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
    std::string key;
    while (in >> key) {
        if (key == "flags:") {
            std::string octal;
            in >> octal;
            return std::stol(octal, nullptr, 8);
        }
    }
    return -1;
}

// One row of the table below: the arguments of a CreateFileA call and the error it must give. The
// text in what labels a failure.
struct OpenCase {
    const char* what;
    std::string name;
    DWORD access;
    DWORD disposition;
    DWORD flags;
    DWORD error;  // 0: opens
};

TEST(FileKinds, CreateFileOpensEveryKindAndAnswersWindowsCodes) {
    Folder dir;
    // The folder holds a FIFO, a regular file and a subfolder for the rows to open. "none" is
    // deliberately not made: it serves as the missing directory and as the missing folder on the
    // way.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::ofstream(dir / "plain") << "x";
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    const DWORD rw = GENERIC_READ | GENERIC_WRITE;
    const DWORD backup = FILE_FLAG_BACKUP_SEMANTICS;
    const std::vector<OpenCase> cases = {
        {"device prefix on an absolute path", "\\\\.\\" + (dir / "plain"), GENERIC_READ, OPEN_EXISTING, 0, 0},
        {"a backslash is a name byte", dir / "a\\b", rw, CREATE_NEW, 0, 0},
        {"FIFO for reading, no writer", dir / "fifo", GENERIC_READ, OPEN_EXISTING, 0, 0},
        {"FIFO for writing, no reader", dir / "fifo", GENERIC_WRITE, OPEN_EXISTING, 0,
         ERROR_PIPE_NOT_CONNECTED},
        {"/dev/zero", "/dev/zero", GENERIC_READ, OPEN_EXISTING, 0, 0},
        {"/dev/null", "\\\\.\\/dev/null", rw, OPEN_EXISTING, 0, 0},
        {"directory for listing", dir / "sub", FILE_LIST_DIRECTORY, OPEN_EXISTING, backup, 0},
        {"regular file for listing", dir / "plain", FILE_LIST_DIRECTORY, OPEN_EXISTING, backup,
         ERROR_DIRECTORY},
        {"missing directory", dir / "none", FILE_LIST_DIRECTORY, OPEN_EXISTING, backup, ERROR_FILE_NOT_FOUND},
        {"missing folder on the way", dir / "none/sub", FILE_LIST_DIRECTORY, OPEN_EXISTING, backup,
         ERROR_PATH_NOT_FOUND},
        {"directory without backup semantics", dir / "sub", GENERIC_READ, OPEN_EXISTING, 0,
         ERROR_ACCESS_DENIED},
        {"another machine", "\\\\host\\share\\x", GENERIC_READ, OPEN_EXISTING, 0, ERROR_BAD_NETPATH},
        {"a pipe name is no file", "\\\\.\\pipe\\x", GENERIC_READ, OPEN_EXISTING, 0, ERROR_FILE_NOT_FOUND},
        {"write through and sequential", dir / "ws", rw, CREATE_ALWAYS,
         FILE_FLAG_WRITE_THROUGH | FILE_FLAG_SEQUENTIAL_SCAN, 0},
        {"random access", dir / "ra", rw, OPEN_ALWAYS, FILE_FLAG_RANDOM_ACCESS, 0},
    };
    for (const OpenCase& c : cases) {
        // /proc/self/fd shows the plain path, so a leading device prefix of four characters is cut
        // off: \\.\/dev/null is looked up as /dev/null.
        std::string target = c.name.rfind("\\\\.\\", 0) == 0 ? c.name.substr(4) : c.name;
        // The process may already have the target open, /dev/null for example. Noting those
        // descriptors first lets the check below count the new one alone.
        const std::vector<int> before = FdsOf(target);
        // An arbitrary code, so that a row expecting an error cannot pass on one left over from
        // the row before.
        SetLastError(12345);
        HANDLE h = CreateFileA(c.name.c_str(), c.access, 7, nullptr, c.disposition, c.flags, nullptr);
        // Taken at once, before the checks and look-ups below can change it.
        const DWORD error = GetLastError();
        if (c.error != 0) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
            EXPECT_EQ(error, c.error) << c.what;
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.what << ": " << error;
        std::vector<int> fds = FdsOf(target);
        // What remains are the descriptors that this call added. Exactly one is allowed, so an
        // extra descriptor leaked while opening would fail the row.
        std::erase_if(fds,
                      [&](int fd) { return std::find(before.begin(), before.end(), fd) != before.end(); });
        ASSERT_EQ(fds.size(), 1u) << c.what;
        // Close-on-exec keeps the descriptor out of programs that this process starts.
        for (int fd : fds) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << c.what;
        if (c.flags & FILE_FLAG_WRITE_THROUGH) {
            // Write-through has to show in the kernel's own flags for the descriptor, not just be
            // accepted by the call.
            EXPECT_NE(FdFlags(fds.back()) & O_DSYNC, 0) << c.what;
        }
        EXPECT_TRUE(CloseHandle(h)) << c.what;
    }
    struct stat st {};
    // On Linux a backslash is an ordinary character in a name, so the row above must have made one
    // file called a\b and not a file b in a folder a.
    EXPECT_EQ(stat((dir / "a\\b").c_str(), &st), 0) << "the name holding a backslash";
    EXPECT_NE(stat((dir / "a").c_str(), &st), 0) << "no folder a was made";
}

TEST(FileKinds, DispositionsKeepTheirCodes) {
    Folder dir;
    const std::string path = dir / "d";
    struct Step {
        DWORD disposition;
        DWORD error;  // last error after the call; INVALID when it fails
        bool opens;
    };
    // The order matters, as each step meets the file that the earlier ones left: missing for the
    // first two, created by the third, present afterwards. The test does not reset the last error
    // between steps, so a successful open that expects 0 has to clear the code left by the step
    // before.
    const Step steps[] = {
        {OPEN_EXISTING, ERROR_FILE_NOT_FOUND, false},
        {TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND, false},
        {CREATE_NEW, 0, true},
        {CREATE_NEW, ERROR_FILE_EXISTS, false},
        {OPEN_ALWAYS, ERROR_ALREADY_EXISTS, true},
        {CREATE_ALWAYS, ERROR_ALREADY_EXISTS, true},
        {TRUNCATE_EXISTING, 0, true},
        {OPEN_EXISTING, 0, true},
    };
    for (const Step& s : steps) {
        HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, s.disposition, 0, nullptr);
        EXPECT_EQ(GetLastError(), s.error) << s.disposition;
        EXPECT_EQ(h != INVALID_HANDLE_VALUE, s.opens) << s.disposition;
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
}

TEST(FileKinds, NoBufferingAsksForODirectAndDeleteOnCloseUnlinks) {
    Folder dir;
    const std::string path = dir / "direct";
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_FLAG_NO_BUFFERING | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::vector<int> fds = FdsOf(path);
    ASSERT_EQ(fds.size(), 1u);
    if ((FdFlags(fds[0]) & O_DIRECT) == 0) {
        // Only where the file system refuses it.
        const int probe = open(path.c_str(), O_RDONLY | O_DIRECT);
        EXPECT_LT(probe, 0);
        EXPECT_EQ(errno, EINVAL);
        if (probe >= 0) close(probe);
    }
    HANDLE second = nullptr;
    // Both handles refer to the same open file, so closing the first must not delete it yet. The
    // unlink belongs to the last close.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &second, 0, FALSE, 2));
    CloseHandle(h);
    EXPECT_EQ(access(path.c_str(), F_OK), 0) << "a handle is still open";
    CloseHandle(second);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "gone after the last handle";
}

// Runs each test through a port, a routine and an event. Read and Write hide which call starts a
// request, and the tests then take the result from c the same way for all three.
class StreamIo : public ::testing::TestWithParam<Via> {
protected:
    void Read(HANDLE h, void* buf, DWORD n, OVERLAPPED* ov) {
        auto routine = c.Prepare(ov);
        if (routine != nullptr) {
            ASSERT_TRUE(ReadFileEx(h, buf, n, ov, routine));
        } else if (!ReadFile(h, buf, n, nullptr, ov)) {
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
        }
    }
    // Started requests complete through the target, also when they finished at once.
    BOOL Write(HANDLE h, const void* buf, DWORD n, OVERLAPPED* ov) {
        auto routine = c.Prepare(ov);
        if (routine != nullptr) return WriteFileEx(h, buf, n, ov, routine);
        // The last error is looked at only when WriteFile returned FALSE, as it means nothing
        // after a success.
        return WriteFile(h, buf, n, nullptr, ov) || GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING);
    }
    Completions c{GetParam()};
    Folder dir;
};

TEST_P(StreamIo, AFifoReadWaitsForTheWriterAndEndsWith109) {
    const std::string fifo = dir / "f";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened before any writer exists. The call must return all the same, though a plain blocking
    // open of a FIFO would wait for the other end.
    HANDLE h =
        CreateFileA(fifo.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    c.Attach(reinterpret_cast<SOCKET>(h));
    // Opening for writing does not block here, because the handle above already holds the reading
    // end.
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    char buf[16] = {};
    OVERLAPPED ov{};
    Read(h, buf, sizeof buf, &ov);
    EXPECT_EQ(c.Next(100).ov, nullptr) << "nothing written yet";
    ASSERT_EQ(write(writer, "hello", 5), 5);
    Completion d = c.Next();
    EXPECT_EQ(d.ov, &ov);
    EXPECT_EQ(d.status, 0u);
    // The buffer has room for 16 bytes but the read ends with the 5 that were there; it does not
    // wait to be filled.
    EXPECT_EQ(std::string(buf, d.bytes), "hello");

    // The buffer and the OVERLAPPED may be used again, since the first request's completion has
    // been taken.
    Read(h, buf, sizeof buf, &ov);
    // This was the FIFO's one writer, so the waiting read sees the end of the stream and gets 109,
    // not a success with 0 bytes.
    close(writer);
    d = c.Next();
    EXPECT_EQ(d.ov, &ov);
    EXPECT_EQ(d.status, ERROR_BROKEN_PIPE);
    EXPECT_EQ(c.Next(50).ov, nullptr) << "one completion per request";
    CloseHandle(h);
}

TEST_P(StreamIo, AWaitingFifoReadCancelsWith995) {
    const std::string fifo = dir / "f";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    HANDLE h =
        CreateFileA(fifo.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    c.Attach(reinterpret_cast<SOCKET>(h));
    // The writer stays open and silent. Without it the read could end as a broken pipe, and the
    // cancellation would not be what finished it.
    const int writer = open(fifo.c_str(), O_WRONLY);
    char buf[8];
    OVERLAPPED ov{};
    Read(h, buf, sizeof buf, &ov);
    EXPECT_TRUE(CancelIoEx(h, &ov));
    const Completion d = c.Next();
    EXPECT_EQ(d.ov, &ov);
    EXPECT_EQ(d.status, ERROR_OPERATION_ABORTED);
    EXPECT_EQ(c.Next(50).ov, nullptr);
    close(writer);
    CloseHandle(h);
}

TEST_P(StreamIo, AWriteWhoseReaderLeftGives232AndTheProcessLives) {
    const std::string fifo = dir / "f";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets the reading end open with no writer present. It has to come first, because
    // CreateFileA refuses a FIFO for writing while nobody reads it.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    HANDLE h =
        CreateFileA(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    c.Attach(reinterpret_cast<SOCKET>(h));
    OVERLAPPED ov{};
    ASSERT_TRUE(Write(h, "abc", 3, &ov));
    Completion d = c.Next();
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.bytes, 3u);
    // The last reader goes. Linux answers a further write with EPIPE and by default a SIGPIPE that
    // ends the process, so reaching the checks below also proves that the signal did no harm.
    close(reader);
    OVERLAPPED gone{};
    auto routine = c.Prepare(&gone);
    const BOOL ok = routine != nullptr ? WriteFileEx(h, "abc", 3, &gone, routine)
                                       : WriteFile(h, "abc", 3, nullptr, &gone);
    EXPECT_FALSE(ok);
    EXPECT_EQ(GetLastError(), ERROR_NO_DATA);  // failed at once: reported by the call
    // A request that failed in the call itself must not deliver a completion as well.
    EXPECT_EQ(c.Next(50).ov, nullptr);
    CloseHandle(h);
}

TEST_P(StreamIo, PoolDevicesFillReadsAndEndAt38) {
    HANDLE zero =
        CreateFileA("/dev/zero", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(zero, INVALID_HANDLE_VALUE);
    c.Attach(reinterpret_cast<SOCKET>(zero));
    // Filled with 'x' first, so that counting 4096 zero bytes afterwards proves that the read
    // wrote the whole buffer.
    std::vector<char> buf(4096, 'x');
    OVERLAPPED ov{};
    Read(zero, buf.data(), 4096, &ov);
    Completion d = c.Next();
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.bytes, 4096u);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), '\0'), 4096);
    CloseHandle(zero);

    HANDLE null =
        CreateFileA("/dev/null", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(null, INVALID_HANDLE_VALUE);
    // The same target takes a second handle once the first is closed, and the OVERLAPPED is used
    // again after its completion.
    c.Attach(reinterpret_cast<SOCKET>(null));
    Read(null, buf.data(), 16, &ov);
    d = c.Next();
    // /dev/null has nothing to read, so it behaves like a file read at its end.
    EXPECT_EQ(d.status, ERROR_HANDLE_EOF);
    CloseHandle(null);
}

INSTANTIATE_TEST_SUITE_P(Targets, StreamIo, ::testing::Values(Via::Port, Via::Routine, Via::Event),
                         [](const auto& row) { return std::string(ViaName(row.param)); });

TEST(FileKinds, ASecondAssociationFailsAndChangesNothing) {
    HANDLE zero = CreateFileA("/dev/zero", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    HANDLE other = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    EXPECT_EQ(CreateIoCompletionPort(zero, port, 1, 0), port);
    // Neither the port already in use nor a different one is accepted the second time.
    for (HANDLE again : {port, other}) {
        EXPECT_EQ(CreateIoCompletionPort(zero, again, 2, 0), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    char buf[8];
    OVERLAPPED ov{};
    // The read shows which association holds. Its packet must reach the first port under key 1,
    // not the key 2 of the refused attempts.
    EXPECT_FALSE(ReadFile(zero, buf, sizeof buf, nullptr, &ov));
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* got = nullptr;
    EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &got, 10000));
    EXPECT_EQ(got, &ov);
    EXPECT_EQ(key, 1u);
    for (HANDLE h : {zero, port, other}) CloseHandle(h);
}

// A loop device over a file with a pattern: reads land at their offsets.
TEST(FileKinds, ABlockDeviceReadsAtItsOffsets) {
    if (access("/dev/loop-control", F_OK) != 0) GTEST_SKIP() << "the kernel offers no /dev/loop-control";
    Folder dir;
    const std::string image = dir / "img";
    {
        std::ofstream out(image, std::ios::binary);
        // 256 blocks of 4096 bytes make 1 MiB. Each block repeats one letter, so a byte tells its
        // block: block 7 is 'H', and block 255 is 'V' because 255 % 26 is 21.
        for (int block = 0; block < 256; ++block)
            out << std::string(4096, static_cast<char>('A' + block % 26));
    }
    // losetup takes the first free loop device, binds it to the image and prints the device's
    // name.
    const std::string cmd = "losetup -f --show '" + image + "'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    const bool got = fgets(line, sizeof line, p) != nullptr;
    // Closed before the assertion, so that the pipe is released on failure too and the exit code
    // can be checked with the output.
    const int rc = pclose(p);
    ASSERT_TRUE(got && rc == 0) << "losetup failed (needs root)";
    std::string loop(line);
    // Cuts the newline that fgets keeps: "/dev/loop0\n" becomes "/dev/loop0".
    loop.erase(loop.find_last_not_of("\n") + 1);
    HANDLE h =
        CreateFileA(loop.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    // EXPECT and not ASSERT, because an early return would skip the detach at the end and leave
    // the loop device bound.
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    if (h != INVALID_HANDLE_VALUE) {
        Completions c(Via::Port);
        c.Attach(reinterpret_cast<SOCKET>(h));
        for (const uint64_t block : {0u, 7u, 255u}) {
            std::vector<char> buf(4096);
            OVERLAPPED ov{};
            c.Prepare(&ov);
            // Block 255 gives offset 1044480, the last block of the image. The offset is set after
            // Prepare, which is handed the same OVERLAPPED.
            ov.Offset = static_cast<DWORD>(block * 4096);
            EXPECT_FALSE(ReadFile(h, buf.data(), 4096, nullptr, &ov));
            const Completion d = c.Next();
            EXPECT_EQ(d.status, 0u);
            EXPECT_EQ(d.bytes, 4096u);
            // The first and the last byte are both checked, so a read that starts or ends in a
            // neighbouring block is noticed.
            EXPECT_EQ(buf[0], static_cast<char>('A' + block % 26)) << block;
            EXPECT_EQ(buf[4095], static_cast<char>('A' + block % 26)) << block;
        }
        CloseHandle(h);
    }
    // The handle is closed by now, so the device can be detached. The image file goes afterwards
    // with the folder.
    EXPECT_EQ(std::system(("losetup -d " + loop).c_str()), 0);
}

}  // namespace
