// A file only its owner reads: created 0600, never through a symbolic link at its last part.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pal/errors.h"
#include "pal/exceptions.h"
#include "pal_internal.h"

namespace pal::detail {
HANDLE RegisterFileFd(int fd) noexcept;
int FileFdOf(KernelObject* obj) noexcept;
}  // namespace pal::detail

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

// The handle's object is made now, on /dev/null, so that opening the real file later takes no memory: the
// file's descriptor replaces the placeholder's under the same number.
PAL_API HANDLE ReservePrivateFile() noexcept {
    const int fd = MoveAboveStdio(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (fd < 0) {
        SetError(Win32FromErrnoForPath(errno, "/dev/null"));
        return INVALID_HANDLE_VALUE;
    }
    return RegisterFileFd(fd);
}

PAL_API BOOL OpenReservedPrivateFile(HANDLE reserved, const char* path) noexcept {
    if (path == nullptr || *path == '\0') {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const Ref<KernelObject> object = LookupHandle(reserved);
    const int target = FileFdOf(object.get());
    if (target < 0) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SetError(Win32FromErrnoForPath(errno, path));
        return 0;
    }
    const int moved = dup3(fd, target, O_CLOEXEC);
    const int error = errno;
    close(fd);
    if (moved < 0) {
        SetError(Win32FromErrnoForPath(error, path));
        return 0;
    }
    return 1;
}

}  // namespace pal
