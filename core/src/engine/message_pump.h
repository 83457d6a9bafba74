#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/message_engine.h"
#include "pal/messages.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/model_object.h"

namespace mabrin {

class COverlappedex;
class CTavrinThread;

// The message pump of a frame thread: waits through its engine, then hands out a window message, a timer
// that fell due, or a completion record.
class CVeskMessagePump final
    : public vesksdk::CComObject<CVeskMessagePump, vesksdk::CMultiThreadModelObject, IThreadMessagePump> {
public:
    // holdSink: the factory runs the loop on a thread of its own, so the stop may come after the host let its
    // last reference go (another holder of the frame thread released it later); the sink is kept until then.
    CVeskMessagePump(std::unique_ptr<CBaseMessagePump> engine, IVeskMessageEvents* events, void* param1,
                     bool holdSink) noexcept;
    ~CVeskMessagePump() override;

    HRESULT WaitMessage(uint64_t item, uint64_t timeout) noexcept override;
    HRESULT PumpMessage(void* context) noexcept override;
    HRESULT IsRunning() noexcept override;

    CBaseMessagePump* Engine() const noexcept { return m_engine.get(); }
    void* Param1() const noexcept { return m_param1; }
    // The frame thread that registers at the first wait; cleared (under the global lock) when it dies.
    void SetFrameThread(CTavrinThread* thread) noexcept { m_thread = thread; }
    // Under the global lock: the frame thread is going; a registration after this fails.
    void Abandon() noexcept;

    HRESULT PostToEngine(COverlappedex* record, bool addRef) noexcept;
    // 0, or 1 when the timer manager refuses.
    HRESULT CreateTimer(uint64_t id, uint64_t value, void* sink, uint64_t timeout, bool cyclic) noexcept;
    void DeleteTimer(uint64_t id, void* sink) noexcept;
    void DeleteAllTimers(void* sink) noexcept;

private:
    enum class State { kStarting, kRunning, kStopped };

    HRESULT Register() noexcept;
    void StopDelivered() noexcept;
    // Asks the timer manager again; true (with the sequence noted) when the first timer is due.
    bool TimerDueNow() noexcept;
    static void TimerRoutine(void* arg, DWORD, DWORD) noexcept;

    EnginePtr m_engine;
    IVeskMessageEvents*
        m_sink;  // with a reference only when m_sinkHeld; forgotten once the stop is delivered
    bool m_sinkHeld;
    void* m_param1;
    CTavrinThread* m_thread = nullptr;
    bool m_abandoned = false;  // guarded by the global lock
    std::atomic<State> m_state{State::kStarting};
    HANDLE m_timer = nullptr;
    std::atomic<bool> m_timerFired{false};
    MSG m_msg{};
    COverlappedex* m_current = nullptr;
    uint32_t m_dueSequence = 0;
    bool m_timerDue = false;
    uint32_t m_handedOut = 0;
    uint32_t m_overdueRun = 0;  // overdue timers handed out since the engine's last wait
};

}  // namespace mabrin
