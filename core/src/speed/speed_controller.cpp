/*
 * Meters bytes over the last second and grants transfers against a limit, its own and its
 * ancestors'. Callers ask Acquire for a grant and report the bytes moved through Update; both go
 * to the parent first. Reports land in a ring of 50 atomic slots, and their sum plus this tick's
 * grants is what the limit is held against. Set may change the parent while other threads read it
 * without the lock, so a parent is referenced before its pointer is published.
 */
#include "speed/speed_controller.h"

#include <algorithm>
#include <mutex>

#include "speed/speed_chain.h"

namespace mabrin {

namespace {

// Keeps the share in Acquire above zero: 1024 gives 40 bytes, while a limit under 25 would round
// to 0.
constexpr uint32_t kMinimumLimit = 1024;
// A slot's word: the low bits of its tick above the bytes of that tick.
constexpr uint32_t kByteBits = 40;
constexpr uint64_t kByteMask = (uint64_t{1} << kByteBits) - 1;
constexpr uint64_t kTickMask = (uint64_t{1} << (64 - kByteBits)) - 1;

}  // namespace

void CReportWindow::Add(uint64_t tick, uint32_t bytes) noexcept {
    // Tick 1234 uses slot 34, and so does tick 1284, one second later.
    std::atomic<uint64_t>& slot = m_slots[tick % kSlots];
    const uint64_t stamp = (tick & kTickMask) << kByteBits;
    uint64_t word = slot.load(std::memory_order_relaxed);
    // A failed exchange reloads word, so the loop notices when another thread has started this
    // tick and adds to its count instead of overwriting it.
    for (;;) {
        if ((word & ~kByteMask) == stamp) {
            slot.fetch_add(bytes, std::memory_order_relaxed);
            return;
        }
        // A slot of an older tick: the first writer of this one starts it afresh.
        if (slot.compare_exchange_weak(word, stamp | bytes, std::memory_order_relaxed)) return;
    }
}

uint64_t CReportWindow::Sum(uint64_t tick) const noexcept {
    uint64_t sum = 0;
    for (const std::atomic<uint64_t>& slot : m_slots) {
        const uint64_t word = slot.load(std::memory_order_relaxed);
        // Ticks ahead of this one (a clock read late by its caller) wrap to a large age and stay out.
        const uint64_t age = (tick - (word >> kByteBits)) & kTickMask;
        // At tick 100 the slots of ticks 51 to 100 count, with ages 49 to 0; a slot never written
        // adds 0.
        if (age < kSlots) sum += word & kByteMask;
    }
    return sum;
}

void KeepParent(std::vector<CInterfacePtr<ISpeedController>>& parents, ISpeedController* parent) {
    if (parent == nullptr) return;
    for (const auto& kept : parents) {
        if (kept.get() == parent) return;
    }
    parents.emplace_back(parent);
}

CSpeedController::CSpeedController(ISpeedController* parent, vesksdk::CRateWindow::Clock clock)
    : m_window(clock) {
    KeepParent(m_parents, parent);
    m_parent.store(parent, std::memory_order_release);
}

std::span<const vesksdk::QIEntry> CSpeedController::InterfaceTable() noexcept {
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CSpeedController, ISpeedController>(),
        vesksdk::QIFace<CSpeedController, IObjectHolder, ISpeedController>(),
    };
    return kTable;
}

HRESULT CSpeedController::Get(uint32_t index, uint32_t depth, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    if (index != 0) return E_NOTIMPL;
    *ppv = nullptr;
    ISpeedController* parent = m_parent.load(std::memory_order_acquire);
    if (parent == nullptr) return S_FALSE;
    if (depth == 0) return parent->QueryInterface(riid, ppv);
    // Depth 0 is the parent, 1 the parent's parent, and so on upwards.
    return parent->Get(0, depth - 1, riid, ppv);
}

