#pragma once

#include <atomic>
#include <span>
#include <vector>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/clock.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"
#include "tavrin/sdk/rate_window.h"

namespace mabrin {

// Bytes reported over the last second in 20-ms slots, counted without a lock by any number of threads: each
// slot is one word, its tick above its bytes, so the first writer of a new tick starts the slot afresh.
class CReportWindow {
public:
    static constexpr uint32_t kSlots = 50;
    static constexpr uint32_t kSlotMs = 20;

    explicit CReportWindow(vesksdk::CRateWindow::Clock clock) noexcept : m_clock(clock) {}

    uint64_t Tick() const noexcept { return m_clock() / 1000 / kSlotMs; }
    void Add(uint64_t tick, uint32_t bytes) noexcept;
    // Bytes of the kSlots ticks up to tick.
    uint64_t Sum(uint64_t tick) const noexcept;

private:
    vesksdk::CRateWindow::Clock m_clock;
    std::atomic<uint64_t> m_slots[kSlots] = {};
};

// Limits a byte rate over the last second, in grants of at most two 20-ms shares; a parent's limit applies
// too. Without a limit, Acquire and Update take no lock: the parent is read through a plain pointer (every
// parent ever set stays referenced until this controller goes, so a reader never meets a released one) and
// reports land in the lock-free window. The lock guards the parents' references and the grants not yet
// reported, which only a limit needs.
class CSpeedController final
    : public vesksdk::CComObject<CSpeedController, vesksdk::CMultiThreadModelObject, ISpeedController> {
public:
    static constexpr uint32_t kUnlimited = 0xFFFFFFFF;

    // parent may be null; clock is replaced by tests. Throws std::bad_alloc.
    explicit CSpeedController(ISpeedController* parent = nullptr,
                              vesksdk::CRateWindow::Clock clock = &vesksdk::GetMicroseconds);

    static std::span<const vesksdk::QIEntry> InterfaceTable() noexcept;

    HRESULT Get(uint32_t index, uint32_t depth, REFIID riid, void** ppv) noexcept override;
    HRESULT Set(uint32_t index, uint32_t depth, IUnknown* object) noexcept override;
    HRESULT Acquire(uint32_t bytes, uint32_t* granted) noexcept override;
    HRESULT Update(uint32_t bytes) noexcept override;
    HRESULT GetSpeed(uint64_t* total, uint32_t* speed) noexcept override;
    HRESULT Reset() noexcept override;
    HRESULT GetLimit(uint32_t withParent, uint32_t* limit) noexcept override;
    HRESULT SetLimit(uint32_t limit) noexcept override;

private:
    // Grants of this tick not reported yet; under the lock.
    uint64_t PendingLocked(uint64_t tick) noexcept;

    common::CMutex m_lock;
    std::atomic<ISpeedController*> m_parent{nullptr};
    std::vector<CInterfacePtr<ISpeedController>> m_parents;  // every parent ever set, each once
    CReportWindow m_window;
    std::atomic<uint64_t> m_total{0};
    std::atomic<uint32_t> m_limit{kUnlimited};
    uint64_t m_pendingTick = 0;
    uint64_t m_pending = 0;
};

// Keeps parent referenced in parents unless it is there already. Throws std::bad_alloc.
void KeepParent(std::vector<CInterfacePtr<ISpeedController>>& parents, ISpeedController* parent);

}  // namespace mabrin
