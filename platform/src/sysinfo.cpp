// System information: the processors this process may run on and the kernel's release.

#include "pal/sysinfo.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pal_internal.h"

using namespace pal::detail;

extern "C" {

PAL_API void GetSystemInfo(SYSTEM_INFO* info) noexcept {
    if (info == nullptr) return;
    *info = SYSTEM_INFO{};
#if defined(__aarch64__)
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#else
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
#endif
    const long page = sysconf(_SC_PAGESIZE);
    info->dwPageSize = static_cast<DWORD>(page);
    info->dwAllocationGranularity = static_cast<DWORD>(page);
    // One page up from zero, so the null page lies outside the reported range.
    info->lpMinimumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(page));
    info->lpMaximumApplicationAddress = reinterpret_cast<void*>(uintptr_t{0x7FFFFFFEFFFF});
    // A CI container may give this process 2 of 8 CPUs: count the affinity, not the machine.
    cpu_set_t set;
    CPU_ZERO(&set);
    // These values stand if the affinity call fails: one processor and an empty mask.
    DWORD count = 1;
    ULONG_PTR mask = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        count = static_cast<DWORD>(CPU_COUNT(&set));
        // The mask has one bit per CPU number and stops at the width of ULONG_PTR, while the count
        // covers the whole set. Affinity to CPUs 0 and 2 gives count 2 and mask 5.
        for (int cpu = 0; cpu < static_cast<int>(sizeof(ULONG_PTR) * 8); ++cpu) {
            if (CPU_ISSET(cpu, &set)) mask |= ULONG_PTR{1} << cpu;
        }
    }
    info->dwNumberOfProcessors = count;
    info->dwActiveProcessorMask = mask;
}

PAL_API BOOL GetVersionExA(OSVERSIONINFOA* info) noexcept {
    // The caller must fill in the size first; it tells which of the two structures was passed.
    if (info == nullptr || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA) &&
                            info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXA))) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Saved because the memset wipes it along with the rest, including the tail of the larger
    // structure.
    const DWORD size = info->dwOSVersionInfoSize;
    std::memset(info, 0, size);
    info->dwOSVersionInfoSize = size;
    utsname names{};
    unsigned major = 0, minor = 0, build = 0;
    // Parsing stops at the first mismatch: "5.15.0-91-generic" gives 5, 15 and 0. Parts that are
    // not read stay 0, and the call still succeeds.
    if (uname(&names) == 0) std::sscanf(names.release, "%u.%u.%u", &major, &minor, &build);
    info->dwMajorVersion = major;
    info->dwMinorVersion = minor;
    info->dwBuildNumber = build;
    info->dwPlatformId = 0;  // not NT: banners built from it carry no NT mark
    return 1;
}

}  // extern "C"

namespace pal {

namespace {

uint64_t LimitValue(rlim_t value) noexcept { return value == RLIM_INFINITY ? UINT64_MAX : value; }

uint64_t OpenDescriptorCount() noexcept {
    uint64_t n = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    while (const dirent* entry = readdir(dir)) {
        // Skips "." and ".."; the other entries are descriptor numbers.
        if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
    return n > 0 ? n - 1 : 0;  // not the one the listing itself used
}

}  // namespace

PAL_API BOOL RaiseDescriptorLimit(DescriptorLimit* limit) noexcept {
    if (limit == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    rlimit now{};
    if (getrlimit(RLIMIT_NOFILE, &now) != 0) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    // A process may raise its soft limit up to the hard one without privilege. If that is refused,
    // `now` keeps the old values, so the caller still gets success and the limits really in force.
    if (now.rlim_cur != now.rlim_max) {
        rlimit raised = now;
        raised.rlim_cur = now.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) now = raised;
    }
    limit->soft = LimitValue(now.rlim_cur);
    limit->hard = LimitValue(now.rlim_max);
    // Open descriptors are counted by listing a directory, which needs a free descriptor itself;
    // if it can't be opened the count is 0.
    limit->open = OpenDescriptorCount();
    return 1;
}

}  // namespace pal
