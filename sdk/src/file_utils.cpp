/*
 * Reads file attributes in Windows units, deletes and moves paths, and splits path text. The
 * attribute queries follow symbolic links, while deleting and moving act on a link itself.
 * Recursive deletes go through EmptyFolder, which works relative to open folder descriptors rather
 * than full paths.
 */
#include "tavrin/sdk/file_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace vesksdk {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr uint64_t kEpochDelta = 11644473600ull;

// Empties the folder open as fd (taken over) without leaving it: links are removed, never followed.
bool EmptyFolder(int fd) {
    // On success dir owns fd and closedir closes it, so fd is closed by hand only when this fails.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes this fail if the entry was swapped for a link after fstatat saw a
            // folder.
            const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0 || !EmptyFolder(child) || ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0)
                ok = false;
        } else if (::unlinkat(fd, name.c_str(), 0) != 0) {
            ok = false;
        }
    }
    ::closedir(dir);
    return ok;
}

}  // namespace

// Gives the write time as 100 ns units from 1601, so 1970-01-01 becomes 116444736000000000.
// Folders report size 0, and a null output is skipped.
bool GetFileInfo(const std::string& path, uint64_t* lastWrite, uint64_t* size) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (lastWrite != nullptr) {
        *lastWrite = (static_cast<uint64_t>(st.st_mtim.tv_sec) + kEpochDelta) * 10000000ull +
                     static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
    }
    if (size != nullptr) *size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
    return true;
}

// Failure gives the largest uint64_t, as 0 is a valid size.
uint64_t GetFileSizeByName(const std::string& path) {
    uint64_t size = 0;
    return GetFileInfo(path, nullptr, &size) ? size : std::numeric_limits<uint64_t>::max();
}

// True for a missing path too.
bool IsNotDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

bool DeletePath(const std::string& path, bool bRecursive) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
    if (bRecursive) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return false;
        // The result is not needed: anything left behind makes the rmdir below fail.
        EmptyFolder(fd);
    }
    return ::rmdir(path.c_str()) == 0;
}

bool MoveFileIfExists(const std::string& from, const std::string& to) {
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return false;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // File systems without RENAME_NOREPLACE: link refuses an existing target too.
    if (errno != EINVAL || S_ISDIR(st.st_mode)) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// Without the extension, "a/b.tar.gz" gives "b.tar" and ".profile" gives an empty name.
std::string* GetFileName(std::string* out, const std::string& path, bool bWithExtension) {
    const size_t cut = path.find_last_of("/\\");
    std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    if (!bWithExtension) {
        if (const size_t dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
    }
    *out = std::move(name);
    return out;
}

// Keeps the separator: "a/b.txt" gives "a/". A path without one is taken as a folder itself, so
// "b" gives "b/".
std::string* GetFolderPart(std::string* out, const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    *out = cut == std::string::npos ? path + "/" : path.substr(0, cut + 1);
    return out;
}

}  // namespace vesksdk
