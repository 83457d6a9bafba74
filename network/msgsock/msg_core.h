#pragma once

// What the HTTP and FTP message sockets share: the lower stream socket, a frame of their own on its thread,
// buffered reading with a queue of the caller's reads, ordered writes, tunnel mode and the faces that act on
// the lower connection. Compiled into each protocol module; never exported.

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/net_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace msgsock {

// The lower connection reports its end this way.
inline constexpr uint32_t kDisconnected = 10101;

struct ReadJob {
    CInterfacePtr<IVeskIoOperation> op;
    uint32_t requested = 0;     // the operation's requested size when it was queued
    uint32_t action = IO_READ;  // stamped on the operation when it completes
    uint32_t kind = 0;          // the protocol's own mark (the FTP greeting)
};

struct Delivery {
    uint32_t error = 0;
    CInterfacePtr<IUnknown> object;
    std::string data;
    bool closeLower = false;  // a protocol fault ends the connection
};

enum class Serve { NeedMore, Deliver };

class CMsgCore : public vesksdk::vesk_message_events_impl {
public:
    CMsgCore(IVeskTcpSocket* lower, IVeskNetwork* network, bool tls) noexcept;
    ~CMsgCore() override;
    CMsgCore(const CMsgCore&) = delete;
    CMsgCore& operator=(const CMsgCore&) = delete;

    HRESULT CoreGet(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept;
    HRESULT CoreRead(IVeskIoOperation* op) noexcept;
    HRESULT CoreWrite(IVeskIoOperation* op, uint64_t ttl) noexcept;
    HRESULT CoreClose(uint32_t how) noexcept;
    HRESULT CoreOpen(ITavrinThread* thread, int32_t af, int32_t type, int32_t protocol) noexcept;
    HRESULT CoreSetTunnelMode(uint32_t enable) noexcept;

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

protected:
    // Tries to complete job from the buffered bytes; called with m_lock held. m_eof tells that no more
    // bytes will come.
    virtual Serve ServeLocked(ReadJob& job, Delivery* out) = 0;
    // Runs outside the lock after every serving step, for what the protocol answers by itself.
    virtual void AfterServe() noexcept {}
    // An internal connect finished with error (0: connected); called outside the lock.
    virtual void OnConnected(IVeskIoOperation* caller, uint32_t error) noexcept;

    // Queues bytes to the lower socket behind every earlier write. caller (may be null) completes with action
    // once they are out; without one a failure is kept for the next call.
    HRESULT WriteBytes(const std::string& bytes, IVeskIoOperation* caller, uint32_t action) noexcept;
    // Connects the lower socket with an internal operation; OnConnected follows.
    HRESULT ConnectInternal(tagSTRING host, uint32_t port, uint32_t priority, IVeskIoOperation* caller,
                            int32_t timeout) noexcept;
    // Adds a read job and serves what can be served.
    HRESULT QueueRead(ReadJob job, bool front) noexcept;
    // Serves queued reads until one needs bytes that have not come.
    void Pump() noexcept;
    // The failure of a queued write, reported once.
    HRESULT TakeWriteError() noexcept;
    // Remembers the thread the frame will live on.
    void SetThread(ITavrinThread* thread) noexcept;
    static void Complete(IVeskIoOperation* op, uint32_t action, const Delivery& d) noexcept;

    CInterfacePtr<IVeskTcpSocket> m_lower;
    CInterfacePtr<IVeskNetwork> m_network;
    const bool m_tls;
    common::CMutex m_lock;
    std::string m_in;  // bytes read and not yet given out
    bool m_eof = false;
    uint32_t m_tunnel = 0;

private:
    struct WriteJob {
        CInterfacePtr<IVeskIoOperation> internal;
        CInterfacePtr<IVeskIoOperation> caller;
        uint32_t action = IO_WRITE;
    };

    HRESULT NewInternalOp(IVeskIoOperation* hint, CInterfacePtr<IVeskIoOperation>* out) noexcept;
    void StartLowerRead() noexcept;
    void LowerReadDone(IVeskIoOperation* op) noexcept;
    void WriteDone(IVeskIoOperation* op) noexcept;

    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<ITavrin> m_frame;
    std::deque<ReadJob> m_reads;
    std::map<IVeskIoOperation*, WriteJob> m_writes;
    CInterfacePtr<IVeskIoOperation> m_connectCaller;
    uint32_t m_lowerError = 0;
    uint32_t m_writeError = 0;
    bool m_lowerReading = false;
    bool m_closed = false;
};

}  // namespace msgsock
