#include "process/os_time.h"

#include "tavrin/results.h"
#include "tavrin/sdk/clock.h"

namespace mabrin {

HRESULT COsTime::GetSystemTime(uint64_t* ms) noexcept {
    if (ms == nullptr) return E_POINTER;
    vesksdk::GetSystemTimeMs(ms);
    return S_OK;
}

HRESULT COsTime::GetCounter(uint64_t* out) noexcept {
    if (out == nullptr) return E_POINTER;
    // The counter is the monotonic clock in microseconds: never the millisecond fallback.
    *out = vesksdk::GetMicroseconds();
    return S_OK;
}

}  // namespace mabrin
