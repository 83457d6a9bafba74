/*
 * Limits how many outgoing connects wait in the thread pool at one time. A connect enters a
 * priority queue; while the limit leaves room, Admit moves it to the admitted list and posts its
 * socket wait. It holds that slot until ReleaseSlot names its operation or the pool refuses the
 * post, and either one lets further connects in. Init has to supply the pool first. One lock
 * guards queue, admitted list, limit and pool, but posts and sink calls are made without it.
 */
#include "tcplink_manager.h"

#include <new>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/out_param.h"

namespace telvor {

namespace {

tagSTRING NetPoolName() noexcept {
    static constexpr char kName[] = "uniquenetpool";
    return {sizeof(kName) - 1, kName};
}

}  // namespace

CVeskTcplinkManager* CVeskTcplinkManager::New() noexcept {
    IVeskTcplinkManager* face = nullptr;
    if (vesksdk::CreateObject<CVeskTcplinkManager>(&face) != S_OK) return nullptr;
    return static_cast<CVeskTcplinkManager*>(face);
}

HRESULT CVeskTcplinkManager::GetCount(int32_t* out) noexcept {
    if (out != nullptr) {
        common::CMutexGuard guard(m_lock);
        *out = static_cast<int32_t>(m_admitted.size());
    }
    return S_OK;
}

// Zero keeps the present limit. A negative value becomes a huge unsigned one, so -1 allows
// 4294967295 connects. Nothing is admitted or taken back here; the next Admit applies the new
// value.
HRESULT CVeskTcplinkManager::SetLimit(int32_t value) noexcept {
    if (value != 0) {
        common::CMutexGuard guard(m_lock);
        m_limit = static_cast<uint32_t>(value);
    }
    return S_OK;
}

HRESULT CVeskTcplinkManager::Init(InstancesManager* manager) noexcept {
    if (manager == nullptr) return E_INVALIDARG;
    CInterfacePtr<IThreadPool> pool;
    const HRESULT hr = manager->GetInstance(NetPoolName(), vesksdk::IidOf(pool), vesksdk::PutVoid(pool));
    if (hr != S_OK) return hr;
    common::CMutexGuard guard(m_lock);
    std::swap(m_pool, pool);
    return S_OK;
}

HRESULT CVeskTcplinkManager::QueueConnect(SOCKET s, uint32_t priority, IVeskIoOperation* operation,
                                          IVeskMessageEvents* events) noexcept {
    if (operation == nullptr || events == nullptr) return E_INVALIDARG;
    operation->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_CONNECT);
    bool wasEmpty = false;
    {
        common::CMutexGuard guard(m_lock);
        if (!m_pool) return S_FALSE;
        wasEmpty = m_queue.empty();
        try {
            // The map runs in ascending key order, so the complement puts high priorities first: 5
            // gives 0xFFFFFFFA, ahead of 0 with 0xFFFFFFFF. Equal priorities keep their order of
            // arrival.
            m_queue[~priority].push_back(Connect{CInterfacePtr<IVeskIoOperation>(operation), s,
                                                 CInterfacePtr<IVeskMessageEvents>(events)});
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // When others were queued already, this one waits with them for a later Admit, such as that of
    // the next ReleaseSlot.
    if (wasEmpty) Admit();
    return S_OK;
}

// Only admitted connects are searched; one still queued stays there until Admit posts it. Admit
// runs even without a match.
void CVeskTcplinkManager::ReleaseSlot(IVeskIoOperation* operation) noexcept {
    Connects released;
    {
        common::CMutexGuard guard(m_lock);
        for (auto it = m_admitted.begin(); it != m_admitted.end(); ++it) {
            if (it->operation.get() == operation) {
                released.splice(released.end(), m_admitted, it);
                break;
            }
        }
    }
    Admit();
}

void CVeskTcplinkManager::Admit() noexcept {
    for (;;) {
        std::vector<Connect> posts;
        CInterfacePtr<IThreadPool> pool;
        {
            common::CMutexGuard guard(m_lock);
            pool = m_pool;
            while (pool && m_admitted.size() < m_limit && !m_queue.empty()) {
                const auto first = m_queue.begin();
                Connects& list = first->second;
                try {
                    // Copied before the splice, so a failed allocation leaves the connect queued
                    // and uncounted.
                    posts.push_back(list.front());
                } catch (const std::bad_alloc&) {
                    break;  // the rest waits for the next release
                }
                // Counted from here: a release that comes before the post is over finds the mark.
                m_admitted.splice(m_admitted.end(), list, list.begin());
                if (list.empty()) m_queue.erase(first);
            }
        }
        bool refused = false;
        for (const Connect& connect : posts) {
            IVeskIoOperation* operation = connect.operation.get();
            const HRESULT hr = pool->Post(operation, connect.events.get(), MSG_IOCOMPLETE, FD_CONNECT,
                                          connect.socket, operation);
            if (hr == S_OK) continue;
            // Refused: it takes no slot.
            {
                Connects dropped;
                common::CMutexGuard guard(m_lock);
                for (auto it = m_admitted.begin(); it != m_admitted.end(); ++it) {
                    if (it->operation.get() == operation) {
                        dropped.splice(dropped.end(), m_admitted, it);
                        // Set only if the mark was still there: a ReleaseSlot that took it first
                        // runs Admit itself for the freed slot.
                        refused = true;
                        break;
                    }
                }
            }
            if (!ClosedRefusal(hr)) Refused(connect, static_cast<uint32_t>(hr));
        }
        if (!refused) return;
    }
}

bool CVeskTcplinkManager::ClosedRefusal(HRESULT hr) noexcept {
    // 1: the operation is closed (its time-out or its socket's close); 1223: closed while its wait was being
    // linked, or the pool is ending. Nobody waits for either any more.
    return hr == S_FALSE || hr == ERROR_CANCELLED;
}

// The sink may queue the same operation again from within this call, as the socket does for its
// next address, so the lock must be free and the old mark already gone.
void CVeskTcplinkManager::Refused(const Connect& connect, uint32_t error) noexcept {
    // Anything else (out of descriptors or memory) is a failed attempt: without word of it, the caller's
    // operation would never complete.
    IUnknown* object = connect.operation.get();
    connect.events->OnMessage(MSG_IOCOMPLETE, error, kConnectRefused, &object);
}

// An accept wait goes straight to the pool: it takes no slot and the limit does not hold it back.
HRESULT CVeskTcplinkManager::WaitAccept(SOCKET s, IVeskMessageEvents* events,
                                        IVeskIoOperation* operation) noexcept {
    if (operation == nullptr) return E_INVALIDARG;
    operation->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_ACCEPT);
    CInterfacePtr<IThreadPool> pool;
    {
        common::CMutexGuard guard(m_lock);
        pool = m_pool;
    }
    if (!pool) return S_FALSE;
    return pool->Post(operation, events, MSG_IOCOMPLETE, FD_ACCEPT, s, operation);
}

// With the pool gone, later connects and accept waits get S_FALSE and Admit posts nothing.
void CVeskTcplinkManager::Shutdown() noexcept {
    std::map<uint32_t, Connects> queue;
    Connects admitted;
    CInterfacePtr<IThreadPool> pool;
    {
        common::CMutexGuard guard(m_lock);
        queue.swap(m_queue);
        admitted.swap(m_admitted);
        std::swap(pool, m_pool);
    }
    // Released outside the lock, never completed: the plug-in is ending.
}

}  // namespace telvor
