/*
 * Reads hosts and ports out of FTP commands, replies and host answers, and writes data addresses
 * back in the protocol's comma and bar forms. The reading rests on two strict decimal parsers:
 * SplitTarget, and ParseAnswerAddress through it, use ReadPort, while PassiveText uses ReadIpv4 to
 * decide whether a host fits a 227 reply at all. ParseReplyDataAddress just cuts out the text
 * between the parentheses and leaves its meaning to ParseDataAddress. No state is kept between
 * calls.
 */
#include "ftpx_text.h"

#include "net_agent.h"

namespace gavrel::ftpx {

namespace {

constexpr uint32_t kPortMax = 65535;

// Five digits at most keep value at 99999 or less, so it cannot wrap before the range check: 70000
// is refused instead of becoming 4464.
bool ReadPort(std::string_view text, uint16_t* port) {
    if (text.empty() || text.size() > 5) return false;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > kPortMax) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// Four decimal bytes separated by dots; false for anything else.
bool ReadIpv4(std::string_view host, uint32_t bytes[4]) {
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const size_t dot = host.find('.', start);
        // The first three fields must end at a dot and the fourth must not, so 1.2.3 and 1.2.3.4.5
        // both fail here.
        if ((dot == std::string_view::npos) != (i == 3)) return false;
        const std::string_view field =
            host.substr(start, dot == std::string_view::npos ? host.npos : dot - start);
        if (field.empty() || field.size() > 3) return false;
        uint32_t value = 0;
        for (char c : field) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        if (value > 255) return false;
        bytes[i] = value;
        // After the fourth field dot is npos and start wraps to 0, which is harmless because the
        // loop ends.
        start = dot + 1;
    }
    return true;
}

}  // namespace

// Writes *host only on success, but *port may already be set when a bad name makes it return
// false.
bool SplitTarget(std::string_view target, uint16_t defaultPort, std::string* host, uint16_t* port) {
    std::string_view name = target;
    std::string_view number;
    if (!target.empty() && target.front() == '[') {
        const size_t close = target.find(']');
        if (close == std::string_view::npos) return false;
        name = target.substr(1, close - 1);
        const std::string_view rest = target.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            number = rest.substr(1);
            if (!ReadPort(number, port)) return false;
        } else {
            *port = defaultPort;
        }
    } else {
        const size_t colon = target.rfind(':');
        // Several colons without brackets: a bare IPv6 address, no port.
        if (colon != std::string_view::npos && target.find(':') == colon) {
            name = target.substr(0, colon);
            if (!ReadPort(target.substr(colon + 1), port)) return false;
        } else {
            *port = defaultPort;
        }
    }
    if (name == "*") name = {};
    // The length is explicit because the set holds a NUL: a view built from the bare literal would
    // stop there and lose the brackets, slash, @ and #. Colons pass, as IPv6 hosts need them.
    if (name.find_first_of(std::string_view(" \t\r\n\0[]/@#", 11)) != std::string_view::npos) return false;
    host->assign(name);
    return true;
}

bool SplitUserTarget(std::string_view argument, std::string* user, std::string* target) {
    const size_t at = argument.find_first_of("@#");
    if (at == std::string_view::npos) return false;
    user->assign(argument.substr(0, at));
    target->assign(argument.substr(at + 1));
    return true;
}

bool ParseReplyDataAddress(std::string_view text, std::string* host, uint16_t* port) {
    const size_t open = text.find('(');
    if (open == std::string_view::npos) return false;
    const size_t close = text.find(')', open + 1);
    if (close == std::string_view::npos) return false;
    return ParseDataAddress(text.substr(open + 1, close - open - 1), host, port);
}

bool PassiveText(std::string_view host, uint16_t port, std::string* text) {
    uint32_t bytes[4];
    if (!ReadIpv4(host, bytes) || bytes[0] == 0) return false;
    *text = "Entering Passive Mode (";
    // The last byte gets its comma as well, so the port bytes follow directly: 1025 becomes 4,1.
    for (uint32_t byte : bytes) *text += std::to_string(byte) + ",";
    *text += std::to_string(port / 256) + "," + std::to_string(port % 256) + ")";
    return true;
}

std::string ExtendedPassiveText(uint16_t port) {
    return "Entering Extended Passive Mode (|||" + std::to_string(port) + "|)";
}

std::string PortArgument(std::string_view host, uint16_t port) {
    std::string out(host);
    for (char& c : out) {
        if (c == '.') c = ',';
    }
    return out + "," + std::to_string(port / 256) + "," + std::to_string(port % 256);
}

std::string ExtendedPortArgument(std::string_view host, uint16_t port) {
    return "|2|" + std::string(host) + "|" + std::to_string(port) + "|";
}

void ParseAnswerAddress(std::string_view answer, std::string* host, uint16_t* port) {
    const size_t scheme = answer.find("://");
    const std::string_view rest = scheme == std::string_view::npos ? answer : answer.substr(scheme + 3);
    // Parsed into a copy, so a refused text clears the host but leaves the caller's port as it
    // was.
    uint16_t parsed = *port;
    if (SplitTarget(rest, *port, host, &parsed)) {
        *port = parsed;
        return;
    }
    host->clear();
}

std::string ReplyLines(std::string_view code, std::string_view text) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find("\r\n", start);
        if (end == std::string_view::npos) {
            out.append(code).append(" ").append(text.substr(start)).append("\r\n");
            return out;
        }
        // Only the first of several lines gets the code and dash; the middle ones are copied
        // unchanged.
        if (start == 0) {
            out.append(code).append("-");
        }
        out.append(text.substr(start, end - start)).append("\r\n");
        start = end + 2;
    }
}

}  // namespace gavrel::ftpx
