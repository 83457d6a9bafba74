#pragma once

// The socket plug-in's name resolver: answers from the hosts zone when it can, remembers failed names for
// five seconds, joins concurrent requests for one name, and otherwise asks the DNS plug-in (first one
// server, then all of them) and then the system resolver on "uniqueopspool", each stage bounded by a
// time-out that a once-a-second tick enforces.

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "dns_host_info.h"
#include "dns_host_zone.h"
#include "resolver_events.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/mutex.h"

namespace telvor {

class CSystemLookup;

class CVeskDnsResolver final : public vesksdk::CComObject<CVeskDnsResolver, vesksdk::CMultiThreadModelObject,
                                                          IVeskDnsResolver, IDataTransmit, IObjectHolder>,
                               public vesksdk::vesk_message_events_base {
public:
    // A resolver with one reference, reading hostsPath (empty: no hosts file), its tick started.
    static HRESULT New(InstancesManager* manager, std::string hostsPath, CVeskDnsResolver** out) noexcept;

    CVeskDnsResolver(CInterfacePtr<IThreadPool> pool, CInterfacePtr<IThreadPool> tickPool,
                     CInterfacePtr<CDnsHostZone> zone, std::string hostsPath);
    ~CVeskDnsResolver() override;

    // Loads the DNS plug-in of owner (program/<owner>/<suffix>.so or program/<suffix>.so) and keeps the
    // resolver it makes. Without one (no module, no export, a refusal) the resolver goes on without.
    void LoadPlugin(InstancesManager* manager, std::string_view owner, void* pParam1,
                    std::string_view param2) noexcept;

    // IVeskDnsResolver
    HRESULT SetDnsServer(tagSTRING svc, const void* pDnsHosts, uint32_t size) noexcept override;
    HRESULT Commit(IUnknown* pData, uint32_t af) noexcept override;
    // IDataTransmit: data is a terminated name (null: the operation's host), length the family.
    HRESULT Transmit(IUnknown* object, const void* data, uint64_t length) noexcept override;
    // IObjectHolder
    HRESULT Get(uint32_t index, uint32_t flags, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t flags, IUnknown* object) noexcept override;

    // The pool's tick (5), an answer (6).
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    IVeskMessageEvents* Events() const noexcept { return m_events.get(); }
    // Look-ups still pending, for tests.
    size_t PendingCount() noexcept;

private:
    using NegativeExpiry = std::multimap<uint64_t, std::string>;
    struct Negative {
        std::map<std::string, NegativeExpiry::iterator, std::less<>> names;
        NegativeExpiry expiry;
    };
    using Pending = std::map<std::string, CInterfacePtr<CDnsHostInfo>, std::less<>>;

    void Start() noexcept;
    // Steps 4 onwards of a look-up: name as it is.
    HRESULT Resolve(IVeskNetIoOperation* op, std::string name, uint32_t family) noexcept;
    HRESULT Join(IVeskNetIoOperation* op, const std::string& name, uint32_t family, size_t index);
    uint16_t NewQueryIdLocked() noexcept;
    void PostSystemLookupLocked(CDnsHostInfo* entry) noexcept;
    HRESULT Complete(uint32_t error, const DnsAnswerList* answer, IUnknown* object) noexcept;
    void Tick() noexcept;
    void ReloadHostsIfChanged() noexcept;
    // Takes entry out of its list and its pending map when it still is the pending entry of its name.
    bool RetireLocked(CDnsHostInfo* entry) noexcept;
    static void SweepNegativeLocked(Negative& negative, uint64_t now, size_t limit) noexcept;

    CInterfacePtr<CResolverEvents> m_events;
    CInterfacePtr<IThreadPool> m_pool;      // the system-resolver steps
    CInterfacePtr<IThreadPool> m_tickPool;  // the tick alone: a pool's timers wait while its thread is busy
    CInterfacePtr<CDnsHostZone> m_zone;
    CInterfacePtr<CSystemLookup> m_system;
    const std::string m_hostsPath;

    common::CMutex m_lock;
    Negative m_negative[2];
    Pending m_pending[2];
    StageList m_stages[3];
    std::set<uint16_t> m_ids;  // query ids of pending entries, both families
    std::array<uint16_t, 64> m_random{};
    size_t m_randomLeft = 0;
    CInterfacePtr<IVeskDnsResolver> m_plugin;
    HMODULE m_module = nullptr;
    uint64_t m_hostsStamp = 0;  // guarded by the tick: one pool timer runs it at a time
};

}  // namespace telvor
