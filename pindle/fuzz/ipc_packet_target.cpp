// Splits the input into packets as a connection would, once whole and once a byte at a time through the
// reader, with the smallest cap; every packet must keep the promises the engine relies on. Any broken promise
// aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "ipc_packet.h"

namespace {

// Aborting is what makes the fuzzer record the input as a failure; the text on stderr names the
// broken promise.
[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "ipc_packet: %s\n", what);
    std::abort();
}

// Tests one delivered packet on its own: sizes against header and cap, the header through an
// encode and decode round trip, then the rules of its kind.
void Check(const pindle::IpcPacket& packet, uint32_t cap) {
    const pindle::IpcHeader& header = packet.header;
    if (packet.payload.size() != header.length) Fail("payload size differs from the header");
    if (header.length > cap) Fail("a payload over the cap");
    if (pindle::CheckIpcHeader(header, cap) != S_OK) Fail("a refused header was passed on");
    uint8_t again[pindle::kIpcHeaderSize];
    pindle::EncodeIpcHeader(header, again);
    const pindle::IpcHeader back = pindle::DecodeIpcHeader(again);
    // Byte 4 of the wire header has no field in IpcHeader, so comparing fields would miss it; it
    // is checked directly to be zero.
    if (back.length != header.length || back.flags != header.flags || back.id != header.id ||
        back.param != header.param || again[4] != 0) {
        Fail("a header does not survive encoding");
    }
    switch (pindle::KindOf(header)) {
        case pindle::IpcKind::Connect: {
            if (packet.payload.size() != pindle::kIpcAddressSize) Fail("a connect payload of another size");
            const IpcPeerAddress address = pindle::DecodeIpcAddress(packet.payload.data());
            const size_t length = pindle::IpcAddressNameLength(address);
            if (length > kIpcNameUsed) Fail("a name over 32 bytes");
            // The name is padded with zeros to the end of its field, so nothing can hide behind
            // the terminator.
            for (size_t i = length; i < kIpcNameField; ++i) {
                if (address.name[i] != 0) Fail("bytes after the name");
            }
            break;
        }
        case pindle::IpcKind::Handle: {
            if (packet.payload.size() != pindle::kIpcHandlePayloadSize)
                Fail("a handle payload of another size");
            const pindle::IpcHandlePayload payload = pindle::DecodeIpcHandle(packet.payload.data());
            uint8_t wire[pindle::kIpcHandlePayloadSize];
            pindle::EncodeIpcHandle(payload, wire);
            // The comparison is on wire bytes, not fields, so a byte that the decoder dropped
            // would show up too.
            if (std::memcmp(wire, packet.payload.data(), sizeof wire) != 0) Fail("a handle payload changes");
            break;
        }
        case pindle::IpcKind::Heartbeat:
        case pindle::IpcKind::Close:
        case pindle::IpcKind::RequestAck:
        case pindle::IpcKind::DataAck:
            if (!packet.payload.empty()) Fail("a control packet with a payload");
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // With the smallest cap even short inputs can reach the paths for payloads over the limit.
    const uint32_t cap = pindle::kIpcPacketCapLeast;
    const std::span<const uint8_t> bytes(data, size);
    size_t whole = 0;
    // Packets in front of a malformed one are still delivered and counted, so whole is meaningful
    // under every verdict.
    const HRESULT verdict = pindle::ParseIpcStream(bytes, cap, [&](const pindle::IpcPacket& packet) {
        Check(packet, cap);
        ++whole;
    });
    if (verdict != S_OK && verdict != S_FALSE && verdict != VESK_E_PROTOCOL) Fail("an unknown verdict");

    // The same bytes the way the engine reads them: Want() bytes at a time into buffers of exactly that size.
    pindle::IpcPacketReader reader(cap);
    size_t at = 0;
    size_t packets = 0;
    HRESULT seen = S_OK;
    for (;;) {
        const uint32_t want = reader.Want();
        if (want > cap && reader.InPayload()) Fail("the reader asks for more than the cap");
        // The loop stops once the rest is shorter than the next read. Because at grows only after
        // this test, size - at can't wrap below zero.
        if (size - at < want || (at == size && !reader.InPayload())) break;
        // Each block is a separate heap allocation of exactly want bytes, so a read past its end
        // can't quietly land in the following input.
        std::vector<uint8_t> block(data + at, data + at + want);
        at += want;
        if (!reader.InPayload()) {
            bool complete = false;
            seen = reader.OnHeader(block, &complete);
            if (seen != S_OK) break;
            // A packet without a payload is finished by its header alone; the others are counted
            // after OnPayload.
            if (complete) ++packets;
        } else {
            reader.OnPayload();
            ++packets;
        }
    }
    if (packets != whole) Fail("the reader and the stream parser disagree");
    // Input that merely runs out leaves seen at S_OK whatever the parser returns for it, so the
    // two results are compared only on whether they refused the bytes.
    if ((seen == VESK_E_PROTOCOL) != (verdict == VESK_E_PROTOCOL)) Fail("only one of them refused the bytes");
    return 0;
}
