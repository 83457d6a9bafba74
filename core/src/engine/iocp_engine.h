#pragma once

#include <cstdint>
#include <vector>

#include "engine/message_engine.h"
#include "pal/io_types.h"

namespace mabrin {

// The completion-port engine: records arrive as packets (key = the engine, key 0 = stop) and are dequeued up
// to 16 at a time; handle waits are one-shot waits registered with the port.
class CIocp final : public CBaseMessagePump {
public:
    static constexpr uint32_t kBatch = EngineCounters::kBatchSizes;

    CIocp() noexcept;
    ~CIocp() override;
    bool Valid() const noexcept { return m_port != nullptr; }

    HRESULT Associate(HANDLE handle, uint64_t reserved, uint64_t* out) noexcept override;
    uint64_t GetRoutine(uint8_t kind) noexcept override;
    void Wake() noexcept override;
    void CancelRequest(IUnknown* device, COverlappedex* record) noexcept override;
    HRESULT Wait(uint32_t milliseconds) noexcept override;
    HRESULT Arm(uint32_t first, COverlappedex* record, HANDLE handle) noexcept override;
    HRESULT PostRecord(COverlappedex* record) noexcept override;

    size_t ArmedWaits() const noexcept { return m_armed.size(); }

protected:
    void FlushQueued() noexcept override;
    void WakeForPosts() noexcept override;

private:
    using BatchDequeue = BOOL (*)(HANDLE, OVERLAPPED_ENTRY*, ULONG, ULONG*, DWORD, BOOL) noexcept;

    // Takes up to kBatch packets; false when none came.
    bool Dequeue(uint32_t milliseconds, bool alertable, OVERLAPPED_ENTRY* entries, ULONG* count) noexcept;
    // One packet of a batch: a record, a wait of the caller's item, or a plain wake.
    void Take(const OVERLAPPED_ENTRY& entry, bool drain) noexcept;
    void Disarm(COverlappedex* record) noexcept;
    void CloseAllWaits() noexcept;
    // Hands up to kBatch listed posts to their completion steps, counted as one batch; none past the stop.
    void TakePosts() noexcept;
    // After the stop packet: the posts before the stop request, then E_ABORT.
    HRESULT EndOfStop() noexcept;

    HANDLE m_port;
    BatchDequeue m_batchDequeue;  // null when the layer hides it: one packet per wait then
    CancelIoCall m_cancelIoEx;
    std::vector<COverlappedex*> m_armed;  // handle waits registered with the port (one reference each)
    HANDLE m_item = nullptr;              // the caller's item for the next wait
    OVERLAPPED m_itemBlock{};
    bool m_itemArmed = false;
    bool m_itemFired = false;
    bool m_stopSeen = false;      // the stop packet came: later packets are drained
    bool m_postStopSeen = false;  // the stop came in the post list: later posts are drained
    CLookPacer m_pacer;
};

}  // namespace mabrin
