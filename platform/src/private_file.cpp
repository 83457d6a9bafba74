// A file only its owner reads: created 0600, never through a symbolic link at its last part.

#include <fcntl.h>

#include <cerrno>

#include "pal/errors.h"
#include "pal/exceptions.h"
#include "pal_internal.h"

namespace pal::detail {
HANDLE RegisterFileFd(int fd) noexcept;
}

using namespace pal::detail;

namespace pal {

PAL_API HANDLE CreatePrivateFile(const char* path) noexcept {
    if (path == nullptr || *path == '\0') {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const int fd = MoveAboveStdio(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd < 0) {
        SetError(Win32FromErrnoForPath(errno, path));
        return INVALID_HANDLE_VALUE;
    }
    return RegisterFileFd(fd);
}

}  // namespace pal
