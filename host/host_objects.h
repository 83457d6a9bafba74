#pragma once

#include "tavrin/interfaces.h"

namespace host {

// The host's own sink: it knows no host event, so it logs each one's name and declines it.
IVeskMessageEvents* NewHostObject() noexcept;
// A log transmit that writes each line to standard output; with warningsOnly, only lines of level W and up
// (no call traces, debug or information lines).
// Both are made out of line: a reference count dropped in the same function that made the object confuses
// g++'s free-nonheap-object warning.
IDataTransmit* NewStdoutTransmit(bool warningsOnly = false) noexcept;

}  // namespace host
