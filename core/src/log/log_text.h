#pragma once

// Text rules of log lines: what a line may carry and how the transmitted form is laid out.

#include <cstdint>
#include <string>
#include <string_view>

#include "tavrin/types.h"

namespace mabrin {

// Levels 1-7 print as these letters; anything else is not a level.
inline constexpr char kLevelLetters[] = "TDIWEFN";
inline bool IsLogLevel(uint32_t level) noexcept { return level >= 1 && level <= 7; }
inline char LevelLetter(uint32_t level) noexcept { return kLevelLetters[level - 1]; }
// log4cplus values of levels 1-7; level 7 shows as INFO there. Inline: the level test runs before every line.
inline int LevelToLog4cplus(uint32_t level) noexcept {
    constexpr int kValues[] = {0, 10000, 20000, 30000, 40000, 50000, 20000};
    return kValues[level - 1];
}

// At most length bytes of a record, ending early at a NUL inside them; a null text is empty.
std::string_view BoundedText(tagSTRING text) noexcept;

// Appends text with every byte below 0x20 other than TAB shown as '.', so a caller cannot forge lines.
void AppendPrintable(std::string& out, std::string_view text);

// name, "\n", then the dump of data: per 16 bytes a tab, "XX " per byte, padding, a space, the bytes as
// characters (below 0x20 as '.'), padding, "\n".
std::string HexDump(std::string_view name, std::string_view data);

// "%Y/%m/%d %H:%M:%S,mmm <tid> <letter> " for now, in local time.
void AppendLinePrefix(std::string& out, uint32_t level);

}  // namespace mabrin
