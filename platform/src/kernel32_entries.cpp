// The layer's own calls that callers look up by name in the pseudo module; one line each.

#include "pal/kernel.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

const ModuleEntry kGetTickCount64{"GetTickCount64", &GetTickCount64};
const ModuleEntry kGetSystemTimeAsFileTime{"GetSystemTimeAsFileTime", &GetSystemTimeAsFileTime};
const ModuleEntry kQueueUserApc{"QueueUserAPC", &QueueUserAPC};
const ModuleEntry kCreateWaitableTimerA{"CreateWaitableTimerA", &CreateWaitableTimerA};
const ModuleEntry kSetWaitableTimer{"SetWaitableTimer", &SetWaitableTimer};
const ModuleEntry kCancelWaitableTimer{"CancelWaitableTimer", &CancelWaitableTimer};
const ModuleEntry kGetLastError{"GetLastError", &GetLastError};

}  // namespace
}  // namespace pal::detail
