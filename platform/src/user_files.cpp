// Owner checks, private folders and the home folder of the effective user.

#include "pal/user_files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "pal_internal.h"

using namespace pal::detail;

namespace pal {

// Reports who owns a path, creates folder chains with private modes, and finds the home folder.
// The effective user id, not the real one, decides both the ownership test and the home entry. The
// calls share no state. GetFileOwner and CreatePrivateFolders return 1 or 0, while
// GetUserHomeFolder returns a length.
BOOL GetFileOwner(const char* path, bool followLinks, FileOwner* out) noexcept {
    if (path == nullptr || out == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    struct stat st {};
    if ((followLinks ? ::stat(path, &st) : ::lstat(path, &st)) != 0) {
        SetError(Win32FromErrnoForPath(errno, path));
        return 0;
    }
    out->directory = S_ISDIR(st.st_mode);
    out->ownedByUser = st.st_uid == geteuid();
    out->ownedByRoot = st.st_uid == 0;
    out->writableByOthers = (st.st_mode & S_IWOTH) != 0;
    return 1;
}

BOOL CreatePrivateFolders(const char* path) noexcept {
    if (path == nullptr || path[0] != '/') {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        const std::string full(path);
        // Walks from the root, because mkdir makes one level at a time. For "/a/b" the slash at 2
        // gives "/a", then no further slash gives the full path and ends the loop. Levels that
        // already exist are passed over and keep their mode.
        for (size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
            const std::string level = slash == std::string::npos ? full : full.substr(0, slash);
            if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
                SetError(Win32FromErrnoForPath(errno, level.c_str()));
                return 0;
            }
            if (slash == std::string::npos) return 1;
        }
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

DWORD GetUserHomeFolder(char* buffer, DWORD size) noexcept {
    try {
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> text(16384);
        if (getpwuid_r(geteuid(), &entry, text.data(), text.size(), &found) != 0 || found == nullptr ||
            found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            return 0;
        }
        const size_t length = std::strlen(found->pw_dir);
        // Too small a buffer returns the size with the terminator, success the length without it:
        // "/home/u" returns 8 for size 7 and 7 for size 8.
        if (buffer == nullptr || size <= length) return static_cast<DWORD>(length + 1);
        std::memcpy(buffer, found->pw_dir, length + 1);
        return static_cast<DWORD>(length);
    } catch (...) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

}  // namespace pal
