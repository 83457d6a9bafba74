/*
 * Keeps two kinds of answers per family slot, fixed ones and cached ones with an expiry, and
 * serves Lookup from the fixed ones first. Each cached name has one record in a multimap ordered
 * by expiry, and the two point at each other, so adding, replacing and sweeping must change both
 * together. One lock guards all tables; Lookup copies its hit out and builds the result stack
 * after the lock is released.
 */
#include "dns_host_zone.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "resolver_tick.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/strings_stack4dns.h"

namespace telvor {
namespace {

constexpr size_t kLookupSweep = 1000;
constexpr uint32_t kFixedTtl = 0xFFFFFFFF;

// Index 1 picks the second slot; other values fall back to slot 0 and so stay inside the
// two-element arrays.
size_t IndexOf(uint32_t index) noexcept { return index == 1 ? 1 : 0; }

}  // namespace

CDnsHostZone* CDnsHostZone::New() noexcept {
    IDnsHostZone* face = nullptr;
    if (vesksdk::CreateObject<CDnsHostZone>(&face) != S_OK) return nullptr;
    return static_cast<CDnsHostZone*>(face);
}

HRESULT CDnsHostZone::Lookup(tagSTRING name, uint32_t index, IStringsStack** ppStack) noexcept {
    if (ppStack == nullptr) return E_INVALIDARG;
    *ppStack = nullptr;
    const std::string_view key = vesksdk::ViewOf(name);
    const size_t i = IndexOf(index);
    HostEntry found;
    try {
        common::CMutexGuard guard(m_lock);
        HostEntry* entry = nullptr;
        HostTable& fixed = m_fixed.byIndex[i];
        if (!fixed.empty()) {
            if (auto it = fixed.find(key); it != fixed.end()) entry = &it->second;
        }
        Cache& cache = m_cache[i];
        if (entry == nullptr && !cache.names.empty()) {
            // Sweeping comes before the find, since the find itself does not look at expiry.
            SweepLocked(cache, ResolverTick(), kLookupSweep);
            if (auto it = cache.names.find(key); it != cache.names.end()) entry = &it->second.entry;
        }
        if (entry == nullptr) return S_FALSE;
        // The copy is taken before the rotation: with A, B, C stored, this caller gets A, B, C and
        // the entry becomes B, C, A. The front string is the answer's name and stays in place.
        found = *entry;
        // The next hit starts one address further.
        if (entry->size() > 2) std::rotate(entry->begin() + 1, entry->begin() + 2, entry->end());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    vesksdk::CStringsStack4DNS* stack = vesksdk::CStringsStack4DNS::New(found.front());
    if (stack == nullptr) return E_OUTOFMEMORY;
    for (size_t a = 1; a < found.size(); ++a) {
        const HRESULT hr = stack->Add(vesksdk::MakeStringPair(found[a]));
        if (hr != S_OK) {
            stack->Release();
            return hr;
        }
    }
    *ppStack = stack;
    return S_OK;
}

// Either the whole answer goes in or nothing changes: the steps that can throw come first, and
// entry is moved from after them.
void CDnsHostZone::AddCachedLocked(Cache& cache, std::string_view name, HostEntry& entry, uint64_t expiry) {
    const ExpiryMap::iterator record = cache.expiry.emplace(expiry, std::string(name));
    std::map<std::string, Cached, std::less<>>::iterator it;
    bool inserted = false;
    try {
        std::tie(it, inserted) = cache.names.try_emplace(std::string(name));
    } catch (...) {
        cache.expiry.erase(record);
        throw;
    }
    // A new answer replaces the old one and its expiry.
    if (!inserted) cache.expiry.erase(it->second.expiry);
    it->second.entry = std::move(entry);
    it->second.expiry = record;
}

HRESULT CDnsHostZone::Add(tagSTRING name, uint32_t index, tagSTRING canonical, const tagSTRING* addresses,
                          uint32_t count, uint32_t ttl) noexcept {
    if (addresses == nullptr || count == 0) return E_INVALIDARG;
    const std::string_view key = vesksdk::ViewOf(name);
    const std::string_view canonicalName = vesksdk::ViewOf(canonical);
    try {
        // The layout Lookup relies on: the name first, then the addresses, so two addresses make
        // three strings.
        HostEntry entry;
        entry.reserve(count + 1);
        entry.emplace_back(canonicalName.empty() ? key : canonicalName);
        for (uint32_t a = 0; a < count; ++a) {
            const tagSTRING address = addresses[a];  // a packed array: copy each record out
            entry.emplace_back(vesksdk::ViewOf(address));
        }
        const size_t i = IndexOf(index);
        common::CMutexGuard guard(m_lock);
        if (ttl == 0 || ttl == kFixedTtl) {
            m_fixed.byIndex[i].insert_or_assign(std::string(key), std::move(entry));
        } else {
            // The ttl is widened before the multiplication, as 32 bits would overflow above
            // 4294967 seconds.
            AddCachedLocked(m_cache[i], key, entry, ResolverTick() + uint64_t{ttl} * 1000);
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CDnsHostZone::Clear(uint32_t index) noexcept {
    Cache old;
    {
        common::CMutexGuard guard(m_lock);
        Cache& cache = m_cache[IndexOf(index)];
        if (cache.names.empty()) return S_FALSE;
        std::swap(cache, old);
    }
    return S_OK;  // the old answers go here, outside the lock
}

// Names that Add stored as fixed sit in the same tables and leave with them.
void CDnsHostZone::ReplaceHosts(HostTables& tables) noexcept {
    common::CMutexGuard guard(m_lock);
    std::swap(m_fixed, tables);
}

void CDnsHostZone::SweepLocked(Cache& cache, uint64_t now, size_t limit) noexcept {
    if (cache.expiry.empty()) return;
    // The last record has the latest expiry; once that is reached, all have expired. Otherwise the
    // loop below always finds a record left, so begin() is valid without an empty check.
    if (now >= std::prev(cache.expiry.end())->first) {
        cache.names.clear();
        cache.expiry.clear();
        return;
    }
    for (; limit != 0 && now >= cache.expiry.begin()->first; --limit) {
        // The name is erased first because its text lives in the expiry record erased next.
        cache.names.erase(cache.expiry.begin()->second);
        cache.expiry.erase(cache.expiry.begin());
    }
}

}  // namespace telvor
