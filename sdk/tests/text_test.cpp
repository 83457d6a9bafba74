/*
 * Checks the text helpers one group at a time: number conversion, bounded formatting, searches and
 * case folding, hex, GUID text, host and port splitting, and sample rates. Larger groups run from
 * tables of input and expected result. Several output variables hold a marker or an earlier value
 * before the call, so that a failure which leaves them alone can be told from one that clears
 * them.
 */
#include "tavrin/sdk/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/multilanguage.h"
#include "tavrin/tavrin.h"

namespace {

using namespace vesksdk;

TEST(Text, NumbersClampInsteadOfWrapping) {
    // Leading spaces and a sign are accepted and reading stops at the first non-digit, so "  42x"
    // gives 42; text that does not start with a number gives 0.
    const struct {
        const char* text;
        int32_t value;
    } ints[] = {{"99999999999", INT32_MAX},
                {"-99999999999", INT32_MIN},
                {"  42x", 42},
                {"-7", -7},
                {"", 0},
                {"abc", 0},
                {"+12", 12},
                {"2147483647", INT32_MAX},
                {"-2147483648", INT32_MIN}};
    for (const auto& c : ints) EXPECT_EQ(StringToInt(c.text), c.value) << c.text;
    EXPECT_EQ(StringToInt64("99999999999999999999"), INT64_MAX);
    EXPECT_EQ(StringToInt64("-9223372036854775808"), INT64_MIN);
    // A bounded text stops at its length, never at a terminator it does not have.
    const char unterminated[] = {'6', '4', '9'};
    // Length 2 cuts 649 to 64.
    EXPECT_EQ(BoundedToInt64(unterminated, 2), 64);

    std::string out;
    // Prints the number, not the character with that code, and treats the value as signed.
    CharToString(&out, -5);
    EXPECT_EQ(out, "-5");
    UCharToString(&out, 250);
    EXPECT_EQ(out, "250");
    UShortToString(&out, 65535);
    EXPECT_EQ(out, "65535");
    Int64ToString(&out, INT64_MIN);
    EXPECT_EQ(out, "-9223372036854775808");
    UInt64ToString(&out, UINT64_MAX);
    EXPECT_EQ(out, "18446744073709551615");
    // Pointers print as 16 upper-case hex digits padded with zeros, without a 0x prefix.
    PointerToString(&out, reinterpret_cast<const void*>(0x7F12AB340000));
    EXPECT_EQ(out, "00007F12AB340000");
    PointerToString(&out, nullptr);
    EXPECT_EQ(out, "0000000000000000");
}

TEST(Text, FormatTextTerminatesAndReportsTruncation) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof(buffer));
    // The full text abcdef-12 has 9 characters; the buffer of 8 holds 7 and the terminator. The
    // result is then -1, not the needed length that snprintf would give.
    EXPECT_EQ(FormatText(buffer, sizeof(buffer), "%s-%d", "abcdef", 12), -1);
    EXPECT_STREQ(buffer, "abcdef-");
    // Seven digits and the terminator fill the buffer exactly, which still counts as fitting.
    EXPECT_EQ(FormatText(buffer, sizeof(buffer), "%d", 1234567), 7);
    EXPECT_STREQ(buffer, "1234567");
    EXPECT_EQ(FormatText(buffer, 0, "%d", 1), -1);
}

