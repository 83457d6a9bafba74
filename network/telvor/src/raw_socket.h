#pragma once

// The socket device: one socket (or a read and a write handle) on a frame thread, with a queue of
// operations per direction, each started as a step of the core on the frame thread.

#include <atomic>
#include <deque>
#include <span>
#include <vector>

#include "pal/winsock.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/close_on_release.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace telvor {

class CVeskNetwork;

inline constexpr uint8_t kSocketDatagram = 0;
inline constexpr uint8_t kSocketConnectedDatagram = 1;
inline constexpr uint8_t kSocketStream = 2;

class CVeskRawSocket final
    : public vesksdk::CComObject<CVeskRawSocket, vesksdk::CCloseOnLastReleaseObject, IVeskRawSocket,
                                 IVeskIoObject, IDataRwInvoke, IDataTransmit, IVeskIoResult>,
      public vesksdk::vesk_message_events_impl {
public:
    // A new socket base of kind with one reference; thread and resolver may be null.
    static CVeskRawSocket* New(CVeskNetwork* network, uint8_t kind, ITavrinThread* thread,
                               IVeskDnsResolver* resolver) noexcept;
    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    CVeskRawSocket(CVeskNetwork* network, uint8_t kind, ITavrinThread* thread, IVeskDnsResolver* resolver);
    ~CVeskRawSocket() override;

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
    // IDataTransmit
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;
    // IVeskIoResult
    HRESULT GetOverlappedResult(uint32_t index, OVERLAPPED* overlapped,
                                uint32_t* transferred) noexcept override;
    // The events of the socket's own frame and of the core's steps.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    // Queue 2: object (an IStringSetter with head bytes or, without a pointer, a count of file bytes; or the
    // caller's operation, whose entries without a pointer are file bytes) is sent with the bytes of file from
    // offset, as one request. A null file writes the operation as it is.
    HRESULT TransmitFileQueue(IUnknown* object, HANDLE file, uint64_t offset) noexcept;
    // The provider's transmit-file entry, looked up on the write handle when missing; null without one.
    LPFN_TRANSMITFILE TransmitFileEntry() noexcept;
    bool HasFileReadController() noexcept;
    // Keeps controller unless the socket has one already.
    void SetFileReadController(ISpeedController* controller) noexcept;

    SOCKET Handle(uint32_t index) noexcept;
    uint32_t Family() const noexcept { return m_family; }
    // For a socket made to adopt a connection of a listener of that family; before it is opened.
    void SetFamily(uint32_t af) noexcept { m_family = af; }
    uint8_t Kind() const noexcept { return m_kind; }
    // A TCP socket opened for datagrams turns its base into a connected datagram socket.
    void SetKind(uint8_t kind) noexcept { m_kind = kind; }
    CVeskNetwork* Network() const noexcept { return m_network; }

private:
    // The last outside reference closes the socket first.
    void LastRelease() noexcept override { Close(0); }

    struct Entry {
        CInterfacePtr<IVeskIoOperation> operation;
        bool inFlight = false;
    };

    HRESULT Queue(uint32_t queue, IVeskIoOperation* operation) noexcept;
    HRESULT Pump(uint32_t queue) noexcept;
    // Marks the first request of queue under way and hands it out; false when there is none to start
    // (*busy: the first one is under way already).
    bool TakeFirstLocked(uint32_t queue, CInterfacePtr<IVeskIoOperation>* operation,
                         CInterfacePtr<ITavrinThread>* thread, bool* busy) noexcept;
    // Starts operation, taken from queue, and the ones behind it while each finishes at once.
    HRESULT Run(uint32_t queue, CInterfacePtr<IVeskIoOperation> operation,
                CInterfacePtr<ITavrinThread> thread) noexcept;
    // The controller of a direction, without a lock or a reference of the caller's own.
    ISpeedController* Controller(uint32_t direction) const noexcept {
        return m_controllers[direction & 1].load(std::memory_order_acquire);
    }
    // Keeps a reference to controller for the socket's life and makes it the one of direction.
    HRESULT SetControllerLocked(uint32_t direction, ISpeedController* controller) noexcept;
    HRESULT StartStep(IoStepBlock* step, uint32_t kind, IVeskIoOperation* operation) noexcept;
    HRESULT StartTransmit(IoStepBlock* step, IVeskIoOperation* operation) noexcept;
    HRESULT StartStream(IoStepBlock* step, IVeskIoOperation* operation, WSABUF* buffers, DWORD count,
                        bool whole) noexcept;
    HRESULT StartDatagram(IoStepBlock* step, IVeskIoOperation* operation, WSABUF* buffers,
                          DWORD count) noexcept;
    void Completed(uint32_t queue, IVeskIoOperation* operation) noexcept;
    void TransmitCompleted(IVeskIoOperation* operation) noexcept;
    HANDLE TransmitEvent() noexcept;
    HRESULT Shut(bool closeHandles) noexcept;
    HRESULT OwnOption(bool set, int32_t optname, tagSTRING* value) noexcept;

    // Read without the lock on every message: m_controllers (each one ever set stays in m_keptControllers, so
    // a reader never meets a released one) and m_handles (written under the lock; the lock never kept a
    // handle it handed out from being closed right after). Everything else is under m_lock.
    std::deque<Entry> m_queues[3];  // receives, sends, file transmissions
    CInterfacePtr<ISpeedController> m_fileReadController;
    std::atomic<ISpeedController*> m_controllers[2] = {};
    std::vector<CInterfacePtr<ISpeedController>> m_keptControllers;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<IVeskDnsResolver> m_resolver;
    CInterfacePtr<ITavrin> m_frame;
    CVeskNetwork* m_network;  // not counted: the plug-in outlives its sockets
    common::CMutex m_lock;    // the queues, the frame, the handles' writers and the companions
    LPFN_TRANSMITFILE m_transmitFile = nullptr;
    uint64_t m_transmitEvent = ~uint64_t{0};  // the APC engine's event for transmissions; -1 or 0: none
    bool m_transmitEventAsked = false;
    std::atomic<SOCKET> m_handles[2] = {INVALID_SOCKET, INVALID_SOCKET};
    bool m_notOwned = false;
    uint8_t m_kind;
    uint32_t m_family;
    uint8_t m_option0 = 0;
    uint32_t m_blockSize = 1500;
};

}  // namespace telvor
