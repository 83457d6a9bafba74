/*
 * Exercises child processes through the pal layer: exit codes, termination, arguments,
 * environment, inherited descriptors, program search and reaping, and also reads of the process's
 * own memory. The children are mostly small shell commands that leave what they saw in a temporary
 * folder, which the test reads after waiting for the exit. Probing a pid with signal 0 tells
 * whether a child is still there, zombies included.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pal/kernel.h"

namespace {

// A folder under TMPDIR, removed with its files.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp fills in the X characters inside this string, so it must be a writable copy.
        std::string pattern = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                              "/pal-process-XXXXXX";
        m_path = mkdtemp(pattern.data());
    }
    // The single quotes keep a path with blanks in one piece for the shell.
    ~TempFolder() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    const std::string& path() const { return m_path; }
    // A missing file gives an empty string, the same as an empty file.
    std::string Read(const char* name) const {
        std::ifstream in(m_path + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::string m_path;
};

// Takes the arguments by value to append the null that ends the array, since no count is passed
// on. The caller owns the returned handle.
HANDLE Start(std::vector<const char*> argv, const char* folder = nullptr, DWORD* pid = nullptr) {
    argv.push_back(nullptr);
    HANDLE h = nullptr;
    EXPECT_TRUE(pal::CreateProcessArgv(argv.data(), nullptr, 0, folder, nullptr, 0, &h, pid))
        << GetLastError();
    return h;
}

DWORD ExitCodeOf(HANDLE h) {
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(h, &code));
    return code;
}

TEST(Processes, ExitCodeAndTermination) {
    HANDLE quick = Start({"sh", "-c", "exit 3"});
    ASSERT_NE(quick, nullptr);
    EXPECT_EQ(WaitForSingleObject(quick, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(quick), 3u);
    // Asked twice because reading the code must not use it up.
    EXPECT_EQ(ExitCodeOf(quick), 3u);
    EXPECT_TRUE(CloseHandle(quick));

    DWORD pid = 0;
    HANDLE slow = Start({"sleep", "100"}, nullptr, &pid);
    ASSERT_NE(slow, nullptr);
    EXPECT_EQ(ExitCodeOf(slow), STILL_ACTIVE);
    // A timeout of 0 only polls, so the child is seen running without waiting for it.
    EXPECT_EQ(WaitForSingleObject(slow, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateProcess(slow, 1));
    EXPECT_EQ(WaitForSingleObject(slow, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(slow), 1u);
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), -1);  // reaped: no zombie left
    // A process that has already ended cannot be terminated again.
    EXPECT_FALSE(TerminateProcess(slow, 2));
    EXPECT_TRUE(CloseHandle(slow));

    HANDLE killed = Start({"sh", "-c", "kill -TERM $$"});
    EXPECT_EQ(WaitForSingleObject(killed, 10000), WAIT_OBJECT_0);
    // A death by signal is reported as 128 plus its number, as shells do: SIGTERM is 15, so 143.
    EXPECT_EQ(ExitCodeOf(killed), 128u + SIGTERM);
    CloseHandle(killed);
}

TEST(Processes, ArgumentsArriveVerbatim) {
    TempFolder tmp;
    // The second "sh" fills $0, so "$@" begins with the quoted argument. printf repeats its format
    // for each argument, one per line. Had the arguments been joined into one command line, the
    // quotes, $(id) and ;ls would have been interpreted.
    HANDLE h = Start({"sh", "-c", "printf '%s\\n' \"$@\" > args", "sh", "a\" \"b", "$(id)", ";ls", "x\\\"y"},
                     tmp.path().c_str());
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCodeOf(h), 0u);
    EXPECT_EQ(tmp.Read("args"), "a\" \"b\n$(id)\n;ls\nx\\\"y\n");
    CloseHandle(h);
}

TEST(Processes, EnvironmentIsExactlyThePairsAndBadPairsStartNothing) {
    TempFolder tmp;
    const pal::EnvironmentPair good[] = {{"FOO", "bar baz"}, {"EMPTY", ""}};
    const char* argv[] = {"/bin/sh", "-c", "env > env", nullptr};
    HANDLE h = nullptr;
    ASSERT_TRUE(pal::CreateProcessArgv(argv, good, 2, tmp.path().c_str(), nullptr, 0, &h, nullptr));
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
    const std::string env = tmp.Read("env");
    EXPECT_NE(env.find("FOO=bar baz\n"), std::string::npos);
    EXPECT_NE(env.find("EMPTY=\n"), std::string::npos);
    // HOME stands for the parent's variables, which must not be merged in. The file is not
    // compared as a whole because a shell may add variables such as PWD itself.
    EXPECT_EQ(env.find("HOME="), std::string::npos);

    using namespace std::string_view_literals;
    // An empty name, a name with "=", and a zero byte in the name or the value. The sv suffix
    // keeps the bytes after the zero; a plain literal would end there and look valid.
    const pal::EnvironmentPair bad[][1] = {
        {{"", "x"}},
        {{"A=B", "x"}},
        {{"A\0B"sv, "x"}},
        {{"K", "v\0w"sv}},
    };
    const char* touch[] = {"/bin/sh", "-c", "touch started", nullptr};
    for (const auto& pairs : bad) {
        HANDLE none = nullptr;
        EXPECT_FALSE(pal::CreateProcessArgv(touch, pairs, 1, tmp.path().c_str(), nullptr, 0, &none, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(none, nullptr);
    }
    // Gives a child that was started in spite of the error time to create its file before the
    // check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(access((tmp.path() + "/started").c_str(), F_OK), 0);
}

TEST(Processes, TheChildGetsOnlyTheStandardFds) {
    TempFolder tmp;
    // F_DUPFD takes the lowest free number from 50 up and leaves close-on-exec off, so a plain
    // fork and exec would hand it to the child.
    const int leaked = fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 50);  // inheritable on purpose
    ASSERT_GE(leaked, 50);
    // The standard streams are opened for the child, whatever this process was started with.
    const pal::StdStream quiet[3] = {pal::StdStream::DevNull, pal::StdStream::DevNull,
                                     pal::StdStream::DevNull};
    const char* argv[] = {"sh", "-c", "ls /proc/self/fd > fds", nullptr};
    HANDLE h = nullptr;
    ASSERT_TRUE(pal::CreateProcessArgv(argv, nullptr, 0, tmp.path().c_str(), quiet, 0, &h, nullptr));
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
    close(leaked);
    // 0-2 and the folder ls itself opened.
    EXPECT_EQ(tmp.Read("fds"), "0\n1\n2\n3\n");
}

TEST(Processes, MissingProgramsAndTheSearch) {
    HANDLE h = nullptr;
    const char* bare[] = {"no-such-program-here", nullptr};
    EXPECT_FALSE(pal::CreateProcessArgv(bare, nullptr, 0, nullptr, nullptr, 0, &h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    const char* missingFile[] = {"/bin/no-such-program-here", nullptr};
    EXPECT_FALSE(pal::CreateProcessArgv(missingFile, nullptr, 0, nullptr, nullptr, 0, &h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // Here the folder itself is missing, which gives a different code from a missing file in an
    // existing folder.
    const char* missingFolder[] = {"/no/such/folder/program", nullptr};
    EXPECT_FALSE(pal::CreateProcessArgv(missingFolder, nullptr, 0, nullptr, nullptr, 0, &h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    // A program in the current folder is not found by its bare name.
    TempFolder tmp;
    const std::string script = tmp.path() + "/local-program";
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    chmod(script.c_str(), 0755);
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    const char* local[] = {"local-program", nullptr};
    // An expectation, so the working folder is restored even if it fails. That has to happen
    // before TempFolder deletes the folder at the end of the test.
    EXPECT_FALSE(pal::CreateProcessArgv(local, nullptr, 0, nullptr, nullptr, 0, &h, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(chdir(saved), 0);
}

TEST(Processes, ClosingARunningChildLeavesItRunningAndReapsIt) {
    DWORD pid = 0;
    const pal::StdStream quiet[3] = {pal::StdStream::DevNull, pal::StdStream::DevNull,
                                     pal::StdStream::DevNull};
    const char* argv[] = {"sleep", "2", nullptr};
    HANDLE h = nullptr;
    ASSERT_TRUE(pal::CreateProcessArgv(argv, nullptr, 0, nullptr, quiet, DETACHED_PROCESS, &h, &pid));
    // Closed while the child sleeps: from here on no handle is left through which its exit could
    // be collected.
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0);  // still running
    bool gone = false;
    // Up to 1000 polls of 10 ms, about ten seconds for a sleep of two.
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = kill(static_cast<pid_t>(pid), 0) != 0;  // a zombie would still answer
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

TEST(Processes, OwnMemoryIsReadWithoutFaulting) {
    const char text[] = "readable";
    char copy[sizeof text] = {};
    size_t read = 0;
    ASSERT_TRUE(ReadProcessMemory(GetCurrentProcess(), text, copy, sizeof text, &read));
    EXPECT_EQ(read, sizeof text);
    EXPECT_STREQ(copy, text);

    // A read that runs into a closed page stops there with 299, whatever came before it kept.
    const long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<char*>(mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    std::memset(pages, 'x', static_cast<size_t>(page));
    // The second page is closed to all access, which puts the limit of readable memory exactly at
    // pages + page.
    ASSERT_EQ(mprotect(pages + page, static_cast<size_t>(page), PROT_NONE), 0);
    std::vector<char> out(16);
    // Starts 8 bytes before the limit and asks for 16, so 8 bytes are copied and counted before
    // the read fails.
    EXPECT_FALSE(ReadProcessMemory(GetCurrentProcess(), pages + page - 8, out.data(), out.size(), &read));
    EXPECT_EQ(GetLastError(), ERROR_PARTIAL_COPY);
    EXPECT_EQ(read, 8u);
    EXPECT_EQ(out[0], 'x');
    munmap(pages, static_cast<size_t>(page) * 2);

    // A value that was never given out as a handle must be refused even though the address itself
    // is readable.
    EXPECT_FALSE(ReadProcessMemory(reinterpret_cast<HANDLE>(uintptr_t{0x1234}), text, copy, 1, &read));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
