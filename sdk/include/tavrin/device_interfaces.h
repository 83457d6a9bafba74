#pragma once

// Device, network and file interfaces, under the same binary rules as tavrin/interfaces.h.

#include <cstdint>

#include "tavrin/interfaces.h"

struct IVeskIoObject;
struct IVeskRawDevice;
struct IVeskFile;
struct IVeskFileIoOperation;
struct IVeskFileSystem;
struct IVeskFileWatcher;
struct IVeskRawSocket;
struct IVeskTcpSocket;
struct IVeskTcpSocketListener;
struct IVeskUdpSocket;
struct IVeskGrpSocket;
struct IVeskProxySocket;
struct ISsl;
struct IVeskNetIoOperation;
struct IVeskDnsResolver;
struct IVeskTcplinkManager;
struct IVeskNetwork;

// Anything that can be closed; every device and protocol socket answers it.
inline constexpr IID IID_IVeskIoObject{
    0xE9260A0C, 0xA2F7, 0x41AF, {0xB8, 0xC7, 0x73, 0x7E, 0x26, 0x7A, 0x0B, 0x25}};
struct IVeskIoObject : IUnknown {
    // 1 when not open.
    virtual HRESULT Close(uint32_t how) noexcept = 0;

protected:
    ~IVeskIoObject() = default;
};
template <>
constexpr const IID& iid_of<IVeskIoObject>() {
    return IID_IVeskIoObject;
}

// An OS handle driven by asynchronous I/O operations.
inline constexpr IID IID_IVeskIoDevice{
    0xCBFDC32B, 0x6AC7, 0x4DD6, {0xBB, 0x9D, 0xE8, 0x24, 0x83, 0x66, 0x24, 0x9A}};
struct IVeskIoDevice : IObjectHolder {
    // kind may be null; it receives "socket", "pipe", "file", ... 0 when open.
    virtual HRESULT IsOpened(IStringSetter* kind) noexcept = 0;
    // 0 for a stream device, 1 for a datagram or raw one.
    virtual HRESULT GetBlockSize(uint32_t* size) noexcept = 0;
    // 1 when that handle is not set.
    virtual HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept = 0;
    // 1 when the operation was queued behind another.
    virtual HRESULT Read(IVeskIoOperation* lpVeskIoOperation) noexcept = 0;
    virtual HRESULT Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept = 0;
    // The same signature as IVeskIoObject::Close, so one override serves both faces. 1 when not open.
    virtual HRESULT Close(uint32_t how) noexcept = 0;
    virtual HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE hDeviceHandle,
                           HANDLE hDeviceHandle2, IVeskIoOperation* lpVeskIoOperation) noexcept = 0;
    // 1 when not open.
    virtual HRESULT Detach(uint32_t Level) noexcept = 0;
    virtual HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept = 0;

protected:
    ~IVeskIoDevice() = default;
};
template <>
constexpr const IID& iid_of<IVeskIoDevice>() {
    return IID_IVeskIoDevice;
}

// A file, pipe or device opened by path.
inline constexpr IID IID_IVeskRawDevice{
    0xE84C89BE, 0x2582, 0x4AFA, {0xBB, 0xF6, 0x3C, 0x47, 0xD6, 0x55, 0x24, 0x6E}};
struct IVeskRawDevice : IVeskIoDevice {
    virtual HRESULT Open(ITavrinThread* thread, tagSTRING path, uint32_t access, uint32_t shared,
                         void* security, uint32_t create, uint32_t flags) noexcept = 0;

protected:
    ~IVeskRawDevice() = default;
};
template <>
constexpr const IID& iid_of<IVeskRawDevice>() {
    return IID_IVeskRawDevice;
}

// A file with a size.
inline constexpr IID IID_IVeskFile{
    0x6B4BA849, 0xDD57, 0x4590, {0x93, 0xBD, 0xEF, 0x84, 0xAE, 0x97, 0xC1, 0x93}};
