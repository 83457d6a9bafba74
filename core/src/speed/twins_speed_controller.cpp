/*
 * Puts two speed controllers in series, so that a transfer must pass both. What index 1 grants
 * becomes the request to index 0, whose answer goes back to the caller. Transferred bytes are
 * reported to both, while speed, limit and reset go to index 0 alone. Set can replace either
 * controller while transfers run, because the other calls pick up the pointer afresh through At.
 */
#include "speed/twins_speed_controller.h"

#include <mutex>

#include "speed/speed_chain.h"
#include "speed/speed_controller.h"

namespace mabrin {

CTwinsSpeedController::CTwinsSpeedController(ISpeedController* main, ISpeedController* second) {
    KeepParent(m_kept, main);
    KeepParent(m_kept, second);
    m_controllers[0].store(main, std::memory_order_release);
    m_controllers[1].store(second, std::memory_order_release);
}

HRESULT CTwinsSpeedController::Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr || index > 1) return E_INVALIDARG;
    *ppv = nullptr;
    ISpeedController* controller = At(index);
    if (controller == nullptr) return E_UNEXPECTED;
    return controller->QueryInterface(riid, ppv);
}

HRESULT CTwinsSpeedController::Set(uint32_t index, uint32_t, IUnknown* object) noexcept {
    if (index > 1) return E_INVALIDARG;
    CInterfaceQIPtr<ISpeedController> next(object);
    if (object != nullptr && !next) return E_INVALIDARG;
    if (WouldCloseLoop(next.get(), this)) return E_INVALIDARG;
    try {
        std::lock_guard guard(m_lock);
        // The reference is kept before the pointer is published, so At cannot yield a controller
        // that m_kept does not hold yet. If this step throws, the slot still has its old
        // controller.
        KeepParent(m_kept, next.get());
        m_controllers[index].store(next.get(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT CTwinsSpeedController::Acquire(uint32_t bytes, uint32_t* granted) noexcept {
    if (ISpeedController* second = At(1)) {
        // Starting from the full request covers a controller that answers S_OK without writing an
        // amount. If 1000 bytes are asked for and 400 allowed, index 0 is asked for 400.
        uint32_t allowed = bytes;
        if (second->Acquire(bytes, &allowed) != S_OK) {
            if (granted != nullptr) *granted = 0;
            return S_FALSE;
        }
        bytes = allowed;
    }
    if (ISpeedController* main = At(0)) return main->Acquire(bytes, granted);
    if (granted != nullptr) *granted = bytes;
    return S_OK;
}

HRESULT CTwinsSpeedController::Update(uint32_t bytes) noexcept {
    for (uint32_t index : {0u, 1u}) {
        if (ISpeedController* controller = At(index)) controller->Update(bytes);
    }
    return S_OK;
}

HRESULT CTwinsSpeedController::GetSpeed(uint64_t* total, uint32_t* speed) noexcept {
    if (ISpeedController* main = At(0)) return main->GetSpeed(total, speed);
    if (total != nullptr) *total = 0;
    if (speed != nullptr) *speed = 0;
    return S_FALSE;
}

HRESULT CTwinsSpeedController::Reset() noexcept {
    if (ISpeedController* main = At(0)) return main->Reset();
    return S_OK;
}

HRESULT CTwinsSpeedController::GetLimit(uint32_t withParent, uint32_t* limit) noexcept {
    if (ISpeedController* main = At(0)) return main->GetLimit(withParent, limit);
    return S_FALSE;
}

HRESULT CTwinsSpeedController::SetLimit(uint32_t limit) noexcept {
    if (ISpeedController* main = At(0)) return main->SetLimit(limit);
    return S_FALSE;
}

}  // namespace mabrin
