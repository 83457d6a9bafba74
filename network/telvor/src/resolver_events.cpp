#include "resolver_events.h"

#include <chrono>
#include <thread>

namespace telvor {

HRESULT CResolverEvents::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                   IUnknown** object) noexcept {
    // Counted before the target is read: Detach either sees the count or this call sees no target.
    m_running.fetch_add(1, std::memory_order_seq_cst);
    vesksdk::vesk_message_events_base* target = m_target.load(std::memory_order_seq_cst);
    const HRESULT answer =
        target != nullptr ? target->OnMessage(message, lparam1, lparam2, object) : E_NOTIMPL;
    m_running.fetch_sub(1, std::memory_order_release);
    return answer;
}

void CResolverEvents::Detach() noexcept {
    m_target.store(nullptr, std::memory_order_seq_cst);
    while (m_running.load(std::memory_order_acquire) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace telvor
