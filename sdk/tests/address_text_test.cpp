/*
 * Checks the conversion of addresses between raw bytes and text in both directions. Tables of
 * fixed cases pin down the exact text, the byte counts and the malformed forms that must be
 * refused, and further tests cover guessing the family from the text and reading a single field. A
 * last test sends random addresses through AddressToString and back through ParseAddress, which
 * catches cases where the two disagree.
 */
#include "tavrin/sdk/address_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using vesksdk::AddressToString;
using vesksdk::FormatAddress;
using vesksdk::GetAddressFamily;
using vesksdk::ParseAddress;

using Bytes = std::vector<uint8_t>;

Bytes Parsed(const std::string& text, uint32_t af, int32_t* result) {
    uint8_t out[16];
    // The filler makes a byte that ParseAddress forgets to write show up as 0xAA, where a zeroed
    // buffer would hide it in addresses full of zeros.
    std::memset(out, 0xAA, sizeof(out));
    *result = ParseAddress(text, out, af);
    // A positive result is the number of bytes written; a refusal becomes an empty list, which the
    // refused cases expect.
    return *result > 0 ? Bytes(out, out + *result) : Bytes{};
}

// Builds 16 bytes from pairs of position and value, with zeros elsewhere: {0, 0xfe}, {1, 0x80} is
// the address fe80::.
Bytes V6(std::initializer_list<std::pair<int, uint8_t>> set) {
    Bytes b(16, 0);
    for (const auto& [at, value] : set) b[static_cast<size_t>(at)] = value;
    return b;
}

TEST(AddressText, FormatsWithLengthOfWholeText) {
    struct Case {
        Bytes bytes;
        // In these tables 2 goes with four dotted bytes, 23 with sixteen bytes in colon form, and
        // 6 with ten bytes written as eight and twelve hex digits around a colon.
        uint32_t af;
        const char* text;
    };
    // Each colon group covers two bytes, so {1, 1} sets the low half of the first group and prints
    // as "1". The mapped address ends in hex and not in dotted form: bytes 10, 0, 0, 1 become
    // a00:1.
    const Case cases[] = {
        {V6({{0, 0x20}, {1, 0x01}, {2, 0x0d}, {3, 0xb8}, {15, 1}}), 23, "2001:db8::1"},
        {V6({{0, 0xfe}, {1, 0x80}}), 23, "fe80::"},
        {V6({}), 23, "::"},
        {V6({{1, 1}, {3, 2}, {5, 3}, {7, 4}}), 23, "1:2:3:4::"},
        {V6({{15, 1}}), 23, "::1"},
        // Only the first run of zero groups is shortened; later zero groups stay.
        {V6({{1, 1}, {7, 2}, {11, 3}}), 23, "1::2:0:3:0:0"},
        {V6({{10, 0xff}, {11, 0xff}, {12, 10}, {15, 1}}), 23, "::ffff:a00:1"},
        {{192, 168, 0, 255}, 2, "192.168.0.255"},
        {{0x00, 0x00, 0x00, 0x0A, 0x00, 0x11, 0x22, 0xAB, 0xCD, 0xEF}, 6, "0000000A:001122ABCDEF"},
    };
    for (const Case& c : cases) {
        char buffer[vesksdk::kAddressTextSize];
        EXPECT_EQ(FormatAddress(c.bytes.data(), buffer, c.af), static_cast<int32_t>(std::strlen(c.text)))
            << c.text;
        EXPECT_STREQ(buffer, c.text);
    }
    char buffer[vesksdk::kAddressTextSize];
    EXPECT_EQ(FormatAddress(V6({}).data(), buffer, 7), -1);
    // The old content must be replaced by an empty text when the family is unknown, so the string
    // starts out non-empty.
    std::string text = "x";
    EXPECT_EQ(*AddressToString(&text, V6({}).data(), 7), "");
}

