#pragma once

// Thread message queues: posted messages and the quit flag only; the layer has no windows.

#include <cstddef>
#include <cstdint>

#include "pal/export.h"
#include "pal/synch.h"
#include "tavrin/types.h"

struct HWND__;
using HWND = HWND__*;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

struct POINT {
    LONG x;
    LONG y;
};

struct MSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;  // low 32 bits of the 64-bit tick; informational only
    POINT pt;
};
static_assert(sizeof(MSG) == 48 && offsetof(MSG, wParam) == 16 && offsetof(MSG, time) == 32 &&
              offsetof(MSG, pt) == 36);

inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;
inline constexpr DWORD MWMO_WAITALL = 0x0001;
inline constexpr DWORD MWMO_ALERTABLE = 0x0002;
inline constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;

extern "C" {
// Handles, then APCs (alertable), then queued input: WAIT_OBJECT_0 + count whenever a posted message or a
// quit is queued, looked at before or not. More than 63 handles or MWMO_WAITALL give 87.
PAL_API DWORD MsgWaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, DWORD milliseconds,
                                          DWORD wakeMask, DWORD flags) noexcept;
// Makes the calling thread's queue on first call; hwnd must be null, filters 0.
PAL_API BOOL PeekMessageA(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMessage) noexcept;
// A thread that never looked at its queue has none: FALSE/1444.
PAL_API BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
// WM_QUIT (wParam = code) comes once no posted message is left.
PAL_API void PostQuitMessage(int exitCode) noexcept;
PAL_API BOOL TranslateMessage(const MSG* msg) noexcept;         // FALSE: nothing to translate
PAL_API LRESULT DispatchMessageA(const MSG* msg) noexcept;      // 0: no window to dispatch to
PAL_API BOOL IsDialogMessageA(HWND dialog, MSG* msg) noexcept;  // FALSE
PAL_API HWND GetActiveWindow() noexcept;                        // null
}
