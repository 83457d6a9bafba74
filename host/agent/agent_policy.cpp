/*
 * Turns the "agent_" settings into an AgentSettings and answers the agent's events from it.
 * ReadAgentSettings fills a local value and hands it over only when every entry has been read, so
 * a failure leaves the caller's settings as they were. DecideAgentEvent then picks by event type
 * between the account list, the target list and the bind and UDP switches. Nothing is kept between
 * calls, so the settings passed in decide everything.
 */
#include "agent_policy.h"

#include <cstdio>

#include "tavrin/results.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/text.h"

namespace host {

namespace {

constexpr std::string_view kAccountVerify = "gavrel/socks.account.verify";
constexpr std::string_view kAccountGet = "gavrel/socks.account.get";
constexpr std::string_view kTcpConnect = "gavrel/socks.tcp.connect";
constexpr std::string_view kTcpBind = "gavrel/socks.tcp.bind";
constexpr std::string_view kUdpBind = "gavrel/socks.udp.bind";
constexpr std::string_view kUdpBindLan = "gavrel/socks.udp.bind: lan";
constexpr std::string_view kFtpAccountVerify = "gavrel/ftp.account.verify";
constexpr std::string_view kFtpTcpConnect = "gavrel/ftp.tcp.connect";
constexpr std::string_view kAnonymousPrefix = "anonymous:";
constexpr uint32_t kTimeoutMax = 3600000;

// Asks for the key at index 0, 1, 2 and so on until a read fails, and splits each value into
// pieces. A null settings gives an empty list.
std::vector<std::string> Entries(IKeyvalSetter* settings, std::string_view key) {
    std::vector<std::string> entries;
    std::string value;
    for (uint32_t index = 0;
         settings != nullptr && vesksdk::GetKeyvalString(settings, key, &value, index) == S_OK; ++index) {
        size_t start = 0;
        // At start == size the search finds nothing, end becomes size and start passes it, which
        // ends the loop. "a, b" gives "a", an empty piece between comma and blank that is skipped,
        // then "b".
        while (start <= value.size()) {
            size_t end = value.find_first_of(", \t", start);
            if (end == std::string::npos) end = value.size();
            if (end > start) entries.push_back(value.substr(start, end - start));
            start = end + 1;
        }
    }
    return entries;
}

// Digits only, no sign or blanks, with both bounds included. Ten digits at most keep the sum far
// below the 64-bit limit, so the range check sees the true value. out is written only on success.
bool ReadNumber(std::string_view text, uint32_t low, uint32_t high, uint32_t* out) {
    if (text.empty() || text.size() > 10) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value < low || value > high) return false;
    *out = static_cast<uint32_t>(value);
    return true;
}

bool ReadTarget(const std::string& entry, AgentTarget* out) {
    // The last colon splits host from ports, so an IPv6 host keeps its own: "[::1]:80-90" gives
    // host "::1", low 80, high 90.
    const size_t colon = entry.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = entry.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string ports = entry.substr(colon + 1);
    const size_t dash = ports.find('-');
    uint32_t low = 0, high = 0;
    if (!ReadNumber(ports.substr(0, dash), 1, 65535, &low)) return false;
    high = low;
    // The low port is the lower bound for the high one, so "90-80" is refused, and so is "80-"
    // with nothing after the dash. Without a dash the range is the one port.
    if (dash != std::string::npos && (!ReadNumber(ports.substr(dash + 1), low, 65535, &high))) return false;
    out->host = std::move(host);
    out->low = static_cast<uint16_t>(low);
    out->high = static_cast<uint16_t>(high);
    return true;
}

// Folds only the letters A to Z, so the result does not depend on the locale.
bool SameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

// "user:password" or, for a SOCKS 4 user id, the user alone (listed with an empty password).
bool AccountListed(const AgentSettings& settings, std::string_view account) {
    std::string wanted(account);
    // "alice" becomes "alice:", which equals only an entry with an empty password.
    if (wanted.find(':') == std::string::npos) wanted += ':';
    bool found = false;
    // SameSecret stands before the "||" so that it runs for every entry. The other way round, the
    // search would stop comparing at a match and its time would tell where the match is.
    for (const auto& entry : settings.accounts) found = SameSecret(entry, wanted) || found;
    return found;
}

// The host is compared as text and never resolved: a target listed by name does not admit the same
// machine by its address. A context without "://" or with port 0 is refused.
bool TargetListed(const AgentSettings& settings, std::string_view context) {
    const size_t scheme = context.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string host;
    uint16_t port = 0;
    if (vesksdk::SplitHostPort(std::string(context.substr(scheme + 3)), &host, &port) == 0 || port == 0)
        return false;
    for (const auto& target : settings.targets) {
        if (SameText(target.host, host) && port >= target.low && port <= target.high) return true;
    }
    return false;
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Equal bytes XOR to zero and the OR keeps any bit once set, so the loop needs no early exit.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// A null settings is no error: it gives the defaults and true.
bool ReadAgentSettings(IKeyvalSetter* settings, AgentSettings* out) {
    AgentSettings read;
    std::string value;
    if (settings != nullptr && vesksdk::GetKeyvalString(settings, "agent_socks", &value) == S_OK &&
        !value.empty())
        read.socks = value;
    if (settings != nullptr && vesksdk::GetKeyvalString(settings, "agent_ftp", &value) == S_OK &&
        !value.empty())
        read.ftp = value;
    // A value that is present must be a number from 1 to kTimeoutMax, one hour. 0 stops the host
    // from starting instead of meaning "no limit".
    if (settings != nullptr && vesksdk::GetKeyvalString(settings, "agent_timeout", &value) == S_OK &&
        !ReadNumber(value, 1, kTimeoutMax, &read.timeout)) {
        fprintf(stderr, "tavrin-host: agent_timeout %s is no time-out in milliseconds\n", value.c_str());
        return false;
    }
    // Exactly "1" switches this on; "true" or "yes" leaves it off, as with agent_udp below.
    if (settings != nullptr && vesksdk::GetKeyvalString(settings, "agent_anonymous", &value) == S_OK)
        read.anonymous = value == "1";
    if (settings != nullptr && vesksdk::GetKeyvalString(settings, "agent_udp", &value) == S_OK)
        read.udp = value == "1";
    if (settings != nullptr && vesksdk::GetKeyvalString(settings, "agent_bind", &value) == S_OK &&
        !value.empty())
        read.bind = value;
    for (auto& entry : Entries(settings, "agent_accounts")) {
        if (entry.find(':') == std::string::npos) {
            // The entry itself is not printed, since it may hold a password.
            fprintf(stderr, "tavrin-host: an agent_accounts entry is no user:password\n");
            return false;
        }
        read.accounts.push_back(std::move(entry));
    }
    for (const auto& entry : Entries(settings, "agent_targets")) {
        AgentTarget target;
        if (!ReadTarget(entry, &target)) {
            fprintf(stderr, "tavrin-host: agent_targets entry %s is no host:port or host:low-high\n",
                    entry.c_str());
            return false;
        }
        read.targets.push_back(std::move(target));
    }
    *out = std::move(read);
    return true;
}

HRESULT DecideAgentEvent(const AgentSettings& settings, std::string_view type, std::string_view context,
                         std::string* answer) {
    if (type == kAccountVerify || type == kFtpAccountVerify) {
        // The prefix includes the colon, so any password passes after "anonymous:", while a bare
        // "anonymous" goes to the account list like other names.
        if (context.substr(0, kAnonymousPrefix.size()) == kAnonymousPrefix && settings.anonymous) return S_OK;
        return AccountListed(settings, context) ? S_OK : E_ACCESSDENIED;
    }
    if (type == kAccountGet) {
        // The challenge method: the listed account of that user, if any.
        const std::string prefix = std::string(context) + ":";
        for (const auto& entry : settings.accounts) {
            // The colon in prefix keeps "bob" from matching "bobby:x". The size test passes over
            // entries with an empty password, and the first match wins.
            if (entry.size() > prefix.size() && entry.compare(0, prefix.size(), prefix) == 0) {
                if (answer != nullptr) *answer = entry;
                return S_OK;
            }
        }
        return E_ACCESSDENIED;
    }
    if (type == kTcpConnect || type == kFtpTcpConnect)
        return TargetListed(settings, context) ? S_OK : E_ACCESSDENIED;
    if (type == kTcpBind) return S_OK;  // the server makes the listener and answers with its address
    if (type == kUdpBind || type == kUdpBindLan) {
        // Both relay sockets on the bind host, at ports the system picks.
        if (!settings.udp) return E_ACCESSDENIED;
        if (answer != nullptr) {
            const bool v6 = settings.bind.find(':') != std::string::npos;
            *answer = "udp://" + (v6 ? "[" + settings.bind + "]" : settings.bind) + ":0";
        }
        return S_OK;
    }
    return E_NOTIMPL;
}

}  // namespace host
