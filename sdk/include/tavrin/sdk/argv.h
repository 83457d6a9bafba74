#pragma once

// Option texts of single objects: key=value pairs separated by ":" ("backlog=64:timeout=5000").

#include <cstdint>
#include <map>
#include <string>

#include "tavrin/types.h"

namespace vesksdk {

// Values point into the parsed text, which need not be terminated and must outlive the map.
using ArgvMap = std::map<std::string, tagSTRING>;

// Parses length bytes of text. A later pair replaces an equal key; a pair without separator before the next
// delimiter joins the following pair's key ("x:a=1" gives the key "x:a"). A null text adds nothing.
void ParseArgv(const char* text, uint32_t length, char separator, char delimiter, ArgvMap* out);

// The value of key as a decimal number, clamped to int32; def when key is missing. Reads only the value's
// own bytes.
int32_t ArgvToInt(const ArgvMap& map, const std::string& key, int32_t def) noexcept;

}  // namespace vesksdk