HRESULT CSpeedController::Set(uint32_t index, uint32_t depth, IUnknown* object) noexcept {
    if (index != 0) return E_NOTIMPL;
    if (depth != 0) {
        if (ISpeedController* parent = m_parent.load(std::memory_order_acquire))
            return parent->Set(0, depth - 1, object);
    }
    CInterfaceQIPtr<ISpeedController> next(object);
    if (object != nullptr && !next) return S_FALSE;
    if (WouldCloseLoop(next.get(), this)) return E_INVALIDARG;
    try {
        std::lock_guard guard(m_lock);
        // If this throws, the old parent stays in place.
        KeepParent(m_parents, next.get());
        m_parent.store(next.get(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

uint64_t CSpeedController::PendingLocked(uint64_t tick) noexcept {
    if (tick != m_pendingTick) {
        // Grants weigh on the limit only during their own tick; after that, only what Update
        // reported counts.
        m_pendingTick = tick;
        m_pending = 0;
    }
    return m_pending;
}

HRESULT CSpeedController::Acquire(uint32_t bytes, uint32_t* granted) noexcept {
    if (bytes == 0) return S_OK;
    if (ISpeedController* parent = m_parent.load(std::memory_order_acquire)) {
        uint32_t allowed = 0;
        if (parent->Acquire(bytes, &allowed) != S_OK) {
            if (granted != nullptr) *granted = allowed;
            return S_FALSE;
        }
        bytes = allowed;
    }
    if (m_limit.load(std::memory_order_relaxed) == kUnlimited) {
        if (granted != nullptr) *granted = bytes;
        return S_OK;
    }
    std::lock_guard guard(m_lock);
    const uint64_t limit = m_limit.load(std::memory_order_relaxed);
    const uint64_t tick = m_window.Tick();
    const uint64_t used = m_window.Sum(tick) + PendingLocked(tick);
    if (used >= limit) {
        if (granted != nullptr) *granted = 0;
        return S_FALSE;
    }
    // Two 20-ms shares of the per-second limit at most.
    const uint64_t share = limit * 2 / CReportWindow::kSlots;
    // With a limit of 100000, 98000 used and 5000 asked, the share is 4000 and the grant 2000,
    // which is all the limit has left.
    const auto grant = static_cast<uint32_t>(std::min<uint64_t>({bytes, limit - used, share}));
    m_pending += grant;
    if (granted != nullptr) *granted = grant;
    return S_OK;
}

HRESULT CSpeedController::Update(uint32_t bytes) noexcept {
    if (bytes == 0) return S_FALSE;
    if (ISpeedController* parent = m_parent.load(std::memory_order_acquire)) parent->Update(bytes);
    // Counted even without a limit, so one set later takes the last second into account at once.
    m_window.Add(m_window.Tick(), bytes);
    m_total.fetch_add(bytes, std::memory_order_relaxed);
    return S_OK;
}

HRESULT CSpeedController::GetSpeed(uint64_t* total, uint32_t* speed) noexcept {
    if (total != nullptr) *total = m_total.load(std::memory_order_relaxed);
    // Fifty slots of 20 ms make one second, so the sum is already bytes per second.
    if (speed != nullptr) {
        *speed = static_cast<uint32_t>(std::min<uint64_t>(m_window.Sum(m_window.Tick()), UINT32_MAX));
    }
    return S_OK;
}

HRESULT CSpeedController::Reset() noexcept {
    // The window is kept, so a reset gives no fresh allowance.
    m_total.store(0, std::memory_order_relaxed);
    return S_OK;
}

HRESULT CSpeedController::GetLimit(uint32_t withParent, uint32_t* limit) noexcept {
    if (limit == nullptr) return E_INVALIDARG;
    uint32_t value = m_limit.load(std::memory_order_relaxed);
    if (withParent != 0) {
        if (ISpeedController* parent = m_parent.load(std::memory_order_acquire)) {
            // Starts as unlimited, so a parent that leaves it unset cannot lower the result.
            uint32_t inherited = kUnlimited;
            parent->GetLimit(withParent, &inherited);
            value = std::min(value, inherited);
        }
    }
    *limit = value;
    return value == kUnlimited ? S_FALSE : S_OK;
}

HRESULT CSpeedController::SetLimit(uint32_t limit) noexcept {
    // kUnlimited passes through max unchanged and so removes the limit.
    m_limit.store(std::max(limit, kMinimumLimit), std::memory_order_relaxed);
    return S_OK;
}

}  // namespace mabrin
