/*
 * Checks the Windows-style clock, system information, COM apartment and debug output calls, in
 * large part against what the host reports through time, clock_gettime, uname, sysconf and the CPU
 * affinity. State that a test changes is kept apart or put back: affinity is narrowed in a forked
 * child, apartment counts run on a fresh thread, and TZ is restored. File times are joined from
 * two 32-bit halves into a count of 100-nanosecond ticks, hence the factor of ten million.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pal/kernel.h"

namespace {

TEST(Clock, CounterNeverGoesBackAcrossThreads) {
    LARGE_INTEGER frequency{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 1000000);
    std::atomic<int64_t> latest{0};
    std::atomic<int> backwards{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                // The shared maximum must be read before the counter. Another thread could raise
                // it between a counter reading and a later load, and the correct older reading
                // would then be counted as a step back.
                const int64_t seen = latest.load(std::memory_order_acquire);
                LARGE_INTEGER now{};
                QueryPerformanceCounter(&now);
                if (now.QuadPart < seen) ++backwards;
                int64_t cur = seen;
                // Raises the maximum to this reading. A failed exchange reloads cur, so the loop
                // ends once this value is stored or another thread has stored one at least as
                // high.
                while (cur < now.QuadPart && !latest.compare_exchange_weak(cur, now.QuadPart)) {
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(backwards.load(), 0);
}

TEST(Clock, FileTimeCountsFrom1601) {
    // 369 years with 89 leap days between 1601 and 1970.
    EXPECT_EQ(kFileTimeUnixEpoch, uint64_t{134774} * 86400 * 10000000);
    EXPECT_EQ(kFileTimeUnixEpoch, 116444736000000000ull);
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const uint64_t value = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    const auto unixSeconds = static_cast<int64_t>((value - kFileTimeUnixEpoch) / 10000000);
    EXPECT_NEAR(static_cast<double>(unixSeconds), static_cast<double>(time(nullptr)), 2.0);
    const uint64_t tick = GetTickCount64();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole seconds are compared with milliseconds, so up to 999 of difference is normal; the
    // tolerance of 2000 covers that and the delay between the calls.
    EXPECT_NEAR(static_cast<double>(tick), static_cast<double>(ts.tv_sec) * 1000.0, 2000.0);
}

int AffinityCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    return CPU_COUNT(&set);
}

TEST(SystemInfo, ProcessorsAreThoseOfTheAffinityAlsoWhenRestricted) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    EXPECT_EQ(info.dwNumberOfProcessors, static_cast<DWORD>(AffinityCount()));
    EXPECT_EQ(info.dwPageSize, static_cast<DWORD>(sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(info.dwAllocationGranularity, info.dwPageSize);

    // What taskset does: a child restricted to one CPU sees one.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        // The CPU in use now belongs to the inherited affinity, whereas a fixed number such as 0
        // might be excluded when the tests themselves run restricted.
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(2);
        SYSTEM_INFO restricted{};
        GetSystemInfo(&restricted);
        // _exit keeps the child from running exit handlers inherited from the parent; 1 means a
        // wrong count and 2 a failed restriction.
        _exit(restricted.dwNumberOfProcessors == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(SystemInfo, VersionComesFromTheKernelWithPlatformZero) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    unsigned major = 0, minor = 0;
    // Takes just the two leading numbers: a release of 6.8.0-generic gives 6 and 8.
    std::sscanf(names.release, "%u.%u", &major, &minor);

    OSVERSIONINFOA plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    ASSERT_TRUE(GetVersionExA(&plain));
    EXPECT_EQ(plain.dwMajorVersion, major);
    EXPECT_EQ(plain.dwMinorVersion, minor);
    EXPECT_EQ(plain.dwPlatformId, 0u);

    OSVERSIONINFOEXA extended{};
    extended.dwOSVersionInfoSize = sizeof extended;
    ASSERT_TRUE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&extended)));
    EXPECT_EQ(extended.dwMajorVersion, major);

    OSVERSIONINFOEXA wrong{};
    // The size field tells the call which struct it was given; 150 falls between the two Win32
    // sizes, 148 and 156, and so matches neither.
    wrong.dwOSVersionInfoSize = 150;
    EXPECT_FALSE(GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&wrong)));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Com, ApartmentCountPerThread) {
    std::thread([] {
        CoUninitialize();  // at 0: nothing happens
        EXPECT_EQ(pal::ApartmentCount(), 0u);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // S_FALSE still adds to the count, while the refused apartment model below leaves it at 2.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), E_INVALIDARG);
        EXPECT_EQ(pal::ApartmentCount(), 2u);
        CoUninitialize();
        CoUninitialize();
        CoUninitialize();
        EXPECT_EQ(pal::ApartmentCount(), 0u);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }).join();
}

std::vector<std::string> g_debugLines;

TEST(DebugOutput, ASinkReplacesTheStderrWrite) {
    pal::SetDebugOutputSink([](const char* text) { g_debugLines.emplace_back(text); });
    OutputDebugStringA("one line\n");
    OutputDebugStringA(nullptr);
    pal::SetDebugOutputSink(nullptr);
    EXPECT_EQ(g_debugLines, std::vector<std::string>{"one line\n"});
}

// File times as dates: UTC by table, local by the zone the C library uses (TZ set for the test).
TEST(Clock, FileTimesBecomeCalendarDates) {
    struct Case {
        uint64_t ticks;
        SYSTEMTIME date;
    };
    // SYSTEMTIME puts the day of the week before the day, so {2000, 2, 2, 29} is Tuesday 29
    // February. The 1234567 extra ticks are 123.4567 milliseconds, cut to 123.
    const Case cases[] = {
        {kFileTimeUnixEpoch, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {kFileTimeUnixEpoch + 951782400ull * 10000000u + 1234567u, {2000, 2, 2, 29, 0, 0, 0, 123}},
        {0, {1601, 1, 1, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const FILETIME time{static_cast<DWORD>(c.ticks), static_cast<DWORD>(c.ticks >> 32)};
        SYSTEMTIME date{};
        ASSERT_TRUE(FileTimeToSystemTime(&time, &date)) << c.ticks;
        EXPECT_EQ(std::memcmp(&date, &c.date, sizeof date), 0)
            << c.ticks << ": " << date.wYear << "-" << date.wMonth << "-" << date.wDay << " " << date.wHour
            << ":" << date.wMinute << ":" << date.wSecond << "." << date.wMilliseconds << " dow "
            << date.wDayOfWeek;
    }
    const FILETIME beyond{0xFFFFFFFFu, 0xFFFFFFFFu};
    SYSTEMTIME date{};
    EXPECT_FALSE(FileTimeToSystemTime(&beyond, &date));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

    const char* saved = getenv("TZ");
    const std::string old = saved != nullptr ? saved : "";
    setenv("TZ", "UTC-2", 1);  // two hours east of UTC, no summer time
    tzset();
    const uint64_t noon = kFileTimeUnixEpoch + 43200ull * 10000000u;
    const FILETIME utc{static_cast<DWORD>(noon), static_cast<DWORD>(noon >> 32)};
    FILETIME local{};
    // EXPECT and not ASSERT while TZ is changed: an early return would leave the test's zone in
    // force for later tests.
    EXPECT_TRUE(FileTimeToLocalFileTime(&utc, &local));
    EXPECT_TRUE(FileTimeToSystemTime(&local, &date));
    EXPECT_EQ(date.wHour, 14);
    if (saved != nullptr) {
        setenv("TZ", old.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

}  // namespace
