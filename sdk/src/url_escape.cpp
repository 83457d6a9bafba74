/*
 * Percent-escapes text into out and keeps complete escapes such as "%2F", so a second pass with
 * the same sets changes nothing. Unreserved characters and those in keep pass even when escape
 * lists them; other bytes pass only if they are printable, not a space and not in escape. out is
 * cleared first, so text must not point into it.
 */
#include "tavrin/sdk/url_escape.h"

#include <cstring>

#include "tavrin/sdk/text.h"

namespace vesksdk {

namespace {

bool InSet(const char* set, char c) noexcept {
    // strchr also matches the terminator, so without the '\0' test a zero byte would belong to
    // every set.
    return set != nullptr && c != '\0' && std::strchr(set, c) != nullptr;
}

bool IsUnreserved(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

}  // namespace

const std::string& UrlEscape(const char* text, size_t length, std::string* out, const char* keep,
                             const char* escape) {
    out->clear();
    if (text == nullptr || length == 0) return *out;
    out->reserve(length * 3);
    for (size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        uint8_t ignored = 0;
        if (c == '%') {
            if (i + 2 < length && HexDigitValue(text[i + 1], &ignored) &&
                HexDigitValue(text[i + 2], &ignored)) {
                out->append(text + i, 3);
                i += 2;
            } else {
                out->append("%25");
            }
            continue;
        }
        if (IsUnreserved(c) || InSet(keep, static_cast<char>(c)) ||
            (c >= '!' && c <= '~' && !InSet(escape, static_cast<char>(c)))) {
            out->push_back(static_cast<char>(c));
            continue;
        }
        out->push_back('%');
        out->push_back(HexDigit(c >> 4));
        out->push_back(HexDigit(c & 0xF));
    }
    return *out;
}

}  // namespace vesksdk