struct IVeskFile : IVeskRawDevice {
    virtual HRESULT GetFileSize(uint64_t* pFileSize) noexcept = 0;
    virtual HRESULT SetFileSize(uint64_t FileSize, IVeskIoOperation* lpVeskIoOperation) noexcept = 0;
    virtual HRESULT FlushBuffer(IVeskIoOperation* lpVeskIoOperation) noexcept = 0;

protected:
    ~IVeskFile() = default;
};
template <>
constexpr const IID& iid_of<IVeskFile>() {
    return IID_IVeskFile;
}

// An I/O operation with a 64-bit file position.
inline constexpr IID IID_IVeskFileIoOperation{
    0x19210367, 0xE7A5, 0x453A, {0x92, 0x7B, 0xB0, 0x7C, 0xA4, 0x50, 0x74, 0x1E}};
struct IVeskFileIoOperation : IVeskIoOperation {
    virtual HRESULT GetPosition(uint64_t* pPosition) noexcept = 0;
    virtual HRESULT SetPosition(uint64_t nPosition) noexcept = 0;

protected:
    ~IVeskFileIoOperation() = default;
};
template <>
constexpr const IID& iid_of<IVeskFileIoOperation>() {
    return IID_IVeskFileIoOperation;
}

// Root object of the file plug-in (instance "com.app.lorvit").
inline constexpr IID IID_IVeskFileSystem{
    0x8195BCC2, 0xEFFB, 0x4106, {0xAC, 0xAE, 0x20, 0xDF, 0xBF, 0xE8, 0x49, 0x08}};
struct IVeskFileSystem : IVeskIoOperationFactory {
    virtual HRESULT CreateVeskRawDevice(IVeskRawDevice** ppObject) noexcept = 0;
    virtual HRESULT CreateVeskFile(IVeskFile** ppObject) noexcept = 0;
    virtual HRESULT CreateVeskFileWatcher(ITavrinThread* thread, tagSTRING path, uint32_t WatchSubtree,
                                          uint32_t filter, IVeskFileWatcher** ppObject) noexcept = 0;

protected:
    ~IVeskFileSystem() = default;
};
template <>
constexpr const IID& iid_of<IVeskFileSystem>() {
    return IID_IVeskFileSystem;
}

// Watches a folder for changes.
inline constexpr IID IID_IVeskFileWatcher{
    0x4F01E7E2, 0xD839, 0x4AF2, {0xAC, 0x4D, 0xDC, 0xEA, 0x84, 0x42, 0x5B, 0x68}};
struct IVeskFileWatcher : IUnknown {
    virtual HRESULT Commit(IVeskIoOperation* lpVeskIoOperation, uint32_t Codepage) noexcept = 0;

protected:
    ~IVeskFileWatcher() = default;
};
template <>
constexpr const IID& iid_of<IVeskFileWatcher>() {
    return IID_IVeskFileWatcher;
}

// A socket device.
inline constexpr IID IID_IVeskRawSocket{
    0x2D7B9AE9, 0xC33A, 0x4D98, {0xB7, 0x38, 0x59, 0x6F, 0x82, 0x04, 0x49, 0x93}};
struct IVeskRawSocket : IVeskIoDevice {
    virtual HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept = 0;
    virtual HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                                   uint32_t* af) noexcept = 0;
    // level -1 addresses the device's own options.
    virtual HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept = 0;
    // level -1 addresses the device's own options.
    virtual HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept = 0;

protected:
    ~IVeskRawSocket() = default;
};
template <>
constexpr const IID& iid_of<IVeskRawSocket>() {
    return IID_IVeskRawSocket;
}

// A TCP connection; protocol layers (proxy, TLS, services) answer it too.
inline constexpr IID IID_IVeskTcpSocket{
    0x35671780, 0x4E44, 0x4563, {0xA3, 0x30, 0x28, 0x76, 0xAE, 0xE3, 0xA5, 0xBB}};
struct IVeskTcpSocket : IVeskRawSocket {
    virtual HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority,
                            IVeskIoOperation* lpVeskIoOperation, int32_t timeout) noexcept = 0;

protected:
    ~IVeskTcpSocket() = default;
};
template <>
constexpr const IID& iid_of<IVeskTcpSocket>() {
    return IID_IVeskTcpSocket;
}

