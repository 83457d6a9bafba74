// CloseHandle, DuplicateHandle and the pseudo handles of the current process and thread.

#include "pal/handles.h"

#include <unistd.h>

#include "pal/synch.h"
#include "pal_internal.h"

using namespace pal::detail;

namespace {

// Turns handle calls into operations on the shared handle table, with two fixed values for the
// current process and thread that have no entry there. Closing those two does nothing and
// succeeds. A duplicate is a second entry for the same object, so each copy is closed on its own
// and the object lives until its last reference goes.
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));

}  // namespace

extern "C" {

PAL_API HANDLE GetCurrentProcess() noexcept { return kCurrentProcess; }
PAL_API HANDLE GetCurrentThread() noexcept { return kCurrentThread; }
PAL_API DWORD GetCurrentProcessId() noexcept { return static_cast<DWORD>(getpid()); }

PAL_API BOOL CloseHandle(HANDLE h) noexcept {
    if (h == kCurrentProcess || h == kCurrentThread) return 1;
    if (!CloseHandleEntry(h)) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

PAL_API BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD,
                             BOOL, DWORD options) noexcept {
    if (sourceProcess != kCurrentProcess || targetProcess != kCurrentProcess || target == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);  // only the own process is served
        return 0;
    }
    Ref<KernelObject> obj;
    if (source == kCurrentThread) {
        // The pseudo handle means whichever thread uses it, so the copy needs an object that names
        // this thread for everyone.
        obj = MakeThreadObject(CurrentContext());
        if (!obj) {
            SetError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
    } else {
        obj = LookupHandle(source);
        if (!obj) {
            SetError(ERROR_INVALID_HANDLE);
            return 0;
        }
    }
    HANDLE copy = RegisterHandle(std::move(obj));
    if (copy == nullptr) return 0;
    // Closed only once the copy exists, so a failed registration leaves the source open.
    if ((options & DUPLICATE_CLOSE_SOURCE) != 0 && source != kCurrentThread) CloseHandleEntry(source);
    *target = copy;
    return 1;
}

}  // extern "C"
