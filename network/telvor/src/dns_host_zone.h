#pragma once

// The names the resolver answers without asking anyone: the hosts file's (fixed until the file is read again)
// and earlier answers (cached until their time to live runs out). Each hit hands the entry's addresses out
// starting one further than the hit before.

#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "hosts_file.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/mutex.h"

namespace telvor {

class CDnsHostZone final
    : public vesksdk::CComObject<CDnsHostZone, vesksdk::CMultiThreadModelObject, IDnsHostZone> {
public:
    // A new, empty zone with one reference; null when out of memory.
    static CDnsHostZone* New() noexcept;

    HRESULT Lookup(tagSTRING name, uint32_t index, IStringsStack** ppStack) noexcept override;
    HRESULT Add(tagSTRING name, uint32_t index, tagSTRING canonical, const tagSTRING* addresses,
                uint32_t count, uint32_t ttl) noexcept override;
    HRESULT Clear(uint32_t index) noexcept override;

    // Exchanges the fixed tables with tables; the caller destroys the old ones, outside the zone's lock.
    void ReplaceHosts(HostTables& tables) noexcept;

private:
    using ExpiryMap = std::multimap<uint64_t, std::string>;  // expiry tick -> name
    struct Cached {
        HostEntry entry;
        ExpiryMap::iterator expiry;
    };
    struct Cache {
        std::map<std::string, Cached, std::less<>> names;
        ExpiryMap expiry;
    };

    // Drops expired answers, at most limit of them (all at once when every one has expired).
    static void SweepLocked(Cache& cache, uint64_t now, size_t limit) noexcept;
    static void AddCachedLocked(Cache& cache, std::string_view name, HostEntry& entry, uint64_t expiry);

    common::CMutex m_lock;
    HostTables m_fixed;
    Cache m_cache[2];
};

}  // namespace telvor
