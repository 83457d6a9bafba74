#pragma once

// Splitting an entered line into a command name and its arguments.

#include <string>
#include <string_view>
#include <vector>

namespace console {

// Words are separated by blanks or tabs. A word that opens with a double quote runs to the next one (both
// removed) and may hold blanks; without a closing quote it runs to the next blank and keeps its quote. The
// first word always ends at a blank; a quote at its start and one at its end are removed. A line of blanks
// gives no word.
std::vector<std::string> SplitWords(std::string_view line);

}  // namespace console
