#pragma once

#include <atomic>
#include <cstdint>

#include "engine/message_engine.h"

namespace mabrin {

// The APC engine: records arrive as user APCs on the engine's thread; handle waits share one alertable wait
// (message-aware when flags are given) with slot 0, which holds the engine's own thread handle.
class CUapc : public CBaseMessagePump {
public:
    static constexpr uint32_t kSlots = 64;

    // flags 0: plain alertable waits; else the message-aware wait's flags (alertable forced, wait-all
    // dropped).
    explicit CUapc(uint32_t flags) noexcept;
    ~CUapc() override;

    HRESULT Associate(HANDLE handle, uint64_t reserved, uint64_t* out) noexcept override;
    uint64_t GetRoutine(uint8_t kind) noexcept override;
    void Wake() noexcept override;
    void CancelRequest(IUnknown* device, COverlappedex* record) noexcept override;
    HRESULT Wait(uint32_t milliseconds) noexcept override;
    HRESULT Arm(uint32_t first, COverlappedex* record, HANDLE handle) noexcept override;
    HRESULT PostRecord(COverlappedex* record) noexcept override;

    uint32_t WaitFlags() const noexcept { return m_waitFlags; }
    uint32_t SlotsInUse() const noexcept { return m_used; }

protected:
    void FlushQueued() noexcept override;
    void WakeForPosts() noexcept override;

private:
    struct Slot {
        COverlappedex* record;
        HANDLE handle;
    };

    static void RecordApc(ULONG_PTR data) noexcept;
    static void SweepApc(ULONG_PTR data) noexcept;
    static void EmptyApc(ULONG_PTR data) noexcept;
    static void IoRoutine(DWORD error, DWORD bytes, OVERLAPPED* overlapped) noexcept;
    // Takes slot i out of the table (the last slot moves into its place) and returns its record.
    COverlappedex* TakeSlot(uint32_t i) noexcept;
    void DropTrailingItem() noexcept;
    // Moves closed records, and those whose handle died, out of the table.
    void Sweep() noexcept;
    void CloseAllWaits() noexcept;
    // Runs the completion steps of up to kReadySize listed posts; the rest wait for the next turn, as a new
    // APC would.
    void RunPosts() noexcept;

    Slot m_slots[kSlots] = {};
    std::atomic<uint32_t> m_used{1};  // read by tests from other threads
    uint32_t m_capacity;
    uint32_t m_lastIndex = 0;
    bool m_servedHandle = false;  // the last wait handed out a handle wait
    uint32_t m_waitFlags;
    std::atomic<bool> m_running{true};
    // Posts skip the APC queue (an APC costs a lock and a wake; to oneself three system calls): they run in
    // the next Wait as their APC would have.
    CLookPacer m_pacer;
};

}  // namespace mabrin
