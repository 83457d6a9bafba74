// Per-thread slots over pthread keys: the key's destructor is the slot's callback at thread exit.

#include "pal/fls.h"

#include <pthread.h>

#include "pal/errors.h"
#include "pal_internal.h"

using namespace pal::detail;

extern "C" {

// Each slot index is a pthread key cast to DWORD, so no table is kept here: an index from FlsAlloc
// serves all threads until FlsFree, and each thread starts with null in it.
PAL_API DWORD FlsAlloc(PFLS_CALLBACK_FUNCTION callback) noexcept {
    pthread_key_t key{};
    if (pthread_key_create(&key, callback) != 0) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return FLS_OUT_OF_INDEXES;
    }
    return static_cast<DWORD>(key);
}

PAL_API BOOL FlsFree(DWORD index) noexcept {
    if (index == FLS_OUT_OF_INDEXES || pthread_key_delete(static_cast<pthread_key_t>(index)) != 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

PAL_API void* FlsGetValue(DWORD index) noexcept {
    // An unset slot also reads as null, so the last error is cleared to mark that null as a valid
    // value.
    SetError(0);
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

PAL_API BOOL FlsSetValue(DWORD index, void* data) noexcept {
    if (index == FLS_OUT_OF_INDEXES || pthread_setspecific(static_cast<pthread_key_t>(index), data) != 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

}  // extern "C"
