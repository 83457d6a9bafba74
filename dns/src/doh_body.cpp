/*
 * Extracts addresses and a ttl from the reply of an HTTP DNS service. ReadDohBody picks the form
 * by content type and locates the list, Split cuts it into pieces, and Keep takes those that are
 * literals of the asked family. The JSON form is searched for fixed key texts rather than parsed,
 * so a blank between a key and its colon hides the key. Unusable items are dropped silently; only
 * a missing array makes the read fail, and then the output is untouched.
 */
#include "doh_body.h"

#include <cstdlib>

#include "dns_codec.h"
#include "tavrin/sdk/address_text.h"
#include "tavrin/wire_values.h"

namespace dns {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kTtlKey = "\"ttl\":";
constexpr std::string_view kIpsKey = "\"ips\":[";
// The digits atoi would read of a ttl; longer texts saturate.
constexpr size_t kTtlDigits = 12;

std::string_view Trim(std::string_view text) noexcept {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// atoi of text: blanks, a sign and decimal digits, bounded so no text overflows it.
int64_t ReadNumber(std::string_view text) noexcept {
    size_t at = 0;
    while (at < text.size() && kBlanks.find(text[at]) != std::string_view::npos) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    int64_t value = 0;
    for (size_t digits = 0; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        // The thirteenth digit ends the loop, so value is at most 999999999999 and cannot
        // overflow.
        if (++digits > kTtlDigits) break;
        value = value * 10 + (text[at] - '0');
    }
    return negative ? -value : value;
}

// An IPv6 look-up takes IPv6 texts only, not the IPv4-mapped form the parser would make of "1.2.3.4".
bool IsAddressOf(std::string_view text, uint32_t family) noexcept {
    uint8_t bytes[16];
    const int32_t size = vesksdk::ParseAddress(text, bytes, family);
    if (family == static_cast<uint32_t>(VESK_AF_INET)) return size == 4;
    return family == static_cast<uint32_t>(VESK_AF_INET6) && size == 16 &&
           text.find(':') != std::string_view::npos;
}

void Keep(std::string_view item, uint32_t family, std::vector<std::string>* out) {
    if (out->size() < kMaxAnswerAddresses && IsAddressOf(item, family)) out->emplace_back(item);
}

// Calls take for each piece of list between separators, the last one included.
template <class F>
void Split(std::string_view list, char separator, F take) {
    // An empty list still gives one empty piece, which Keep drops because it is no address.
    size_t from = 0;
    for (;;) {
        const size_t end = list.find(separator, from);
        take(list.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
        if (end == std::string_view::npos) return;
        from = end + 1;
    }
}

}  // namespace

bool IsDohTextType(std::string_view contentType) noexcept {
    // Without a ";" find returns npos and the whole value is taken. "Text/HTML; charset=utf-8"
    // matches; only this side is lowered, so kDohTextType must be in lower case.
    const std::string_view media = Trim(contentType.substr(0, contentType.find(';')));
    if (media.size() != kDohTextType.size()) return false;
    for (size_t i = 0; i < media.size(); ++i) {
        if (Lower(media[i]) != kDohTextType[i]) return false;
    }
    return true;
}

uint8_t ClampDohTtl(int64_t ttl) noexcept {
    if (ttl <= 0) return 1;
    return ttl > 255 ? 255 : static_cast<uint8_t>(ttl);
}

bool ReadDohBody(std::string_view contentType, std::string_view body, uint32_t family, DohAnswer* out) {
    DohAnswer answer;
    int64_t ttl = kDohDefaultTtl;
    if (IsDohTextType(contentType)) {
        const size_t comma = body.find(',');
        if (comma != std::string_view::npos) {
            ttl = ReadNumber(body.substr(comma + 1));
            body = body.substr(0, comma);
        }
        Split(body, ';', [&](std::string_view item) { Keep(Trim(item), family, &answer.addresses); });
    } else {
        const size_t open = body.find(kIpsKey);
        if (open == std::string_view::npos) return false;
        const size_t from = open + kIpsKey.size();
        const size_t close = body.find(']', from);
        if (close == std::string_view::npos) return false;
        // Searched from the start of the body, since the ttl may stand before or after the array.
        if (const size_t at = body.find(kTtlKey); at != std::string_view::npos) {
            std::string_view rest = body.substr(at + kTtlKey.size());
            // Accepts a quoted number too, as in "ttl":"60". A key followed by no digits reads as
            // 0, which the clamp makes 1, not the default 20.
            if (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
            ttl = ReadNumber(rest);
        }
        Split(body.substr(from, close - from), ',', [&](std::string_view item) {
            item = Trim(item);
            if (!item.empty() && item.front() == '"') item.remove_prefix(1);
            if (!item.empty() && item.back() == '"') item.remove_suffix(1);
            Keep(item, family, &answer.addresses);
        });
    }
    answer.ttl = ClampDohTtl(ttl);
    *out = std::move(answer);
    return true;
}

}  // namespace dns
