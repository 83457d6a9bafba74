#include "speed/speed_controller.h"

#include <algorithm>
#include <mutex>

#include "speed/speed_chain.h"

namespace mabrin {

namespace {

constexpr uint32_t kSlots = 50;
constexpr uint32_t kSlotMs = 20;
constexpr uint32_t kMinimumLimit = 1024;

}  // namespace

CSpeedController::CSpeedController(ISpeedController* parent, vesksdk::CRateWindow::Clock clock)
    : m_parent(parent), m_window(kSlots, kSlotMs, clock) {}

std::span<const vesksdk::QIEntry> CSpeedController::InterfaceTable() noexcept {
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CSpeedController, ISpeedController>(),
        vesksdk::QIFace<CSpeedController, IObjectHolder, ISpeedController>(),
    };
    return kTable;
}

CInterfacePtr<ISpeedController> CSpeedController::Parent() {
    std::lock_guard guard(m_lock);
    return m_parent;
}

HRESULT CSpeedController::Get(uint32_t index, uint32_t depth, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr) return E_INVALIDARG;
    if (index != 0) return E_NOTIMPL;
    *ppv = nullptr;
    const CInterfacePtr<ISpeedController> parent = Parent();
    if (!parent) return S_FALSE;
    if (depth == 0) return parent->QueryInterface(riid, ppv);
    return parent->Get(0, depth - 1, riid, ppv);
}

HRESULT CSpeedController::Set(uint32_t index, uint32_t depth, IUnknown* object) noexcept {
    if (index != 0) return E_NOTIMPL;
    if (depth != 0) {
        if (const CInterfacePtr<ISpeedController> parent = Parent()) return parent->Set(0, depth - 1, object);
    }
    CInterfaceQIPtr<ISpeedController> next(object);
    if (object != nullptr && !next) return S_FALSE;
    if (WouldCloseLoop(next.get(), this)) return E_INVALIDARG;
    CInterfacePtr<ISpeedController> old;
    {
        std::lock_guard guard(m_lock);
        old = std::move(m_parent);
        m_parent.Attach(next.Detach());
    }
    return S_OK;  // the old parent is released here, outside the lock
}

HRESULT CSpeedController::Acquire(uint32_t bytes, uint32_t* granted) noexcept {
    if (bytes == 0) return S_OK;
    if (const CInterfacePtr<ISpeedController> parent = Parent()) {
        uint32_t allowed = 0;
        if (parent->Acquire(bytes, &allowed) != S_OK) {
            if (granted != nullptr) *granted = allowed;
            return S_FALSE;
        }
        bytes = allowed;
    }
    std::lock_guard guard(m_lock);
    if (m_limit == kUnlimited) {
        m_window.Add(bytes, true);
        if (granted != nullptr) *granted = bytes;
        return S_OK;
    }
    const uint64_t used = m_window.Get(true);
    if (used >= m_limit) {
        if (granted != nullptr) *granted = 0;
        return S_FALSE;
    }
    // Two 20-ms shares of the per-second limit at most; 64 bits, as limit * 2 overflows 32.
    const uint64_t share = static_cast<uint64_t>(m_limit) * 2 / kSlots;
    const auto grant = static_cast<uint32_t>(std::min<uint64_t>({bytes, m_limit - used, share}));
    m_window.Add(grant, true);
    if (granted != nullptr) *granted = grant;
    return S_OK;
}

HRESULT CSpeedController::Update(uint32_t bytes) noexcept {
    if (bytes == 0) return S_FALSE;
    if (const CInterfacePtr<ISpeedController> parent = Parent()) parent->Update(bytes);
    std::lock_guard guard(m_lock);
    m_window.Add(bytes, false);
    m_total.fetch_add(bytes, std::memory_order_relaxed);
    return S_OK;
}

HRESULT CSpeedController::GetSpeed(uint64_t* total, uint32_t* speed) noexcept {
    if (total != nullptr) *total = m_total.load(std::memory_order_relaxed);
    if (speed != nullptr) {
        std::lock_guard guard(m_lock);
        *speed = static_cast<uint32_t>(std::min<uint64_t>(m_window.Get(false), UINT32_MAX));
    }
    return S_OK;
}

HRESULT CSpeedController::Reset() noexcept {
    std::lock_guard guard(m_lock);
    m_total.store(0, std::memory_order_relaxed);
    return S_OK;
}

HRESULT CSpeedController::GetLimit(uint32_t withParent, uint32_t* limit) noexcept {
    if (limit == nullptr) return E_INVALIDARG;
    uint32_t value = 0;
    {
        std::lock_guard guard(m_lock);
        value = m_limit;
    }
    if (withParent != 0) {
        if (const CInterfacePtr<ISpeedController> parent = Parent()) {
            uint32_t inherited = kUnlimited;
            parent->GetLimit(withParent, &inherited);
            value = std::min(value, inherited);
        }
    }
    *limit = value;
    return value == kUnlimited ? S_FALSE : S_OK;
}

HRESULT CSpeedController::SetLimit(uint32_t limit) noexcept {
    std::lock_guard guard(m_lock);
    m_limit = std::max(limit, kMinimumLimit);
    return S_OK;
}

}  // namespace mabrin
