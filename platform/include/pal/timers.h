#pragma once

// Waitable timers: relative one-shot due times, with an optional routine that runs in an alertable wait of
// the thread that armed the timer.

#include "pal/export.h"
#include "pal/synch.h"
#include "pal/sysinfo.h"
#include "tavrin/types.h"

using PTIMERAPCROUTINE = void (*)(void* arg, DWORD timerLowValue, DWORD timerHighValue);

extern "C" {
// Unnamed timers only (a name gives 87).
PAL_API HANDLE CreateWaitableTimerA(SECURITY_ATTRIBUTES* attributes, BOOL manualReset,
                                    const char* name) noexcept;
PAL_API HANDLE CreateWaitableTimer(SECURITY_ATTRIBUTES* attributes, BOOL manualReset,
                                   const char* name) noexcept;
// dueTime negative: relative, in 100 ns units; absolute times, periods and resume give 87. Resets the
// signalled state and replaces a routine not yet run.
PAL_API BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                              PTIMERAPCROUTINE routine, void* arg, BOOL resume) noexcept;
// Disarms and drops a routine not yet run; a signal that already came stays.
PAL_API BOOL CancelWaitableTimer(HANDLE timer) noexcept;
}
