/*
 * Converts packet headers, handle payloads and address payloads between structs and fixed
 * little-endian layouts, and decides which headers a receiver accepts. On the receive path
 * OnHeader decodes 16 bytes, CheckIpcHeader judges them by the kind KindOf finds, and the reader
 * then finishes the packet or waits for its payload. The reader keeps no payload bytes, so its
 * owner must call OnPayload once they have arrived and before the next OnHeader.
 */
#include "ipc_packet.h"

#include <algorithm>
#include <cstring>

namespace pindle {

namespace {

// Offsets in the header, packed without gaps: 4 + 1 + 1 + 2 + 8 = 16 bytes.
constexpr size_t kLengthAt = 0;
constexpr size_t kReservedAt = 4;
constexpr size_t kFlagsAt = 5;
constexpr size_t kIdAt = 6;
constexpr size_t kParamAt = 8;

// Offsets in the handle payload: 8 + 4 + 4 + 4 = 20 bytes. The struct usually occupies 24 with
// padding, so it is written field by field.
constexpr size_t kHandleAt = 0;
constexpr size_t kOffsetAt = 8;
constexpr size_t kDataLengthAt = 12;
constexpr size_t kSizeAt = 16;

// Offsets in the address payload; the name takes bytes 8 to 39, and 40 to 63 stay zero.
constexpr size_t kPidAt = 4;
constexpr size_t kNameAt = 8;

template <class T>
void PutLe(uint8_t* out, T value) noexcept {
    // Shifting makes the byte order independent of the host and needs no alignment: uint16_t
    // 0x1234 is stored as 34 12.
    for (size_t i = 0; i < sizeof(T); ++i)
        out[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
}

template <class T>
T GetLe(const uint8_t* in) noexcept {
    uint64_t value = 0;
    // Each byte is widened before the shift, because a promoted int cannot be shifted by 32 or
    // more.
    for (size_t i = 0; i < sizeof(T); ++i) value |= uint64_t{in[i]} << (8 * i);
    return static_cast<T>(value);
}

}  // namespace

void EncodeIpcHeader(const IpcHeader& header, uint8_t out[kIpcHeaderSize]) noexcept {
    PutLe<uint32_t>(out + kLengthAt, header.length);
    out[kReservedAt] = 0;
    out[kFlagsAt] = header.flags;
    PutLe<uint16_t>(out + kIdAt, header.id);
    PutLe<uint64_t>(out + kParamAt, header.param);
}

IpcHeader DecodeIpcHeader(const uint8_t in[kIpcHeaderSize]) noexcept {
    IpcHeader header;
    header.length = GetLe<uint32_t>(in + kLengthAt);
    header.flags = in[kFlagsAt];
    header.id = GetLe<uint16_t>(in + kIdAt);
    header.param = GetLe<uint64_t>(in + kParamAt);
    return header;
}

IpcKind KindOf(const IpcHeader& header) noexcept {
    // The flags must match exactly, and param counts for requests alone: flags 0x00 with param 7
    // is a plain Request, flags 0x83 is Unknown.
    switch (header.flags) {
        case kIpcFlagsRequest:
            switch (header.param) {
                case kIpcRequestConnect:
                    return IpcKind::Connect;
                case kIpcRequestHeartbeat:
                    return IpcKind::Heartbeat;
                case kIpcRequestClose:
                    return IpcKind::Close;
                default:
                    return IpcKind::Request;
            }
        case kIpcFlagsRequestAck:
            return IpcKind::RequestAck;
        case kIpcFlagsData:
            return IpcKind::Data;
        case kIpcFlagsHandle:
            return IpcKind::Handle;
        case kIpcFlagsDataAck:
            return IpcKind::DataAck;
        default:
            return IpcKind::Unknown;
    }
}

HRESULT CheckIpcHeader(const IpcHeader& header, uint32_t cap) noexcept {
    // The cap comes first so that it also bounds kinds without a fixed size, Unknown included.
    if (header.length > cap) return VESK_E_PROTOCOL;
    // Refuses 0x80 and 0x81; 0x83 has the data bit, passes here and ends up as Unknown.
    if ((header.flags & kIpcFlagHandle) != 0 && (header.flags & kIpcFlagData) == 0) return VESK_E_PROTOCOL;
    switch (KindOf(header)) {
        case IpcKind::Connect:
            return header.length == kIpcAddressSize ? S_OK : VESK_E_PROTOCOL;
        case IpcKind::Heartbeat:
        case IpcKind::Close:
        case IpcKind::RequestAck:
        case IpcKind::DataAck:
            return header.length == 0 ? S_OK : VESK_E_PROTOCOL;
        case IpcKind::Handle:
            return header.length == kIpcHandlePayloadSize ? S_OK : VESK_E_PROTOCOL;
        default:
            return S_OK;  // data of any size within the cap; unknown kinds are skipped after their payload
    }
}

void EncodeIpcHandle(const IpcHandlePayload& payload, uint8_t out[kIpcHandlePayloadSize]) noexcept {
    PutLe<uint64_t>(out + kHandleAt, payload.handle);
    PutLe<uint32_t>(out + kOffsetAt, payload.offset);
    PutLe<uint32_t>(out + kDataLengthAt, payload.length);
    PutLe<uint32_t>(out + kSizeAt, payload.size);
}

IpcHandlePayload DecodeIpcHandle(const uint8_t in[kIpcHandlePayloadSize]) noexcept {
    IpcHandlePayload payload;
    payload.handle = GetLe<uint64_t>(in + kHandleAt);
    payload.offset = GetLe<uint32_t>(in + kOffsetAt);
    payload.length = GetLe<uint32_t>(in + kDataLengthAt);
    payload.size = GetLe<uint32_t>(in + kSizeAt);
    return payload;
}

void EncodeIpcAddress(uint32_t pid, const char* name, size_t length, uint8_t out[kIpcAddressSize]) noexcept {
    // Clearing the whole block first supplies the leading zero word and the padding after a short
    // name.
    std::memset(out, 0, kIpcAddressSize);
    PutLe<uint32_t>(out + kPidAt, pid);
    // A 40-byte name is cut to 32 bytes and then has no terminator inside the name field.
    if (name != nullptr) std::memcpy(out + kNameAt, name, std::min(length, kIpcNameUsed));
}

IpcPeerAddress DecodeIpcAddress(const uint8_t in[kIpcAddressSize]) noexcept {
    IpcPeerAddress address{};
    address.pid = GetLe<uint32_t>(in + kPidAt);
    // The name up to its first zero byte and at most 32 bytes; what a peer puts after it is not kept.
    const auto* name = reinterpret_cast<const char*>(in + kNameAt);
    const auto* end = static_cast<const char*>(std::memchr(name, 0, kIpcNameUsed));
    std::memcpy(address.name, name, end != nullptr ? static_cast<size_t>(end - name) : kIpcNameUsed);
    return address;
}

size_t IpcAddressNameLength(const IpcPeerAddress& address) noexcept {
    // The search is bounded because a full 32-byte name has no zero byte to stop at.
    const auto* end = static_cast<const char*>(std::memchr(address.name, 0, kIpcNameUsed));
    return end != nullptr ? static_cast<size_t>(end - address.name) : kIpcNameUsed;
}

HRESULT IpcPacketReader::OnHeader(std::span<const uint8_t> bytes, bool* complete) noexcept {
    *complete = false;
    // A header offered while a payload is due counts as a protocol error too. The failure is
    // sticky: later calls are refused until Reset.
    if (m_failed || m_inPayload || bytes.size() != kIpcHeaderSize) {
        m_failed = true;
        return VESK_E_PROTOCOL;
    }
    m_header = DecodeIpcHeader(bytes.data());
    if (CheckIpcHeader(m_header, m_cap) != S_OK) {
        m_failed = true;
        return VESK_E_PROTOCOL;
    }
    // A packet with length 0 leaves the reader expecting a header, so it needs no OnPayload.
    m_inPayload = m_header.length != 0;
    *complete = !m_inPayload;
    return S_OK;
}

}  // namespace pindle
