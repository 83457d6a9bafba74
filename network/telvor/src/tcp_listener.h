#pragma once

// The listening TCP socket: binds and listens, keeps the accept operations in arrival order, has the
// connection-rate manager's socket pool wait for FD_ACCEPT while one is pending, and hands each accepted
// connection to the oldest one as a new device on the next of its frame threads.

#include <cstdint>
#include <deque>
#include <vector>

#include "pal/winsock.h"
#include "raw_socket.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace telvor {

class CVeskNetwork;

class CVeskTcpSocketListener final
    : public vesksdk::CComObjectChain<CVeskTcpSocketListener, vesksdk::CCloseOnLastReleaseObject,
                                      IVeskTcpSocketListener, IVeskIoObject>,
      public vesksdk::vesk_message_events_impl {
public:
    // A new listener with one reference, listening with backlog once bound; null when memory is short.
    static CVeskTcpSocketListener* New(CVeskNetwork* network, uint32_t backlog) noexcept;

    CVeskTcpSocketListener(CVeskNetwork* network, uint32_t backlog);
    ~CVeskTcpSocketListener() override;

    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t reserved, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t reserved, IUnknown* object) noexcept override;
    // IVeskIoDevice (Close also serves IVeskIoObject)
    HRESULT IsOpened(IStringSetter* kind) noexcept override;
    HRESULT GetBlockSize(uint32_t*) noexcept override { return E_NOTIMPL; }
    HRESULT GetHandle(uint32_t index, uint64_t* handle) noexcept override;
    HRESULT Read(IVeskIoOperation*) noexcept override { return E_NOTIMPL; }
    HRESULT Write(IVeskIoOperation*, uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT Close(uint32_t how) noexcept override;
    HRESULT Attach(ITavrinThread*, uint32_t, uint32_t, HANDLE, HANDLE, IVeskIoOperation*) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT Detach(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Clone(IUnknown* existing, REFIID riid, void** ppv) noexcept override;
    // IVeskRawSocket
    HRESULT Open(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept override;
    HRESULT GetSockAddress(IStringSetter* pHost, void* pAddr, uint16_t* pPort,
                           uint32_t* af) noexcept override;
    HRESULT GetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override;
    HRESULT SetSockOpt(uint32_t index, int32_t level, int32_t optname, tagSTRING* value) noexcept override;
    // IVeskTcpSocketListener
    HRESULT Bind(tagSTRING host, uint32_t port, uint32_t reuse, IVeskIoOperation* op) noexcept override;
    HRESULT Accept(IVeskIoOperation* op) noexcept override;
    // The pool's accept events, its drop notice and the hand-over of accepted connections.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    // On the listener's thread, outside its events adapter: the first waiting operation starts the wait
    // again after a pause for want of descriptors.
    void Retry() noexcept;

private:
    // The last outside reference closes the listener first.
    void LastRelease() noexcept override { Close(0); }

    using Pending = std::deque<CInterfacePtr<IVeskIoOperation>>;

    // The socket, and its family when asked.
    SOCKET Socket(uint32_t* family = nullptr) noexcept;
    HRESULT ReplaceThreads(uint32_t count) noexcept;
    // pair: the operation the wait belongs to, and room for the accepted connection.
    HRESULT AcceptEvent(const WSANETWORKEVENTS* events, IUnknown** pair) noexcept;
    // Takes the connection for the first waiting operation. *pause (ms) nonzero: out of descriptors, the
    // wait ends and the listener tries again then; *episode: the first time since an accept succeeded.
    HRESULT AcceptNext(const WSANETWORKEVENTS* events, IUnknown** pair, bool* episode, uint32_t* pause,
                       CInterfacePtr<ITavrin>* frame) noexcept;
    // Binds op ahead of the accept operation (made first when missing) and, unless waiting, has the pool
    // wait for a connection.
    HRESULT StartWait(IVeskIoOperation* op, ITavrin* frame, ITavrinThread* thread,
                      CInterfacePtr<IVeskIoOperation> acceptOp, SOCKET s, bool waiting) noexcept;
    void PostRetry() noexcept;
    uint32_t NextPauseLocked() noexcept;
    void LogOutOfDescriptors() noexcept;
    HRESULT HandOver(IUnknown* params) noexcept;
    HRESULT WaitDropped(IUnknown* operation) noexcept;
    // Binds the oldest open pending operation ahead of the accept operation; closed ones leave the list.
    HRESULT BindFirst() noexcept;
    // Lock held: drops the operations at the head of the list that were closed (cancelled) meanwhile.
    void DropClosedLocked() noexcept;
    // Lock held: the device for the oldest pending operation: the one it holds, else a clone.
    CInterfacePtr<IVeskIoDevice> DeviceForLocked(IVeskIoOperation* op) noexcept;

    // An unopened socket base that holds the two controllers and the resolver, as every socket does.
    CInterfacePtr<CVeskRawSocket> m_companions;
    std::vector<CInterfacePtr<ITavrinThread>> m_threads;
    Pending m_pending;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    CInterfacePtr<IVeskIoOperation> m_acceptOp;
    CVeskNetwork* m_network;  // not counted: the plug-in outlives its sockets
    common::CMutex m_lock;    // everything above and below
    SOCKET m_socket = INVALID_SOCKET;
    uint32_t m_next = 0;
    uint32_t m_backlog;
    uint32_t m_family;
    uint16_t m_localPort = 0;
    bool m_waiting = false;  // the pool waits for FD_ACCEPT with the accept operation
    uint32_t m_pauseMs = 0;  // the last pause while out of descriptors; 0 outside such an episode
};

}  // namespace telvor
