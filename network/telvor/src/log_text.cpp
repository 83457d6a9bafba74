/*
 * Swaps control bytes below 0x20, except tab, for dots, so that logged text cannot break its line.
 */
#include "log_text.h"

#include "tavrin/sdk/string_pair.h"

namespace telvor {

std::string LogText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '.';
    }
    return out;
}

std::string LogText(const tagSTRING& text) { return LogText(vesksdk::ViewOf(text)); }

}  // namespace telvor
