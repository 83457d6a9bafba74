#pragma once

// Caller text as it may appear in a log line.

#include <string>
#include <string_view>

#include "tavrin/types.h"

namespace pindle {

// Control bytes below 0x20 other than TAB become '.', so a caller's name cannot forge or break log lines.
std::string LogText(const tagSTRING& text);

}  // namespace pindle
