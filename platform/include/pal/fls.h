#pragma once

// Per-thread slots whose callback runs when a thread that set a value ends (also for threads the layer did
// not start).

#include "pal/export.h"
#include "tavrin/types.h"

inline constexpr DWORD FLS_OUT_OF_INDEXES = 0xFFFFFFFF;

using PFLS_CALLBACK_FUNCTION = void (*)(void* data);

extern "C" {
// FLS_OUT_OF_INDEXES and error 8 when no slot is left.
PAL_API DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback) noexcept;
// Frees the slot; values still set are dropped without their callback.
PAL_API BOOL FlsFree(DWORD index) noexcept;
PAL_API void* FlsGetValue(DWORD index) noexcept;
PAL_API BOOL FlsSetValue(DWORD index, void* data) noexcept;
}
