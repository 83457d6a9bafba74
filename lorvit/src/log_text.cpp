/*
 * Replaces control characters except tab with dots, keeping the length.
 */
#include "log_text.h"

namespace lorvit {

std::string LogText(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Without the cast, bytes from 0x80 up could compare as negative.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '.';
    }
    return out;
}

std::string LogText(const tagSTRING& text) {
    if (text.text == nullptr) return {};
    return LogText(std::string_view(text.text, text.length));
}

}  // namespace lorvit
