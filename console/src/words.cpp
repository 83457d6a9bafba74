/*
 * Cuts the line in one pass from left to right, with the first word handled apart from the later
 * ones because it ends at a blank even inside quotes.
 */
#include "words.h"

namespace console {
namespace {

bool IsBlank(char c) noexcept { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> SplitWords(std::string_view line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && IsBlank(line[at])) ++at;
        if (at >= line.size()) break;
        if (words.empty()) {
            size_t end = at;
            while (end < line.size() && !IsBlank(line[end])) ++end;
            std::string_view name = line.substr(at, end - at);
            // A name that is one lone quote is emptied here, so the next test needs its own empty
            // check; the empty word is still added.
            if (!name.empty() && name.front() == '"') name.remove_prefix(1);
            if (!name.empty() && name.back() == '"') name.remove_suffix(1);
            words.emplace_back(name);
            at = end;
            continue;
        }
        if (line[at] == '"') {
            const size_t close = line.find('"', at + 1);
            if (close != std::string_view::npos) {
                words.emplace_back(line.substr(at + 1, close - at - 1));
                // The next word starts right after the closing quote, so "a"b among the arguments
                // gives two words, a and b.
                at = close + 1;
                continue;
            }
        }
        size_t end = at;
        while (end < line.size() && !IsBlank(line[end])) ++end;
        words.emplace_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

}  // namespace console
