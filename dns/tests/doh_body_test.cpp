// Reply bodies of an HTTP DNS service, read as the handler reads them.
#include "doh_body.h"

#include <gtest/gtest.h>

#include "http_handler.h"
#include "tavrin/wire_values.h"

namespace {

using Strings = std::vector<std::string>;

TEST(DohBody, TextAndJsonBodies) {
    struct Case {
        const char* type;
        const char* body;
        uint32_t family;
        bool read;
        Strings addresses;
        uint8_t ttl;
    };
    // In a text body the TTL follows the comma. It is held to 1..255 and kept in one byte: 0 and
    // -5 become 1, 300 and the twenty-digit number become 255, and a body without a TTL gets 20.
    // Entries that are not literals of the asked family are left out without failing the read. An
    // empty list is a good read, but JSON that lacks "ips" or breaks off before its end is
    // refused.
    const Case cases[] = {
        {"text/html", "1.2.3.4;5.6.7.8,60", VESK_AF_INET, true, {"1.2.3.4", "5.6.7.8"}, 60},
        {"text/html", "1.2.3.4\n", VESK_AF_INET, true, {"1.2.3.4"}, 20},
        {"TEXT/Html ;charset=utf-8", "1.2.3.4,0", VESK_AF_INET, true, {"1.2.3.4"}, 1},
        {"text/html", "1.2.3.4;junk;::1,-5", VESK_AF_INET, true, {"1.2.3.4"}, 1},
        {"text/html", "1.2.3.4;junk;::1,99999999999999999999", VESK_AF_INET6, true, {"::1"}, 255},
        {"text/html", "", VESK_AF_INET, true, {}, 20},
        {"text/htmlx", "1.2.3.4", VESK_AF_INET, false, {}, 0},  // read as JSON: no "ips"
        {"application/json",
         "{\"ips\":[\"1.2.3.4\", \"5.6.7.8\"],\"ttl\":300}",
         VESK_AF_INET,
         true,
         {"1.2.3.4", "5.6.7.8"},
         255},
        {"",
         "{\"ttl\":\"45\",\"ips\":[\"2001:db8::1\",\"1.2.3.4\"]}",
         VESK_AF_INET6,
         true,
         {"2001:db8::1"},
         45},
        {"application/json", "{\"ips\":[]}", VESK_AF_INET, true, {}, 20},
        {"application/json", "{\"ips\":[\"1.2.3.4\"", VESK_AF_INET, false, {}, 0},
        {"application/json", "{\"ttl\":5}", VESK_AF_INET, false, {}, 0},
    };
    for (const Case& c : cases) {
        dns::DohAnswer answer;
        const std::string label = std::string(c.type) + " | " + c.body;
        ASSERT_EQ(dns::ReadDohBody(c.type, c.body, c.family, &answer), c.read) << label;
        // A refused body is checked for its return value alone; the empty list and 0 in such rows
        // are not looked at.
        if (!c.read) continue;
        EXPECT_EQ(answer.addresses, c.addresses) << label;
        EXPECT_EQ(answer.ttl, c.ttl) << label;
    }
}

TEST(DohBody, AtMost255AddressesAreKept) {
    std::string body;
    for (int i = 0; i < 300; ++i)
        body += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ";";
    dns::DohAnswer answer;
    ASSERT_TRUE(dns::ReadDohBody("text/html", body, VESK_AF_INET, &answer));
    ASSERT_EQ(answer.addresses.size(), 255u);
    EXPECT_EQ(answer.addresses.back(), "10.0.0.254");
}

// [host] is replaced once: the second one stays in the text as it stands. [af] becomes 6 for
// VESK_AF_INET6.
TEST(DohPattern, SubstitutionsAreEscaped) {
    EXPECT_EQ(dns::ExpandDohPattern("/d?dn=[host].&ip=[ip]&ttl=1", "a.b", "127.0.0.1", VESK_AF_INET),
              "/d?dn=a.b.&ip=127.0.0.1&ttl=1");
    // A name cannot end the query field or break the request line; a scoped address keeps its "%".
    EXPECT_EQ(dns::ExpandDohPattern("/q?n=[host]&a=[af]&s=[ip]&again=[host]", "x&y=1 \r\n#", "fe80::1%eth0",
                                    VESK_AF_INET6),
              "/q?n=x%26y%3D1%20%0D%0A%23&a=6&s=fe80::1%25eth0&again=[host]");
}

}  // namespace
