#pragma once

// Threads: creation, ids, priorities, names and Sleep. There is no TerminateThread: a thread ends by
// returning.

#include <cstddef>

#include "pal/errors.h"
#include "pal/export.h"
#include "pal/handles.h"
#include "pal/synch.h"
#include "tavrin/types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);

inline constexpr DWORD STACK_SIZE_PARAM_IS_A_RESERVATION = 0x00010000;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

extern "C" {
// Given threadId, returns once the thread runs and *threadId equals GetCurrentThreadId() inside it; without,
// returns at once. The handle is signalled when the thread can run no more code (after its thread-local
// destructors). Flags other than STACK_SIZE_PARAM_IS_A_RESERVATION give 87.
PAL_API HANDLE CreateThread(SECURITY_ATTRIBUTES* attributes, size_t stackSize, LPTHREAD_START_ROUTINE routine,
                            void* parameter, DWORD flags, DWORD* threadId) noexcept;
// The kernel's thread id.
PAL_API DWORD GetCurrentThreadId() noexcept;
// 0 yields the processor.
PAL_API void Sleep(DWORD milliseconds) noexcept;
// IDLE: SCHED_IDLE; LOWEST..TIME_CRITICAL: nice 10, 5, 0, -5, -10, -20. Raising without the privilege gives
// FALSE/5; other values FALSE/87.
PAL_API BOOL SetThreadPriority(HANDLE thread, int priority) noexcept;
}

namespace pal {

// Names the calling thread. The full name is kept for GetThreadName and logs; the OS, which keeps 15 bytes,
// gets the first 9 bytes, "~" and the last 5.
PAL_API void SetThreadName(const char* name) noexcept;
// The same with the OS's name given in full: systemName's first 15 bytes instead of the head and tail of
// name.
PAL_API void SetThreadName(const char* name, const char* systemName) noexcept;
// Timer wake-ups of the calling thread come within 1 us of their due time instead of the system's 50 us
// slack (the engines' waits are sub-millisecond).
PAL_API void SetFineTimerSlack() noexcept;
// The calling thread's full name into buffer (truncated, always terminated); its full length.
PAL_API size_t GetThreadName(char* buffer, size_t size) noexcept;

}  // namespace pal
