#pragma once

#include <cstddef>

namespace mabrin {

// Copies size bytes from address into out through the kernel, so an unmapped or freed address gives false
// instead of a fault or a sanitizer report.
bool ProbeRead(const void* address, void* out, size_t size) noexcept;

// Entry index of the object's first table of virtual functions, or null when either read fails.
const void* ProbeVirtualFunction(const void* object, size_t index) noexcept;

}  // namespace mabrin
