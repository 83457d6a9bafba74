/*
 * Passes event callbacks on to handlers whose lifetime differs from that of the reference-counted
 * objects receiving them. An owner holds an adapter that points back at it; clearing that pointer
 * stops delivery while others may still hold the adapter. The adapter's lock is held for the
 * length of a callback, which lets a detaching owner wait for one in progress.
 */
#include "tavrin/sdk/message_events.h"

#include <chrono>
#include <thread>

#include "tavrin/codes.h"

namespace vesksdk {

HRESULT vesk_message_events_base::OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept {
    return E_NOTIMPL;
}

vesk_message_events_impl::vesk_message_events_impl() : m_adapter(new CVeskMessageEvent1(this)) {
    m_adapter->AddRef();
}

vesk_message_events_impl::~vesk_message_events_impl() {
    // Others may still hold the adapter after this release, so its pointer to the dying owner is
    // cleared first.
    m_adapter->SetTarget(nullptr);
    m_adapter->Release();
}

IVeskMessageEvents* vesk_message_events_impl::GetMessageEvents() const noexcept { return m_adapter; }

void vesk_message_events_impl::SetTarget(vesk_message_events_impl* target) noexcept {
    m_adapter->SetTarget(target);
}

// The order matters: clearing the target stops new deliveries, Shutdown ends the source, and the
// wait then covers a callback that had already read the old target.
void vesk_message_events_impl::Detach(ITavrin* frame) noexcept {
    m_adapter->SetTarget(nullptr);
    if (frame != nullptr) frame->Shutdown();
    m_adapter->WaitIdle();
}

HRESULT CVeskMessageEvent1::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                      IUnknown** object) noexcept {
    // Held until the target returns, because WaitIdle takes a free lock as proof that no callback
    // is running.
    common::CMutexGuard guard(m_lock);
    vesk_message_events_impl* target = m_target.load(std::memory_order_acquire);
    if (target == nullptr) return E_NOTIMPL;
    return target->OnMessage(message, lparam1, lparam2, object);
}

void CVeskMessageEvent1::SetTarget(vesk_message_events_impl* target) noexcept {
    m_target.store(target, std::memory_order_release);
}

void CVeskMessageEvent1::WaitIdle() noexcept {
    // Re-entrant: on the thread of a running callback this succeeds at once.
    while (!m_lock.TryEnter()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_lock.Leave();
}

CVeskMessageEvent2::CVeskMessageEvent2(int32_t count, vesk_message_events_base* handler, bool keep) noexcept
    : m_handler(handler), m_keep(keep) {
    // The creator chooses how many references it starts with; zero or a negative count adds none.
    for (int32_t i = 0; i < count; ++i) AddRef();
}

HRESULT CVeskMessageEvent2::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                      IUnknown** object) noexcept {
    if (message == MSG_REQUEST) {
        return m_handler != nullptr ? m_handler->OnMessage(message, lparam1, lparam2, object) : E_NOTIMPL;
    }
    if (message != MSG_STATE) return E_NOTIMPL;
    if (lparam2 != 0) {
        // A start: a null slot or a null object clears what is kept.
        if (m_keep) m_kept = object != nullptr ? *object : nullptr;
        if (m_handler != nullptr) m_handler->OnMessage(message, lparam1, lparam2, object);
        return S_OK;
    }
    // The handler runs before m_kept is cleared, so the kept object is still there while the end
    // is being handled.
    if (m_handler != nullptr) m_handler->OnMessage(message, lparam1, 0, object);
    m_kept = nullptr;
    return S_OK;
}

CVeskMessageEvent3::CVeskMessageEvent3(int32_t count, vesk_message_events_base* handler) noexcept
    : m_handler(handler) {
    for (int32_t i = 0; i < count; ++i) AddRef();
}

}  // namespace vesksdk
