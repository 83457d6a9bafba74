// File times as calendar dates: the C library's time-zone rules, no clock of our own.

#include <time.h>

#include "pal/sysinfo.h"
#include "pal_internal.h"

namespace {

constexpr uint64_t kTicksPerSecond = 10000000u;

uint64_t TicksOf(const FILETIME& time) noexcept {
    return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

void Store(uint64_t ticks, FILETIME* out) noexcept {
    out->dwLowDateTime = static_cast<DWORD>(ticks);
    out->dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

// Seconds since 1970, negative before it (floor).
time_t UnixSecondsOf(uint64_t ticks) noexcept {
    if (ticks >= kFileTimeUnixEpoch)
        return static_cast<time_t>((ticks - kFileTimeUnixEpoch) / kTicksPerSecond);
    // Rounds the distance up before negating, which floors the result: one tick before 1970 gives
    // (1 + 9999999) / 10000000 = 1, hence second -1. Each branch takes the smaller value from the
    // larger, so the unsigned subtraction cannot wrap.
    return -static_cast<time_t>((kFileTimeUnixEpoch - ticks + kTicksPerSecond - 1) / kTicksPerSecond);
}

}  // namespace

using namespace pal::detail;

extern "C" {

// Adds the offset that the local zone has at the given moment, so daylight saving follows the date
// passed in, not today's.
PAL_API BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) noexcept {
    if (utc == nullptr || local == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const uint64_t ticks = TicksOf(*utc);
    const time_t seconds = UnixSecondsOf(ticks);
    tm parts{};
    if (localtime_r(&seconds, &parts) == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const int64_t shift = static_cast<int64_t>(parts.tm_gmtoff) * static_cast<int64_t>(kTicksPerSecond);
    // A shift that would go below 0 or past the 64-bit range is refused before the addition.
    if ((shift < 0 && ticks < static_cast<uint64_t>(-shift)) ||
        (shift > 0 && ticks > UINT64_MAX - static_cast<uint64_t>(shift))) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A negative shift works through unsigned wraparound: an offset of -18000 seconds adds 2^64 -
    // 180000000000, which subtracts that many ticks.
    Store(ticks + static_cast<uint64_t>(shift), local);
    return 1;
}

PAL_API BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out) noexcept {
    if (time == nullptr || out == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const uint64_t ticks = TicksOf(*time);
    const time_t seconds = UnixSecondsOf(ticks);
    tm parts{};
    // Years above 30827 are refused, which also keeps wYear within 16 bits.
    if (gmtime_r(&seconds, &parts) == nullptr || parts.tm_year + 1900 > 30827) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    out->wYear = static_cast<uint16_t>(parts.tm_year + 1900);
    out->wMonth = static_cast<uint16_t>(parts.tm_mon + 1);
    out->wDayOfWeek = static_cast<uint16_t>(parts.tm_wday);
    out->wDay = static_cast<uint16_t>(parts.tm_mday);
    out->wHour = static_cast<uint16_t>(parts.tm_hour);
    out->wMinute = static_cast<uint16_t>(parts.tm_min);
    out->wSecond = static_cast<uint16_t>(parts.tm_sec);
    // The epoch offset is a whole number of seconds, so the remainder of the raw ticks is the
    // fraction within the floored second, also before 1970. A remainder of 2345678 ticks gives
    // 234.
    out->wMilliseconds = static_cast<uint16_t>(ticks % kTicksPerSecond / 10000u);
    return 1;
}

}  // extern "C"
