// The thread's last error and the one errno -> Win32 table of the layer.

#include "pal/errors.h"

#include <cerrno>

#include "pal_internal.h"

namespace {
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

void SetError(DWORD code) noexcept { t_lastError = code; }

}  // namespace pal::detail
