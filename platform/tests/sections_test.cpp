/*
 * Exercises shared memory sections through the Win32 file mapping calls and the pal functions that
 * pass them between processes as file descriptors. The tests create a section, map views of it,
 * and check either the bytes seen through those views or the error code of a refused call. One
 * test runs the test binary again as a child, sends it a section over a Unix socket and looks for
 * the child's reply in the shared bytes. The named tests also look at the files behind the names
 * in /dev/shm, so they depend on how a name becomes a path.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pal/kernel.h"

namespace {

constexpr size_t k64K = 64 * 1024;

// The whole size goes into the low DWORD with a high part of 0, so it has to stay below 4 GiB. A
// size of 0 gives a null handle, which one test relies on.
HANDLE Anonymous(size_t size) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                              nullptr);
}

TEST(Sections, TwoViewsShareBytes) {
    HANDLE s = Anonymous(k64K);
    ASSERT_NE(s, nullptr);
    // Length 0 maps the whole section, while the second view names its 64 KiB outright. Both forms
    // have to cover the same bytes.
    auto* a = static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto* b = static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, k64K));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    // The text and its terminator take 6 bytes, so they fill offsets 65530 to 65535 and prove that
    // both views reach the section's last byte.
    std::strcpy(a + k64K - 6, "hello");
    EXPECT_STREQ(b + k64K - 6, "hello");
    EXPECT_TRUE(CloseHandle(s));  // views keep the memory
    EXPECT_STREQ(a + k64K - 6, "hello");
    EXPECT_TRUE(UnmapViewOfFile(a));
    EXPECT_TRUE(UnmapViewOfFile(b));
    EXPECT_FALSE(UnmapViewOfFile(b));
}

TEST(Sections, OversizedViewsAndUnsealedFdsAreRefused) {
    HANDLE s = Anonymous(k64K);
    // Clears the last error, so the code read below comes from the refused call and is no
    // leftover.
    SetLastError(0);
    EXPECT_EQ(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, k64K + 1), nullptr);  // never a view that faults
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The range 4096 to 8192 lies well inside the section, so its end is not the reason for the
    // refusal. A view offset has to be a multiple of 64 KiB.
    EXPECT_EQ(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 4096, 4096), nullptr);
    CloseHandle(s);
    EXPECT_EQ(Anonymous(0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // Without MFD_ALLOW_SEALING a memfd can never gain a seal, so nothing would stop its owner
    // from shrinking it under a mapped view. Its size is right, yet it must be refused.
    const int unsealed = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_GE(unsealed, 0);
    ASSERT_EQ(ftruncate(unsealed, k64K), 0);
    EXPECT_EQ(pal::AdoptSectionFd(unsealed), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // Adoption takes over the descriptor even when it fails. A caller must not close it again,
    // since the number may by then belong to another file.
    EXPECT_EQ(fcntl(unsealed, F_GETFD), -1);  // closed on failure
    const int plain = open("/dev/null", O_RDWR | O_CLOEXEC);
    EXPECT_EQ(pal::AdoptSectionFd(plain), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The child's half of the export test: takes the descriptor from the socket, adopts it, checks the
// parent's text and writes the reply. Each failing step has its own code from 20 to 24, which
// becomes the exit status and so tells the parent's log where it stopped. Nothing is released,
// because the caller exits at once.
int CheckReceivedSection(int socket) {
    char byte = 0;
    iovec io{&byte, 1};
    // The CMSG macros read a cmsghdr in place, so a plain char array needs its alignment.
    // CMSG_SPACE counts the header, one int and the padding.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // The descriptor travels beside one ordinary byte, so 1 means success. A parent that went away
    // gives 0 and ends here instead of hanging.
    if (recvmsg(socket, &msg, 0) != 1) return 20;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return 21;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    HANDLE s = pal::AdoptSectionFd(fd);
    if (s == nullptr) return 22;
    auto* view = static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (view == nullptr) return 23;
    if (std::strcmp(view, "from the parent") != 0) return 24;
    std::strcpy(view, "from the child");
    return 0;
}

TEST(Sections, AnExportedFdCarriesTheSectionToAnotherProcess) {
    // This body runs in both processes, and the variable tells the child apart. The check has to
    // come first, or the child would start a child of its own. _Exit skips the test framework's
    // summary, so the exit status is exactly the check's result.
    if (const char* fd = std::getenv("PAL_SECTION_SOCKET")) std::_Exit(CheckReceivedSection(std::atoi(fd)));

    HANDLE s = Anonymous(k64K);
    auto* view = static_cast<char*>(MapViewOfFile(s, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    std::strcpy(view, "from the parent");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The fork comes before the export, so the child has no copy of the exported descriptor and
    // can get it only through the socket.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int inherited = dup(pair[1]);  // without close-on-exec
        setenv("PAL_SECTION_SOCKET", std::to_string(inherited).c_str(), 1);
        // Runs this same binary again, filtered to this test so that it reaches the environment
        // check above. Status 127 is left for an exec that failed.
        execl("/proc/self/exe", "pal_tests",
              "--gtest_filter=Sections.AnExportedFdCarriesTheSectionToAnotherProcess",
              static_cast<char*>(nullptr));
        std::_Exit(127);
    }
    const int exported = pal::ExportSectionFd(s);
    ASSERT_GE(exported, 3);
    EXPECT_NE(fcntl(exported, F_GETFD) & FD_CLOEXEC, 0);
    char byte = 'x';
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE adds for the buffer.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &exported, sizeof exported);
    ASSERT_EQ(sendmsg(pair[0], &msg, 0), 1);
    // The message in flight holds its own reference to the section, so closing here is fine even
    // if the child has not read it yet.
    close(exported);
    int status = 0;
    // Waiting for the exit also orders the memory accesses: the child's text is in place before
    // the view is read below.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_STREQ(view, "from the child");
    close(pair[0]);
    close(pair[1]);
    UnmapViewOfFile(view);
    CloseHandle(s);
}

TEST(Sections, NamedSectionsAreExclusiveOwnerOnlyAndUnlinkedByTheCreator) {
    const std::string name = "pal-test\\section/" + std::to_string(getpid());
    // Both the backslash and the slash become underscores: for process 42, "pal-test\section/42"
    // ends the path as "pal-test_section_42".
    const std::string file =
        "/dev/shm/tavrin." + std::to_string(geteuid()) + ".pal-test_section_" + std::to_string(getpid());
    HANDLE created = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second create returns a usable handle to the existing section. The last error is what
    // tells the caller that it did not make a new one.
    HANDLE again = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_ALREADY_EXISTS});
    HANDLE opened = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    ASSERT_NE(opened, nullptr);
    auto* a = static_cast<char*>(MapViewOfFile(created, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    auto* b = static_cast<char*>(MapViewOfFile(opened, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a[100] = 'z';
    EXPECT_EQ(b[100], 'z');

    EXPECT_TRUE(CloseHandle(again));
    EXPECT_EQ(stat(file.c_str(), &st), 0);  // only the creator's last handle removes the name
    // The name goes although another handle and two views are still open. They keep the memory,
    // but no one can open it by name any more.
    EXPECT_TRUE(CloseHandle(created));
    EXPECT_NE(stat(file.c_str(), &st), 0);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    UnmapViewOfFile(a);
    UnmapViewOfFile(b);
    CloseHandle(opened);

    const std::string tooLong(260, 'n');
    EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, tooLong.c_str()),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// A name is private to its user: a file planted under it by another user, one of ours that others may read or
// write, or one that is no regular file is never mapped, neither by Create nor by Open (5), and keeps its
// bytes.
TEST(Sections, NamedSectionsNotPrivateToTheUserAreRefused) {
    const std::string name = "pal-test-planted-" + std::to_string(getpid());
    const std::string file = "/dev/shm/tavrin." + std::to_string(geteuid()) + "." + name;
    // Tries create, open for reading and open for full access against whatever now lies at the
    // path. The argument names the case in a failure message.
    const auto refused = [&](const char* what) {
        SetLastError(0);
        EXPECT_EQ(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str()),
                  nullptr)
            << what;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << what;
        SetLastError(0);
        EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str()), nullptr) << what;
        EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << what;
        EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str()), nullptr) << what;
    };

    // Another user (the tests run as root) plants the name with mode 0666 and bytes of its own.
    const std::string plant =
        "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'umask 0; printf planted > " + file +
        " && chmod 0666 " + file + "'";
    ASSERT_EQ(std::system(plant.c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, 65534u);
    refused("another user's file");
    char bytes[16] = {};
    const int planted = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(planted, 0);
    // Seven bytes and a size of 7 show that the refused create neither overwrote the file nor
    // stretched it to the 4096 bytes it asked for.
    EXPECT_EQ(read(planted, bytes, sizeof bytes), 7);
    EXPECT_STREQ(bytes, "planted");
    EXPECT_EQ(fstat(planted, &st), 0);
    EXPECT_EQ(st.st_size, 7);
    close(planted);
    ASSERT_EQ(unlink(file.c_str()), 0);

    // Our own file, but readable by others.
    const int widened = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(widened, 0);
    ASSERT_EQ(ftruncate(widened, 4096), 0);
    // fchmod sets the mode exactly, where a mode given to open is cut by the umask. The owner and
    // size are right, so the mode alone is at fault.
    ASSERT_EQ(fchmod(widened, 0644), 0);
    close(widened);
    refused("a file open to others");
    ASSERT_EQ(unlink(file.c_str()), 0);

    // A FIFO: refused at once, not held waiting for a writer.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    refused("a FIFO");
    ASSERT_EQ(unlink(file.c_str()), 0);
}

// Peers' sections are taken only at a known size that can no longer shrink.
TEST(Sections, SizeIsToldAndSealedAgainstShrinking) {
    HANDLE section = Anonymous(8192);
    ASSERT_NE(section, nullptr);
    uint64_t size = 0;
    ASSERT_TRUE(pal::GetSectionSize(section, &size));
    EXPECT_EQ(size, 8192u);
    ASSERT_TRUE(pal::SealSectionSize(section));
    EXPECT_TRUE(pal::SealSectionSize(section));  // sealed already
    const int fd = pal::ExportSectionFd(section);
    ASSERT_GE(fd, 0);
    // Seals belong to the memory and not to one descriptor, so cutting 8192 bytes to 4096 fails
    // through the exported copy too.
    EXPECT_NE(ftruncate(fd, 4096), 0);
    close(fd);
    CloseHandle(section);

    // An event is a live handle of the wrong kind, and both calls have to tell it from a section.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(pal::GetSectionSize(event, &size));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(pal::SealSectionSize(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

}  // namespace
