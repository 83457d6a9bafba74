#pragma once

// Clock and system information. The tick is 64-bit only: there is no 32-bit GetTickCount to wrap after 49.7
// days.

#include <cstddef>
#include <cstdint>

#include "pal/errors.h"
#include "pal/export.h"
#include "tavrin/types.h"

union LARGE_INTEGER {
    __extension__ struct {
        DWORD LowPart;
        LONG HighPart;
    };
    int64_t QuadPart;
};
static_assert(sizeof(LARGE_INTEGER) == 8);

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
static_assert(sizeof(FILETIME) == 8 && offsetof(FILETIME, dwHighDateTime) == 4);

struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;      // 1..12
    uint16_t wDayOfWeek;  // 0 is Sunday
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};
static_assert(sizeof(SYSTEMTIME) == 16);

// 100 ns units from 1601-01-01 to 1970-01-01.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;

struct SYSTEM_INFO {
    uint16_t wProcessorArchitecture;
    uint16_t wReserved;
    DWORD dwPageSize;
    void* lpMinimumApplicationAddress;
    void* lpMaximumApplicationAddress;
    ULONG_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    uint16_t wProcessorLevel;
    uint16_t wProcessorRevision;
};
static_assert(sizeof(SYSTEM_INFO) == 48 && offsetof(SYSTEM_INFO, dwNumberOfProcessors) == 32 &&
              offsetof(SYSTEM_INFO, dwAllocationGranularity) == 40);

struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOA) == 148);

struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    char szCSDVersion[128];
    uint16_t wServicePackMajor;
    uint16_t wServicePackMinor;
    uint16_t wSuiteMask;
    uint8_t wProductType;
    uint8_t wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXA) == 156 && offsetof(OSVERSIONINFOEXA, wServicePackMajor) == 148);

inline constexpr uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;

extern "C" {
// 1,000,000: the counter is CLOCK_MONOTONIC in microseconds.
PAL_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) noexcept;
PAL_API BOOL QueryPerformanceCounter(LARGE_INTEGER* counter) noexcept;
// CLOCK_MONOTONIC in milliseconds.
PAL_API uint64_t GetTickCount64() noexcept;
// CLOCK_REALTIME in 100 ns units since 1601.
PAL_API void GetSystemTimeAsFileTime(FILETIME* time) noexcept;
// utc shifted by the local zone's offset at that moment (TZ and the system's zone rules).
PAL_API BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) noexcept;
// The calendar date of time; years past 30827 give FALSE/87.
PAL_API BOOL FileTimeToSystemTime(const FILETIME* time, SYSTEMTIME* out) noexcept;
// Processors: those this process may run on (its affinity), not those the machine has.
PAL_API void GetSystemInfo(SYSTEM_INFO* info) noexcept;
// The kernel's release as major.minor.build; platform id 0. Size 148 or 156, else 87.
PAL_API BOOL GetVersionExA(OSVERSIONINFOA* info) noexcept;
}

namespace pal {

// The process's descriptor limits and how many descriptors it has open.
struct DescriptorLimit {
    uint64_t soft;  // UINT64_MAX: none
    uint64_t hard;  // UINT64_MAX: none
    uint64_t open;
};

// Raises the soft limit on descriptors to the hard one and reports the limits that hold afterwards. FALSE
// (last error from the errno table) when the limits cannot be read; a raise the system refuses leaves the
// soft limit as it was and is not a failure.
PAL_API BOOL RaiseDescriptorLimit(DescriptorLimit* limit) noexcept;

}  // namespace pal
