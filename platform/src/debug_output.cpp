// OutputDebugStringA: one write per call, so lines from several threads never interleave within a call.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "pal/debug.h"
#include "pal_internal.h"

namespace {
std::atomic<pal::DebugOutputSink> g_sink{nullptr};
}

extern "C" {

PAL_API void OutputDebugStringA(const char* text) noexcept {
    if (text == nullptr) return;
    if (pal::DebugOutputSink sink = g_sink.load(std::memory_order_acquire)) {
        sink(text);
        return;
    }
    const size_t length = std::strlen(text);
    const int saved = errno;
    ssize_t n;
    do {
        n = write(STDERR_FILENO, text, length);
    } while (n < 0 && errno == EINTR);
    errno = saved;
}

}  // extern "C"

namespace pal {
DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) noexcept { return g_sink.exchange(sink); }
}  // namespace pal