TEST(Text, SearchesAndCase) {
    const char text[] = "ab.cd\0.x";
    EXPECT_EQ(FindChar(text, 8, '.'), text + 2);
    // The dot is at index 2, just outside a length of 2.
    EXPECT_EQ(FindChar(text, 2, '.'), nullptr);
    EXPECT_EQ(FindChar(text + 3, 5, '.'), nullptr);  // the zero byte ends the search
    const auto* name = reinterpret_cast<const uint8_t*>("com.app.telvor");
    EXPECT_EQ(FindLastChar(name, 14, '.'), 7);
    EXPECT_EQ(FindLastChar(name, 3, '.'), -1);
    const uint8_t digits[] = {1, 2, 15};
    // The most significant digit comes first: 1*256 + 2*16 + 15 = 303, which is 0x12F.
    EXPECT_EQ(DigitsToNumber(digits, 3, 16), 0x12Fu);

    uint8_t mixed[] = "AbC\0D";
    EXPECT_STREQ(reinterpret_cast<char*>(ToLowerAscii(mixed, 5)), "abc");
    EXPECT_EQ(mixed[4], 'D');  // stopped at the zero byte
    // The length limits the change to the first two letters, so c stays lower case.
    EXPECT_STREQ(reinterpret_cast<char*>(ToUpperAscii(mixed, 2)), "ABc");

    // One fold for comparison and key order: "A_" < "AA" < "b" == "B"; bytes above 0x7F are unsigned.
    EXPECT_LT(CompareNoCase("A_", "AA"), 0);
    EXPECT_LT(CompareNoCase("AA", "b"), 0);
    EXPECT_EQ(CompareNoCase("b", "B"), 0);
    // As a signed char 0xE9 would be negative and sort before z.
    EXPECT_LT(CompareNoCase("z", "\xE9"), 0);
    EXPECT_LT(CompareNoCase("ab", "abc"), 0);
}

