// The packet codec and reader as pure code: the wire layout of every kind and the headers that end a
// connection.

#include "ipc_packet.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using pindle::IpcHeader;
using Bytes = std::vector<uint8_t>;

// Checks the packet headers, payloads and stream splitting on byte arrays alone, with no socket or
// second process. Encode builds the header bytes that the header and stream tests start from: they
// are compared with literal bytes, decoded back, fed to an IpcPacketReader, or joined into a
// stream for ParseIpcStream. Because the expected bytes are literals, an encoder and a decoder
// that are wrong in the same way are still caught.
Bytes Encode(uint32_t length, uint8_t flags, uint16_t id, uint64_t param) {
    Bytes out(pindle::kIpcHeaderSize);
    IpcHeader header;
    header.length = length;
    header.flags = flags;
    header.id = id;
    header.param = param;
    pindle::EncodeIpcHeader(header, out.data());
    return out;
}

// The 16 bytes are the length in 0 to 3, a reserved byte at 4, the flags at 5, the id in 6 and 7
// and the parameter in 8 to 15, lowest byte first. The id 0x0102 therefore appears as 02 01.
TEST(IpcPacket, HeadersHaveTheirLittleEndianLayout) {
    struct Case {
        const char* kind;
        uint32_t length;
        uint8_t flags;
        uint16_t id;
        uint64_t param;
        Bytes wire;
    };
    // The flags choose the kind. With flags 0 the parameter tells the requests apart: 1 for
    // connect, 2 for heartbeat, 0 for close. Bit 0x01 marks an acknowledgement, 0x02 data, and
    // 0x80 together with 0x02 a handle.
    const Case cases[] = {
        {"connect", 64, 0x00, 0x0102, 1, {0x40, 0, 0, 0, 0, 0x00, 0x02, 0x01, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"heartbeat", 0, 0x00, 7, 2, {0, 0, 0, 0, 0, 0x00, 7, 0, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"close", 0, 0x00, 0xFFFF, 0, {0, 0, 0, 0, 0, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"request ack", 0, 0x01, 9, 0, {0, 0, 0, 0, 0, 0x01, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"data",
         0x01020304,
         0x02,
         3,
         0x1122334455667788,
         {0x04, 0x03, 0x02, 0x01, 0, 0x02, 3, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}},
        {"handle", 20, 0x82, 4, 7, {20, 0, 0, 0, 0, 0x82, 4, 0, 7, 0, 0, 0, 0, 0, 0, 0}},
        {"data ack", 0, 0x03, 5, 87, {0, 0, 0, 0, 0, 0x03, 5, 0, 87, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encode(c.length, c.flags, c.id, c.param), c.wire) << c.kind;
        Bytes received = c.wire;
        received[4] = 0x5A;  // the reserved byte is ignored on receipt
        const IpcHeader back = pindle::DecodeIpcHeader(received.data());
        EXPECT_EQ(back.length, c.length) << c.kind;
        EXPECT_EQ(back.flags, c.flags) << c.kind;
        EXPECT_EQ(back.id, c.id) << c.kind;
        EXPECT_EQ(back.param, c.param) << c.kind;
        // Checked against the largest cap because the data case claims 0x01020304, that is
        // 16,909,060 bytes.
        EXPECT_EQ(pindle::CheckIpcHeader(back, pindle::kIpcPacketCapMost), S_OK) << c.kind;
    }
}

TEST(IpcPacket, PayloadsHaveTheirLayout) {
    uint8_t address[pindle::kIpcAddressSize];
    const std::string name(40, 'n');
    pindle::EncodeIpcAddress(0x01020304, name.data(), name.size(), address);
    Bytes expected(64, 0);
    // The pid follows four zero bytes and is stored lowest byte first; the name begins at byte 8.
    expected[4] = 4, expected[5] = 3, expected[6] = 2, expected[7] = 1;
    std::memset(expected.data() + 8, 'n', 32);  // only 32 bytes of the name, zeros after them
    EXPECT_EQ(Bytes(address, address + 64), expected);

    // A peer's name is taken up to its first zero byte; what follows it is not kept.
    address[8 + 5] = 0;
    // Lies behind the zero just placed at name byte 5, so a decoder that copied the whole field
    // would carry it along.
    address[8 + 40] = 'x';
    const IpcPeerAddress decoded = pindle::DecodeIpcAddress(address);
    EXPECT_EQ(decoded.pid, 0x01020304u);
    EXPECT_EQ(std::string(decoded.name, pindle::IpcAddressNameLength(decoded)), "nnnnn");
    // The name field is 64 - 8 = 56 bytes long, so 51 remain after the five letters, and all of
    // them must be zero.
    EXPECT_EQ(Bytes(decoded.name + 5, decoded.name + 56), Bytes(51, 0));

    pindle::IpcHandlePayload handle;
    handle.handle = 0x1112131415161718;
    handle.offset = 4096;
    handle.length = 10;
    handle.size = 0x00100000;
    uint8_t wire[pindle::kIpcHandlePayloadSize];
    pindle::EncodeIpcHandle(handle, wire);
    // Eight bytes of handle, then offset, length and size in four bytes each, 20 in all. The
    // offset 4096 is 0x1000 and so reads 00 10 00 00.
    const Bytes expectedHandle = {0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0,    0x10,
                                  0,    0,    10,   0,    0,    0,    0,    0,    0x10, 0};
    EXPECT_EQ(Bytes(wire, wire + 20), expectedHandle);
    const pindle::IpcHandlePayload back = pindle::DecodeIpcHandle(wire);
    EXPECT_EQ(back.handle, handle.handle);
    EXPECT_EQ(back.offset, 4096u);
    EXPECT_EQ(back.length, 10u);
    EXPECT_EQ(back.size, 0x00100000u);
}

TEST(IpcPacket, MalformedHeadersEndTheConnectionBeforeAnyPayload) {
    // With the smallest cap the cases can sit exactly on the limit and one byte above it.
    const uint32_t cap = pindle::kIpcPacketCapLeast;
    struct Case {
        const char* what;
        Bytes header;
        HRESULT verdict;
    };
    // Known kinds have a fixed payload size: 64 for a connect, 20 for a handle, 0 for heartbeat,
    // close and acknowledgements. Data may be empty or reach the cap. Unknown kinds pass with a
    // payload, but the cap holds for them too, and the handle bit is valid only together with the
    // data bit.
    const Case cases[] = {
        {"data over the cap", Encode(cap + 1, 0x02, 0, 0), VESK_E_PROTOCOL},
        {"4 GiB - 1 of data", Encode(0xFFFFFFFF, 0x02, 0, 0), VESK_E_PROTOCOL},
        {"data at the cap", Encode(cap, 0x02, 0, 0), S_OK},
        {"63-byte connect", Encode(63, 0x00, 0, 1), VESK_E_PROTOCOL},
        {"65-byte connect", Encode(65, 0x00, 0, 1), VESK_E_PROTOCOL},
        {"heartbeat with a payload", Encode(1, 0x00, 0, 2), VESK_E_PROTOCOL},
        {"close with a payload", Encode(4, 0x00, 0, 0), VESK_E_PROTOCOL},
        {"request ack with a payload", Encode(1, 0x01, 0, 0), VESK_E_PROTOCOL},
        {"data ack with a payload", Encode(8, 0x03, 0, 0), VESK_E_PROTOCOL},
        {"19-byte handle", Encode(19, 0x82, 0, 0), VESK_E_PROTOCOL},
        {"21-byte handle", Encode(21, 0x82, 0, 0), VESK_E_PROTOCOL},
        {"handle bit alone", Encode(0, 0x80, 0, 0), VESK_E_PROTOCOL},
        {"handle bit with ack", Encode(0, 0x81, 0, 0), VESK_E_PROTOCOL},
        {"unknown kind with a payload", Encode(100, 0x04, 0, 0), S_OK},
        {"unknown request with a payload", Encode(3, 0x00, 0, 9), S_OK},
        {"unknown kind over the cap", Encode(cap + 1, 0x04, 0, 0), VESK_E_PROTOCOL},
        {"empty data", Encode(0, 0x02, 0, 0), S_OK},
    };
    for (const Case& c : cases) {
        // A new reader for each case, because a failure stays recorded in the reader.
        pindle::IpcPacketReader reader(cap);
        // Starts true, so a refused header passes the check below only if OnHeader itself sets it
        // to false.
        bool complete = true;
        EXPECT_EQ(reader.OnHeader(c.header, &complete), c.verdict) << c.what;
        if (c.verdict != S_OK) {
            EXPECT_TRUE(reader.Failed()) << c.what;
            EXPECT_FALSE(complete) << c.what;
            EXPECT_FALSE(reader.InPayload()) << c.what << ": a payload read would follow";
        }
    }
}

TEST(IpcPacket, AStreamSplitsIntoPacketsAndStopsAtTheFirstFault) {
    // The stream is 16 + 3 bytes of data packet, a 16-byte acknowledgement and an empty 16-byte
    // data packet, 51 bytes in all.
    Bytes stream = Encode(3, 0x02, 1, 7);
    stream.insert(stream.end(), {'a', 'b', 'c'});
    const Bytes ack = Encode(0, 0x03, 1, 0);
    stream.insert(stream.end(), ack.begin(), ack.end());
    const Bytes empty = Encode(0, 0x02, 2, 9);
    stream.insert(stream.end(), empty.begin(), empty.end());
    std::vector<std::string> seen;
    // Writes a packet as flags:id:payload, so "2:1:abc" is data packet 1 and "3:1:" its
    // acknowledgement without payload.
    auto collect = [&](const pindle::IpcPacket& p) {
        seen.push_back(std::to_string(p.header.flags) + ":" + std::to_string(p.header.id) + ":" +
                       std::string(p.payload.begin(), p.payload.end()));
    };
    EXPECT_EQ(pindle::ParseIpcStream(stream, pindle::kIpcPacketCapDefault, collect), S_OK);
    EXPECT_EQ(seen, (std::vector<std::string>{"2:1:abc", "3:1:", "2:2:"}));

    seen.clear();
    Bytes cut(stream.begin(), stream.begin() + 7);  // a header cut short waits for the rest
    // S_FALSE tells an unfinished packet at the end apart from a malformed one; nothing is
    // delivered for it.
    EXPECT_EQ(pindle::ParseIpcStream(cut, pindle::kIpcPacketCapDefault, collect), S_FALSE);
    EXPECT_TRUE(seen.empty());

    Bytes bad = stream;
    const Bytes handleAlone = Encode(0, 0x80, 3, 0);
    // Byte 19 is the end of the first packet, 16 of header and 3 of payload. The bad header thus
    // comes second: "abc" is still delivered, and the valid packets behind the fault are not.
    bad.insert(bad.begin() + 19, handleAlone.begin(), handleAlone.end());
    EXPECT_EQ(pindle::ParseIpcStream(bad, pindle::kIpcPacketCapDefault, collect), VESK_E_PROTOCOL);
    EXPECT_EQ(seen, (std::vector<std::string>{"2:1:abc"}));
}

// The lower limit is 64 KiB and the upper 1 GiB; 1 MiB lies between them and is left as it is. The
// last input is 8 GiB, or 2^33, which needs the 64-bit type to keep its value.
TEST(IpcPacket, TheCapSettingIsClamped) {
    EXPECT_EQ(pindle::ClampIpcPacketCap(0), 64u << 10);
    EXPECT_EQ(pindle::ClampIpcPacketCap(1u << 20), 1u << 20);
    EXPECT_EQ(pindle::ClampIpcPacketCap(uint64_t{8} << 30), 1u << 30);
}

}  // namespace
