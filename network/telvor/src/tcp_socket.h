#pragma once

// The TCP socket: a stream socket base with outgoing connects (names through the resolver, admission through
// the connection-rate manager, every resolved address in turn), or a connected datagram socket.
//
// It is the target of the wrapped socket's event adapter: the resolver's answer and the socket pool's
// connect events reach it there, serialised by the adapter.

#include "raw_socket.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/message_events.h"

namespace telvor {

class CConnectEvents;
class CVeskTcplinkManager;

class CVeskTcpSocket final
    : public vesksdk::CComObjectChain<CVeskTcpSocket, vesksdk::CCloseOnLastReleaseObject, IVeskTcpSocket,
                                      IVeskIoObject, IDataRwInvoke, IDataTransmit>,
      public vesksdk::vesk_message_events_impl {
public:
    // A TCP socket over socket (a reference of its own is taken) that binds localPort before connecting (0:
    // none); *ppv receives face riid.
    static HRESULT New(CVeskRawSocket* socket, uint16_t localPort, REFIID riid, void** ppv) noexcept;

    CVeskTcpSocket(CVeskRawSocket* socket, uint16_t localPort);
    ~CVeskTcpSocket() override;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override {
        return m_socket->Set(index, reserved, object);
    }
    // IVeskIoDevice
    HRESULT IsOpened(IStringSetter* kind) noexcept override { return m_socket->IsOpened(kind); }
    HRESULT GetBlockSize(uint32_t* size) noexcept override;
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override {
        return m_socket->GetHandle(index, handle);
    }
    HRESULT Read(IVeskIoOperation* op) noexcept override { return m_socket->Read(op); }
    HRESULT Write(IVeskIoOperation* op, uint64_t ttl) noexcept override { return m_socket->Write(op, ttl); }
    HRESULT Close(uint32_t how) noexcept override;
    HRESULT Attach(ITavrinThread* thread, uint32_t type, uint32_t copy, HANDLE h1, HANDLE h2,
                   IVeskIoOperation* op) noexcept override;
    HRESULT Detach(uint32_t Level) noexcept override;
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override;
    // IVeskRawSocket
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept override;
    HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override {
        return m_socket->GetSockAddress(pHost, pAddr, pPort, af);
    }
    HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        return m_socket->GetSockOpt(index, level, optname, value);
    }
    HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override {
        return m_socket->SetSockOpt(index, level, optname, value);
    }
    // IVeskTcpSocket
    HRESULT Connect(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* lpVeskIoOperation,
                    int32_t timeout) noexcept override;
    // IDataTransmit: data 0 sends object's bytes; otherwise data is a file handle and length its offset.
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;
    // The wrapped socket's events.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;
    // The socket pool's events for the wait of internal's connect.
    HRESULT ConnectMessage(IVeskIoOperation* internal, uint32_t message, uint64_t lparam1, uint64_t lparam2,
                           IUnknown** object) noexcept;

private:
    // The last outside reference closes the socket first.
    void LastRelease() noexcept override { Close(0); }

    HRESULT ConnectBlocking(std::string_view host, uint16_t port, SOCKET s, int32_t timeout) noexcept;
    HRESULT ConnectQueued(std::string_view host, uint16_t port, uint32_t priority, IVeskIoOperation* op,
                          int32_t timeout) noexcept;
    // Queues internal with the manager; on refusal the caller's operation completes with the refusal.
    HRESULT Queue(IVeskIoOperation* internal, uint32_t priority) noexcept;
    HRESULT Resolved(IVeskIoOperation* internal, uint64_t priority) noexcept;
    HRESULT ConnectEvent(IVeskIoOperation* internal, const WSANETWORKEVENTS* events,
                         IUnknown** pair) noexcept;
    HRESULT Finished(IUnknown* params) noexcept;
    // The manager could not have the pool wait for internal's connect: a failed attempt with error.
    void ConnectRefused(IVeskIoOperation* internal, uint32_t error) noexcept;
    // The warning of a connect that failed for good.
    void LogConnectFail(uint32_t error) noexcept;
    // Ends the connect of internal (the caller's operation completes with error) when it is still the
    // socket's connect.
    void EndConnect(IVeskIoOperation* internal, uint32_t error) noexcept;
    // Gives back a held slot, completes a connect under way as cancelled, drops the connect fields.
    void Drop() noexcept;
    CInterfacePtr<CVeskTcplinkManager> Links() noexcept;

    CInterfacePtr<CVeskRawSocket> m_socket;
    common::CMutex m_lock;  // the connect fields and the transmitter
    CInterfacePtr<IStringsStack> m_addresses;
    CInterfacePtr<IVeskIoOperation> m_connecting;  // the internal operation of the connect under way
    CInterfacePtr<CConnectEvents> m_events;        // the sink of its pool wait
    CInterfacePtr<IDataTransmit> m_transmitter;
    uint32_t m_lastError = 0;  // of the connect under way; 0 while no address was tried
    uint32_t m_priority = 0;   // of the connect under way
    uint16_t m_localPort;
};

}  // namespace telvor
