// The thread's last error and the one errno -> Win32 table of the layer.

#include "pal/errors.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "pal_internal.h"

namespace {
// Each thread has its own value, starting at 0, so a failure on one thread does not change what
// another reads.
thread_local DWORD t_lastError = 0;
}

extern "C" {

PAL_API DWORD GetLastError() noexcept { return t_lastError; }
PAL_API void SetLastError(DWORD code) noexcept { t_lastError = code; }

}  // extern "C"

namespace pal::detail {

DWORD Win32FromErrno(int err) noexcept {
    switch (err) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EEXIST:
            return ERROR_FILE_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case ENOSPC:
            return ERROR_DISK_FULL;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOEXEC:
            return ERROR_BAD_EXE_FORMAT;
        default:
            // Anything without a closer Windows meaning.
            return ERROR_GEN_FAILURE;
    }
}

void SetLastErrorFromErrno(int err) noexcept { t_lastError = Win32FromErrno(err); }

// Refines ENOENT only; other errors and a null path go through the plain table. For "/a/b/c" the
// folder "/a/b" is looked up: if it is a directory the answer is 2, otherwise 3.
DWORD Win32FromErrnoForPath(int err, const char* path) noexcept {
    if (err != ENOENT || path == nullptr) return Win32FromErrno(err);
    // A missing folder on the way is 3; a missing last part is 2.
    const char* slash = std::strrchr(path, '/');
    // Without a slash the folder is the working directory, and a lone leading slash means the
    // root, so there is no folder name to look up.
    if (slash == nullptr || slash == path) return ERROR_FILE_NOT_FOUND;
    char folder[PATH_MAX];
    const size_t length = static_cast<size_t>(slash - path);
    // The length must stay below PATH_MAX so that the terminator still fits in the buffer.
    if (length >= sizeof folder) return ERROR_FILENAME_EXCED_RANGE;
    std::memcpy(folder, path, length);
    folder[length] = '\0';
    struct stat st {};
    // stat follows links, so a link to a folder counts as a folder. A failure of stat for whatever
    // reason gives 3.
    return stat(folder, &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

void SetError(DWORD code) noexcept { t_lastError = code; }

}  // namespace pal::detail
