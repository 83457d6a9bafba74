#pragma once

// Debug output: one stderr write per call unless a sink replaces it.

#include "pal/export.h"

extern "C" {
PAL_API void OutputDebugStringA(const char* text) noexcept;
}

namespace pal {

using DebugOutputSink = void (*)(const char* text);
// Replaces the stderr write (null restores it); gives the previous sink.
PAL_API DebugOutputSink SetDebugOutputSink(DebugOutputSink sink) noexcept;

}  // namespace pal
