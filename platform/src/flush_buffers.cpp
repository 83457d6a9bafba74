// FlushFileBuffers: a file's data goes to its device; pipes, sockets and streams hold nothing back.

#include <unistd.h>

#include <cerrno>

#include "io_internal.h"
#include "pal/pipes.h"

namespace pal::detail {
int FileFdOf(KernelObject* obj) noexcept;
}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API BOOL FlushFileBuffers(HANDLE h) noexcept {
    Ref<IoObject> io = LookupIo(h);
    if (!io) return 0;
    const int fd = FileFdOf(io.get());
    if (fd < 0) return 1;
    int rc;
    do {
        rc = fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINVAL && errno != EROFS) {  // a character device has nothing to flush
        SetLastErrorFromErrno(errno);
        return 0;
    }
    return 1;
}

}  // extern "C"
