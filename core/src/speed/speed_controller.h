#pragma once

#include <atomic>
#include <span>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/clock.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"
#include "tavrin/sdk/rate_window.h"

namespace mabrin {

// Limits a byte rate over the last second, in grants of at most two 20-ms shares; a parent's limit applies
// too.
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
    // The parent with a reference of the caller's own: no lock is held while it is called.
    CInterfacePtr<ISpeedController> Parent();

    common::CMutex m_lock;
    CInterfacePtr<ISpeedController> m_parent;
    vesksdk::CRateWindow m_window;
    std::atomic<uint64_t> m_total{0};
    uint32_t m_limit = kUnlimited;
};

}  // namespace mabrin
