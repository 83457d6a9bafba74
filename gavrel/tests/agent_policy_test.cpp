// The reference host's agent policy: what its settings allow, and nothing else.
#include "agent_policy.h"

#include <gtest/gtest.h>

#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"

namespace {

// Reads the settings from a key-value set, then checks both sides: listed accounts and targets are
// allowed, and near misses in case, length, port, address or event type are refused.
TEST(AgentPolicy, AllowsOnlyWhatIsListed) {
    CInterfacePtr<IKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
    vesksdk::SetKeyvalString(set.get(), "agent_accounts", "u:p, id:");
    // Adds a second value under the same key; the u:p and w:x cases below need both to count.
    vesksdk::AddKeyvalString(set.get(), "agent_accounts", "w:x");
    // One string mixes several forms: a comma or a space between entries, a single port or an
    // inclusive range (8010 passes, 8011 does not), a bracketed IPv6 address. Host names compare
    // without case, as example.TEST shows, but passwords do not: u:P is refused.
    vesksdk::SetKeyvalString(set.get(), "agent_targets", "Example.test:80,127.0.0.1:8000-8010 [::1]:443");
    host::AgentSettings settings;
    ASSERT_TRUE(host::ReadAgentSettings(set.get(), &settings));
    // Keys that were not set take their defaults, with anonymous access and UDP both off.
    EXPECT_FALSE(settings.anonymous);
    EXPECT_FALSE(settings.udp);
    EXPECT_EQ(settings.socks, "127.0.0.1:0");
    EXPECT_EQ(settings.timeout, 30000u);

    struct Case {
        const char* type;
        const char* context;
        bool allowed;
    } cases[] = {
        {"gavrel/socks.account.verify", "u:p", true},
        {"gavrel/socks.account.verify", "w:x", true},
        {"gavrel/socks.account.verify", "u:P", false},
        {"gavrel/socks.account.verify", "u:pp", false},
        {"gavrel/socks.account.verify", "id", true},  // a SOCKS 4 user id listed with no password
        {"gavrel/socks.account.verify", "u", false},
        {"gavrel/socks.account.verify", "anonymous:a@b.org", false},
        {"gavrel/socks.tcp.connect", "tcp://example.TEST:80", true},
        {"gavrel/socks.tcp.connect", "tcp://example.test:81", false},
        {"gavrel/socks.tcp.connect", "tcp://127.0.0.1:8010", true},
        {"gavrel/socks.tcp.connect", "tcp://127.0.0.1:8011", false},
        {"gavrel/socks.tcp.connect", "tcp://[::1]:443", true},
        {"gavrel/socks.tcp.connect", "tcp://127.0.0.2:8000", false},
        {"gavrel/socks.udp.bind", "udp://*:5000", false},
        {"gavrel/http.tcp.connect", "tcp://example.test:80", false},
    };
    for (const auto& c : cases) {
        std::string answer;
        EXPECT_EQ(host::DecideAgentEvent(settings, c.type, c.context, &answer) == S_OK, c.allowed)
            << c.type << " " << c.context;
    }
    std::string answer;
    // This event carries only a user name and gets the whole listed account back, password
    // included.
    EXPECT_EQ(host::DecideAgentEvent(settings, "gavrel/socks.account.get", "w", &answer), S_OK);
    EXPECT_EQ(answer, "w:x");

    // Entries that cannot be read are refused whole.
    for (const auto& [key, value] :
         {std::pair{"agent_targets", "host"}, std::pair{"agent_targets", "h:0"},
          std::pair{"agent_targets", "h:9-8"}, std::pair{"agent_accounts", "nocolon"},
          std::pair{"agent_timeout", "soon"}}) {
        // A fresh set for each bad entry, so that a refusal can only come from that entry.
        CInterfacePtr<IKeyvalSetter> bad(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(bad.get(), key, value);
        host::AgentSettings ignored;
        EXPECT_FALSE(host::ReadAgentSettings(bad.get(), &ignored)) << key << "=" << value;
    }
}

}  // namespace
