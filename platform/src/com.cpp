// The apartment counter: the layer has one model, the multithreaded one, counted per thread.

#include "pal/com.h"

#include "pal_internal.h"

namespace {
thread_local uint32_t t_apartmentCount = 0;
}

extern "C" {

PAL_API HRESULT CoInitializeEx(void* reserved, DWORD model) noexcept {
    if (reserved != nullptr || model != COINIT_MULTITHREADED) return E_INVALIDARG;
    return t_apartmentCount++ == 0 ? S_OK : S_FALSE;
}

// A count of 0 is left alone: shut-down may run on a thread that never initialised.
PAL_API void CoUninitialize() noexcept {
    if (t_apartmentCount > 0) --t_apartmentCount;
}

}  // extern "C"

namespace pal {
uint32_t ApartmentCount() noexcept { return t_apartmentCount; }
}  // namespace pal
