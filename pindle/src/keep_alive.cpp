/*
 * Finds the keepalive pair in the argument text, reads its leading number and turns it into an
 * interval of 0 or 100 to 3600000 ms. A missing key, or parsing that throws, keeps the default of
 * 500.
 */
#include "keep_alive.h"

#include <string_view>

#include "tavrin/sdk/argv.h"

namespace pindle {

namespace {

constexpr char kKey[] = "keepalive";
constexpr int64_t kSaturated = int64_t{1} << 40;  // beyond every bound: more digits change nothing

// The leading decimal number of text (blanks and one sign first), 0 when there is none.
int64_t LeadingNumber(std::string_view text) noexcept {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    int64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // Further digits are consumed but dropped. The value is below 2^40 before the
        // multiplication, so it stays under about 1.1e13 and cannot overflow.
        if (value < kSaturated) value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

}  // namespace

KeepAlive ParseKeepAlive(tagSTRING argv) noexcept {
    KeepAlive result;
    int64_t value = kKeepAliveDefault;
    try {
        vesksdk::ArgvMap pairs;
        vesksdk::ParseArgv(argv.text, argv.length, '=', ':', &pairs);
        if (const auto it = pairs.find(kKey); it != pairs.end()) {
            const tagSTRING& text = it->second;
            // "250ms" reads as 250; a key with null text counts as 0 and turns heart-beats off.
            value = text.text != nullptr ? LeadingNumber(std::string_view(text.text, text.length)) : 0;
        }
    } catch (...) {
        return result;
    }
    if (value < 0) {
        // The interval keeps its initial value, so -5 yields 500 with the flag set.
        result.negative = true;
        return result;
    }
    if (value == 0) {
        result.interval = 0;
    } else if (value < kKeepAliveLeast) {
        result.interval = kKeepAliveLeast;
    } else if (value > kKeepAliveMost) {
        result.interval = kKeepAliveMost;
    } else {
        result.interval = static_cast<uint32_t>(value);
    }
    return result;
}

}  // namespace pindle