TEST(Text, Hex) {
    // CR and LF are skipped, even between the two digits of a byte. A space, a letter past F or an
    // odd number of digits gives no bytes at all.
    const struct {
        const char* text;
        int32_t length;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0a\r\n1B", 6, {0x0A, 0x1B}}, {"0\r\na", 4, {0x0A}}, {"0G", 2, {}},  {"abc", 3, {}},
        {"ff\n", 3, {0xFF}},           {"", 0, {}},           {"1 2", 3, {}},
    };
    for (const auto& c : cases) {
        uint8_t out[8] = {};
        const uint32_t n = HexToBytes(c.text, c.length, out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    }
    std::string text;
    const uint8_t bytes[] = {0x00, 0x9F, 0xAB};
    EXPECT_EQ(*BytesToHexString(&text, bytes, 3), "009FAB");
    HexToString("009fab", 6, &text);
    // The length is passed because the first byte is zero and would end a C string.
    EXPECT_EQ(text, std::string("\x00\x9F\xAB", 3));
    HexToString("009", 3, &text);
    // The odd length clears the text left by the call before.
    EXPECT_EQ(text, "");
    uint8_t value = 9;
    EXPECT_FALSE(HexDigitValue('g', &value));
    // A failure writes 0 over the earlier 9, so callers must look at the result, not the value.
    EXPECT_EQ(value, 0);
    EXPECT_EQ(HexDigit(10), 'A');
}

TEST(Text, GuidText) {
    // Each row pairs an interface id with its braced text; both directions are checked, so a wrong
    // digit in a declared id fails here.
    const struct {
        const char* text;
        const IID* iid;
    } iids[] = {
        {"{00000000-0000-0000-C000-000000000046}", &IID_IUnknown},
        {"{636E17D7-3713-4A36-98A7-6B0971476067}", &IID_IVeskMessageEvents},
        {"{58EDD852-2FCC-4EA8-8069-3DF6E1D96866}", &IID_IVeskMessageObject},
        {"{AB2CD54D-2BCB-41C8-9757-99B43F202024}", &IID_InstancesManager},
        {"{F8CE1A45-9316-430A-BAE5-D905201CC180}", &IID_IObjectHolder},
        {"{B9811E66-30E4-4D9C-BF5F-15EC25293840}", &IID_IThread},
        {"{0B5E89FF-D258-4443-8096-C3BCCB2DDCBA}", &IID_ITavrinThread},
        {"{1A00D0BF-C0A0-455B-8A86-83AB6ED7630D}", &IID_ITavrinThreadFactory},
        {"{5D5B45AA-E96D-4856-B029-DC83EE2C21BB}", &IID_IThreadMessagePump},
        {"{91209092-33B1-4ED1-A40E-0D162FA0938D}", &IID_IThreadPool},
        {"{AAC0FAAD-C024-4ABA-B5E0-59CE5D5ED2DD}", &IID_Iocp},
        {"{9F16D983-8774-4DAA-9239-E3B2F9E9E199}", &IID_ITavrin},
        {"{0C34146C-C1CE-4C8C-A67F-32039009FAD7}", &IID_IVeskIoOperation},
        {"{6655485B-7257-4E33-8714-120911D620EF}", &IID_IVeskIoOperationFactory},
        {"{8FF8D3E4-7B09-42B1-83D5-7BFA9537A8B0}", &IID_IVeskIoResult},
        {"{7BA6B23B-FF8B-4B2F-9D6F-E0B5B1B5B630}", &IID_IVeskIoBridge},
        {"{4CB3BD65-B69F-4D25-82AA-10D72257C61D}", &IID_IBuffer},
        {"{33A4526F-4260-4A9D-B9BE-BACBFEAF0D62}", &IID_IMemoryPool},
        {"{6A420A5D-1198-44FC-ACFF-7BEC934FE7D5}", &IID_ISpeedController},
        {"{9508E64D-1F80-43FD-9E27-D39D20394ECF}", &IID_IOsTime},
        {"{B090FA6F-9712-4FD7-A9C2-4E5D114D7479}", &IID_IOsCommand},
        {"{51DAEFEC-4B50-43C5-BEB1-266FD61362A3}", &IID_IDataTransmit},
        {"{CE91B4EF-B499-4778-AF25-2D3358DC5BA1}", &IID_IDataRwInvoke},
        {"{94CCE335-9F58-4624-A633-B1FB718D8DB2}", &IID_IDllOpContext},
        {"{C2E43C05-2E46-4E28-8369-3AD0DA93C966}", &IID_IVeskLogger},
        {"{0CC86662-03BA-48B1-9111-BB3242C34D41}", &IID_IVeskLoggerFactory},
        {"{30044812-451F-4D2A-888C-A3D8222A6FBA}", &IID_IStringSetter},
        {"{24CEF41C-4C1B-499B-B3A4-85119CB98B3A}", &IID_IStringsStack},
        {"{92552692-3635-4E41-AF63-D921E0CEE6D4}", &IID_IKeyvalSetter},
        {"{B6D9C9AB-6481-42F4-9AE5-4981A5F2905A}", &IID_IConsole},
        {"{E9260A0C-A2F7-41AF-B8C7-737E267A0B25}", &IID_IVeskIoObject},
        {"{CBFDC32B-6AC7-4DD6-BB9D-E8248366249A}", &IID_IVeskIoDevice},
        {"{E84C89BE-2582-4AFA-BBF6-3C47D655246E}", &IID_IVeskRawDevice},
        {"{6B4BA849-DD57-4590-93BD-EF84AE97C193}", &IID_IVeskFile},
        {"{19210367-E7A5-453A-927B-B07CA450741E}", &IID_IVeskFileIoOperation},
        {"{8195BCC2-EFFB-4106-ACAE-20DFBFE84908}", &IID_IVeskFileSystem},
        {"{4F01E7E2-D839-4AF2-AC4D-DCEA84425B68}", &IID_IVeskFileWatcher},
        {"{2D7B9AE9-C33A-4D98-B738-596F82044993}", &IID_IVeskRawSocket},
        {"{35671780-4E44-4563-A330-2876AEE3A5BB}", &IID_IVeskTcpSocket},
        {"{91AAF082-BA4B-4C28-B042-D3CAB0244E8F}", &IID_IVeskTcpSocketListener},
        {"{2C94171F-82C0-4CCB-A883-76E29C6AEAE2}", &IID_IVeskUdpSocket},
        {"{2B9ECE67-CEFA-4283-A07E-DCFF0E8A5986}", &IID_IVeskGrpSocket},
        {"{3FC5835E-8924-41AC-8631-131A4958B346}", &IID_IVeskProxySocket},
        {"{DF55F287-A527-430B-B13A-1CAA21CBB6C1}", &IID_ISsl},
        {"{5544D1A8-7C18-4E08-98C2-48522983B3A0}", &IID_IVeskNetIoOperation},
        {"{13C32332-EED4-4701-8644-C2F6E3CCBFE6}", &IID_IVeskDnsResolver},
        {"{11B383C7-EAFE-4766-85C0-69793799B4A3}", &IID_IVeskTcplinkManager},
        {"{8AA7483F-9A26-4153-A403-C90A49200E73}", &IID_IVeskNetwork},
        {"{DCCFC164-2B38-11D2-B7EC-00C04F8F5D9A}", &IID_IMultiLanguage2},
    };
    for (const auto& row : iids) {
        std::string text;
        // Both converters return the address of their output, which lets the call be used inside
        // the check.
        EXPECT_EQ(*GuidToString(&text, *row.iid), row.text);
        GUID back{};
        EXPECT_TRUE(*StringToGuid(&back, row.text) == *row.iid) << row.text;
    }
    GUID id{};
    const GUID zero{};
    // Parsing accepts lower-case digits, though the output above is upper case.
    StringToGuid(&id, "{dccfc164-2b38-11d2-b7ec-00c04f8f5d9a}");
    EXPECT_TRUE(id == IID_IMultiLanguage2);
    for (const char* bad :
         {"DCCFC164-2B38-11D2-B7EC-00C04F8F5D9A", "{DCCFC164-2B38-11D2-B7EC-00C04F8F5D9A}x",
          "{DCCFC164+2B38-11D2-B7EC-00C04F8F5D9A}", "{DCCFC164-2B38-11D2-B7EC-00C04F8F5D9G}"}) {
        // id still holds the GUID parsed above, so the first bad text has to clear it to zero.
        // Braces, dashes, hex digits and exact length all count.
        StringToGuid(&id, bad);
        EXPECT_TRUE(id == zero) << bad;
    }
}

TEST(Text, SplitHostPort) {
    // Result 1 means that a host was found. *:25 gives 0 with an empty host yet still sets port
    // 25, so 0 alone does not mean a bad text. Without a port the caller's value stays, here 7,
    // and leading zeros are allowed.
    const struct {
        const char* text;
        const char* host;
        uint16_t port;
        int result;
    } cases[] = {
        {"example.org:8080", "example.org", 8080, 1},
        {"[::1]:443", "::1", 443, 1},
        {"[fe80::1]", "fe80::1", 7, 1},
        {"::1", "::1", 7, 1},  // a bare IPv6 address is all host
        {"2001:db8::5", "2001:db8::5", 7, 1},
        {"*:25", "", 25, 0},
        {"host", "host", 7, 1},
        {"host:65535", "host", 65535, 1},
        {"host:0", "host", 0, 1},
        {"host:000080", "host", 80, 1},
        // A port that is not plain digits up to 65535 fails the whole text and leaves the port alone.
        {"host:99999", "", 7, 0},
        {"[::1]:70000", "", 7, 0},
        {"host:-5", "", 7, 0},
        {"host:+80", "", 7, 0},
        {"host: 80", "", 7, 0},
        {"host:80abc", "", 7, 0},
        {"host:", "", 7, 0},
        {"[::1]x", "", 7, 0},
        {":99999", "", 7, 0},
    };
    for (const auto& c : cases) {
        std::string host = "stale";
        uint16_t port = 7;
        EXPECT_EQ(SplitHostPort(c.text, &host, &port), c.result) << c.text;
        EXPECT_EQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST(Text, SampleRates) {
    // Indexes run from 0 for 96000 to 12 for 7350, so 13 below is past the end and gives the 44100
    // default.
    EXPECT_EQ(SampleRateIndex(96000), 0u);
    EXPECT_EQ(SampleRateIndex(7350), 12u);
    EXPECT_EQ(SampleRateOfIndex(SampleRateIndex(22050)), 22050u);
    EXPECT_EQ(SampleRateOfIndex(SampleRateIndex(12345)), 44100u);  // unknown rates map back to 44100
    EXPECT_EQ(SampleRateOfIndex(13), 44100u);
}

}  // namespace
