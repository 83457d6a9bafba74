#pragma once

// The multithreaded apartment, as a per-thread count. Object creation lives in the core, not here.

#include <cstdint>

#include "pal/export.h"
#include "tavrin/results.h"
#include "tavrin/types.h"

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

extern "C" {
// S_OK on the thread's first call, then S_FALSE; another model E_INVALIDARG.
PAL_API HRESULT CoInitializeEx(void* reserved, DWORD coInit) noexcept;
// At count 0 does nothing.
PAL_API void CoUninitialize() noexcept;
}

namespace pal {
// The calling thread's count.
PAL_API uint32_t ApartmentCount() noexcept;
}  // namespace pal
