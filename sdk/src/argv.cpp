/*
 * Splits text such as "a=1;b=2" into a map whose keys are copies but whose values point into that
 * text, which must therefore outlive the map, and reads values back as clamped integers.
 */
#include "tavrin/sdk/argv.h"

#include <limits>

#include "tavrin/sdk/text.h"

namespace vesksdk {

void ParseArgv(const char* text, uint32_t length, char separator, char delimiter, ArgvMap* out) {
    if (text == nullptr || out == nullptr) return;
    const char* cursor = text;
    const char* const end = text + length;
    while (cursor < end) {
        const char* sep = FindChar(cursor, static_cast<uint32_t>(end - cursor), separator);
        if (sep == nullptr) return;
        const char* value = sep + 1;
        const char* delim = FindChar(value, static_cast<uint32_t>(end - value), delimiter);
        // The last pair needs no closing delimiter: its value runs to the end of the text. A
        // repeated key takes the later value.
        const char* valueEnd = delim != nullptr ? delim : end;
        (*out)[std::string(cursor, sep)] = tagSTRING{static_cast<uint32_t>(valueEnd - value), value};
        if (delim == nullptr) return;
        cursor = delim + 1;
    }
}

int32_t ArgvToInt(const ArgvMap& map, const std::string& key, int32_t def) noexcept {
    const auto it = map.find(key);
    if (it == map.end()) return def;
    const tagSTRING value = it->second;
    const int64_t number = BoundedToInt64(value.text, value.length);
    // Out-of-range numbers clamp instead of wrapping: 3000000000 gives 2147483647.
    if (number < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (number > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(number);
}

}  // namespace vesksdk