TEST(AddressText, ParsesTheFamiliesAndRefusesMalformedText) {
    struct Case {
        const char* text;
        uint32_t af;
        int32_t result;
        Bytes bytes;
    };
    const Case cases[] = {
        {"::ffff:10.0.0.1", 23, 16, V6({{10, 0xff}, {11, 0xff}, {12, 10}, {15, 1}})},
        {"2001:DB8::1", 23, 16, V6({{0, 0x20}, {1, 0x01}, {2, 0x0d}, {3, 0xb8}, {15, 1}})},
        {"::", 23, 16, V6({})},
        {"1:2:3:4:5:6:7:8", 23, 16, V6({{1, 1}, {3, 2}, {5, 3}, {7, 4}, {9, 5}, {11, 6}, {13, 7}, {15, 8}})},
        {"fe80::", 23, 16, V6({{0, 0xfe}, {1, 0x80}})},
        {"::1.2.3.4", 23, 16, V6({{12, 1}, {13, 2}, {14, 3}, {15, 4}})},
        {"1.2.3.4", 23, 16, V6({{12, 1}, {13, 2}, {14, 3}, {15, 4}})},
        // The loopback rewrite needs bytes 0-11 zero: the mapped form stays intact.
        {"127.0.0.1", 23, 16, V6({{15, 1}})},
        {"::127.0.0.1", 23, 16, V6({{15, 1}})},
        {"::ffff:127.0.0.1", 23, 16, V6({{10, 0xff}, {11, 0xff}, {12, 127}, {15, 1}})},
        {"127.0.0.1", 2, 4, {127, 0, 0, 1}},
        {"10.0.0.1.", 2, 4, {10, 0, 0, 1}},  // a final "." ends the text like a name's root
        {"0000000a:001122abcdef", 6, 10, {0, 0, 0, 0x0A, 0x00, 0x11, 0x22, 0xAB, 0xCD, 0xEF}},
        {"1:2:3", 23, -1, {}},
        {"1:2:3:4:5:6:7:8:9", 23, -1, {}},
        {"1::2::3", 23, -1, {}},
        {":1::", 23, -1, {}},
        {":::", 23, -1, {}},
        {"1:", 23, -1, {}},
        {"12345::", 23, -1, {}},
        {"1:2:3:4:5:6:7::8", 23, -1, {}},
        {"::1234:1.2.3.4", 23, -1, {}},
        {"::g", 23, -1, {}},
        {"", 23, -1, {}},
        {"1.2.3.256", 2, -1, {}},
        {"1.2.3.4:80", 2, -1, {}},
        // Anything after the fourth field makes a host name, never an address.
        {"127.0.0.1.evil", 2, -1, {}},
        {"127.0.0.1..", 2, -1, {}},
        {"127.0.0.1 ", 2, -1, {}},
        {"::ffff:10.0.0.1.evil", 23, -1, {}},
        {"0000000a:001122abcdef0", 6, -1, {}},
        {"1.2.3", 2, -1, {}},
        {"1..2.3", 2, -1, {}},
        {"0000000a-001122abcdef", 6, -1, {}},
        {"0000000a:001122abcdeg", 6, -1, {}},
        {"1.2.3.4", 7, -1, {}},
    };
    for (const Case& c : cases) {
        int32_t result = 0;
        const Bytes bytes = Parsed(c.text, c.af, &result);
        EXPECT_EQ(result, c.result) << c.text;
        EXPECT_EQ(bytes, c.bytes) << c.text;
    }
}

TEST(AddressText, FamilyByShape) {
    const std::pair<const char*, int32_t> cases[] = {
        {"10.0.0.1", 2},   {"fe80::1", 23}, {"0000000A:001122ABCDEF", 6}, {"a.b.c.d", 0},
        {"1.2.3.4:80", 2}, {"1.2.3", 0},    {"host.example.com", 0},
    };
    for (const auto& [text, family] : cases) {
        EXPECT_EQ(GetAddressFamily(text, static_cast<int32_t>(std::strlen(text))), family) << text;
    }
    // A length of zero or less gives -1, which differs from the 0 for text of no known shape.
    EXPECT_EQ(GetAddressFamily("1.2.3.4", 0), -1);
    EXPECT_EQ(GetAddressFamily("1.2.3.4", -5), -1);
}

TEST(AddressText, FieldTokens) {
    uint8_t digits[4] = {};
    char separator = 'x';
    const std::string text = "fe8:1";
    EXPECT_EQ(vesksdk::ReadAddressToken(text.data(), text.data() + text.size(), 4, digits, &separator), 3);
    EXPECT_EQ(separator, ':');
    // Digits are stored as values and not as characters, so 'f' arrives as 15.
    EXPECT_EQ(digits[0], 15);
    // Reset so that the next call shows whether separator is left alone when no separator follows.
    separator = 'x';
    EXPECT_EQ(vesksdk::ReadAddressToken(text.data() + 4, text.data() + text.size(), 4, digits, &separator),
              1);
    EXPECT_EQ(separator, 'x');  // the text ended
    const std::string longField = "12345";
    // Five digits exceed the limit of four, and the field is refused rather than cut short.
    EXPECT_EQ(vesksdk::ReadAddressToken(longField.data(), longField.data() + 5, 4, digits, &separator), -1);
    const std::string bad = "1z";
    EXPECT_EQ(vesksdk::ReadAddressToken(bad.data(), bad.data() + 2, 4, digits, &separator), -1);
}

// Every address a text routine writes parses back to the same bytes.
TEST(AddressText, RoundTripsRandomAddresses) {
    // The fixed seed repeats the same sequence on each run with the same library, so a failing
    // address can be reproduced.
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 3000; ++i) {
        for (const uint32_t af : {2u, 6u, 23u}) {
            const size_t size = af == 2 ? 4 : af == 6 ? 10 : 16;
            Bytes address(size);
            for (size_t g = 0; g < size; g += 2) {
                // Zero groups on half of the positions, so the "::" forms are covered.
                const bool zero = af == 23 && (byte(random) & 1) != 0;
                address[g] = zero ? 0 : static_cast<uint8_t>(byte(random));
                if (g + 1 < size) address[g + 1] = zero ? 0 : static_cast<uint8_t>(byte(random));
            }
            std::string text;
            AddressToString(&text, address.data(), af);
            int32_t result = 0;
            EXPECT_EQ(Parsed(text, af, &result), address) << text;
            EXPECT_EQ(result, static_cast<int32_t>(size));
        }
    }
}

}  // namespace
