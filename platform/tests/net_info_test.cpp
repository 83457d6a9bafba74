/*
 * Runs the Winsock-style resolver, the adapter list and the DNS settings of the pal layer against
 * the Linux host they run on. Resolver cases call getaddrinfo with localhost, numeric nodes and
 * bad hints, and compare records, return codes and WSAGetLastError. The adapter cases get their
 * buffer from one helper that also checks the size negotiation, then walk it as linked records and
 * compare them with sysfs. The DNS cases need a fixture that points the layer at a temporary
 * resolv.conf, which has to be written before the query whose result is checked.
 */
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "pal/iphlpapi.h"
#include "socket_test_util.h"

namespace {

// The raw sockaddr bytes take in family, port and address together, so two records that differ
// only in socket type or protocol give the same key and count as a repeat.
std::string Key(const addrinfo* a) {
    return std::string(reinterpret_cast<const char*>(a->ai_addr), a->ai_addrlen);
}

TEST(Resolver, LocalhostGivesDistinctAddressesInTheLayersFamilies) {
    // v4 and v6 name the families that must turn up. False only means not required: the AF_UNSPEC
    // case accepts IPv6 records but does not insist on them. The AF_INET case is held to IPv4 by a
    // check of its own below.
    struct Case {
        int family;
        bool v4;
        bool v6;
    };
    for (const Case c :
         {Case{AF_UNSPEC, true, false}, Case{AF_INET, true, false}, Case{AF_INET6, false, true}}) {
        addrinfo hints{};
        hints.ai_family = c.family;
        addrinfo* list = nullptr;
        const int r = getaddrinfo("localhost", nullptr, &hints, &list);
        if (c.family == AF_INET6 && r != 0) continue;  // a host without ::1 for localhost
        ASSERT_EQ(r, 0) << c.family;
        EXPECT_EQ(WSAGetLastError(), 0);
        std::set<std::string> seen;
        bool any4 = false;
        bool any6 = false;
        for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
            ASSERT_TRUE(a->ai_family == AF_INET || a->ai_family == AF_INET6);
            EXPECT_EQ(a->ai_addr->sa_family, a->ai_family);
            // 16 and 28 are the sizes of sockaddr_in and sockaddr_in6.
            EXPECT_EQ(a->ai_addrlen, a->ai_family == AF_INET ? 16u : 28u);
            // insert().second is false when the key was already in the set.
            EXPECT_TRUE(seen.insert(Key(a)).second) << "repeated address";
            any4 = any4 || a->ai_family == AF_INET;
            any6 = any6 || a->ai_family == AF_INET6;
        }
        if (c.v4) {
            EXPECT_TRUE(any4) << c.family;
        }
        if (c.family == AF_INET) {
            EXPECT_FALSE(any6);
        }
        if (c.v6) {
            EXPECT_TRUE(any6);
        }
        freeaddrinfo(list);
    }
    addrinfo hints{};
    hints.ai_family = AF_IPX;
    addrinfo* list = nullptr;
    // The unsupported family has to be refused although the name itself resolves, and the return
    // value and the last error must agree.
    EXPECT_EQ(getaddrinfo("localhost", nullptr, &hints, &list), WSAEAFNOSUPPORT);
    EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
    hints.ai_family = AF_INET;
    // AI_NUMERICHOST rules out a name lookup, so this fails at once instead of depending on the
    // host's DNS.
    hints.ai_flags = AI_NUMERICHOST;
    EXPECT_EQ(getaddrinfo("not-a-number", nullptr, &hints, &list), WSAHOST_NOT_FOUND);
}

TEST(Resolver, NumericAddressesGiveOneRecordEachInTheLayersForm) {
    struct Case {
        const char* node;
        int family;
        size_t length;
    };
    for (const Case c : {Case{"127.0.0.1", AF_UNSPEC, 16}, Case{"::1", AF_INET6, 28}}) {
        addrinfo hints{};
        hints.ai_family = c.family;
        hints.ai_flags = AI_NUMERICHOST;
        addrinfo* list = nullptr;
        ASSERT_EQ(getaddrinfo(c.node, "80", &hints, &list), 0) << c.node;
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->ai_next, nullptr) << c.node;  // the system gives one record per socket type
        EXPECT_EQ(list->ai_family, c.length == 16 ? AF_INET : AF_INET6);
        // An assertion rather than an expectation, because the casts below read the address as a
        // structure of this length.
        ASSERT_EQ(list->ai_addrlen, c.length);
        if (c.length == 16) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
            EXPECT_EQ(a->sin_family, AF_INET);
            // The service text "80" has to arrive as a number in network byte order, without a
            // services lookup by name.
            EXPECT_EQ(a->sin_port, htons(80));
            EXPECT_EQ(a->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        } else {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(list->ai_addr);
            EXPECT_EQ(a->sin6_family, AF_INET6);
            // ::1 is fifteen zero bytes followed by a 1, so the last byte tells it from the
            // unspecified address.
            EXPECT_EQ(a->sin6_addr.u.Byte[15], 1);
        }
        freeaddrinfo(list);
    }
}

