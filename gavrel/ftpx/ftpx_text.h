#pragma once

// The texts the FTP proxy reads from clients and servers and writes back: targets, data addresses and the
// passive replies it announces. Pure functions, so that the fuzz targets and tests reach them alone.

#include <cstdint>
#include <string>
#include <string_view>

namespace gavrel::ftpx {

inline constexpr uint16_t kPlainPort = 21;
inline constexpr uint16_t kImplicitTlsPort = 990;

// "host", "host:port", "[v6]", "[v6]:port", "*" (no host) or "*:port". The port must be 1-65535 in decimal
// digits; without one it is defaultPort. false for anything else.
bool SplitTarget(std::string_view target, uint16_t defaultPort, std::string* host, uint16_t* port);

// USER's argument split at the first '@' or '#': the server's user and the target. false without either.
bool SplitUserTarget(std::string_view argument, std::string* user, std::string* target);

// The data address between the parentheses of a 227 or 229 reply text; false without parentheses or for a
// text ParseDataAddress refuses.
bool ParseReplyDataAddress(std::string_view text, std::string* host, uint16_t* port);

// The reply text announcing the proxy's own data port: "Entering Passive Mode (h1,h2,h3,h4,p1,p2)" for an
// IPv4 host; false for any other host (a 227 cannot name it).
bool PassiveText(std::string_view host, uint16_t port, std::string* text);
// "Entering Extended Passive Mode (|||port|)".
std::string ExtendedPassiveText(uint16_t port);

// PORT's "h1,h2,h3,h4,p1,p2" for an IPv4 host, EPRT's "|2|host|port|" for an IPv6 one.
std::string PortArgument(std::string_view host, uint16_t port);
std::string ExtendedPortArgument(std::string_view host, uint16_t port);

// The host and port of a host event's answer text: whatever follows "://" (or all of it), the brackets of
// an IPv6 host removed. The port is left alone when the text has none.
void ParseAnswerAddress(std::string_view answer, std::string* host, uint16_t* port);

// A reply, multi-line ones too (text lines joined by CR LF), as the bytes of its lines.
std::string ReplyLines(std::string_view code, std::string_view text);

}  // namespace gavrel::ftpx
