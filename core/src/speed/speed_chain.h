#pragma once

#include "tavrin/interfaces.h"

namespace mabrin {

// Whether making start the parent of self would close a loop: self is start or one of start's ancestors
// (through Get of index 0, and index 1 for twins), or the chain is deeper than a sane limit.
bool WouldCloseLoop(ISpeedController* start, const ISpeedController* self) noexcept;

}  // namespace mabrin