// A listening TCP socket.
inline constexpr IID IID_IVeskTcpSocketListener{
    0x91AAF082, 0xBA4B, 0x4C28, {0xB0, 0x42, 0xD3, 0xCA, 0xB0, 0x24, 0x4E, 0x8F}};
struct IVeskTcpSocketListener : IVeskRawSocket {
    virtual HRESULT Bind(tagSTRING host, uint32_t port, uint32_t reuse,
                         IVeskIoOperation* lpVeskIoOperation) noexcept = 0;
    virtual HRESULT Accept(IVeskIoOperation* lpVeskIoOperation) noexcept = 0;

protected:
    ~IVeskTcpSocketListener() = default;
};
template <>
constexpr const IID& iid_of<IVeskTcpSocketListener>() {
    return IID_IVeskTcpSocketListener;
}

// A UDP socket.
inline constexpr IID IID_IVeskUdpSocket{
    0x2C94171F, 0x82C0, 0x4CCB, {0xA8, 0x83, 0x76, 0xE2, 0x9C, 0x6A, 0xEA, 0xE2}};
struct IVeskUdpSocket : IVeskRawSocket {
    virtual HRESULT Bind(tagSTRING host, uint32_t port, uint32_t reuse,
                         IVeskIoOperation* lpVeskIoOperation) noexcept = 0;

protected:
    ~IVeskUdpSocket() = default;
};
template <>
constexpr const IID& iid_of<IVeskUdpSocket>() {
    return IID_IVeskUdpSocket;
}

// Multicast membership of a UDP socket.
inline constexpr IID IID_IVeskGrpSocket{
    0x2B9ECE67, 0xCEFA, 0x4283, {0xA0, 0x7E, 0xDC, 0xFF, 0x0E, 0x8A, 0x59, 0x86}};
struct IVeskGrpSocket : IUnknown {
    virtual HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol, uint32_t ttl,
                         uint32_t loop) noexcept = 0;
    virtual HRESULT Add(tagSTRING ihost, tagSTRING mhost) noexcept = 0;
    virtual HRESULT Pop(tagSTRING ihost, tagSTRING mhost) noexcept = 0;

protected:
    ~IVeskGrpSocket() = default;
};
template <>
constexpr const IID& iid_of<IVeskGrpSocket>() {
    return IID_IVeskGrpSocket;
}

// A socket that reaches its peer through a proxy.
inline constexpr IID IID_IVeskProxySocket{
    0x3FC5835E, 0x8924, 0x41AC, {0x86, 0x31, 0x13, 0x1A, 0x49, 0x58, 0xB3, 0x46}};
struct IVeskProxySocket : IVeskRawSocket {
    virtual HRESULT SetProxyContext(tagSTRING host, uint32_t port, tagSTRING Method,
                                    IKeyvalSetter* params) noexcept = 0;

protected:
    ~IVeskProxySocket() = default;
};
template <>
constexpr const IID& iid_of<IVeskProxySocket>() {
    return IID_IVeskProxySocket;
}

// A TLS socket.
inline constexpr IID IID_ISsl{0xDF55F287, 0xA527, 0x430B, {0xB1, 0x3A, 0x1C, 0xAA, 0x21, 0xCB, 0xB6, 0xC1}};
struct ISsl : IVeskRawSocket {
    // 1 when a certificate was already set (nothing changes).
    virtual HRESULT SetCryptContext(tagSTRING target, const CERT_CONTEXT* pctx, tagSTRING cert,
                                    tagSTRING password) noexcept = 0;
    virtual HRESULT VerifyPeerCertificate(const CERT_CONTEXT* pctx, uint32_t flags) noexcept = 0;

protected:
    ~ISsl() = default;
};
template <>
constexpr const IID& iid_of<ISsl>() {
    return IID_ISsl;
}

// An I/O operation that carries a peer address, a host name and a port.
inline constexpr IID IID_IVeskNetIoOperation{
    0x5544D1A8, 0x7C18, 0x4E08, {0x98, 0xC2, 0x48, 0x52, 0x29, 0x83, 0xB3, 0xA0}};
