/*
 * Copies the counted text and masks control bytes in the copy; null text gives an empty string.
 */
#include "log_text.h"

namespace pindle {

std::string LogText(const tagSTRING& text) {
    if (text.text == nullptr) return {};
    std::string out(text.text, text.length);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '.';
    }
    return out;
}

}  // namespace pindle
