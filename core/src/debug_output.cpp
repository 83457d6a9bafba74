/*
 * Writes the text to standard error, continuing after partial writes and giving up at the first
 * error or zero-byte result.
 */
#include "debug_output.h"

#include <unistd.h>

namespace mabrin {

void WriteDebugOutput(const std::string& text) noexcept {
    const char* data = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written <= 0) return;
        data += written;
        left -= static_cast<size_t>(written);
    }
}

}  // namespace mabrin