struct IVeskNetIoOperation : IVeskIoOperation {
    virtual HRESULT GetPeerAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                                   uint32_t* af) noexcept = 0;
    virtual HRESULT SetPeerAddress(uint32_t Multi, tagSTRING pHost, const void* pAddr, uint32_t nPort,
                                   uint32_t af) noexcept = 0;
    // pHost points into the operation. 1 when no host is set.
    virtual HRESULT GetHost(tagSTRING* pHost) noexcept = 0;
    virtual HRESULT SetHost(tagSTRING host, uint32_t check) noexcept = 0;
    virtual HRESULT GetPort(uint16_t* pPort) noexcept = 0;
    virtual HRESULT SetPort(uint32_t nPort) noexcept = 0;

protected:
    ~IVeskNetIoOperation() = default;
};
template <>
constexpr const IID& iid_of<IVeskNetIoOperation>() {
    return IID_IVeskNetIoOperation;
}

// Name resolution.
inline constexpr IID IID_IVeskDnsResolver{
    0x13C32332, 0xEED4, 0x4701, {0x86, 0x44, 0xC2, 0xF6, 0xE3, 0xCC, 0xBF, 0xE6}};
struct IVeskDnsResolver : IUnknown {
    virtual HRESULT SetDnsServer(tagSTRING svc, const void* pDnsHosts, uint32_t size) noexcept = 0;
    virtual HRESULT Commit(IUnknown* pData, uint32_t param) noexcept = 0;

protected:
    ~IVeskDnsResolver() = default;
};
template <>
constexpr const IID& iid_of<IVeskDnsResolver>() {
    return IID_IVeskDnsResolver;
}

// The limit of concurrent TCP connects.
inline constexpr IID IID_IVeskTcplinkManager{
    0x11B383C7, 0xEAFE, 0x4766, {0x85, 0xC0, 0x69, 0x79, 0x37, 0x99, 0xB4, 0xA3}};
struct IVeskTcplinkManager : IUnknown {
    // The number of connects in progress, not the limit.
    virtual HRESULT GetCount(int32_t* out) noexcept = 0;
    // 0 keeps the current limit.
    virtual HRESULT SetLimit(int32_t value) noexcept = 0;

protected:
    ~IVeskTcplinkManager() = default;
};
template <>
constexpr const IID& iid_of<IVeskTcplinkManager>() {
    return IID_IVeskTcplinkManager;
}

// Root object of the socket plug-in (instance "com.app.telvor").
inline constexpr IID IID_IVeskNetwork{
    0x8AA7483F, 0x9A26, 0x4153, {0xA4, 0x03, 0xC9, 0x0A, 0x49, 0x20, 0x0E, 0x73}};
struct IVeskNetwork : IVeskIoOperationFactory {
    virtual HRESULT CreateVeskDnsResolver(tagSTRING owner, void* pParam1, tagSTRING param2,
                                          const tagSTRING* pFile, IVeskDnsResolver** ppObject) noexcept = 0;
    virtual HRESULT CreateVeskRawSocket(uint32_t type, IVeskRawSocket** ppObject) noexcept = 0;
    virtual HRESULT CreateVeskUdpSocket(IVeskUdpSocket** ppObject) noexcept = 0;
    virtual HRESULT CreateVeskTcpSocket(IVeskTcpSocket** ppObject) noexcept = 0;
    virtual HRESULT CreateVeskTcpSocketListener(tagSTRING argv,
                                                IVeskTcpSocketListener** ppObject) noexcept = 0;
    virtual HRESULT CreateVeskPtlSocket(tagSTRING owner, IUnknown** pParam1, tagSTRING protocol,
                                        void** ppObject) noexcept = 0;
    virtual HRESULT CreateAppService(tagSTRING owner, void* pParam1, tagSTRING argv, IUnknown* events,
                                     void** ppObject) noexcept = 0;
    virtual HRESULT EnumLocalAdapter(uint32_t af, uint32_t flags, IVeskMessageEvents* events) noexcept = 0;

protected:
    ~IVeskNetwork() = default;
};
template <>
constexpr const IID& iid_of<IVeskNetwork>() {
    return IID_IVeskNetwork;
}
