#pragma once

// The packets two IPC ends exchange over their pipe: a 16-byte little-endian header and an optional payload.
// Pure code: bytes in, packets and verdicts out. The engine and the fuzz target drive the same reader.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tavrin/ipc_interfaces.h"
#include "tavrin/results.h"

namespace pindle {

inline constexpr uint32_t kIpcHeaderSize = 16;
inline constexpr uint32_t kIpcAddressSize = 64;
inline constexpr uint32_t kIpcHandlePayloadSize = 20;

// Header flags.
inline constexpr uint8_t kIpcFlagAck = 0x01;
inline constexpr uint8_t kIpcFlagData = 0x02;
inline constexpr uint8_t kIpcFlagHandle = 0x80;
inline constexpr uint8_t kIpcFlagsRequest = 0x00;
inline constexpr uint8_t kIpcFlagsRequestAck = kIpcFlagAck;
inline constexpr uint8_t kIpcFlagsData = kIpcFlagData;
inline constexpr uint8_t kIpcFlagsHandle = kIpcFlagHandle | kIpcFlagData;
inline constexpr uint8_t kIpcFlagsDataAck = kIpcFlagAck | kIpcFlagData;

// The parameter of a request.
inline constexpr uint64_t kIpcRequestClose = 0;
inline constexpr uint64_t kIpcRequestConnect = 1;
inline constexpr uint64_t kIpcRequestHeartbeat = 2;

// The largest payload a reader accepts unless the start-up setting says otherwise, and the setting's bounds.
inline constexpr uint32_t kIpcPacketCapDefault = 64u << 20;
inline constexpr uint32_t kIpcPacketCapLeast = 64u << 10;
inline constexpr uint32_t kIpcPacketCapMost = 1u << 30;

// A cap setting within its bounds.
constexpr uint32_t ClampIpcPacketCap(uint64_t value) noexcept {
    return value < kIpcPacketCapLeast  ? kIpcPacketCapLeast
           : value > kIpcPacketCapMost ? kIpcPacketCapMost
                                       : static_cast<uint32_t>(value);
}

struct IpcHeader {
    uint32_t length = 0;
    uint8_t flags = 0;
    uint16_t id = 0;
    uint64_t param = 0;
};

enum class IpcKind : uint8_t {
    Connect,
    Heartbeat,
    Close,
    Request,
    RequestAck,
    Data,
    Handle,
    DataAck,
    Unknown
};

struct IpcHandlePayload {
    uint64_t handle = 0;  // the sender's own handle, for the record only: the section itself travels as an fd
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t size = 0;  // the low 32 bits of the section's size
};

// The reserved byte is written 0.
void EncodeIpcHeader(const IpcHeader& header, uint8_t out[kIpcHeaderSize]) noexcept;
// The reserved byte is ignored.
IpcHeader DecodeIpcHeader(const uint8_t in[kIpcHeaderSize]) noexcept;
IpcKind KindOf(const IpcHeader& header) noexcept;
// 0 when the header may be followed by its payload; VESK_E_PROTOCOL when its size breaks the cap or its
// kind's fixed size, or its flags are malformed (a handle bit without the data bit).
HRESULT CheckIpcHeader(const IpcHeader& header, uint32_t cap) noexcept;

void EncodeIpcHandle(const IpcHandlePayload& payload, uint8_t out[kIpcHandlePayloadSize]) noexcept;
IpcHandlePayload DecodeIpcHandle(const uint8_t in[kIpcHandlePayloadSize]) noexcept;
// {0, pid, the first 32 bytes of name, zeros}.
void EncodeIpcAddress(uint32_t pid, const char* name, size_t length, uint8_t out[kIpcAddressSize]) noexcept;
IpcPeerAddress DecodeIpcAddress(const uint8_t in[kIpcAddressSize]) noexcept;
// The name of an address up to its first zero byte, at most 32 bytes.
size_t IpcAddressNameLength(const IpcPeerAddress& address) noexcept;

// The receive side of one connection: a header, then its payload, then the next header. The owner reads
// Want() bytes and hands them over; the reader never asks for more than the cap.
class IpcPacketReader {
public:
    explicit IpcPacketReader(uint32_t cap = kIpcPacketCapDefault) noexcept : m_cap(cap) {}

    bool InPayload() const noexcept { return m_inPayload; }
    // The bytes the next read must bring: 16 for a header, else the payload's length.
    uint32_t Want() const noexcept { return m_inPayload ? m_header.length : kIpcHeaderSize; }
    const IpcHeader& Header() const noexcept { return m_header; }
    // 16 header bytes: 0 with *complete when the packet has no payload, 0 without it when Want() payload
    // bytes come next, VESK_E_PROTOCOL when the connection must end (the reader stays failed).
    HRESULT OnHeader(std::span<const uint8_t> bytes, bool* complete) noexcept;
    // The payload arrived: the packet is complete; the next read is a header.
    void OnPayload() noexcept { m_inPayload = false; }
    bool Failed() const noexcept { return m_failed; }
    void Reset() noexcept {
        m_inPayload = false;
        m_failed = false;
    }

private:
    uint32_t m_cap;
    IpcHeader m_header;
    bool m_inPayload = false;
    bool m_failed = false;
};

// One whole packet of a byte stream.
struct IpcPacket {
    IpcHeader header;
    std::span<const uint8_t> payload;
};

// Splits bytes into packets through IpcPacketReader, calling onPacket for each; answers 0 when the bytes end
// on a packet boundary, 1 when they end inside a packet, VESK_E_PROTOCOL at the first malformed header.
template <class OnPacket>
HRESULT ParseIpcStream(std::span<const uint8_t> bytes, uint32_t cap, OnPacket&& onPacket) {
    IpcPacketReader reader(cap);
    size_t at = 0;
    for (;;) {
        if (at == bytes.size()) return S_OK;
        if (bytes.size() - at < kIpcHeaderSize) return S_FALSE;
        bool complete = false;
        if (const HRESULT hr = reader.OnHeader(bytes.subspan(at, kIpcHeaderSize), &complete); hr != S_OK)
            return hr;
        at += kIpcHeaderSize;
        std::span<const uint8_t> payload;
        if (!complete) {
            if (bytes.size() - at < reader.Want()) return S_FALSE;
            payload = bytes.subspan(at, reader.Want());
            at += reader.Want();
            reader.OnPayload();
        }
        onPacket(IpcPacket{reader.Header(), payload});
    }
}

}  // namespace pindle
