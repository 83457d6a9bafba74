#pragma once

// Sections handed to the process at the other end of a byte pipe (docs/platform.md, "Passing sections over
// pipes"): the kernel moves the descriptor, so a peer can only ever hand over memory it holds itself.

#include "pal/export.h"
#include "tavrin/types.h"

namespace pal {

// The next WriteFile on pipe whose buffer starts at firstByte carries a close-on-exec duplicate of section's
// descriptor with its first byte; the registration ends with that write, sent or failed, or with the pipe.
// FALSE/6 for a pipe or section handle that is not one.
PAL_API BOOL PassSectionWithWrite(HANDLE pipe, const void* firstByte, HANDLE section) noexcept;
// The oldest section the peer passed, in the order of the bytes that carried them: FALSE/6 when none is
// waiting, FALSE/87 when it is not a memfd that is or can be sealed against shrinking (it is closed).
PAL_API BOOL TakePassedSection(HANDLE pipe, HANDLE* section) noexcept;

}  // namespace pal