TEST(Resolver, FailuresGiveWinsockCodesAlsoAsTheLastError) {
    // Each fails inside the system's resolver without a query leaving the machine.
    struct Case {
        const char* node;
        const char* service;
        int family;
        int socktype;
        int error;
    };
    const Case cases[] = {
        {"::1", nullptr, AF_INET, 0, WSANO_DATA},                   // EAI_ADDRFAMILY
        {"127.0.0.1", nullptr, AF_INET6, 0, WSANO_DATA},            // EAI_ADDRFAMILY
        {"127.0.0.1", "no-such-service", 0, 0, WSATYPE_NOT_FOUND},  // EAI_SERVICE
        {"127.0.0.1", nullptr, 0, 99, WSAESOCKTNOSUPPORT},          // EAI_SOCKTYPE
        {nullptr, nullptr, 0, 0, WSAHOST_NOT_FOUND},                // EAI_NONAME
        {"127.0.0.1", nullptr, AF_IPX, 0, WSAEAFNOSUPPORT},
    };
    for (const Case& c : cases) {
        addrinfo hints{};
        hints.ai_family = c.family;
        hints.ai_socktype = c.socktype;
        hints.ai_flags = AI_NUMERICHOST;
        // The pointer starts out non-null, so the null check after the call can pass only if a
        // failing call writes to it.
        addrinfo* list = reinterpret_cast<addrinfo*>(&hints);  // must be cleared
        // Without this reset a code left by the previous case could pass for this one: the first
        // two cases expect the same WSANO_DATA.
        WSASetLastError(0);
        EXPECT_EQ(getaddrinfo(c.node, c.service, &hints, &list), c.error) << (c.node ? c.node : "null");
        EXPECT_EQ(WSAGetLastError(), c.error);
        EXPECT_EQ(list, nullptr);
    }
}

// Fetches the adapter list in three steps: a null buffer asks for the size, a buffer size too
// small for the list must be refused with the same size, and the full size must succeed. The
// records are read in place from the returned bytes, so a caller has to keep the vector alive
// while it walks them.
std::vector<char> Adapters(ULONG family, ULONG flags) {
    ULONG size = 0;
    EXPECT_EQ(GetAdaptersAddresses(family, flags, nullptr, nullptr, &size), ERROR_BUFFER_OVERFLOW);
    EXPECT_GT(size, sizeof(IP_ADAPTER_ADDRESSES));
    std::vector<char> buf(size);
    // Room for a single bare record. The check above showed that more is needed, so this call must
    // fail and raise the value to the full size.
    ULONG small = sizeof(IP_ADAPTER_ADDRESSES);
    EXPECT_EQ(GetAdaptersAddresses(family, flags, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &small),
              ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(small, size);
    EXPECT_EQ(GetAdaptersAddresses(family, flags, nullptr,
                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size),
              0u);
    return buf;
}

// Reads the kernel's own index for an interface from sysfs, as a reference that does not pass
// through the layer under test. A file that cannot be opened or parsed gives 0, which is also the
// answer of if_nametoindex for an unknown name.
unsigned SysIndex(const char* name) {
    const std::string path = std::string("/sys/class/net/") + name + "/ifindex";
    FILE* f = std::fopen(path.c_str(), "r");
    unsigned v = 0;
    if (f != nullptr) {
        if (std::fscanf(f, "%u", &v) != 1) v = 0;
        std::fclose(f);
    }
    return v;
}

TEST(Adapters, LoopbackIsListedWithItsTypeIndexAndAddresses) {
    // The flag asks for the prefix lists checked further down; the IPv6 query at the end omits it
    // and expects them to be null.
    std::vector<char> buf = Adapters(0, GAA_FLAG_INCLUDE_PREFIX);
    const IP_ADAPTER_ADDRESSES* lo = nullptr;
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
        EXPECT_EQ(a->IfIndex, a->Ipv6IfIndex);
        if (std::strcmp(a->AdapterName, "lo") == 0) lo = a;
    }
    ASSERT_NE(lo, nullptr);
    EXPECT_EQ(lo->IfType, IF_TYPE_SOFTWARE_LOOPBACK);
    EXPECT_EQ(lo->IfIndex, SysIndex("lo"));
    EXPECT_EQ(lo->OperStatus, IfOperStatusUp);
    // Wrapped in a u16string so that the UTF-16 text is compared and not the pointer.
    EXPECT_EQ(std::u16string(lo->FriendlyName), u"lo");
    bool found = false;
    for (auto* u = lo->FirstUnicastAddress; u != nullptr; u = u->Next) {
        if (u->Address.lpSockaddr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
        // Gathered over the whole list, since the loopback interface may carry further IPv4
        // addresses beside 127.0.0.1.
        found = found || in->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        EXPECT_EQ(u->Address.iSockaddrLength, 16);
    }
    EXPECT_TRUE(found);
    bool prefix = false;
    for (auto* p = lo->FirstPrefix; p != nullptr; p = p->Next) {
        if (p->Address.lpSockaddr->sa_family != AF_INET) continue;
        const auto* in = reinterpret_cast<const sockaddr_in*>(p->Address.lpSockaddr);
        prefix = prefix || (p->PrefixLength == 8 && in->sin_addr.s_addr == htonl(0x7F000000));
    }
    EXPECT_TRUE(prefix);

    // IPv6 only: no IPv4 address anywhere.
    std::vector<char> v6 = Adapters(AF_INET6, 0);
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(v6.data()); a != nullptr; a = a->Next) {
        EXPECT_EQ(a->FirstPrefix, nullptr);
        for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
            EXPECT_EQ(u->Address.lpSockaddr->sa_family, AF_INET6);
        }
    }
}

