/*
 * Reads this process's own memory through ReadProcessMemory, and finds a virtual function with two
 * such reads.
 */
#include "process/probe_read.h"

#include "pal/handles.h"
#include "pal/process.h"

namespace mabrin {

bool ProbeRead(const void* address, void* out, size_t size) noexcept {
    if (address == nullptr) return false;
    return ReadProcessMemory(GetCurrentProcess(), address, out, size, nullptr) != 0;
}

const void* ProbeVirtualFunction(const void* object, size_t index) noexcept {
    const void* const* table = nullptr;
    if (!ProbeRead(object, &table, sizeof(table))) return nullptr;
    const void* entry = nullptr;
    // A readable object can still hold a bad table pointer, so this is probed too.
    if (!ProbeRead(table + index, &entry, sizeof(entry))) return nullptr;
    return entry;
}

}  // namespace mabrin
