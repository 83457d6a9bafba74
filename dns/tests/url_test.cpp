/*
 * Runs one table of URLs through two layers: ParseDnsUrl, where port, mode, server lists and
 * pattern are compared, and CreateDnsResolver, where only the result counts. The manager used has
 * no network object, so E_NOINTERFACE is the sign that a URL passed every earlier check. The last
 * test loads the built module and repeats a few of these calls through its exported function. A
 * row added to the table is therefore tested by both layers.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns_factory.h"
#include "dns_servers.h"
#include "dns_test_support.h"
#include "dns_url.h"
#include "tavrin/results.h"

namespace {

using dns::DnsScheme;
using Strings = std::vector<std::string>;

// Rows for refused URLs give only the URL and the result, since the other fields are not compared
// for them. The pattern stays empty for UDP and TCP.
struct UrlCase {
    const char* url;
    HRESULT result;
    uint16_t port = 0;
    // 0 is IPv4 only, 1 is IPv6 only and 2 is both, which also stands for a missing or unknown
    // number.
    uint16_t mode = 0;
    Strings inet = {};
    Strings inet6 = {};
    const char* pattern = "";
};

const UrlCase kUrlCases[] = {
    {"udp://[2001:db8::1|2001:db8::2]:53", S_OK, 53, 2, {}, {"2001:db8::1", "2001:db8::2"}},
    {"udp://10.0.0.1/?af=0", S_OK, 53, 0, {"10.0.0.1"}},
    {nullptr, S_OK, 53, 2},
    {"udp://*:53", S_OK, 53, 2},
    {"tcp://*:5353/?af=1", S_OK, 5353, 1},
    {"https://[2001:db8::1]/dns", S_OK, 443, 2, {}, {"2001:db8::1"}, "/dns"},
    {"http://10.0.0.1", S_OK, 80, 2, {"10.0.0.1"}, {}, "/d?dn=[host].&ip=[ip]&ttl=1"},
    {"http://10.0.0.1/", S_OK, 80, 2, {"10.0.0.1"}, {}, "/d?dn=[host].&ip=[ip]&ttl=1"},
    {"httpt://10.0.0.1:8080/q", S_OK, 8080, 2, {"10.0.0.1"}, {}, "/q"},
    {"udp://10.0.0.1/?af=7", S_OK, 53, 2, {"10.0.0.1"}},
    {"udp://10.0.0.1:", S_OK, 53, 2, {"10.0.0.1"}},
    {"udp://[fe80::1%lo|10.0.0.2]:65535", S_OK, 65535, 2, {"10.0.0.2"}, {"fe80::1%lo"}},
    {"udp://:53", E_INVALIDARG},
    {"udp://[::1", E_INVALIDARG},
    {"udp://h:53", E_INVALIDARG},
    {"udp://dns.test", E_INVALIDARG},
    {"udp://10.0.0.1:0", E_INVALIDARG},
    {"udp://10.0.0.1:65536", E_INVALIDARG},
    {"udp://10.0.0.1:5x", E_INVALIDARG},
    {"udp://10.0.0.1:-53", E_INVALIDARG},
    {"udp://[::1]x", E_INVALIDARG},
    {"udp://10.0.0.1||10.0.0.2", E_INVALIDARG},
    {"udp://[fe80::1%]", E_INVALIDARG},
    {"udp://*|10.0.0.1", E_INVALIDARG},
    {"ftp://x", E_NOTIMPL},
    {"UDP://x", E_NOTIMPL},
    {"", E_NOTIMPL},
};

TEST(DnsUrl, TableOfUrls) {
    for (const UrlCase& c : kUrlCases) {
        // A std::string must not be built from a null pointer, and the table has a null row.
        const std::string label = c.url != nullptr ? c.url : "(null)";
        dns::DnsUrl url;
        ASSERT_EQ(dns::ParseDnsUrl(c.url, &url), c.result) << label;
        if (c.result != S_OK) continue;
        EXPECT_EQ(url.port, c.port) << label;
        EXPECT_EQ(url.mode, c.mode) << label;
        EXPECT_EQ(url.servers.inet, c.inet) << label;
        EXPECT_EQ(url.servers.inet6, c.inet6) << label;
        EXPECT_EQ(url.pattern, c.pattern) << label;
    }
}

TEST(DnsUrl, FamilyModeReadsTheNumberAfterAf) {
    // 65536 is 0x10000, whose low 16 bits are 0, so it ends as mode 0, while 3 stays out of range
    // and gives 2. With no digits after "af=", atoi returns 0.
    const std::pair<const char*, uint16_t> cases[] = {
        {"", 2},       {"/", 2},          {"/?af=0", 0}, {"/?af=1", 1},     {"/?af=2", 2},
        {"/?af=3", 2}, {"/?x=1&af=1", 1}, {"/?af=", 0},  {"/?af=65536", 0},  // atoi, then an unsigned 16-bit
                                                                             // value
    };
    for (const auto& [path, mode] : cases) EXPECT_EQ(dns::FamilyModeOf(path), mode) << path;
}

TEST(DnsFactory, ArgumentsAndResultsOfTheExport) {
    dnstest::ScopedResolvConf conf;
    auto manager = dnstest::MakeManager();
    auto sink = dnstest::MakeSink();
    // Starts as a non-null address that is never used as a resolver, so that a call which leaves
    // it untouched is noticed.
    IVeskDnsResolver* out = reinterpret_cast<IVeskDnsResolver*>(&conf);  // must be cleared
    EXPECT_EQ(dns::CreateDnsResolver(nullptr, nullptr, nullptr, sink.get(), &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dns::CreateDnsResolver(manager.get(), nullptr, nullptr, nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(dns::CreateDnsResolver(manager.get(), nullptr, nullptr, sink.get(), nullptr), E_INVALIDARG);
    // Every valid URL is checked through; this manager has no network object, and an HTTP pattern without
    // "[host]" is refused before it is needed.
    for (const UrlCase& c : kUrlCases) {
        const bool http = c.url != nullptr && std::string_view(c.url).substr(0, 4) == "http";
        const bool nameless = http && std::string_view(c.pattern).find("[host]") == std::string_view::npos;
        const HRESULT expected = c.result != S_OK ? c.result : nameless ? E_INVALIDARG : E_NOINTERFACE;
        EXPECT_EQ(dns::CreateDnsResolver(manager.get(), nullptr, c.url, sink.get(), &out), expected)
            << (c.url != nullptr ? c.url : "(null)");
        EXPECT_EQ(out, nullptr);
    }
    // A setting that lists no literal makes every URL fail.
    manager->SetSetting(std::string(dns::kFallbackServersKey), "dns.test");
    // The URL names its own server, yet the setting is still checked.
    EXPECT_EQ(dns::CreateDnsResolver(manager.get(), nullptr, "udp://10.0.0.1", sink.get(), &out),
              E_INVALIDARG);
    manager->SetSetting(std::string(dns::kFallbackServersKey), "");
    manager->SetSetting(std::string(dns::kHttpServerKey), "192.0.2.1|192.0.2.2");
    // The HTTP server setting is checked even for a null URL, which means UDP. It takes a single
    // address, not a list.
    EXPECT_EQ(dns::CreateDnsResolver(manager.get(), nullptr, nullptr, sink.get(), &out), E_INVALIDARG);
    EXPECT_TRUE(sink->Answers().empty());
}

using Factory = HRESULT (*)(InstancesManager*, void*, const char*, IVeskMessageEvents*, IVeskDnsResolver**);

TEST(DnsFactory, TheBuiltModuleAnswersThroughItsOneExport) {
    dnstest::ScopedResolvConf conf;
    // RTLD_NOW makes an unresolved function fail here instead of at its first call, and RTLD_LOCAL
    // keeps the module's symbols out of the lookups of libraries loaded later.
    void* module = dlopen(DNS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    // The cast is not checked against the module, so Factory has to be changed together with the
    // export's signature.
    const auto factory = reinterpret_cast<Factory>(dlsym(module, "CreateVeskDnsResolver"));
    ASSERT_NE(factory, nullptr);
    // The module keeps the manager for its SDK copy: it outlives the module here.
    auto manager = dnstest::MakeManager();
    {
        // Lives in the inner block, so the test's reference to the sink is released before the
        // module is unloaded.
        auto sink = dnstest::MakeSink();
        IVeskDnsResolver* out = nullptr;
        EXPECT_EQ(factory(nullptr, nullptr, nullptr, sink.get(), &out), E_INVALIDARG);
        EXPECT_EQ(factory(manager.get(), nullptr, nullptr, sink.get(), &out), E_NOINTERFACE);
        EXPECT_EQ(factory(manager.get(), nullptr, "tcp://*:5353/?af=1", sink.get(), &out), E_NOINTERFACE);
        EXPECT_EQ(factory(manager.get(), nullptr, "http://10.0.0.1/", sink.get(), &out), E_NOINTERFACE);
        EXPECT_EQ(factory(manager.get(), nullptr, "http://10.0.0.1/q?n=x", sink.get(), &out), E_INVALIDARG);
        EXPECT_EQ(factory(manager.get(), nullptr, "udp://h:53", sink.get(), &out), E_INVALIDARG);
        EXPECT_EQ(factory(manager.get(), nullptr, "ftp://x", sink.get(), &out), E_NOTIMPL);
        EXPECT_EQ(out, nullptr);
    }
    // The classes stay inside: only the export is in the dynamic symbol table (checked in full by the
    // deliverable's contract test).
    EXPECT_EQ(dlsym(module, "_ZN3dns11ParseDnsUrlEPKcPNS_6DnsUrlE"), nullptr);
    dlclose(module);
}

}  // namespace