TEST(Adapters, InterfaceNamesGiveTheIndexTheListShows) {
    // Rules out 0 on the reference side first; otherwise the next comparison could pass as 0 == 0
    // with both lookups failing.
    ASSERT_NE(SysIndex("lo"), 0u);
    EXPECT_EQ(if_nametoindex("lo"), SysIndex("lo"));
    // "lo " must not be trimmed into a match. The last name has 37 characters, while Linux allows
    // 15 plus the terminator, so it has to be refused and not cut short.
    for (const char* unknown : {"no-such-if0", "", "lo ", "a-name-longer-than-any-interface-name"}) {
        EXPECT_EQ(if_nametoindex(unknown), 0u) << unknown;
    }
    EXPECT_EQ(if_nametoindex(nullptr), 0u);
}

// A resolv.conf of its own, pointed at through the hook for the test's span.
class ResolverConfig : public ::testing::Test {
protected:
    // mkdtemp writes the final name over the X characters, hence the writable array. Only the path
    // is set here: resolv.conf does not exist until a test calls Write.
    void SetUp() override {
        char dir[] = "/tmp/tavrin-resolv-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        m_path = m_dir + "/resolv.conf";
        pal::SetResolverConfigPath(m_path.c_str());
    }
    // The hook is cleared before the file goes, and the file is removed before the folder because
    // rmdir takes only an empty one.
    void TearDown() override {
        pal::SetResolverConfigPath(nullptr);
        std::remove(m_path.c_str());
        rmdir(m_dir.c_str());
    }
    // Mode "w" truncates, so a second call replaces the whole configuration. A failed ASSERT
    // leaves only this function, and the calling test carries on.
    void Write(const char* text) {
        FILE* f = std::fopen(m_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    std::string m_dir;
    std::string m_path;
};

// Turns a server address into text for comparison. IPv4 becomes dotted decimal; IPv6 becomes all
// 32 hex digits without shortening, then "%" and the scope, so fe80::1 on interface 1 ends in
// "01%1".
std::string ServerText(const SOCKET_ADDRESS& a) {
    char text[64] = {};
    if (a.lpSockaddr->sa_family == AF_INET) {
        EXPECT_EQ(a.iSockaddrLength, 16);
        const auto* in = reinterpret_cast<const sockaddr_in*>(a.lpSockaddr);
        const uint32_t v = ntohl(in->sin_addr.s_addr);
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
        return text;
    }
    EXPECT_EQ(a.iSockaddrLength, 28);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.lpSockaddr);
    std::string s;
    for (int i = 0; i < 16; ++i) {
        std::snprintf(text, sizeof text, "%02x", in6->sin6_addr.u.Byte[i]);
        s += text;
    }
    return s + "%" + std::to_string(in6->sin6_scope_id);
}

// Eight nameserver lines, of which six are usable: "not-an-address" does not parse and fe80::2
// names an interface that does not exist. The 2001:db8::53 line has extra blanks on every side and
// still counts.
constexpr const char* kMixedConfig =
    "# written by a test\n"
    "; another comment\n"
    "domain example.test\n"
    "nameserver 0.0.0.0\n"
    "nameserver 255.255.255.255\n"
    "nameserver ::\n"
    "nameserver fe80::1%lo\n"
    "garbage line here\n"
    "nameserver not-an-address\n"
    "nameserver fe80::2%no-such-if0\n"
    "nameserver 10.1.1.1\n"
    "  nameserver   2001:db8::53  \n"
    "options timeout:1\n";

TEST_F(ResolverConfig, AdaptersListTheParsableServersOnceOnTheFirstAdapterThatIsUp) {
    Write(kMixedConfig);
    // The scope of fe80::1%lo is the index of lo on this host, so it is looked up and not written
    // as a constant.
    const std::string lo = "%" + std::to_string(if_nametoindex("lo"));
    const std::vector<std::string> expected = {"0.0.0.0",
                                               "255.255.255.255",
                                               std::string(32, '0') + "%0",
                                               "fe800000000000000000000000000001" + lo,
                                               "10.1.1.1",
                                               "20010db8000000000000000000000053%0"};
    // Unspecified, IPv4 and IPv6 in Winsock's numbering. The family limits the adapter addresses
    // but not the servers: the same mixed list is expected each time.
    for (const ULONG family : {0u, 2u, 23u}) {
        std::vector<char> buf = Adapters(family, 0);
        int holders = 0;
        // Adapters that are down may come before the one holding the servers, but none that is up.
        // Setting this after the holder as well makes a second holder fail here, besides the
        // count.
        bool seenUp = false;
        for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
            if (a->FirstDnsServerAddress == nullptr) {
                seenUp = seenUp || a->OperStatus == IfOperStatusUp;
                continue;
            }
            ++holders;
            EXPECT_EQ(a->OperStatus, IfOperStatusUp);
            EXPECT_FALSE(seenUp) << "an earlier adapter was up";
            std::vector<std::string> listed;
            for (auto* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
                EXPECT_EQ(d->Length, sizeof(IP_ADAPTER_DNS_SERVER_ADDRESS));
                listed.push_back(ServerText(d->Address));
            }
            EXPECT_EQ(listed, expected) << family;
            seenUp = true;
        }
        EXPECT_EQ(holders, 1) << family;
    }

