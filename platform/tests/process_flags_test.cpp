/*
 * Starts a shell under various creation flags and checks which session and process group it lands
 * in. The shell writes its own /proc stat line to a temporary folder; the test waits for it to
 * exit, parses the line and compares the ids with the child's pid or with its own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "pal/kernel.h"
#include "pal/process.h"

namespace {

// -1 stays in place when the line cannot be parsed, and it matches no real id.
struct SessionOf {
    long group = -1;
    long session = -1;
};

// Fields 5 and 6 of /proc/<pid>/stat, read after the command name (which may hold blanks).
SessionOf ParseStat(const std::string& stat) {
    SessionOf ids;
    // The name may itself contain ")", so the last one counts: in "12 (a) b) S 1 12 12" the text
    // after it starts at the state S.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) return ids;
    std::istringstream rest(stat.substr(end + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent >> ids.group >> ids.session;
    return ids;
}

TEST(ProcessFlags, SessionAndGroupFollowTheCreationFlags) {
    std::string pattern = (std::filesystem::temp_directory_path() / "pal-flags-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path folder = pattern;
    const struct {
        DWORD flags;
        bool ownSession, ownGroup;
    } cases[] = {
        {0, false, false},
        {DETACHED_PROCESS, true, true},
        {CREATE_NEW_PROCESS_GROUP, false, true},
        {DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, true, true},
        {0x10 | 0x400, false, false},  // other bits change nothing
    };
    for (const auto& c : cases) {
        // $$ is the pid of the shell, not of cat, so the line describes the very process whose pid
        // the call returned.
        const char* argv[] = {"sh", "-c", "cat /proc/$$/stat > stat", nullptr};
        HANDLE process = nullptr;
        DWORD pid = 0;
        ASSERT_TRUE(
            pal::CreateProcessArgv(argv, nullptr, 0, folder.c_str(), nullptr, c.flags, &process, &pid));
        ASSERT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
        DWORD code = 1;
        EXPECT_TRUE(GetExitCodeProcess(process, &code));
        EXPECT_EQ(code, 0u);
        CloseHandle(process);
        std::ifstream in(folder / "stat");
        std::stringstream text;
        text << in.rdbuf();
        const SessionOf ids = ParseStat(text.str());
        // A new session is led by the child, so its id is the child's pid; otherwise the child
        // keeps the session of this test. The group below follows the same rule.
        EXPECT_EQ(ids.session, c.ownSession ? static_cast<long>(pid) : static_cast<long>(getsid(0)))
            << c.flags;
        EXPECT_EQ(ids.group, c.ownGroup ? static_cast<long>(pid) : static_cast<long>(getpgrp())) << c.flags;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
