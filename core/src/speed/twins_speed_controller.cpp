#include "speed/twins_speed_controller.h"

#include <mutex>

#include "speed/speed_chain.h"

namespace mabrin {

CTwinsSpeedController::CTwinsSpeedController(ISpeedController* main, ISpeedController* second) noexcept
    : m_controllers{main, second} {}

CInterfacePtr<ISpeedController> CTwinsSpeedController::At(uint32_t index) {
    std::lock_guard guard(m_lock);
    return m_controllers[index];
}

HRESULT CTwinsSpeedController::Get(uint32_t index, uint32_t, REFIID riid, void** ppv) noexcept {
    if (ppv == nullptr || index > 1) return E_INVALIDARG;
    *ppv = nullptr;
    const CInterfacePtr<ISpeedController> controller = At(index);
    if (!controller) return E_UNEXPECTED;
    return controller->QueryInterface(riid, ppv);
}

HRESULT CTwinsSpeedController::Set(uint32_t index, uint32_t, IUnknown* object) noexcept {
    if (index > 1) return E_INVALIDARG;
    CInterfaceQIPtr<ISpeedController> next(object);
    if (object != nullptr && !next) return E_INVALIDARG;
    if (WouldCloseLoop(next.get(), this)) return E_INVALIDARG;
    CInterfacePtr<ISpeedController> old;
    {
        std::lock_guard guard(m_lock);
        old = std::move(m_controllers[index]);
        m_controllers[index].Attach(next.Detach());
    }
    return S_OK;
}

HRESULT CTwinsSpeedController::Acquire(uint32_t bytes, uint32_t* granted) noexcept {
    if (const CInterfacePtr<ISpeedController> second = At(1)) {
        uint32_t allowed = bytes;
        if (second->Acquire(bytes, &allowed) != S_OK) {
            if (granted != nullptr) *granted = 0;
            return S_FALSE;
        }
        bytes = allowed;
    }
    if (const CInterfacePtr<ISpeedController> main = At(0)) return main->Acquire(bytes, granted);
    if (granted != nullptr) *granted = bytes;
    return S_OK;
}

HRESULT CTwinsSpeedController::Update(uint32_t bytes) noexcept {
    for (uint32_t index : {0u, 1u}) {
        if (const CInterfacePtr<ISpeedController> controller = At(index)) controller->Update(bytes);
    }
    return S_OK;
}

HRESULT CTwinsSpeedController::GetSpeed(uint64_t* total, uint32_t* speed) noexcept {
    if (const CInterfacePtr<ISpeedController> main = At(0)) return main->GetSpeed(total, speed);
    if (total != nullptr) *total = 0;
    if (speed != nullptr) *speed = 0;
    return S_FALSE;
}

HRESULT CTwinsSpeedController::Reset() noexcept {
    if (const CInterfacePtr<ISpeedController> main = At(0)) return main->Reset();
    return S_OK;
}

HRESULT CTwinsSpeedController::GetLimit(uint32_t withParent, uint32_t* limit) noexcept {
    if (const CInterfacePtr<ISpeedController> main = At(0)) return main->GetLimit(withParent, limit);
    return S_FALSE;
}

HRESULT CTwinsSpeedController::SetLimit(uint32_t limit) noexcept {
    if (const CInterfacePtr<ISpeedController> main = At(0)) return main->SetLimit(limit);
    return S_FALSE;
}

}  // namespace mabrin
