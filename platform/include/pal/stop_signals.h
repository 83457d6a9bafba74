#pragma once

// The stop requests of a long-running host (SIGINT, SIGTERM) as something it waits for, not a handler that
// interrupts whichever thread the signal lands on.

#include "pal/export.h"

namespace pal {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it makes afterwards: call it before
// any other thread starts. false when the mask could not be set.
PAL_API bool BlockStopSignals() noexcept;
// Waits at most milliseconds (negative: without limit) for a blocked SIGINT or SIGTERM; the signal number,
// or 0 when none came.
PAL_API int WaitStopSignal(int milliseconds) noexcept;

}  // namespace pal