    // Read again at every call: an emptied file lists nothing.
    Write("# nothing\n");
    std::vector<char> buf = Adapters(0, 0);
    for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next)
        EXPECT_EQ(a->FirstDnsServerAddress, nullptr);
}

// Covers the older call, which reports servers as IPv4 text: the three IPv6 entries of the file
// are left out and the order of the others is kept.
TEST_F(ResolverConfig, NetworkParamsChainTheIpv4TextsAndAskForRoomFirst) {
    Write(kMixedConfig);
    ULONG size = 0;
    ASSERT_EQ(GetNetworkParams(nullptr, &size), ERROR_BUFFER_OVERFLOW);
    // FIXED_INFO holds the first server itself, so three IPv4 servers need only two further
    // records.
    ASSERT_EQ(size, sizeof(FIXED_INFO) + 2 * sizeof(IP_ADDR_STRING));
    std::vector<char> buf(size);
    auto* info = reinterpret_cast<FIXED_INFO*>(buf.data());
    // One byte short must already be refused, with the full size reported again.
    ULONG small = size - 1;
    EXPECT_EQ(GetNetworkParams(info, &small), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(small, size);
    ASSERT_EQ(GetNetworkParams(info, &size), 0u);
    std::vector<std::string> texts;
    for (const IP_ADDR_STRING* s = &info->DnsServerList; s != nullptr; s = s->Next) {
        // Makes sure the text ends inside its array before it is read as a C string.
        ASSERT_NE(std::memchr(s->IpAddress, 0, sizeof s->IpAddress), nullptr);
        texts.emplace_back(s->IpAddress);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"0.0.0.0", "255.255.255.255", "10.1.1.1"}));
    EXPECT_EQ(info->CurrentDnsServer, &info->DnsServerList);
    EXPECT_STREQ(info->DomainName, "example.test");
    char host[256] = {};
    // The last byte is kept out of the call and stays zero, so the name is terminated even if it
    // is cut. The comparison below takes at most 131 characters of it.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(std::string(info->HostName), std::string(host).substr(0, 131));
    EXPECT_EQ(GetNetworkParams(info, nullptr), 87u);

    // No file: one record, empty.
    pal::SetResolverConfigPath((m_dir + "/missing").c_str());
    size = 0;
    ASSERT_EQ(GetNetworkParams(nullptr, &size), ERROR_BUFFER_OVERFLOW);
    ASSERT_EQ(size, sizeof(FIXED_INFO));
    // The buffer still holds the three servers from before, so an empty text and a null Next show
    // that the call overwrites the old record.
    ASSERT_EQ(GetNetworkParams(info, &size), 0u);
    EXPECT_STREQ(info->DnsServerList.IpAddress, "");
    EXPECT_EQ(info->DnsServerList.Next, nullptr);
    EXPECT_EQ(info->CurrentDnsServer, nullptr);
}

}  // namespace
