// One clock: CLOCK_MONOTONIC through the vDSO, read on any CPU without pinning; every tick is 64-bit.

#include <time.h>

#include "pal/sysinfo.h"
#include "pal_internal.h"

namespace pal::detail {

// Converts the kernel's clocks to the units of the Windows time calls. Elapsed time comes from
// CLOCK_MONOTONIC, which setting the wall clock does not move: in microseconds here for
// QueryPerformanceCounter, in milliseconds in GetTickCount64. Dates come from CLOCK_REALTIME
// through CurrentFileTime.
uint64_t MonotonicMicros() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint64_t CurrentFileTime() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // FILETIME counts 100 ns steps: 1.5 s is 10000000 + 500000000 / 100 = 15000000, before the
    // epoch offset.
    return static_cast<uint64_t>(ts.tv_sec) * 10000000u + static_cast<uint64_t>(ts.tv_nsec) / 100u +
           kFileTimeUnixEpoch;
}

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) noexcept {
    if (frequency == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Must match the unit of MonotonicMicros: a counter difference of 2500000 divided by this is
    // 2.5 s.
    frequency->QuadPart = 1000000;
    return 1;
}

PAL_API BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) noexcept {
    if (counter == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    counter->QuadPart = static_cast<int64_t>(MonotonicMicros());
    return 1;
}

PAL_API uint64_t GetTickCount64() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

PAL_API void GetSystemTimeAsFileTime(FILETIME* out) noexcept {
    if (out == nullptr) return;
    const uint64_t now = CurrentFileTime();
    out->dwLowDateTime = static_cast<DWORD>(now);
    out->dwHighDateTime = static_cast<DWORD>(now >> 32);
}

}  // extern "C"
