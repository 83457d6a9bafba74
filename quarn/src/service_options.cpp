/*
 * Turns an options text into the numbers a service runs with, without ever reporting an error.
 * ParseServiceOptions splits the text into a map, and ValueOf looks up each key, reads its number
 * with LeadingNumber and fits it into the range. The order matters for one pair: rcvsize is read
 * before minsize because its result serves as the upper bound there.
 */
#include "service_options.h"

#include <cstring>
#include <string>
#include <string_view>

#include "tavrin/sdk/argv.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"

namespace quarn {

namespace {

constinit vesksdk::CModuleLogger g_logger("ServiceOptions");

// The leading decimal number of text as atoi reads it, saturated to 64 bits; false when there is none.
bool LeadingNumber(std::string_view text, int64_t* out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Empty text, a lone sign and text such as "abc" end here. What follows the digits is ignored,
    // so "1500abc" reads as 1500.
    if (i == text.size() || text[i] < '0' || text[i] > '9') return false;
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Once the value reaches 2^40 further digits are skipped, so it stays below about 1.1e13
        // and cannot overflow. That is still above every 32-bit bound, so a huge number is later
        // cut to the upper bound.
        if (value < (int64_t{1} << 40)) value = value * 10 + (text[i] - '0');
    }
    *out = negative ? -value : value;
    return true;
}

// With the obw range of 8 to 100000 and default 1000, "5" gives 8, "200000" gives 100000, and "0"
// or "-3" gives 1000.
uint32_t ValueOf(const vesksdk::ArgvMap& map, const char* key, const OptionRange& range, uint32_t upper) {
    const auto found = map.find(key);
    if (found == map.end()) return range.fallback;
    const tagSTRING pair = found->second;  // packed: copied out
    const std::string_view text(pair.text != nullptr ? pair.text : "", pair.length);
    int64_t value = 0;
    if (!LeadingNumber(text, &value) || value <= 0) {
        VESK_LOG(g_logger, 4, "option " << key << "=" << text << " takes the default " << range.fallback);
        return range.fallback;
    }
    if (value > upper) {
        VESK_LOG(g_logger, 4, "option " << key << "=" << text << " takes the upper bound " << upper);
        return upper;
    }
    if (value < range.lower) {
        VESK_LOG(g_logger, 4, "option " << key << "=" << text << " takes the lower bound " << range.lower);
        return range.lower;
    }
    // The value now lies between 1 and a 32-bit bound, so the cast loses nothing.
    return static_cast<uint32_t>(value);
}

}  // namespace

ServiceOptions ParseServiceOptions(const char* text) noexcept {
    ServiceOptions options;
    if (text == nullptr || *text == '\0') return options;
    try {
        vesksdk::ArgvMap map;
        vesksdk::ParseArgv(text, static_cast<uint32_t>(std::strlen(text)), '=', ':', &map);
        options.rcvsize = ValueOf(map, "rcvsize", kRcvsizeRange, kRcvsizeRange.upper);
        // minsize never passes rcvsize: above it, it becomes rcvsize.
        options.minsize = ValueOf(map, "minsize", kMinsizeRange, options.rcvsize);
        options.timeout = ValueOf(map, "timeout", kTimeoutRange, kTimeoutRange.upper);
        options.mss = ValueOf(map, "mss", kMssRange, kMssRange.upper);
        options.obw = ValueOf(map, "obw", kObwRange, kObwRange.upper);
    } catch (const std::bad_alloc&) {
        // Fresh defaults are returned so that no caller gets a mix of parsed and default values.
        return ServiceOptions{};
    }
    return options;
}

}  // namespace quarn
