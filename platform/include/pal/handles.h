#pragma once

// Handles: entries of the layer's process-wide table. A stale, closed or made-up value gives error 6.

#include "pal/errors.h"
#include "pal/export.h"
#include "tavrin/types.h"

inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x1;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x2;

extern "C" {
PAL_API BOOL CloseHandle(HANDLE object) noexcept;
// Own process only (-1 as both process handles); another process gives 87.
PAL_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target,
                             DWORD desiredAccess, BOOL inheritHandle, DWORD options) noexcept;
// Pseudo handles: -1 and -2, valid in the calling process and thread only.
PAL_API HANDLE GetCurrentProcess() noexcept;
PAL_API HANDLE GetCurrentThread() noexcept;
PAL_API DWORD GetCurrentProcessId() noexcept;
}
