/*
 * Checks how a SockAddressRecord is built from family, port and text and turned back into text.
 * The family is set first, since the port and raw-address calls refuse an unknown one; setting a
 * text can then change the family to match it. Families carry the record's own numbers: 2 for
 * IPv4, 23 for IPv6 and 6 for the network:node form. The tables give the expected outcome for each
 * text, including the state left behind by a refusal.
 */
#include "tavrin/sdk/sock_address.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace vesksdk;

SockAddressRecord Record(const char* text, uint16_t port) {
    SockAddressRecord record;
    // The 0xCD fill helps a field that the setters below leave unset to show up in the checks.
    std::memset(&record, 0xCD, sizeof(record));
    SetAddressFamily(&record, kFamilyInet, true);
    SetAddressPort(&record, port);
    SetAddressText(&record, text, true);
    return record;
}

TEST(SockAddress, TextsOfRecordsByFamily) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t family;
        const char* bare;
        const char* withPort;
    };
    const Case cases[] = {
        {"10.0.0.1", true, 2, "10.0.0.1", "10.0.0.1:80"},
        {"0.0.0.0", true, 2, "", ":80"},
        {"255.255.255.255", true, 2, "", ":80"},
        {"::1", true, 23, "::1", "[::1]:80"},
        {"::", true, 23, "", "[]:80"},
        {"fe80::1%12", true, 23, "fe80::1%12", "[fe80::1%12]:80"},
        {"::ffff:0.0.0.1", true, 23, "127.0.0.1", "[127.0.0.1]:80"},
        {"::ffff:10.1.2.3", true, 23, "10.1.2.3", "[10.1.2.3]:80"},
        {"0000000A:001122ABCDEF", true, 6, "0000000A:001122ABCDEF", "0000000A:001122ABCDEF:80"},
        {"host.example", false, 2, "", ":80"},
        {"fe80::zz", false, 23, "", "[]:80"},
    };
    for (const Case& c : cases) {
        SockAddressRecord record = Record(c.text, 80);
        // Record already applied this text, so this is a second set on the same record; the port
        // must survive both, even when the family changes.
        EXPECT_EQ(SetAddressText(&record, c.text, true), c.ok) << c.text;
        EXPECT_EQ(record.family, c.family) << c.text;
        EXPECT_EQ(record.count, 0u);
        uint16_t port = 0;
        EXPECT_TRUE(GetAddressPort(&record, &port));
        EXPECT_EQ(port, 80) << c.text;
        std::string bare;
        EXPECT_TRUE(GetAddressText(&record, &bare));
        EXPECT_EQ(bare, c.bare) << c.text;
        EXPECT_EQ(FormatSockAddress(&record, true), c.withPort) << c.text;
        // A refused text leaves the unspecified address, never a half-set one.
        if (!c.ok) {
            EXPECT_TRUE(IsUnspecifiedAddress(&record)) << c.text;
        }
    }
}

// Reads the interface number from sysfs, independent of the code under test. The answer is 0 if
// the file is missing or holds no number, and 0 is not a valid interface index.
uint32_t SysIndex(const char* name) {
    unsigned value = 0;
    const std::string path = std::string("/sys/class/net/") + name + "/ifindex";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        if (std::fscanf(f, "%u", &value) != 1) value = 0;
        std::fclose(f);
    }
    return value;
}

// A scope is a 32-bit number or the name of an interface that exists; trailing text after the address or its
// scope is no address at all.
TEST(SockAddress, ScopesAreNumbersOrInterfaceNamesAndNothingTrails) {
    const uint32_t lo = SysIndex("lo");
    ASSERT_NE(lo, 0u);
    struct Case {
        const char* text;
        bool ok;
        uint32_t family;
        uint32_t scope;
    };
    // 4294967295 is the largest 32-bit scope. 4294967297 would wrap to 1 if the overflow went
    // unnoticed, so it must be refused.
    const Case cases[] = {
        {"fe80::1%12", true, 23, 12},
        {"fe80::1%lo", true, 23, lo},
        {"fe80::1%4294967295", true, 23, 4294967295u},
        {"fe80::1%4294967296", false, 23, 0},
        {"fe80::1%4294967297", false, 23, 0},
        {"fe80::1%99999999999999999999999", false, 23, 0},
        {"fe80::1%no-such-if0", false, 23, 0},
        {"fe80::1%", false, 23, 0},
        {"fe80::1%12abc", false, 23, 0},
        {"fe80::1%-1", false, 23, 0},
        {"fe80::1%lo%lo", false, 23, 0},
        {"fe80::zz%lo", false, 23, 0},
        {"127.0.0.1.evil", false, 2, 0},
        {"0000000A:001122ABCDEF0", false, 6, 0},
    };
    for (const Case& c : cases) {
        SockAddressRecord record = Record("::", 80);
        record.address.v6.sin6_scope_id = 77;  // a stale scope from an earlier text
        // The record starts as family 23, so the flag is true just for the rows that must end in
        // another family.
        EXPECT_EQ(SetAddressText(&record, c.text, c.family != 23), c.ok) << c.text;
        EXPECT_EQ(record.family, c.family) << c.text;
        if (c.family == 23) {
            EXPECT_EQ(record.address.v6.sin6_scope_id, c.scope) << c.text;
        }
        if (!c.ok) {
            EXPECT_TRUE(IsUnspecifiedAddress(&record)) << c.text;
        }
    }
    SockAddressRecord record = Record("fe80::1%lo", 80);
    std::string text;
    ASSERT_TRUE(GetAddressText(&record, &text));
    EXPECT_EQ(text, "fe80::1%" + std::to_string(lo));
}

TEST(SockAddress, LayoutFieldsAndOtherFamilies) {
    SockAddressRecord record{};
    ASSERT_TRUE(SetAddressFamily(&record, kFamilyInet6, true));
    // 28 and 16 are the sizes of sockaddr_in6 and sockaddr_in.
    EXPECT_EQ(record.length, 28);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    EXPECT_EQ(bytes[8] | (bytes[9] << 8), 23);  // the family field keeps the record's number
    ASSERT_TRUE(SetAddressPort(&record, 0x1234));
    // The port is stored high byte first, in network order.
    EXPECT_EQ(bytes[10], 0x12);
    EXPECT_EQ(bytes[11], 0x34);
    record.count = 5;
    ASSERT_TRUE(SetAddressFamily(&record, kFamilyInet, true));
    EXPECT_EQ(record.count, 0u);
    EXPECT_EQ(record.length, 16);

    EXPECT_FALSE(SetAddressFamily(&record, 7, true));
    // The unknown family is stored although the call fails, and the accessors below then refuse
    // the record.
    EXPECT_EQ(record.family, 7u);
    uint16_t port = 0;
    uint8_t raw[16] = {};
    std::string text = "x";
    EXPECT_FALSE(GetAddressPort(&record, &port));
    EXPECT_FALSE(SetAddressPort(&record, 1));
    EXPECT_FALSE(CopyRawAddress(&record, raw));
    EXPECT_FALSE(SetRawAddress(&record, raw));
    EXPECT_FALSE(GetAddressText(&record, &text));
    EXPECT_EQ(FormatSockAddress(&record, true), "");
}

}  // namespace
