/*
 * Turns a server URL into scheme, servers by family, port, path, and a family mode or HTTP
 * pattern. ParseDnsUrl matches the scheme, cuts the host part at the first "/", and gives it to
 * ParseDnsServerList, which splits off the port and has ParseServerItems check each literal. Each
 * of these parsers builds its result in locals and writes the output only on success, so a failed
 * call leaves the caller's values as they were.
 */
#include "dns_url.h"

#include <cstdlib>
#include <cstring>

#include "tavrin/results.h"
#include "tavrin/sdk/address_text.h"
#include "tavrin/wire_values.h"

namespace dns {
namespace {

struct SchemeRow {
    std::string_view prefix;
    DnsScheme scheme;
    uint16_t port;
};

// The prefixes include "://", so none is the start of another and the order of rows does not
// matter.
constexpr SchemeRow kSchemes[] = {
    {"udp://", DnsScheme::Udp, kDnsPort},       {"tcp://", DnsScheme::Tcp, kDnsPort},
    {"http://", DnsScheme::Http, kHttpPort},    {"httpt://", DnsScheme::Http, kHttpPort},
    {"https://", DnsScheme::Https, kHttpsPort},
};

constexpr std::string_view kNullUrl = "udp://*:53";

// "" keeps the default; otherwise 1 to 65535 written in decimal digits only.
bool ParsePort(std::string_view text, uint16_t* port) noexcept {
    if (text.empty()) return true;
    // Five digits keep value at 99999 or less, far from overflow. Leading zeros count: "00053" is
    // port 53, "000053" is refused.
    if (text.size() > 5) return false;
    uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

}  // namespace

bool IsServerLiteral(std::string_view text, uint32_t family) noexcept {
    uint8_t bytes[16];
    if (family == static_cast<uint32_t>(VESK_AF_INET)) return vesksdk::ParseAddress(text, bytes, family) == 4;
    if (family != static_cast<uint32_t>(VESK_AF_INET6)) return false;
    const size_t percent = text.find('%');
    if (percent != std::string_view::npos) {
        const std::string_view scope = text.substr(percent + 1);
        if (scope.empty()) return false;
        for (const char c : scope) {
            // Refuses blanks, control characters and the characters that delimit lists, paths and
            // brackets. The cast keeps bytes above 0x7F from comparing as negative numbers.
            if (static_cast<unsigned char>(c) <= 0x20 || c == '|' || c == '/' || c == ']') return false;
        }
    }
    // With no "%" percent is npos, and substr then yields the whole text.
    return vesksdk::ParseAddress(text.substr(0, percent), bytes, family) == 16;
}

HRESULT ParseServerItems(std::string_view list, DnsServerLists* out) {
    if (list.empty()) return E_INVALIDARG;
    DnsServerLists lists;
    size_t from = 0;
    while (true) {
        const size_t bar = list.find('|', from);
        const std::string_view item = list.substr(from, bar == std::string_view::npos ? bar : bar - from);
        const bool inet6 = item.find(':') != std::string_view::npos;
        const uint32_t family = static_cast<uint32_t>(inet6 ? VESK_AF_INET6 : VESK_AF_INET);
        if (!IsServerLiteral(item, family)) return E_INVALIDARG;
        (inet6 ? lists.inet6 : lists.inet).emplace_back(item);
        if (bar == std::string_view::npos) break;
        from = bar + 1;
    }
    *out = std::move(lists);
    return S_OK;
}

HRESULT ParseDnsServerList(std::string_view host, DnsServerLists* servers, uint16_t* port) {
    std::string_view list = host;
    uint16_t chosen = *port;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos) return E_INVALIDARG;
        list = host.substr(1, close - 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':' || !ParsePort(rest.substr(1), &chosen)) return E_INVALIDARG;
        }
    } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
        list = host.substr(0, colon);
        if (!ParsePort(host.substr(colon + 1), &chosen)) return E_INVALIDARG;
    }
    if (list.empty()) return E_INVALIDARG;
    DnsServerLists parsed;
    // "*" skips the item parser and succeeds with both lists empty.
    if (list != "*" && ParseServerItems(list, &parsed) != S_OK) return E_INVALIDARG;
    *servers = std::move(parsed);
    *port = chosen;
    return S_OK;
}

uint16_t FamilyModeOf(std::string_view path) noexcept {
    const size_t at = path.find("af=");
    if (at == std::string_view::npos) return kModeBoth;
    // atoi over a terminated copy, read as an unsigned 16-bit value.
    char digits[16] = {};
    // At most 15 characters are copied, so the zero-filled array keeps its terminator for atoi.
    const std::string_view rest = path.substr(at + 3, sizeof digits - 1);
    std::memcpy(digits, rest.data(), rest.size());
    // The cast wraps before the range test: "af=-1" becomes 65535 and so kModeBoth, "af=65536"
    // becomes 0. An "af=" without digits also reads as 0, kModeInet.
    const auto value = static_cast<uint16_t>(std::atoi(digits));
    return value > kModeBoth ? kModeBoth : value;
}

HRESULT ParseDnsUrl(const char* url, DnsUrl* out) {
    const std::string_view text = url != nullptr ? std::string_view(url) : kNullUrl;
    const SchemeRow* row = nullptr;
    for (const SchemeRow& r : kSchemes) {
        if (text.substr(0, r.prefix.size()) == r.prefix) {
            row = &r;
            break;
        }
    }
    if (row == nullptr) return E_NOTIMPL;
    const std::string_view rest = text.substr(row->prefix.size());
    const size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    DnsUrl parsed;
    parsed.scheme = row->scheme;
    parsed.port = row->port;
    if (slash != std::string_view::npos) parsed.path = rest.substr(slash);
    if (ParseDnsServerList(host, &parsed.servers, &parsed.port) != S_OK) return E_INVALIDARG;
    if (row->scheme == DnsScheme::Udp || row->scheme == DnsScheme::Tcp) {
        parsed.mode = FamilyModeOf(parsed.path);
    } else {
        parsed.pattern =
            parsed.path.empty() || parsed.path == "/" ? std::string(kDefaultHttpPattern) : parsed.path;
    }
    *out = std::move(parsed);
    return S_OK;
}

}  // namespace dns
