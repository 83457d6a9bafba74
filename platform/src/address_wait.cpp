// Waits on a value in memory: one private futex word, no descriptor and no handle.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "pal/synch.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

// The Windows code for a wait that ran out of time, set by both timeout paths of WaitOnAddress.
constexpr DWORD kErrorTimeout = 1460;

// Goes through syscall because glibc has no futex wrapper; a failure comes back as -1 with the
// reason in errno. For FUTEX_WAIT the timeout is relative and null waits without limit.
long Futex(volatile void* address, int op, uint32_t value, const timespec* timeout) noexcept {
    return syscall(SYS_futex, const_cast<void*>(address), op, value, timeout, nullptr, 0);
}

}  // namespace
}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API BOOL WaitOnAddress(volatile void* address, void* compare, size_t size, DWORD milliseconds) noexcept {
    // A futex word is exactly 32 bits and must be aligned to 4 bytes, so other sizes are refused.
    if (address == nullptr || compare == nullptr || size != sizeof(uint32_t) ||
        reinterpret_cast<uintptr_t>(address) % sizeof(uint32_t) != 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const uint32_t expected = *static_cast<const uint32_t*>(compare);
    const bool limited = milliseconds != INFINITE;
    // One fixed deadline is kept so that a wait restarted after a signal doesn't begin its full
    // time again.
    const uint64_t deadline = limited ? MonotonicMicros() + uint64_t{milliseconds} * 1000u : 0;
    for (;;) {
        timespec left{};
        if (limited) {
            const uint64_t now = MonotonicMicros();
            if (now >= deadline) {
                SetError(kErrorTimeout);
                return 0;
            }
            const uint64_t rest = deadline - now;
            // With 1500000 microseconds left this gives tv_sec 1 and tv_nsec 500000000.
            left.tv_sec = static_cast<time_t>(rest / 1000000u);
            left.tv_nsec = static_cast<long>(rest % 1000000u) * 1000;
        }
        // The kernel compares the word with expected and queues the thread as one step, so a wake
        // that follows a store can't slip in between. A return of 1 doesn't prove that the value
        // changed; callers must read it again.
        if (Futex(address, FUTEX_WAIT_PRIVATE, expected, limited ? &left : nullptr) == 0) return 1;
        switch (errno) {
            case EAGAIN:  // the value differs already
                return 1;
            case EINTR:
                // A signal handler ran; the loop works out the remaining time afresh.
                continue;
            case ETIMEDOUT:
                SetError(kErrorTimeout);
                return 0;
            default:
                SetLastErrorFromErrno(errno);
                return 0;
        }
    }
}

// Store the new value before waking, or the woken thread may find the old one and wait again.
PAL_API void WakeByAddressSingle(void* address) noexcept {
    if (address != nullptr) Futex(address, FUTEX_WAKE_PRIVATE, 1, nullptr);
}

PAL_API void WakeByAddressAll(void* address) noexcept {
    if (address != nullptr) Futex(address, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

}  // extern "C"
