/*
 * Implements the pending look-up entry and the doubly linked list that orders entries within a
 * stage. The entry's own lock covers just the canonical name, while its links and waiters rely on
 * the caller's lock. A list holds one reference per linked entry, taken in Append and passed on by
 * Unlink.
 */
#include "dns_host_info.h"

#include <algorithm>
#include <new>

#include "tavrin/sdk/string_pair.h"

namespace telvor {

CDnsHostInfo* CDnsHostInfo::New(std::string_view name, uint32_t family, uint16_t id, uint64_t now) noexcept {
    IDnsHostInfo* face = nullptr;
    try {
        if (vesksdk::CreateObject<CDnsHostInfo>(&face, std::string(name), family, id, now) != S_OK)
            return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return static_cast<CDnsHostInfo*>(face);
}

HRESULT CDnsHostInfo::GetHost(tagSTRING* pName, uint32_t* pFamily, uint16_t* pId) noexcept {
    if (pName != nullptr) *pName = vesksdk::MakeStringPair(name);
    if (pFamily != nullptr) *pFamily = family;
    if (pId != nullptr) *pId = id;
    return S_OK;
}

// The last name set wins; S_FALSE tells that it replaced a non-empty one.
HRESULT CDnsHostInfo::SetHost(tagSTRING canonical) noexcept {
    try {
        common::CMutexGuard guard(m_lock);
        const bool had = !m_canonical.empty();
        m_canonical.assign(vesksdk::ViewOf(canonical));
        return had ? S_FALSE : S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

std::string CDnsHostInfo::AnswerName() const {
    common::CMutexGuard guard(m_lock);
    return m_canonical.empty() ? name : m_canonical;
}

// An operation listed twice would be completed twice.
void CDnsHostInfo::AddWaiter(IVeskNetIoOperation* op) {
    const bool known =
        std::any_of(waiting.begin(), waiting.end(), [&](const auto& w) { return w.get() == op; });
    if (!known) waiting.emplace_back(op);
}

// The entry must not be linked yet: a second Append would overwrite its links and take another
// reference.
void StageList::Append(CDnsHostInfo* entry) noexcept {
    entry->AddRef();
    entry->linked = true;
    entry->newer = nullptr;
    entry->older = newest;
    if (newest != nullptr) {
        newest->newer = entry;
    } else {
        oldest = entry;
    }
    newest = entry;
}

// After true the caller must release the entry once; after false it owes nothing.
bool StageList::Unlink(CDnsHostInfo* entry) noexcept {
    if (!entry->linked) return false;
    if (entry->older != nullptr) {
        entry->older->newer = entry->newer;
    } else {
        oldest = entry->newer;
    }
    if (entry->newer != nullptr) {
        entry->newer->older = entry->older;
    } else {
        newest = entry->older;
    }
    entry->newer = entry->older = nullptr;
    entry->linked = false;
    return true;
}

}  // namespace telvor
