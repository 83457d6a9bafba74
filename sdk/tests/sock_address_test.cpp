#include "tavrin/sdk/sock_address.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace vesksdk;

SockAddressRecord Record(const char* text, uint16_t port) {
    SockAddressRecord record;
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

TEST(SockAddress, LayoutFieldsAndOtherFamilies) {
    SockAddressRecord record{};
    ASSERT_TRUE(SetAddressFamily(&record, kFamilyInet6, true));
    EXPECT_EQ(record.length, 28);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&record);
    EXPECT_EQ(bytes[8] | (bytes[9] << 8), 23);  // the family field keeps the record's number
    ASSERT_TRUE(SetAddressPort(&record, 0x1234));
    EXPECT_EQ(bytes[10], 0x12);
    EXPECT_EQ(bytes[11], 0x34);
    record.count = 5;
    ASSERT_TRUE(SetAddressFamily(&record, kFamilyInet, true));
    EXPECT_EQ(record.count, 0u);
    EXPECT_EQ(record.length, 16);

    EXPECT_FALSE(SetAddressFamily(&record, 7, true));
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
