#pragma once

// The counting malloc of the contender programs: included by exactly one source file of each program (it
// defines malloc), it counts every malloc, calloc, realloc and aligned allocation of the process, operator
// new included, and hands the call on to the C library's own allocator. Not in sanitizer builds.

#include <cstddef>

#include "alloc_counter.h"

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) noexcept {
    peer::CountAlloc();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    peer::CountAlloc();
    return __libc_calloc(count, size);
}
void* realloc(void* block, size_t size) noexcept {
    peer::CountAlloc();
    return __libc_realloc(block, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
    peer::CountAlloc();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
    peer::CountAlloc();
    void* block = __libc_memalign(alignment, size);
    if (block == nullptr && size != 0) return 12;  // ENOMEM
    *out = block;
    return 0;
}
}  // extern "C"
#endif
