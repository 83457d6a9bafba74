#pragma once

// The resolver's events sink as the pool, its system-resolver step and the DNS plug-in see it. Unlike the
// SDK's adapter it does not serialise calls: the tick, a plug-in answer and a host's Commit each take the
// resolver's own lock, and a second lock around every call would be taken in the opposite order whenever
// the plug-in answers from inside Commit.

#include <atomic>

#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/message_events.h"

namespace telvor {

class CResolverEvents final
    : public vesksdk::CComObject<CResolverEvents, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CResolverEvents(vesksdk::vesk_message_events_base* target) noexcept : m_target(target) {}

    // E_NOTIMPL once detached.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    // Silences the sink and returns once no call is running. Never called from one of those calls.
    void Detach() noexcept;

private:
    std::atomic<vesksdk::vesk_message_events_base*> m_target;
    std::atomic<int32_t> m_running{0};
};

}  // namespace telvor
