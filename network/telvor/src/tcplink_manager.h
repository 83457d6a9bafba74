#pragma once

// The connection-rate manager: bounds how many TCP connects of the plug-in are in progress at once, admits
// the waiting ones by priority, and hands every connect and accept wait to the plug-in's socket pool.
//
// Lock order: a pool record's lock (the pool delivers under it and the socket calls ReleaseSlot) before the
// manager's lock. The manager's lock is never held across IThread::Post.

#include <cstdint>
#include <list>
#include <map>

#include "pal/winsock.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"

namespace telvor {

class CVeskTcplinkManager final
    : public vesksdk::CComObject<CVeskTcplinkManager, vesksdk::CMultiThreadModelObject, IVeskTcplinkManager> {
public:
    static constexpr uint32_t kDefaultLimit = 15;

    // A new manager with one reference; null when out of memory.
    static CVeskTcplinkManager* New() noexcept;

    // IVeskTcplinkManager
    HRESULT GetCount(int32_t* out) noexcept override;
    HRESULT SetLimit(int32_t value) noexcept override;

    // Binds the manager to the socket pool "uniquenetpool" of manager.
    HRESULT Init(InstancesManager* manager) noexcept;
    // What events hears, as lparam2 of MSG_IOCOMPLETE with the error as lparam1 and the operation as the
    // object, when the pool refuses an admitted connect's wait for another reason than a closed operation
    // (out of descriptors or memory, a socket gone): a failed attempt whose slot is already given back.
    static constexpr uint64_t kConnectRefused = 0x10000 | IO_CONNECT;

    // Queues the connect of operation on s; larger priorities first, equal ones in arrival order. The pool
    // calls events with the connect events, and so does the manager when the wait is refused. 1 after
    // Shutdown.
    HRESULT QueueConnect(SOCKET s, uint32_t priority, IVeskIoOperation* operation,
                         IVeskMessageEvents* events) noexcept;
    // Gives back the slot operation was admitted with; later calls for the same admission change nothing.
    void ReleaseSlot(IVeskIoOperation* operation) noexcept;
    // Has the pool wait for FD_ACCEPT on s and call events; such waits take no slot. 1 after Shutdown.
    HRESULT WaitAccept(SOCKET s, IVeskMessageEvents* events, IVeskIoOperation* operation) noexcept;
    // Drops the queued connects without completing them and lets the pool go.
    void Shutdown() noexcept;

private:
    struct Connect {
        CInterfacePtr<IVeskIoOperation> operation;
        SOCKET socket;
        CInterfacePtr<IVeskMessageEvents> events;
    };
    using Connects = std::list<Connect>;

    // Admits queued connects while slots are free. Each is counted under the lock and posted to the pool
    // after it: the pool's engine takes the new wait record's lock in the post, and the same record's
    // delivery later calls back into the manager under that lock.
    void Admit() noexcept;
    // Whether a refused post only found the operation closed.
    static bool ClosedRefusal(HRESULT hr) noexcept;
    // Tells connect's sink that its wait was refused with error; its slot is already given back.
    static void Refused(const Connect& connect, uint32_t error) noexcept;

    common::CMutex m_lock;
    std::map<uint32_t, Connects> m_queue;  // key: the priority's bitwise NOT
    Connects m_admitted;                   // one entry per slot taken; its size is the count
    CInterfacePtr<IThreadPool> m_pool;
    uint32_t m_limit = kDefaultLimit;
};

}  // namespace telvor
