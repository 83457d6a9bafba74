// Multicast membership on loopback only: no join or report leaves the machine.
#include "group_membership.h"

#include <gtest/gtest.h>

#include "test_socket.h"

namespace {

using telvor_test::Socket;

int OptionValue(SOCKET s, int level, int name) {
    int value = -1;
    int length = sizeof(value);
    EXPECT_EQ(getsockopt(s, level, name, reinterpret_cast<char*>(&value), &length), 0);
    return value;
}

TEST(GroupMembership, JoinsAndLeavesOnLoopback) {
    Socket v4(2, SOCK_DGRAM);
    EXPECT_EQ(telvor::ChangeGroupMembership(v4.get(), 2, "127.0.0.1", "239.1.2.3", true), 0);
    EXPECT_EQ(telvor::ChangeGroupMembership(v4.get(), 2, "127.0.0.1", "239.1.2.3", false), 0);
    Socket v6(23, SOCK_DGRAM);
    // "::1" names the loopback adapter, so the join stays on it.
    EXPECT_EQ(telvor::ChangeGroupMembership(v6.get(), 23, "::1", "ff02::1234", true), 0);
    EXPECT_EQ(telvor::ChangeGroupMembership(v6.get(), 23, "::1", "ff02::1234", false), 0);
    // Leaving a group never joined is the kernel's refusal, passed through.
    EXPECT_NE(telvor::ChangeGroupMembership(v4.get(), 2, "127.0.0.1", "239.1.2.4", false), 0);
}

TEST(GroupMembership, TextsThatDoNotParseAreRefused) {
    Socket v4(2, SOCK_DGRAM);
    Socket v6(23, SOCK_DGRAM);
    struct Case {
        SOCKET s;
        uint32_t af;
        const char* ihost;
        const char* mhost;
    };
    const Case cases[] = {
        {v4.get(), 2, "", "239.1.2"},
        {v4.get(), 2, "", "group.example"},
        {v4.get(), 2, "127.0.0.x", "239.1.2.3"},
        {v6.get(), 23, "", "ff02::12345"},
        {v6.get(), 23, "lo", "ff02::1234"},
        {v6.get(), 6, "", "0000000A:001122ABCDEF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(telvor::ChangeGroupMembership(c.s, c.af, c.ihost, c.mhost, true), E_INVALIDARG) << c.mhost;
    }
}

TEST(GroupMembership, MulticastOptionsByFamily) {
    Socket v4(2, SOCK_DGRAM);
    ASSERT_EQ(telvor::SetMulticastOptions(v4.get(), 2, 3, 0), 0);
    EXPECT_EQ(OptionValue(v4.get(), IPPROTO_IP, IP_MULTICAST_TTL), 3);
    EXPECT_EQ(OptionValue(v4.get(), IPPROTO_IP, IP_MULTICAST_LOOP), 0);
    Socket v6(23, SOCK_DGRAM);
    ASSERT_EQ(telvor::SetMulticastOptions(v6.get(), 23, 5, 1), 0);
    EXPECT_EQ(OptionValue(v6.get(), IPPROTO_IPV6, IPV6_MULTICAST_HOPS), 5);
    EXPECT_EQ(OptionValue(v6.get(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP), 1);
    // An IPX-family socket gets no multicast option (this one is a plain IPv4 socket standing in for it).
    Socket other(2, SOCK_DGRAM);
    const int before = OptionValue(other.get(), IPPROTO_IP, IP_MULTICAST_TTL);
    EXPECT_EQ(telvor::SetMulticastOptions(other.get(), 6, 9, 0), 0);
    EXPECT_EQ(OptionValue(other.get(), IPPROTO_IP, IP_MULTICAST_TTL), before);
}

}  // namespace
