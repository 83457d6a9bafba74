/*
 * Checks the rules of the layer's handle values and of the descriptors behind them. One table of
 * calls is run against one list of bad values, and each pair must fail with the invalid-handle
 * error while a live event in a reused slot stays as it was. Other tests pin the numeric range of
 * live handles and how duplication treats its source. The last test runs the same probe in a
 * re-executed child without standard descriptors and in the test process itself, comparing the
 * open descriptors before and after objects are made.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pal/kernel.h"

namespace {

// Auto-reset and not signalled, so a zero wait on a fresh one times out.
HANDLE NewEvent() { return CreateEventA(nullptr, FALSE, FALSE, nullptr); }

// Every call that takes a handle, as "did it fail".
const std::vector<std::pair<const char*, std::function<bool(HANDLE)>>>& HandleCalls() {
    static const std::vector<std::pair<const char*, std::function<bool(HANDLE)>>> calls = {
        {"CloseHandle", [](HANDLE h) { return !CloseHandle(h); }},
        {"SetEvent", [](HANDLE h) { return !SetEvent(h); }},
        {"ResetEvent", [](HANDLE h) { return !ResetEvent(h); }},
        {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
        {"WaitForSingleObjectEx", [](HANDLE h) { return WaitForSingleObjectEx(h, 0, TRUE) == WAIT_FAILED; }},
        {"WaitForMultipleObjectsEx",
         [](HANDLE h) {
             // The good handle comes first, so the failure has to come from checking the second
             // one. Closing the good handle may change the last error, which the caller checks
             // afterwards, so the error is saved and put back.
             HANDLE good = NewEvent();
             HANDLE both[2] = {good, h};
             const bool failed = WaitForMultipleObjectsEx(2, both, FALSE, 0, FALSE) == WAIT_FAILED;
             const DWORD error = GetLastError();
             CloseHandle(good);
             SetLastError(error);
             return failed;
         }},
        {"MsgWaitForMultipleObjectsEx",
         [](HANDLE h) { return MsgWaitForMultipleObjectsEx(1, &h, 0, QS_ALLINPUT, 0) == WAIT_FAILED; }},
        {"QueueUserAPC", [](HANDLE h) { return !QueueUserAPC([](ULONG_PTR) {}, h, 0); }},
        {"DuplicateHandle",
         [](HANDLE h) {
             HANDLE copy = nullptr;
             // Both process arguments are valid, so the source handle is the only thing wrong.
             return !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, FALSE, 0);
         }},
        {"SetWaitableTimer",
         [](HANDLE h) {
             LARGE_INTEGER due{};
             // A negative due time is relative, in units of 100 ns: -10000 is 1 ms from now.
             due.QuadPart = -10000;
             return !SetWaitableTimer(h, &due, 0, nullptr, nullptr, FALSE);
         }},
        {"CancelWaitableTimer", [](HANDLE h) { return !CancelWaitableTimer(h); }},
        {"SetThreadPriority", [](HANDLE h) { return !SetThreadPriority(h, THREAD_PRIORITY_NORMAL); }},
        {"GetExitCodeProcess",
         [](HANDLE h) {
             DWORD code = 0;
             return !GetExitCodeProcess(h, &code);
         }},
        {"TerminateProcess", [](HANDLE h) { return !TerminateProcess(h, 1); }},
        {"MapViewOfFile", [](HANDLE h) { return MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0) == nullptr; }},
        {"ExportSectionFd", [](HANDLE h) { return pal::ExportSectionFd(h) < 0; }},
    };
    return calls;
}

TEST(Handles, BadValuesGiveInvalidHandleWithoutACrash) {
    HANDLE closed = NewEvent();
    ASSERT_TRUE(CloseHandle(closed));

    // A reused slot: the old value names the same index with an older generation.
    HANDLE stale = NewEvent();
    ASSERT_TRUE(CloseHandle(stale));
    HANDLE reuser = NewEvent();
    // The low 32 bits hold the slot index. Without this check the stale value might name a slot
    // that is merely free, and the comparison of generations would go untested.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(reuser) & 0xFFFFFFFFu,
              reinterpret_cast<uintptr_t>(stale) & 0xFFFFFFFFu);

    // A number that is valid as a descriptor but not as a handle, to catch a call that passes the
    // value straight to the system. It stays open until the loop is over.
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<std::pair<std::string, HANDLE>> values = {
        {"closed", closed},
        {"stale", stale},
        {"zero", nullptr},
        {"small fd", reinterpret_cast<HANDLE>(static_cast<uintptr_t>(fd))},
        {"fd 4", reinterpret_cast<HANDLE>(uintptr_t{4})},
    };
    // The fixed seed gives the same eight values in every run, so a failure can be repeated.
    std::mt19937_64 random(20261217);
    for (int i = 0; i < 8; ++i) values.emplace_back("random", reinterpret_cast<HANDLE>(random()));

    // 16 calls times 13 values, five named and eight random, make 208 pairs.
    for (const auto& [call, fails] : HandleCalls()) {
        for (const auto& [what, value] : values) {
            // Cleared so that the code left by the previous pair cannot satisfy the check below.
            SetLastError(0);
            EXPECT_TRUE(fails(value)) << call << " on " << what;
            EXPECT_EQ(GetLastError(), DWORD{ERROR_INVALID_HANDLE}) << call << " on " << what;
        }
    }
    close(fd);
    // A SetEvent that ignored the generation would have signalled this event and ended the wait
    // with success; a CloseHandle that did so would make the wait fail.
    EXPECT_EQ(WaitForSingleObject(reuser, 0), WAIT_TIMEOUT);  // untouched by any of it
    EXPECT_TRUE(CloseHandle(reuser));
}

TEST(Handles, LiveValuesAreMultiplesOfFourFarFromFdsAndPseudoValues) {
    // All hundred are kept open together, so no slot can be reused and the values cover a range of
    // indexes.
    std::vector<HANDLE> live;
    for (int i = 0; i < 100; ++i) live.push_back(NewEvent());
    for (HANDLE h : live) {
        const auto v = reinterpret_cast<uintptr_t>(h);
        EXPECT_EQ(v % 4, 0u);
        // The upper half is never zero, which puts a handle beyond anything an int descriptor can
        // hold.
        EXPECT_GT(v, 0xFFFFFFFFu);
        EXPECT_NE(h, GetCurrentProcess());
        EXPECT_NE(h, GetCurrentThread());
    }
    for (HANDLE h : live) EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

TEST(Handles, DuplicatingIntoAnotherProcessGives87) {
    HANDLE e = NewEvent();
    HANDLE copy = nullptr;
    // A multiple of four, but below 2^32 and so outside the range of live handles. As a target
    // process it gives the parameter error, not the invalid-handle one.
    const HANDLE other = reinterpret_cast<HANDLE>(uintptr_t{0x1234000});
    EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), e, other, &copy, 0, FALSE, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // This also shows that the refused call left the source open. From here on only the copy needs
    // closing.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &copy, 0, FALSE,
                                DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(SetEvent(e));  // the source went with DUPLICATE_CLOSE_SOURCE
    EXPECT_TRUE(SetEvent(copy));
    EXPECT_TRUE(CloseHandle(copy));
}

std::vector<int> OpenFds() {
    std::vector<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return fds;
    while (dirent* d = readdir(dir)) {
        // Skips "." and ".." as well as the descriptor of the listing itself, which is gone once
        // the function returns.
        if (d->d_name[0] != '.' && std::atoi(d->d_name) != dirfd(dir)) fds.push_back(std::atoi(d->d_name));
    }
    closedir(dir);
    return fds;
}

// Makes one of every kind of object and checks the fds that appeared; also run in a child started with 0-2
// closed.
int ProbeFds() {
    // Descriptors already open now are not judged, including those the layer opened earlier in
    // this process.
    const std::vector<int> before = OpenFds();
    std::vector<HANDLE> objects = {NewEvent(), CreateWaitableTimer(nullptr, TRUE, nullptr), nullptr, nullptr};
    objects[2] = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
    const char* argv[] = {"/bin/true", nullptr};
    if (!pal::CreateProcessArgv(argv, nullptr, 0, nullptr, nullptr, 0, &objects[3], nullptr)) return 9;
    WaitForSingleObject(objects[3], 10000);
    // The result doubles as an exit code: 9 no process started, 10 wrong wait result, 11 a
    // descriptor among 0-2, 12 one without close-on-exec, 0 all well.
    if (WaitForSingleObjectEx(objects[0], 0, TRUE) != WAIT_TIMEOUT) return 10;  // makes the thread's context
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // and its message queue
    int result = 0;
    for (int fd : OpenFds()) {
        if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
        // The last finding wins: a descriptor that breaks both rules reports 12.
        if (fd < 3) result = 11;
        if ((fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) result = 12;
    }
    for (HANDLE h : objects) CloseHandle(h);
    return result;
}

TEST(Handles, LayerFdsAreCloseOnExecAndNeverStandard) {
    // The variable marks the re-executed child, which runs this same test. Leaving by _Exit hands
    // the probe's code to the parent, without the test framework's own exit status or output.
    if (std::getenv("PAL_FD_PROBE") != nullptr) {
        std::_Exit(ProbeFds());
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The system hands out the lowest free number, so with 0-2 closed the next plain open
        // would get 0. The layer has to move its descriptors above 2 for the probe to pass.
        close(0);
        close(1);
        close(2);
        setenv("PAL_FD_PROBE", "1", 1);
        execl("/proc/self/exe", "pal_tests", "--gtest_filter=Handles.LayerFdsAreCloseOnExecAndNeverStandard",
              static_cast<char*>(nullptr));
        // Reached only if the exec failed; 127 differs from each of the probe's own codes.
        std::_Exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ProbeFds(), 0);  // and in this process, which started with 0-2 open
}

}  // namespace
