#pragma once

// The IPC plug-in's interfaces (instance "com.app.pindle") and its peer address, under the same binary rules
// as tavrin/interfaces.h.

#include <cstddef>
#include <cstdint>

#include "tavrin/device_interfaces.h"

struct SECURITY_ATTRIBUTES;

// The peer address of an IPC operation and the payload of a connect request: 64 bytes, little-endian.
// name holds at most kIpcNameUsed bytes; the rest of it is zero, and a name of all 32 bytes has no
// terminator.
inline constexpr size_t kIpcNameField = 56;
inline constexpr size_t kIpcNameUsed = 32;
struct IpcPeerAddress {
    uint32_t reserved;
    uint32_t pid;
    char name[kIpcNameField];
};
static_assert(sizeof(IpcPeerAddress) == 64 && offsetof(IpcPeerAddress, name) == 8);

// Root object of the IPC plug-in: the factory of IPC operations, named pipes, IPC devices and listeners.
inline constexpr IID IID_IVeskIpcChannel{
    0xD453C04E, 0xA8E6, 0x4D8D, {0xB0, 0x24, 0x44, 0x23, 0x65, 0xE8, 0x6B, 0x85}};
struct IVeskIpcChannel : IVeskIoOperationFactory {
    virtual HRESULT CreateVeskNamedPipe(void** ppObject) noexcept = 0;
    virtual HRESULT CreateVeskIpcDevice(void** ppObject) noexcept = 0;
    // argv: key=value pairs separated by ':' ("keepalive=<ms>").
    virtual HRESULT CreateVeskIpcDeviceListener(tagSTRING argv, void** ppObject) noexcept = 0;

protected:
    ~IVeskIpcChannel() = default;
};
template <>
constexpr const IID& iid_of<IVeskIpcChannel>() {
    return IID_IVeskIpcChannel;
}

// The server end of a named pipe: one client per Open.
inline constexpr IID IID_IVeskNamedPipe{
    0x852F8BD3, 0x2CC0, 0x40C4, {0x81, 0x56, 0x6A, 0xF0, 0x73, 0x5F, 0xFC, 0xBD}};
struct IVeskNamedPipe : IVeskIoDevice {
    // IsStream nonzero: a byte pipe, else a message pipe. 1 when open already.
    virtual HRESULT Open(ITavrinThread* thread, tagSTRING name, uint32_t mode, uint32_t IsStream,
                         uint32_t imax, uint32_t osize, uint32_t isize, uint32_t timeout,
                         SECURITY_ATTRIBUTES* security) noexcept = 0;
    // Completes lVeskIoOperation with action code 16 when a client came.
    virtual HRESULT Accept(IVeskIoOperation* lVeskIoOperation) noexcept = 0;

protected:
    ~IVeskNamedPipe() = default;
};
template <>
constexpr const IID& iid_of<IVeskNamedPipe>() {
    return IID_IVeskNamedPipe;
}

// The client end of an IPC connection.
inline constexpr IID IID_IVeskIpcDevice{
    0xEB387F4A, 0x854B, 0x41F2, {0xB9, 0x2A, 0x0C, 0x80, 0xE2, 0xE4, 0x45, 0x15}};
struct IVeskIpcDevice : IVeskIoDevice {
    virtual HRESULT Connect(ITavrinThread* thread, tagSTRING name, uint32_t nPid,
                            IVeskIoOperation* lpVeskIoOperation, uint32_t timeout) noexcept = 0;

protected:
    ~IVeskIpcDevice() = default;
};
template <>
constexpr const IID& iid_of<IVeskIpcDevice>() {
    return IID_IVeskIpcDevice;
}

// The server end of an IPC connection.
inline constexpr IID IID_IVeskIpcDeviceListener{
    0x9ED3FDED, 0xC662, 0x4D3C, {0xA9, 0x51, 0x29, 0xE7, 0xFD, 0xED, 0xAD, 0xAF}};
struct IVeskIpcDeviceListener : IVeskIoDevice {
    virtual HRESULT Open(ITavrinThread* thread, tagSTRING name) noexcept = 0;
    virtual HRESULT Accept(IVeskIoOperation* lpVeskIoOperation) noexcept = 0;

protected:
    ~IVeskIpcDeviceListener() = default;
};
template <>
constexpr const IID& iid_of<IVeskIpcDeviceListener>() {
    return IID_IVeskIpcDeviceListener;
}

// An I/O operation with an IPC peer address (an IpcPeerAddress in the operation's peer-address block).
inline constexpr IID IID_IVeskIpcIoOperation{
    0x63A88D82, 0x1EB4, 0x45A1, {0x84, 0x7D, 0x0F, 0x2A, 0xE3, 0xD5, 0x4D, 0x06}};
struct IVeskIpcIoOperation : IVeskIoOperation {
    // Name (when given) receives the name up to its first zero byte, pPid (when given) the process id.
    virtual HRESULT GetPeerAddress(IStringSetter* Name, uint32_t* pPid) noexcept = 0;
    // nPid 0 is the calling process; the name is cut to 32 bytes.
    virtual HRESULT SetPeerAddress(tagSTRING Name, uint32_t nPid) noexcept = 0;

protected:
    ~IVeskIpcIoOperation() = default;
};
template <>
constexpr const IID& iid_of<IVeskIpcIoOperation>() {
    return IID_IVeskIpcIoOperation;
}
