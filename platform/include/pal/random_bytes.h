#pragma once

// Bytes from the kernel's random source, for secrets a peer must not guess (challenges, nonces).

#include <cstddef>

#include "pal/export.h"

namespace pal {

// Fills size bytes; false when the source gave fewer (the buffer is then not to be used).
PAL_API bool GetRandomBytes(void* buffer, size_t size) noexcept;

}  // namespace pal
