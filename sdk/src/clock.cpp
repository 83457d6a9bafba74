/*
 * Wraps the platform's performance counter and wall clock, handing the counter out raw and the
 * wall clock in milliseconds.
 */
#include "tavrin/sdk/clock.h"

#include "pal/sysinfo.h"

namespace vesksdk {

namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1000000;

}  // namespace

uint64_t InitPerformanceFrequency() noexcept {
    // No processor pinning: the counter reads the same on every processor.
    LARGE_INTEGER frequency{};
    // A failed query or a rate of zero or less falls back to one million, so a caller can divide
    // by the result.
    if (QueryPerformanceFrequency(&frequency) == 0 || frequency.QuadPart <= 0) return kMicrosecondsPerSecond;
    return static_cast<uint64_t>(frequency.QuadPart);
}

uint32_t QueryMicroseconds(uint64_t* out) noexcept {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    *out = static_cast<uint64_t>(counter.QuadPart);
    return kMicrosecondsPerSecond;
}

uint64_t GetMicroseconds() noexcept {
    uint64_t now = 0;
    QueryMicroseconds(&now);
    return now;
}

void GetSystemTimeMs(uint64_t* out) noexcept {
    // FILETIME counts 100 ns units from 1601, so dividing by 10000 gives milliseconds from 1601,
    // not from 1970.
    FILETIME time{};
    GetSystemTimeAsFileTime(&time);
    *out = ((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000;
}

}  // namespace vesksdk
