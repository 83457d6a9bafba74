// File size, position, end of file, block reservation and flushes on the layer's handles, and the relative
// path test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "pal/errors.h"
#include "pal/file_info.h"
#include "pal/handles.h"
#include "pal/ioport.h"

namespace {

class Folder {
public:
    Folder() {
        // mkdtemp replaces the six X's in place, so the template has to be a writable local array
        // and not a string literal.
        char tmpl[] = "/tmp/pal-size-XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~Folder() {
        // The path is quoted for the shell, and a failed removal is reported as a test failure
        // because a destructor has no result to return. In the tests the Folder is declared before
        // the handles, so reverse destruction closes them before the tree goes.
        const std::string cmd = "rm -rf '" + m_path + "'";
        if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << m_path;
    }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Closes its handle at the end of the scope, also when an ASSERT leaves the test early, and skips
// the value of a failed open. It must not be copied: each copy would close the same handle.
struct Handle {
    HANDLE h;
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

TEST(FileSize, SizesPositionsAndEndsOfFile) {
    Folder dir;
    Handle f{CreateFileA((dir / "f.bin").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                         nullptr)};
    ASSERT_NE(f.h, INVALID_HANDLE_VALUE);
    // 4 GiB - 1: the low half is all ones, and the last error says it is a size.
    LONG high = 0;
    // With a high half supplied, the two halves form one 64-bit distance, so -1 here is only the
    // low 32 bits: high 0 and low 0xFFFFFFFF give 4294967295, not one byte back.
    EXPECT_EQ(SetFilePointer(f.h, -1, &high, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(high, 0);
    ASSERT_TRUE(SetEndOfFile(f.h));
    // The 99 and the 7 are leftovers that the call has to overwrite. The low half of this size
    // equals INVALID_FILE_SIZE, so a caller can tell it from a failure only if the last error is
    // really set to 0.
    SetLastError(99);
    DWORD sizeHigh = 7;
    EXPECT_EQ(GetFileSize(f.h, &sizeHigh), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(sizeHigh, 0u);
    // Past 4 GiB, then back, then cut.
    high = 1;
    // High 1 and low 16 make 4294967312. The file is extended to that position, and the size then
    // comes back in the same two halves.
    EXPECT_EQ(SetFilePointer(f.h, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    ASSERT_TRUE(SetEndOfFile(f.h));
    EXPECT_EQ(GetFileSize(f.h, &sizeHigh), 16u);
    EXPECT_EQ(sizeHigh, 1u);
    // Without a high half the distance is a signed 32-bit number: 100 from the start, 10 back to
    // 90, cut there, then 1 before the new end is 89.
    EXPECT_EQ(SetFilePointer(f.h, 100, nullptr, FILE_BEGIN), 100u);
    EXPECT_EQ(SetFilePointer(f.h, -10, nullptr, FILE_CURRENT), 90u);
    ASSERT_TRUE(SetEndOfFile(f.h));
    EXPECT_EQ(GetFileSize(f.h, nullptr), 90u);
    EXPECT_EQ(SetFilePointer(f.h, -1, nullptr, FILE_END), 89u);
    // From 89, 200 back would be -111, before the start of the file.
    EXPECT_EQ(SetFilePointer(f.h, -200, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);

    // A read-only handle cannot cut or reserve; a stale one is 6.
    Handle r{CreateFileA((dir / "f.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
    EXPECT_FALSE(SetEndOfFile(r.h));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // A bare HANDLE, because it is closed by hand on the next line and the Handle wrapper would
    // close it a second time.
    HANDLE stale = CreateFileA((dir / "f.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    CloseHandle(stale);
    EXPECT_EQ(GetFileSize(stale, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(FlushFileBuffers(stale));
}

TEST(FileSize, AllocationReservesZerosWithoutChangingTheSize) {
    Folder dir;
    const std::string path = dir / "a.bin";
    Handle f{CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr)};
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = 1 << 20;
    ASSERT_TRUE(SetFileInformationByHandle(f.h, FileAllocationInfo, &info, sizeof info)) << GetLastError();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "the size stays";
    // st_blocks counts units of 512 bytes, so 1 MiB takes at least 2048 of them; the file system
    // may round up, hence "at least".
    EXPECT_GE(st.st_blocks * 512, 1 << 20);
    // The buffer and its size are the ones that were just accepted, so only the class value can
    // cause the refusal.
    EXPECT_FALSE(
        SetFileInformationByHandle(f.h, static_cast<FILE_INFO_BY_HANDLE_CLASS>(4), &info, sizeof info));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    // The refusal stays on until it is switched off, so it is reset before any check. The result
    // and the last error are saved first, since the reset could disturb the error.
    pal::RefuseFileAllocation(true);
    const BOOL refused = SetFileInformationByHandle(f.h, FileAllocationInfo, &info, sizeof info);
    const DWORD error = GetLastError();
    pal::RefuseFileAllocation(false);
    EXPECT_FALSE(refused);
    EXPECT_EQ(error, ERROR_NOT_SUPPORTED);
}

TEST(FileSize, PipesAndDevicesFlushAtOnceAndHaveNoSize) {
    Folder dir;
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The FIFO's reader never reads: a flush that waited for it would hang here.
    Handle reader{
        CreateFileA(fifo.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)};
    Handle writer{
        CreateFileA(fifo.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)};
    Handle null{CreateFileA("/dev/null", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
    // An empty name after the slash gives the folder's own path. This handle is only asked for its
    // size, not flushed.
    Handle folder{CreateFileA((dir / "").c_str(), FILE_LIST_DIRECTORY, 7, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    for (HANDLE h : {writer.h, null.h}) {
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(FlushFileBuffers(h));
        EXPECT_EQ(GetFileSize(h, nullptr), INVALID_FILE_SIZE);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    }
    ASSERT_NE(folder.h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(folder.h, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST(FileSize, OnlyAPathBeginningWithASlashIsAbsolute) {
    // Drive letters and leading backslashes, absolute on Windows, count as relative here, and so
    // does the empty path.
    const std::pair<const char*, BOOL> cases[] = {
        {"/abs", FALSE},     {"/", FALSE},  {"x.bin", TRUE}, {"./x", TRUE},
        {"C:\\x.bin", TRUE}, {"\\x", TRUE}, {"", TRUE},
    };
    for (const auto& [path, relative] : cases) EXPECT_EQ(PathIsRelativeA(path), relative) << path;
}

}  // namespace
