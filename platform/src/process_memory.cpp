// Reads of this process's own memory that never fault: the kernel copies, and an unmapped page gives EFAULT.

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "pal/process.h"
#include "pal_internal.h"

using namespace pal::detail;

extern "C" {

// Copies through process_vm_readv, so a bad address ends as ERROR_PARTIAL_COPY and not as a
// signal. GetCurrentProcess() is the one handle accepted. *read is zeroed before any check; a
// short copy stores the bytes it got there and still fails. With a non-null base, size 0 succeeds
// without reading anything.
PAL_API BOOL ReadProcessMemory(HANDLE process, const void* base, void* buffer, size_t size,
                               size_t* read) noexcept {
    if (read != nullptr) *read = 0;
    if (process != GetCurrentProcess()) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (base == nullptr || (buffer == nullptr && size != 0)) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (size == 0) return 1;
    iovec local{buffer, size};
    iovec remote{const_cast<void*>(base), size};
    const ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (copied < 0) {
        SetError(ERROR_PARTIAL_COPY);
        return 0;
    }
    if (read != nullptr) *read = static_cast<size_t>(copied);
    if (static_cast<size_t>(copied) != size) {
        SetError(ERROR_PARTIAL_COPY);
        return 0;
    }
    return 1;
}

}  // extern "C"
