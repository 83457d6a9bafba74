#pragma once

// The reference host's policy for the proxy-server agent: closed by default, opened by the "[agent]" section
// of its settings.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/interfaces.h"

namespace host {

struct AgentTarget {
    std::string host;  // matched as text, without case
    uint16_t low = 0;
    uint16_t high = 0;
};

struct AgentSettings {
    std::string socks = "127.0.0.1:0";  // agent_socks: where the SOCKS listener listens
    std::string ftp = "127.0.0.1:0";    // agent_ftp: where the FTP proxy listener listens ("off": none)
    uint32_t timeout = 30000;           // agent_timeout: milliseconds a client has for its set-up
    std::vector<std::string> accounts;  // agent_accounts: "user:password" entries
    bool anonymous = false;             // agent_anonymous: 1 lets clients in without an account
    std::vector<AgentTarget> targets;   // agent_targets: "host:port" or "host:low-high" entries
    std::string bind = "127.0.0.1";     // agent_bind: the host of BIND listeners and UDP relays
    bool udp = false;  // agent_udp: 1 allows UDP ASSOCIATE (its datagrams are not held to the targets)
};

// The "agent_" keys of settings (each may hold several entries, split by commas or blanks); the defaults
// for what is missing. false with a line on stderr for an entry that cannot be read.
bool ReadAgentSettings(IKeyvalSetter* settings, AgentSettings* out);

// The host's answer to one of the agent's events: 0 allows, anything else refuses. answer receives the
// ";context" the host hands back (may stay empty).
HRESULT DecideAgentEvent(const AgentSettings& settings, std::string_view type, std::string_view context,
                         std::string* answer);

// Equal texts, in a time that depends on their lengths only.
bool SameSecret(std::string_view a, std::string_view b) noexcept;

}  // namespace host
