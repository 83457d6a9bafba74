#pragma once

// The application service: what a host drives (IQuarn), the built-in TCP layer's face, and the exports of the
// service library and of outside layer libraries.

#include <cstdint>

#include "tavrin/device_interfaces.h"
#include "tavrin/interfaces.h"

// The root of every application service; no operations of its own.
inline constexpr IID IID_IAppService{
    0xDFDD78F9, 0x309A, 0x4BB9, {0x97, 0xD0, 0x16, 0x19, 0x69, 0xB9, 0xD1, 0x92}};
struct IAppService : IUnknown {
protected:
    ~IAppService() = default;
};
template <>
constexpr const IID& iid_of<IAppService>() {
    return IID_IAppService;
}

// Invoke numbers of IQuarn.
inline constexpr uint32_t kQuarnStop = 0;
inline constexpr uint32_t kQuarnStart = 1;
inline constexpr uint32_t kQuarnPause = 2;
inline constexpr uint32_t kQuarnState = 3;

// Service states Invoke(kQuarnState) answers.
inline constexpr uint32_t kQuarnStopped = 0;
inline constexpr uint32_t kQuarnRunning = 1;
inline constexpr uint32_t kQuarnPaused = 2;

inline constexpr IID IID_IQuarn{0xECA80487, 0xD902, 0x441A, {0xB7, 0xDF, 0x52, 0xCE, 0xE4, 0x7D, 0x13, 0xAD}};
struct IQuarn : IAppService {
    // 0 stop, 1 start, 2 pause: 0 when done, 1 when already so; 3 answers the state; others E_NOTIMPL.
    virtual HRESULT Invoke(uint32_t dispid) noexcept = 0;
    // Adds a protocol layer, built in (owner empty or "com.app.quarn") or made by the owner's library.
    virtual HRESULT CreateVeskQuarnSocketLayer(tagSTRING owner, IVeskMessageEvents* events,
                                               tagSTRING protocol,
                                               IVeskMessageEvents** ppObject) noexcept = 0;
    virtual HRESULT GetObject(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept = 0;
    // Index 0: the memory pool the service's operations take.
    virtual HRESULT SetObject(uint32_t index, uint32_t reserved, IUnknown* object) noexcept = 0;

protected:
    ~IQuarn() = default;
};
template <>
constexpr const IID& iid_of<IQuarn>() {
    return IID_IQuarn;
}

// The built-in TCP layer: hands offered connections to its host as completed accepts.
inline constexpr IID IID_IVeskQuarnSocketListener{
    0xA243506A, 0x6E9C, 0x453C, {0xB5, 0x56, 0xF0, 0xC9, 0x61, 0x95, 0x50, 0xDE}};
struct IVeskQuarnSocketListener : IVeskMessageEvents {
    virtual HRESULT CreateVeskTcpSocket(tagSTRING argv, IVeskTcpSocket** ppObject) noexcept = 0;
    virtual HRESULT Accept(IVeskIoOperation* lpVeskIoOperation) noexcept = 0;

protected:
    ~IVeskQuarnSocketListener() = default;
};
template <>
constexpr const IID& iid_of<IVeskQuarnSocketListener>() {
    return IID_IVeskQuarnSocketListener;
}

// The service library's export. pParam1 is the address of the host's opened listener or UDP socket pointer;
// param2 the options text or null.
using CreateAppServiceProc = HRESULT (*)(InstancesManager* manager, IVeskRawSocket** pParam1,
                                         const char* param2, IUnknown* events, IQuarn** ppObject);

// Exports of outside layer libraries; 0 means *ppLayer holds a new layer.
using CreateVeskTcpSocketLayerProc = HRESULT (*)(InstancesManager* manager, IVeskMessageEvents* events,
                                                 const char* protocol, IVeskMessageEvents** ppLayer);
using CreateVeskUdpSocketLayerProc = HRESULT (*)(InstancesManager* manager, IVeskMessageEvents* events,
                                                 const char* protocol, IDataTransmit* transmit,
                                                 IVeskMessageEvents** ppLayer);
