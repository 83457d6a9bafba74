/*
 * Checks where a resolver's server lists come from, calling DnsServerDefaults once directly and
 * then PrepareDnsResolver with different URLs. Each test holds a ScopedResolvConf, writes the
 * nameserver lines it wants to it and sets the fallbacks on the manager. For UDP and TCP,
 * addresses in the URL come first, then the system's servers, then the fallback setting. HTTP URLs
 * skip the system's servers and have a setting of their own.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_factory.h"
#include "dns_servers.h"
#include "dns_test_support.h"
#include "tavrin/results.h"

namespace {

using Strings = std::vector<std::string>;

TEST(DnsServers, DefaultsTakeTheFirstFourUsableSystemServersByFamily) {
    dnstest::ScopedResolvConf conf;
    conf.Write(
        "# comment\n"
        "nameserver 0.0.0.0\n"
        "nameserver 255.255.255.255\n"
        "nameserver ::\n"
        "garbage\n"
        "nameserver fe80::1%lo\n"
        "nameserver 10.1.1.1\n"
        "nameserver 2001:db8::53\n"
        "nameserver 10.2.2.2\n"
        "nameserver 10.3.3.3\n");
    // The zone comes back as the interface's number: with index 1 for lo, "%lo" is expected as
    // "%1".
    const std::string lo = "%" + std::to_string(if_nametoindex("lo"));
    dns::DnsServerLists fallback;
    fallback.inet = {"192.0.2.1"};
    const dns::DnsServerLists lists = dns::DnsServerDefaults(fallback);
    EXPECT_EQ(lists.inet, (Strings{"10.1.1.1", "10.2.2.2"}));
    EXPECT_EQ(lists.inet6, (Strings{"fe80::1" + lo, "2001:db8::53"}));
}

TEST(DnsServers, TheFallbackSettingIsUsedOnlyWhenTheSystemNamesNone) {
    dnstest::ScopedResolvConf conf;
    auto manager = dnstest::MakeManager();
    // One url serves all the calls, so the checks also show that each call replaces the lists
    // instead of adding to them.
    dns::DnsUrl url;
    // No file and no setting: nothing at all.
    ASSERT_EQ(dns::PrepareDnsResolver(manager.get(), nullptr, &url), S_OK);
    EXPECT_TRUE(url.servers.empty());
    manager->SetSetting(std::string(dns::kFallbackServersKey), "192.0.2.1|2001:db8::1");
    for (const char* text : {static_cast<const char*>(nullptr), "tcp://*:5353/?af=1"}) {
        ASSERT_EQ(dns::PrepareDnsResolver(manager.get(), text, &url), S_OK);
        EXPECT_EQ(url.servers.inet, Strings{"192.0.2.1"});
        EXPECT_EQ(url.servers.inet6, Strings{"2001:db8::1"});
    }
    // A listed server wins over both.
    ASSERT_EQ(dns::PrepareDnsResolver(manager.get(), "udp://10.0.0.1", &url), S_OK);
    EXPECT_EQ(url.servers.inet, Strings{"10.0.0.1"});
    // The choice is made for both families at once: one IPv4 server in the URL also keeps out the
    // setting's 2001:db8::1.
    EXPECT_TRUE(url.servers.inet6.empty());
    // The system's servers win over the setting; only unusable ones leave it to the setting.
    conf.Write("nameserver 10.9.9.9\n");
    ASSERT_EQ(dns::PrepareDnsResolver(manager.get(), nullptr, &url), S_OK);
    EXPECT_EQ(url.servers.inet, Strings{"10.9.9.9"});
    EXPECT_TRUE(url.servers.inet6.empty());
    conf.Write("nameserver 0.0.0.0\nnameserver ::\n");
    ASSERT_EQ(dns::PrepareDnsResolver(manager.get(), nullptr, &url), S_OK);
    EXPECT_EQ(url.servers.inet, Strings{"192.0.2.1"});
    // No settings instance at all: empty too.
    auto bare = dnstest::MakeManager();
    bare->WithoutSettings();
    ASSERT_EQ(dns::PrepareDnsResolver(bare.get(), nullptr, &url), S_OK);
    EXPECT_TRUE(url.servers.empty());
}

TEST(DnsServers, TheHttpServerSettingServesTheDefaultPatternOnly) {
    dnstest::ScopedResolvConf conf;
    conf.Write("nameserver 10.9.9.9\n");  // never used by the HTTP handler
    auto manager = dnstest::MakeManager();
    dns::DnsUrl url;
    ASSERT_EQ(dns::PrepareDnsResolver(manager.get(), "http://*/", &url), S_OK);
    EXPECT_TRUE(url.servers.empty());
    manager->SetSetting(std::string(dns::kHttpServerKey), "192.0.2.9");
    for (const char* text : {"http://*", "http://*/", "https://*:8443"}) {
        ASSERT_EQ(dns::PrepareDnsResolver(manager.get(), text, &url), S_OK) << text;
        EXPECT_EQ(url.servers.inet, Strings{"192.0.2.9"}) << text;
    }
    ASSERT_EQ(dns::PrepareDnsResolver(manager.get(), "http://*/dns", &url), S_OK);
    EXPECT_TRUE(url.servers.empty());
    ASSERT_EQ(dns::PrepareDnsResolver(manager.get(), "http://10.0.0.1/", &url), S_OK);
    EXPECT_EQ(url.servers.inet, Strings{"10.0.0.1"});
}

}  // namespace
