#include "process/probe_read.h"

#include <sys/uio.h>
#include <unistd.h>

namespace mabrin {

bool ProbeRead(const void* address, void* out, size_t size) noexcept {
    if (address == nullptr) return false;
    iovec local{out, size};
    iovec remote{const_cast<void*>(address), size};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

const void* ProbeVirtualFunction(const void* object, size_t index) noexcept {
    const void* const* table = nullptr;
    if (!ProbeRead(object, &table, sizeof(table))) return nullptr;
    const void* entry = nullptr;
    if (!ProbeRead(table + index, &entry, sizeof(entry))) return nullptr;
    return entry;
}

}  // namespace mabrin
