#pragma once

// Lets any thread become a frame thread that it drives itself.

#include <cstdint>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/message_events.h"

namespace vesksdk {

// The frame thread's pump, seen by the thread that drives it. Its events face goes to the thread factory
// only: QueryInterface answers IThreadMessagePump alone.
class CFrameMessagePump1 final
    : public CComObject<CFrameMessagePump1, CMultiThreadModelObject, IThreadMessagePump, IVeskMessageEvents> {
public:
    CFrameMessagePump1(IVeskMessageEvents* events, bool keepThread) noexcept
        : m_events(events), m_keepThread(keepThread) {}
    ~CFrameMessagePump1() override;

    static std::span<const QIEntry> InterfaceTable() noexcept {
        static constexpr QIEntry kTable[] = {QIFace<CFrameMessagePump1, IThreadMessagePump>()};
        return kTable;
    }

    HRESULT WaitMessage(uint64_t item, uint64_t timeout) noexcept override;
    HRESULT PumpMessage(void* context) noexcept override;
    HRESULT IsRunning() noexcept override;
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override;

    IVeskMessageEvents* EventsFace() noexcept { return this; }
    // Takes the frame thread made for this pump and its pump face.
    HRESULT Bind(ITavrinThread* thread) noexcept;
    ITavrinThread* thread() const noexcept { return m_thread.get(); }

private:
    IVeskMessageEvents* m_events;  // not counted
    CInterfacePtr<IThreadMessagePump> m_pump;
    CInterfacePtr<ITavrinThread> m_thread;
    bool m_keepThread;
};

// A frame thread bound to the calling thread, which then loops WaitMessage/PumpMessage on the returned
// pump (one reference) and releases it when done; null on failure.
CFrameMessagePump1* NewFrameMessagePump(InstancesManager* manager, void* pParam1, uint32_t flags,
                                        IVeskMessageEvents* events) noexcept;

// Runs a frame thread's loop on the calling thread until it ends, delivering to handler.
HRESULT RunFrameThread(InstancesManager* manager, void* pParam1, uint32_t flags,
                       vesk_message_events_base* handler) noexcept;

}  // namespace vesksdk
