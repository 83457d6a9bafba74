// Links between completion records. They change only under the global lock; a dying record's unlocked look
// at its own links is atomic, so every link store is too.
#include <atomic>

#include "operation/overlapped_record.h"

namespace mabrin {
namespace {

COverlappedex* LinkOf(COverlappedex* const& slot) noexcept {
    return std::atomic_ref<COverlappedex* const>(slot).load(std::memory_order_acquire);
}

void SetLink(COverlappedex*& slot, COverlappedex* value) noexcept {
    std::atomic_ref<COverlappedex*>(slot).store(value, std::memory_order_release);
}

// Under the global lock: true when `down` is `up` or already upstream of it, so the link would close a loop.
bool WouldLoop(const COverlappedex* up, const COverlappedex* down) noexcept {
    for (const COverlappedex* r = up; r != nullptr; r = r->UpstreamGlobalLocked()) {
        if (r == down) return true;
    }
    return false;
}

}  // namespace

uint32_t COverlappedex::Release() noexcept {
    int32_t count = m_count.load(std::memory_order_acquire);
    while (count > 1) {
        if (m_count.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) return count - 1;
    }
    // The last reference. Only a link can hand out a new one now, and links are followed under the lock.
    if (LinkOf(m_upstream) != nullptr || LinkOf(m_downstream) != nullptr) {
        {
            common::CMutexGuard global(GlobalLock());
            const int32_t old = m_count.fetch_sub(1, std::memory_order_acq_rel);
            if (old != 1) return static_cast<uint32_t>(old - 1);
            Unlink(3);
        }
        delete this;
        return 0;
    }
    const int32_t old = m_count.fetch_sub(1, std::memory_order_acq_rel);
    if (old == 1) delete this;
    return static_cast<uint32_t>(old - 1);
}

bool COverlappedex::Link(COverlappedex* up, COverlappedex* down) noexcept {
    common::CMutexGuard guard(up->m_lock);
    if ((up->m_flags & kRecClosed) != 0) return false;
    common::CMutexGuard global(GlobalLock());
    if (up->m_downstream != nullptr || (down->m_flags2 & kRecCallerThreadSteps) != 0) return false;
    if (WouldLoop(up, down)) return false;
    COverlappedex* previous = down->m_upstream;
    // up goes between the old upstream and down; up's own upstream would be cut loose, so that is refused.
    if (previous != nullptr && up->m_upstream != nullptr) return false;
    if (previous != nullptr) {
        SetLink(previous->m_downstream, up);
        SetLink(up->m_upstream, previous);
    }
    SetLink(up->m_downstream, down);
    SetLink(down->m_upstream, up);
    up->m_claimed = false;
    return true;
}

// A record without the asked links needs no lock: links change only under it, so a null seen here is the
// state the lock would have shown at that moment (every post and delivery of a plain message goes this way).
bool COverlappedex::HasLinks(uint32_t which) const noexcept {
    return ((which & 1) != 0 && LinkOf(m_downstream) != nullptr) ||
           ((which & 2) != 0 && LinkOf(m_upstream) != nullptr);
}

void COverlappedex::Unlink(uint32_t which) noexcept {
    if (!HasLinks(which)) return;
    common::CMutexGuard global(GlobalLock());
    if ((which & 1) != 0 && m_downstream != nullptr) {
        SetLink(m_downstream->m_upstream, nullptr);
        SetLink(m_downstream, nullptr);
    }
    if ((which & 2) != 0 && m_upstream != nullptr) {
        SetLink(m_upstream->m_downstream, nullptr);
        SetLink(m_upstream, nullptr);
    }
}

COverlappedex* COverlappedex::Take(uint32_t which, bool unlink, bool claim) noexcept {
    if (!HasLinks(which)) return nullptr;
    common::CMutexGuard global(GlobalLock());
    COverlappedex* other = which == 1 ? m_downstream : m_upstream;
    if (other == nullptr) return nullptr;
    other->AddRef();
    if (claim && which == 2) other->m_claimed = true;
    if (unlink) {
        if (which == 1) {
            SetLink(other->m_upstream, nullptr);
            SetLink(m_downstream, nullptr);
        } else {
            SetLink(other->m_downstream, nullptr);
            SetLink(m_upstream, nullptr);
        }
    }
    return other;
}

// Decided under the global lock, where a claim and the unlink that goes with it are one step: exactly one of
// the time-out and the claimer completes the record.
bool COverlappedex::TakeForTimeOut(COverlappedex** downstream) noexcept {
    common::CMutexGuard global(GlobalLock());
    *downstream = nullptr;
    if (m_claimed) return false;
    COverlappedex* other = m_downstream;
    if (other == nullptr) return true;
    other->AddRef();
    SetLink(other->m_upstream, nullptr);
    SetLink(m_downstream, nullptr);
    *downstream = other;
    return true;
}

void COverlappedex::ForgetClaim() noexcept {
    common::CMutexGuard global(GlobalLock());
    m_claimed = false;
}

}  // namespace mabrin
