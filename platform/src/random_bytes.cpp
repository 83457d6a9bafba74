// The kernel's random source through getrandom, retried when a signal cuts a call short.

#include "pal/random_bytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace pal {

bool GetRandomBytes(void* buffer, size_t size) noexcept {
    auto* cursor = static_cast<uint8_t*>(buffer);
    while (size > 0) {
        const ssize_t got = getrandom(cursor, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        cursor += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace pal
