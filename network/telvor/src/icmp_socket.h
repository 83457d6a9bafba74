#pragma once

// The ICMP socket: echo requests (ping) to IPv4 and IPv6 peers through the layer's IP Helper echo calls,
// each started as a step of the core on the socket's frame thread, whose routine the echo reports through.

#include "pal/icmpapi.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace telvor {

class CVeskNetwork;

class CIcmpSocket final
    : public vesksdk::CComObjectChain<CIcmpSocket, vesksdk::CCloseOnLastReleaseObject, IVeskRawSocket,
                                      IVeskIoObject, IDataRwInvoke, IDataTransmit>,
      public vesksdk::vesk_message_events_impl {
public:
    explicit CIcmpSocket(CVeskNetwork* network);
    ~CIcmpSocket() override;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override;
    // IVeskIoDevice (Close, Read and Write also serve IVeskIoObject and IDataRwInvoke)
    HRESULT IsOpened(IStringSetter* kind) noexcept override;
    HRESULT GetBlockSize(uint32_t* size) noexcept override;
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override;
    HRESULT Read(IVeskIoOperation* lpVeskIoOperation) noexcept override;
    HRESULT Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept override;
    HRESULT Close(uint32_t how) noexcept override;
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE hDeviceHandle,
                   HANDLE hDeviceHandle2, IVeskIoOperation* lpVeskIoOperation) noexcept override;
    HRESULT Detach(uint32_t Level) noexcept override;
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override;
    // IVeskRawSocket
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept override;
    HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override;
    HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override;
    HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override;
    // IDataTransmit: object is the operation, data the host name (terminated) or null, length the ttl.
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;
    // The events of the socket's own frame and of the core's steps.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

private:
    // The last outside reference closes the socket first.
    void LastRelease() noexcept override { Close(0); }

    // Completes op at once when its family has no handle; an error when the step could not be posted.
    HRESULT StartEcho(IVeskIoOperation* op, uint32_t ttl) noexcept;
    // The step on the frame thread: hands the echo to the layer.
    HRESULT SendEcho(const IoStepBlock* step, IVeskIoOperation* op) noexcept;
    // The step's record came back: the reply goes into op.
    void EchoFinished(IVeskIoOperation* op) noexcept;
    // A name look-up of Transmit came back: ping its first address.
    void Resolved(IVeskIoOperation* lookup, uint64_t ttl) noexcept;
    HRESULT Lookup(IVeskNetIoOperation* op, const char* host, uint32_t ttl) noexcept;
    CInterfacePtr<IVeskDnsResolver> Resolver() noexcept;

    CInterfacePtr<IVeskDnsResolver> m_resolver;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    CVeskNetwork* m_network;  // not counted: the plug-in outlives its sockets
    common::CMutex m_lock;    // the frame, the handles and the resolver
    decltype(&IcmpCloseHandle) m_closeHandle = nullptr;
    decltype(&IcmpSendEcho2) m_echo4 = nullptr;
    decltype(&Icmp6SendEcho2) m_echo6 = nullptr;
    HANDLE m_handles[2] = {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE};  // IPv4, IPv6
};

}  // namespace telvor
