// The FTP proxy's texts: targets with their ports, data addresses in replies, and the replies it writes.
#include "ftpx_text.h"

#include <gtest/gtest.h>

namespace {

using namespace gavrel::ftpx;

TEST(FtpxText, TargetsSplitIntoHostAndPortAndBadPortsAreRefused) {
    struct Case {
        const char* target;
        uint16_t defaultPort;
        bool ok;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1:2121", 21, true, "127.0.0.1", 2121},
        {"ftp.example", 21, true, "ftp.example", 21},
        {"ftp.example", 990, true, "ftp.example", 990},
        {"[::1]:2121", 21, true, "::1", 2121},
        {"[::1]", 990, true, "::1", 990},
        {"::1", 21, true, "::1", 21},  // several colons without brackets: all host
        {"*:2121", 21, true, "", 2121},
        {"h:65535", 21, true, "h", 65535},
        // Never cut to 16 bits, never read past a non-digit.
        {"h:0", 21, false, "", 0},
        {"h:70000", 21, false, "", 0},
        {"h:65536", 21, false, "", 0},
        {"h:x", 21, false, "", 0},
        {"h:21x", 21, false, "", 0},
        {"h:", 21, false, "", 0},
        {"h:-1", 21, false, "", 0},
        {"[::1]:0", 21, false, "", 0},
        {"[::1]x", 21, false, "", 0},
        {"[::1", 21, false, "", 0},
        {"a b:21", 21, false, "", 0},
    };
    for (const auto& c : cases) {
        // Starts as a value no case expects, so the empty host of "*:2121" must really have been
        // written by the call.
        std::string host = "unset";
        uint16_t port = 0;
        EXPECT_EQ(SplitTarget(c.target, c.defaultPort, &host, &port), c.ok) << c.target;
        // After a refusal the outputs are not compared: SplitTarget may have set the port before
        // it turned the name down, as with a default port and a bad host.
        if (!c.ok) continue;
        EXPECT_EQ(host, c.host) << c.target;
        EXPECT_EQ(port, c.port) << c.target;
    }
    std::string user, target;
    // The first separator wins, so the second @ stays in the target, which SplitTarget would
    // refuse for that character.
    ASSERT_TRUE(SplitUserTarget("u@h@x:21", &user, &target));
    EXPECT_EQ(user, "u");
    EXPECT_EQ(target, "h@x:21");
    ASSERT_TRUE(SplitUserTarget("u#h", &user, &target));
    EXPECT_EQ(target, "h");
    EXPECT_FALSE(SplitUserTarget("plain", &user, &target));
}

TEST(FtpxText, DataAddressesAndPassiveReplies) {
    std::string host;
    uint16_t port = 0;
    // The port is 4 * 256 + 1 = 1025, and the dot after the closing parenthesis is ignored.
    ASSERT_TRUE(ParseReplyDataAddress("Entering Passive Mode (10,0,0,9,4,1).", &host, &port));
    EXPECT_EQ(host, "10.0.0.9");
    EXPECT_EQ(port, 1025);
    ASSERT_TRUE(ParseReplyDataAddress("Entering Extended Passive Mode (|||2000|)", &host, &port));
    // The extended form carries no host, so success with an empty one means that the caller has to
    // supply it.
    EXPECT_EQ(host, "");
    EXPECT_EQ(port, 2000);
    // In turn: no parentheses, a first byte of 0, port 0, a port that is no number, and too few
    // fields.
    for (const char* bad :
         {"Entering Passive Mode 10,0,0,9,4,1", "(0,1,2,3,4,5)", "(|||0|)", "(|||x|)", "(1,2,3)"})
        EXPECT_FALSE(ParseReplyDataAddress(bad, &host, &port)) << bad;

    std::string text;
    ASSERT_TRUE(PassiveText("127.0.0.1", 1025, &text));
    EXPECT_EQ(text, "Entering Passive Mode (127,0,0,1,4,1)");
    // Neither an IPv6 address nor a name can be written as four bytes; names are not resolved.
    EXPECT_FALSE(PassiveText("::1", 1025, &text));
    EXPECT_FALSE(PassiveText("host.example", 1025, &text));
    EXPECT_EQ(ExtendedPassiveText(50000), "Entering Extended Passive Mode (|||50000|)");
    // 258 is 1 * 256 + 2, so swapped port bytes would show as 2,1.
    EXPECT_EQ(PortArgument("127.0.0.1", 258), "127,0,0,1,1,2");
    EXPECT_EQ(ExtendedPortArgument("::1", 258), "|2|::1|258|");

    // Values no answer below contains, so a call that wrote nothing would be noticed.
    host = "x";
    port = 7;
    ParseAnswerAddress("tcp://[::1]:4000", &host, &port);
    EXPECT_EQ(host, "::1");
    EXPECT_EQ(port, 4000);
    // The host ends up empty because port 0 makes SplitTarget fail and the host is then cleared,
    // not through the star. The port keeps its 4000.
    ParseAnswerAddress("tcp://*:0", &host, &port);
    EXPECT_EQ(host, "");

    // A multi-line reply keeps its lines; its last line carries the code and a blank.
    EXPECT_EQ(ReplyLines("211", "Features:\r\n EPSV\r\n UTF8\r\nEnd"),
              "211-Features:\r\n EPSV\r\n UTF8\r\n211 End\r\n");
    // A single line takes the blank form at once, without a dash line before it.
    EXPECT_EQ(ReplyLines("200", "OK"), "200 OK\r\n");
}

}  // namespace
