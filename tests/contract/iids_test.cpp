// Every interface identifier, byte for byte, against its text form read by a parser of its own. A wrong byte
// makes QueryInterface refuse (or, worse, answer) across libraries.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "tavrin/agent_interfaces.h"
#include "tavrin/ipc_interfaces.h"
#include "tavrin/quarn_interfaces.h"
#include "tavrin/tavrin.h"
#include "tavrin/wrackle.h"

namespace {

using Bytes = std::array<uint8_t, 16>;

// Returns the value of one hex digit, or nullopt for any other character, hyphens included. 'D'
// gives 3 + 10 = 13.
std::optional<uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return std::nullopt;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" to the bytes in memory: the first three groups are little-endian
// integers, the last eight bytes stay in text order.
std::optional<Bytes> parse_guid(std::string_view text) {
    // 38 is 32 digits, four hyphens and two braces. The size is tested first, so front and back
    // are not called on an empty view.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    Bytes in_text_order{};
    size_t n = 0;
    // Indexes 1 to 36 are the characters between the braces.
    for (size_t i = 1; i < 37; ++i) {
        // The groups have 8, 4, 4, 4 and 12 digits, which puts the hyphens at 9, 14, 19 and 24. A
        // hyphen anywhere else reaches hex_digit and is refused there.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        auto hi = hex_digit(text[i]);
        // Steps onto the second digit of the pair; the loop's own increment then moves to the next
        // pair. Every group has an even number of digits, so a pair never straddles a hyphen, and
        // the last one reads indexes 35 and 36, still inside the braces.
        auto lo = hex_digit(text[++i]);
        if (!hi || !lo) return std::nullopt;
        // The first digit is the high half: "63" becomes 6 << 4 | 3 = 0x63. A well-formed text has
        // exactly 16 pairs, so n ends at 16 and the writes stay inside the array.
        in_text_order[n++] = static_cast<uint8_t>(*hi << 4 | *lo);
    }
    // The copy already holds the last eight bytes in their final order. The swaps read from the
    // untouched original, so no byte is overwritten before it is used.
    Bytes b = in_text_order;
    // Reverses the four-byte group: 63 6E 17 D7 in the text becomes D7 17 6E 63 in memory.
    for (size_t i = 0; i < 4; ++i) b[i] = in_text_order[3 - i];
    // The two-byte groups swap in pairs: 37 13 becomes 13 37, and below it 4A 36 becomes 36 4A.
    b[4] = in_text_order[5];
    b[5] = in_text_order[4];
    b[6] = in_text_order[7];
    b[7] = in_text_order[6];
    return b;
}

// Ties one identifier's text to the two ways code can reach it: the IID_ constant and iid_of.
struct IidRow {
    const char* name;
    const char* text;
    // Points at the constant itself, not a copy, so the tests read the bytes that callers pass to
    // QueryInterface.
    const IID* iid;
    // Kept as an address so that the test can ask whether both routes lead to the same object.
    const IID* traited;  // what iid_of<> names
};

// Each row repeats the interface name in the string, the constant and the iid_of argument. A row
// whose constant and trait name different interfaces fails the address check, and a text that
// belongs to another interface fails the byte check. The name string only labels failures, so keep
// it in step by hand.
const IidRow kIids[] = {
    {"IUnknown", "{00000000-0000-0000-C000-000000000046}", &IID_IUnknown, &iid_of<IUnknown>()},
    {"IVeskMessageEvents", "{636E17D7-3713-4A36-98A7-6B0971476067}", &IID_IVeskMessageEvents,
     &iid_of<IVeskMessageEvents>()},
    {"IVeskMessageObject", "{58EDD852-2FCC-4EA8-8069-3DF6E1D96866}", &IID_IVeskMessageObject,
     &iid_of<IVeskMessageObject>()},
    {"InstancesManager", "{AB2CD54D-2BCB-41C8-9757-99B43F202024}", &IID_InstancesManager,
     &iid_of<InstancesManager>()},
    {"IObjectHolder", "{F8CE1A45-9316-430A-BAE5-D905201CC180}", &IID_IObjectHolder, &iid_of<IObjectHolder>()},
    {"IThread", "{B9811E66-30E4-4D9C-BF5F-15EC25293840}", &IID_IThread, &iid_of<IThread>()},
    {"ITavrinThread", "{0B5E89FF-D258-4443-8096-C3BCCB2DDCBA}", &IID_ITavrinThread, &iid_of<ITavrinThread>()},
    {"ITavrinThreadFactory", "{1A00D0BF-C0A0-455B-8A86-83AB6ED7630D}", &IID_ITavrinThreadFactory,
     &iid_of<ITavrinThreadFactory>()},
    {"IThreadMessagePump", "{5D5B45AA-E96D-4856-B029-DC83EE2C21BB}", &IID_IThreadMessagePump,
     &iid_of<IThreadMessagePump>()},
    {"IThreadPool", "{91209092-33B1-4ED1-A40E-0D162FA0938D}", &IID_IThreadPool, &iid_of<IThreadPool>()},
    {"Iocp", "{AAC0FAAD-C024-4ABA-B5E0-59CE5D5ED2DD}", &IID_Iocp, &iid_of<Iocp>()},
    {"ITavrin", "{9F16D983-8774-4DAA-9239-E3B2F9E9E199}", &IID_ITavrin, &iid_of<ITavrin>()},
    {"IVeskIoOperation", "{0C34146C-C1CE-4C8C-A67F-32039009FAD7}", &IID_IVeskIoOperation,
     &iid_of<IVeskIoOperation>()},
    {"IVeskIoOperationFactory", "{6655485B-7257-4E33-8714-120911D620EF}", &IID_IVeskIoOperationFactory,
     &iid_of<IVeskIoOperationFactory>()},
    {"IVeskIoResult", "{8FF8D3E4-7B09-42B1-83D5-7BFA9537A8B0}", &IID_IVeskIoResult, &iid_of<IVeskIoResult>()},
    {"IVeskIoBridge", "{7BA6B23B-FF8B-4B2F-9D6F-E0B5B1B5B630}", &IID_IVeskIoBridge, &iid_of<IVeskIoBridge>()},
    {"IBuffer", "{4CB3BD65-B69F-4D25-82AA-10D72257C61D}", &IID_IBuffer, &iid_of<IBuffer>()},
    {"IMemoryPool", "{33A4526F-4260-4A9D-B9BE-BACBFEAF0D62}", &IID_IMemoryPool, &iid_of<IMemoryPool>()},
    {"ISpeedController", "{6A420A5D-1198-44FC-ACFF-7BEC934FE7D5}", &IID_ISpeedController,
     &iid_of<ISpeedController>()},
    {"IOsTime", "{9508E64D-1F80-43FD-9E27-D39D20394ECF}", &IID_IOsTime, &iid_of<IOsTime>()},
    {"IOsCommand", "{B090FA6F-9712-4FD7-A9C2-4E5D114D7479}", &IID_IOsCommand, &iid_of<IOsCommand>()},
    {"IDataTransmit", "{51DAEFEC-4B50-43C5-BEB1-266FD61362A3}", &IID_IDataTransmit, &iid_of<IDataTransmit>()},
    {"IDataRwInvoke", "{CE91B4EF-B499-4778-AF25-2D3358DC5BA1}", &IID_IDataRwInvoke, &iid_of<IDataRwInvoke>()},
    {"IDllOpContext", "{94CCE335-9F58-4624-A633-B1FB718D8DB2}", &IID_IDllOpContext, &iid_of<IDllOpContext>()},
    {"IVeskLogger", "{C2E43C05-2E46-4E28-8369-3AD0DA93C966}", &IID_IVeskLogger, &iid_of<IVeskLogger>()},
    {"IVeskLoggerFactory", "{0CC86662-03BA-48B1-9111-BB3242C34D41}", &IID_IVeskLoggerFactory,
     &iid_of<IVeskLoggerFactory>()},
    {"IStringSetter", "{30044812-451F-4D2A-888C-A3D8222A6FBA}", &IID_IStringSetter, &iid_of<IStringSetter>()},
    {"IStringsStack", "{24CEF41C-4C1B-499B-B3A4-85119CB98B3A}", &IID_IStringsStack, &iid_of<IStringsStack>()},
    {"IKeyvalSetter", "{92552692-3635-4E41-AF63-D921E0CEE6D4}", &IID_IKeyvalSetter, &iid_of<IKeyvalSetter>()},
    {"IConsole", "{B6D9C9AB-6481-42F4-9AE5-4981A5F2905A}", &IID_IConsole, &iid_of<IConsole>()},
    {"IVeskIoObject", "{E9260A0C-A2F7-41AF-B8C7-737E267A0B25}", &IID_IVeskIoObject, &iid_of<IVeskIoObject>()},
    {"IVeskIoDevice", "{CBFDC32B-6AC7-4DD6-BB9D-E8248366249A}", &IID_IVeskIoDevice, &iid_of<IVeskIoDevice>()},
    {"IVeskRawDevice", "{E84C89BE-2582-4AFA-BBF6-3C47D655246E}", &IID_IVeskRawDevice,
     &iid_of<IVeskRawDevice>()},
    {"IVeskFile", "{6B4BA849-DD57-4590-93BD-EF84AE97C193}", &IID_IVeskFile, &iid_of<IVeskFile>()},
    {"IVeskFileIoOperation", "{19210367-E7A5-453A-927B-B07CA450741E}", &IID_IVeskFileIoOperation,
     &iid_of<IVeskFileIoOperation>()},
    {"IVeskFileSystem", "{8195BCC2-EFFB-4106-ACAE-20DFBFE84908}", &IID_IVeskFileSystem,
     &iid_of<IVeskFileSystem>()},
    {"IVeskFileWatcher", "{4F01E7E2-D839-4AF2-AC4D-DCEA84425B68}", &IID_IVeskFileWatcher,
     &iid_of<IVeskFileWatcher>()},
    {"IVeskRawSocket", "{2D7B9AE9-C33A-4D98-B738-596F82044993}", &IID_IVeskRawSocket,
     &iid_of<IVeskRawSocket>()},
    {"IVeskTcpSocket", "{35671780-4E44-4563-A330-2876AEE3A5BB}", &IID_IVeskTcpSocket,
     &iid_of<IVeskTcpSocket>()},
    {"IVeskTcpSocketListener", "{91AAF082-BA4B-4C28-B042-D3CAB0244E8F}", &IID_IVeskTcpSocketListener,
     &iid_of<IVeskTcpSocketListener>()},
    {"IVeskUdpSocket", "{2C94171F-82C0-4CCB-A883-76E29C6AEAE2}", &IID_IVeskUdpSocket,
     &iid_of<IVeskUdpSocket>()},
    {"IVeskGrpSocket", "{2B9ECE67-CEFA-4283-A07E-DCFF0E8A5986}", &IID_IVeskGrpSocket,
     &iid_of<IVeskGrpSocket>()},
    {"IVeskProxySocket", "{3FC5835E-8924-41AC-8631-131A4958B346}", &IID_IVeskProxySocket,
     &iid_of<IVeskProxySocket>()},
    {"ISsl", "{DF55F287-A527-430B-B13A-1CAA21CBB6C1}", &IID_ISsl, &iid_of<ISsl>()},
    {"IVeskNetIoOperation", "{5544D1A8-7C18-4E08-98C2-48522983B3A0}", &IID_IVeskNetIoOperation,
     &iid_of<IVeskNetIoOperation>()},
    {"IVeskDnsResolver", "{13C32332-EED4-4701-8644-C2F6E3CCBFE6}", &IID_IVeskDnsResolver,
     &iid_of<IVeskDnsResolver>()},
    {"IVeskTcplinkManager", "{11B383C7-EAFE-4766-85C0-69793799B4A3}", &IID_IVeskTcplinkManager,
     &iid_of<IVeskTcplinkManager>()},
    {"IVeskNetwork", "{8AA7483F-9A26-4153-A403-C90A49200E73}", &IID_IVeskNetwork, &iid_of<IVeskNetwork>()},
    {"IAppService", "{DFDD78F9-309A-4BB9-97D0-161969B9D192}", &IID_IAppService, &iid_of<IAppService>()},
    {"IQuarn", "{ECA80487-D902-441A-B7DF-52CEE47D13AD}", &IID_IQuarn, &iid_of<IQuarn>()},
    {"IVeskQuarnSocketListener", "{A243506A-6E9C-453C-B556-F0C9619550DE}", &IID_IVeskQuarnSocketListener,
     &iid_of<IVeskQuarnSocketListener>()},
    {"INet", "{DCA84EA9-CC7F-4D6A-B7E5-7FD443F83BC1}", &IID_INet, &iid_of<INet>()},
    {"IHttpTxTunnel", "{DFFEA42D-B431-4C7B-876C-D545A4A58EC9}", &IID_IHttpTxTunnel, &iid_of<IHttpTxTunnel>()},
    {"INetmsg", "{7A81B83C-2FF2-4BDA-A5A6-336AC940F12E}", &IID_INetmsg, &iid_of<INetmsg>()},
    {"IVeskNetAgent", "{68E29861-A676-4B82-803C-785CD0D75D6D}", &IID_IVeskNetAgent, &iid_of<IVeskNetAgent>()},
    {"IVeskIpcChannel", "{D453C04E-A8E6-4D8D-B024-442365E86B85}", &IID_IVeskIpcChannel,
     &iid_of<IVeskIpcChannel>()},
    {"IVeskNamedPipe", "{852F8BD3-2CC0-40C4-8156-6AF0735FFCBD}", &IID_IVeskNamedPipe,
     &iid_of<IVeskNamedPipe>()},
    {"IVeskIpcDevice", "{EB387F4A-854B-41F2-B92A-0C80E2E44515}", &IID_IVeskIpcDevice,
     &iid_of<IVeskIpcDevice>()},
    {"IVeskIpcDeviceListener", "{9ED3FDED-C662-4D3C-A951-29E7FDEDADAF}", &IID_IVeskIpcDeviceListener,
     &iid_of<IVeskIpcDeviceListener>()},
    {"IVeskIpcIoOperation", "{63A88D82-1EB4-45A1-847D-0F2AE3D54D06}", &IID_IVeskIpcIoOperation,
     &iid_of<IVeskIpcIoOperation>()},
    {"IWrackle", "{1F4C098C-5615-4623-8EB0-64A012DC7DB4}", &IID_IWrackle, &iid_of<IWrackle>()},
};

// Tests the parser before the table relies on it. The anchor bytes are written out by hand in
// memory order, so a swap mistake in parse_guid cannot go unnoticed by agreeing with itself.
TEST(Iids, ParserMatchesTheLiteralAnchor) {
    const Bytes anchor = {0xD7, 0x17, 0x6E, 0x63, 0x13, 0x37, 0x36, 0x4A,
                          0x98, 0xA7, 0x6B, 0x09, 0x71, 0x47, 0x60, 0x67};
    EXPECT_EQ(parse_guid("{636E17D7-3713-4A36-98A7-6B0971476067}"), anchor);
    // Checks the same bytes against the real constant, which ties the expected layout to how the
    // struct lies in memory.
    EXPECT_EQ(std::memcmp(&IID_IVeskMessageEvents, anchor.data(), 16), 0);
    // One digit short, so the length check refuses it.
    EXPECT_EQ(parse_guid("{636E17D7-3713-4A36-98A7-6B097147606}"), std::nullopt);
    // The length is right but index 24 holds '+', so this one reaches the hyphen check.
    EXPECT_EQ(parse_guid("{636E17D7-3713-4A36-98A7+6B0971476067}"), std::nullopt);
}

TEST(Iids, EveryIidMatchesItsText) {
    // Guards against a lost row, which the loop below could not notice. Raise the number when
    // adding an interface.
    EXPECT_EQ(std::size(kIids), 61u);
    for (const IidRow& r : kIids) {
        // Adds the interface name to any failure inside this pass, since the checks below print
        // none themselves.
        SCOPED_TRACE(r.name);
        auto expected = parse_guid(r.text);
        // ASSERT, because the next check dereferences the optional; a malformed text therefore
        // ends the whole test at that row.
        ASSERT_TRUE(expected.has_value());
        EXPECT_EQ(std::memcmp(r.iid, expected->data(), 16), 0);
        // Compares addresses, not contents: iid_of must return a reference to the constant itself,
        // and an equal copy would fail.
        EXPECT_EQ(r.traited, r.iid);
    }
}

// Starting j at i + 1 visits each pair once and never compares a row with itself; 61 rows make 61
// * 60 / 2 = 1830 pairs. A duplicate would let one interface's query be answered with another's
// pointer.
TEST(Iids, NoTwoAreEqual) {
    for (size_t i = 0; i < std::size(kIids); ++i) {
        for (size_t j = i + 1; j < std::size(kIids); ++j) {
            EXPECT_FALSE(*kIids[i].iid == *kIids[j].iid) << kIids[i].name << " vs " << kIids[j].name;
            // Repeats the check on raw bytes, so that an operator== which wrongly answered false
            // could not hide a duplicate.
            EXPECT_NE(std::memcmp(kIids[i].iid, kIids[j].iid, 16), 0)
                << kIids[i].name << " vs " << kIids[j].name;
        }
    }
}

// Equality must look at all 16 bytes: a difference in any single byte makes two identifiers unequal.
TEST(Iids, EqualityComparesEveryByte) {
    // Flips one bit in one byte per pass. An operator that skipped part of the struct, such as the
    // tail of Data4, would fail at exactly the bytes it ignores.
    for (size_t byte = 0; byte < 16; ++byte) {
        // A fresh copy each time, so earlier flips do not pile up and only the byte under test
        // differs.
        IID other = IID_ITavrin;
        // Control check: the untouched copy must compare equal, otherwise the inequality below
        // would prove nothing.
        EXPECT_TRUE(other == IID_ITavrin);
        // Goes through a byte pointer to reach every position, whichever field it belongs to.
        reinterpret_cast<uint8_t*>(&other)[byte] ^= 0x01;
        EXPECT_FALSE(other == IID_ITavrin) << "byte " << byte;
        EXPECT_TRUE(other != IID_ITavrin) << "byte " << byte;
    }
}

}  // namespace
