// Change requests of a folder: records through a port and through a routine, cancellation and close.

#include "pal/dir_changes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "pal/errors.h"
#include "pal/handles.h"
#include "pal/ioport.h"
#include "pal/synch.h"

namespace {

// A fresh directory for one test. The destructor removes it with all its contents, and a failed
// removal is reported as a test failure and does not pass silently.
class Folder {
public:
    Folder() {
        // mkdtemp writes the chosen name over the six X's, so the template has to be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/pal-changes-XXXXXX";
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

HANDLE OpenFolder(const std::string& path) {
    return CreateFileA(path.c_str(), FILE_LIST_DIRECTORY, 7, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
}

// FileNameLength counts bytes and the name has no terminator, so the length alone ends the loop:
// 10 bytes give the 5 characters of "a.txt". The cast keeps one byte of each character, which is
// enough for the ASCII names used here.
std::string NameOf(const FILE_NOTIFY_INFORMATION* record) {
    std::string name;
    for (DWORD i = 0; i < record->FileNameLength / 2; ++i)
        name.push_back(static_cast<char>(record->FileName[i]));
    return name;
}

TEST(DirChanges, RecordsCancelAndCloseThroughAPort) {
    Folder dir;
    HANDLE folder = OpenFolder(dir.path());
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    ASSERT_EQ(CreateIoCompletionPort(folder, port, 7, 0), port);
    // The buffer is later read as FILE_NOTIFY_INFORMATION, whose fields are DWORDs, so a plain
    // char array would not be aligned well enough.
    alignas(DWORD) char buffer[1024];
    OVERLAPPED ov{};
    ASSERT_TRUE(ReadDirectoryChangesW(folder, buffer, sizeof buffer, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                      nullptr, &ov, nullptr));
    std::ofstream(dir / "a.txt") << "x";
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* done = nullptr;
    ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 60000)) << GetLastError();
    EXPECT_EQ(done, &ov);
    EXPECT_EQ(key, 7u);
    const auto* record = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer);
    // Three DWORDs before the name take 12 bytes, and five two-byte characters take 10.
    EXPECT_EQ(bytes, 12u + 10u);
    EXPECT_EQ(record->NextEntryOffset, 0u);
    EXPECT_EQ(record->Action, FILE_ACTION_ADDED);
    EXPECT_EQ(NameOf(record), "a.txt");

    // A waiting request ends with 995, cancelled or by the handle's close.
    for (bool cancel : {true, false}) {
        ASSERT_TRUE(ReadDirectoryChangesW(folder, buffer, sizeof buffer, FALSE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                          nullptr, &ov, nullptr));
        if (cancel) {
            EXPECT_TRUE(CancelIoEx(folder, &ov));
        } else {
            // Closing comes in the second round because both rounds need the folder open to start
            // their request. The port stays open, so the aborted request can still be fetched from
            // it.
            CloseHandle(folder);
        }
        // FALSE has two meanings here: a timeout, or a packet whose request failed. The OVERLAPPED
        // checked below tells them apart.
        EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &done, 60000));
        EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED) << cancel;
        EXPECT_EQ(done, &ov);
    }
    CloseHandle(port);
}

// The error starts at a value other than 0, so a later 0 shows that the routine really ran.
struct RoutineResult {
    DWORD error = ~0u;
    DWORD bytes = 0;
    int calls = 0;
};
RoutineResult g_routine;

// Runs on the test's own thread inside an alertable wait, so g_routine needs no lock.
void OnChanges(DWORD error, DWORD bytes, OVERLAPPED*) {
    g_routine.error = error;
    g_routine.bytes = bytes;
    ++g_routine.calls;
}

TEST(DirChanges, ARoutineHearsOfASubfolderChangeOnce) {
    Folder dir;
    std::filesystem::create_directory(dir / "sub");
    HANDLE folder = OpenFolder(dir.path());
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    alignas(DWORD) char buffer[1024];
    OVERLAPPED ov{};
    g_routine = RoutineResult{};
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // never set: the waits are for the routine
    ASSERT_TRUE(ReadDirectoryChangesW(folder, buffer, sizeof buffer, TRUE, FILE_NOTIFY_CHANGE_FILE_NAME,
                                      nullptr, &ov, &OnChanges));
    std::ofstream(dir / "sub/f.txt") << "x";
    // Up to 600 waits of 100 ms, one minute in all. The last argument makes the wait alertable,
    // without which the routine could not run.
    for (int i = 0; i < 600 && g_routine.calls == 0; ++i) WaitForSingleObjectEx(event, 100, TRUE);
    EXPECT_EQ(g_routine.calls, 1);
    EXPECT_EQ(g_routine.error, 0u);
    EXPECT_EQ(NameOf(reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer)), "sub/f.txt");
    // One more alertable wait gives a wrongly queued second call the chance to show itself.
    WaitForSingleObjectEx(event, 50, TRUE);
    EXPECT_EQ(g_routine.calls, 1);
    // A buffer too small for the first record: 1022, and the changes are dropped.
    std::ofstream(dir / "sub/a-rather-long-name.txt") << "x";
    // Of the 16 bytes, 12 go to the fixed fields, which leaves room for two characters of the
    // name.
    ASSERT_TRUE(ReadDirectoryChangesW(folder, buffer, 16, TRUE, FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &ov,
                                      &OnChanges));
    for (int i = 0; i < 600 && g_routine.calls == 1; ++i) WaitForSingleObjectEx(event, 100, TRUE);
    EXPECT_EQ(g_routine.error, ERROR_NOTIFY_ENUM_DIR);
    CloseHandle(folder);
    CloseHandle(event);
}

}  // namespace
