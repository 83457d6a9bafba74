#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "engine/post_list.h"
#include "operation/io_area.h"
#include "tavrin/interfaces.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/mutex.h"
#include "tavrin/types.h"
#include "tavrin/wire_values.h"

namespace mabrin {

class CBaseMessagePump;
class CRecordList;
class CThreadWaiter;

// Bits of COverlappedex::flags.
inline constexpr uint8_t kRecRequestOutstanding = 0x01;
inline constexpr uint8_t kRecQueued = 0x02;
inline constexpr uint8_t kRecOwnRecord = 0x04;
inline constexpr uint8_t kRecType1 = 0x08;
inline constexpr uint8_t kRecOneShot = 0x10;
inline constexpr uint8_t kRecTimerArmed = 0x20;
inline constexpr uint8_t kRecCompleted = 0x40;
inline constexpr uint8_t kRecClosed = 0x80;
// Bits of COverlappedex::flags2.
inline constexpr uint8_t kRecCallerThreadSteps = 0x01;
inline constexpr uint8_t kRecCallerLoopWaits = 0x04;
inline constexpr uint8_t kRecSyncWaiter = 0x08;
inline constexpr uint8_t kRecLastStepAnswered1 = 0x10;
inline constexpr uint8_t kRecHoldsEngine = 0x20;  // an operation's own record keeps its engine

// A step kind with bit 4 set (except 18) waits on a handle.
constexpr bool IsHandleWaitKind(uint8_t kind) noexcept {
    return (kind & STEP_HANDLE_WAIT_BIT) != 0 && kind != STEP_DEVICE_WAIT;
}

// The completion record: what an engine hands out and the pump delivers. Fields keep their documented order;
// the engines reach a record only through the request block and the operations below.
class COverlappedex {
public:
    COverlappedex() noexcept = default;
    virtual ~COverlappedex();
    COverlappedex(const COverlappedex&) = delete;
    COverlappedex& operator=(const COverlappedex&) = delete;

    uint32_t AddRef() noexcept {
        return static_cast<uint32_t>(m_count.fetch_add(1, std::memory_order_relaxed) + 1);
    }
    // The last reference of a linked record first removes both links under the global lock, so nobody
    // reaches the record through a link while it dies.
    uint32_t Release() noexcept;

    // Records come from the record cache: a post in steady state allocates nothing.
    static void* operator new(size_t size);
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* block) noexcept;

    // Makes a message record (count 0): message, parameters, a sink and an object, each with a reference.
    static COverlappedex* NewMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                     IVeskMessageEvents* sink, IUnknown* object) noexcept;
    static COverlappedex* FromOverlapped(OVERLAPPED* overlapped) noexcept;
    static COverlappedex* FromPostLink(PostLink* link) noexcept;

    // Completion step: true when the record is to be delivered, false when it is consumed.
    bool Complete() noexcept;
    // Delivery on the engine's thread; the record is closed and its contents released afterwards.
    void Deliver() noexcept;
    void DeliverHandleWait() noexcept;
    // Delivery of a plain message record that is Alone: no lock, and the sink's reference is the record's
    // own.
    void DeliverAlone() noexcept;
    // Closes the record: error 1223, closed mark; a pending request or record timer is cancelled. A record
    // neither completed nor queued also loses its links, closes its downstream record and, when it is an
    // operation's own record, lets the operation go. listed false: see CloseRecord.
    void Close(bool listed = true) noexcept;
    // Closes an unclaimed completed object, sets the waiter's event and lets go of sink, object, completed
    // object and device.
    void ReleaseContents() noexcept;
    // A record dropped at a stop: closed and emptied; an awaiting upstream record is sent back with 1223.
    void Drain() noexcept;

    // Links: `down` becomes downstream of `up`, under the global lock. False when refused: `up` closed or
    // already with a downstream record, `down` running its steps on the caller's thread, a link that would
    // close a loop, or two upstream chains that would have to merge.
    static bool Link(COverlappedex* up, COverlappedex* down) noexcept;
    // which: 1 downstream, 2 upstream (bits may be combined).
    void Unlink(uint32_t which) noexcept;
    // The downstream (1) or upstream (2) record with a reference, unlinked when asked. claim (upstream
    // only): the taker completes that record, so its bind time-out, when it falls due, leaves it alone.
    COverlappedex* Take(uint32_t which, bool unlink, bool claim = false) noexcept;
    // A bind time-out that fell due: false when the record was claimed from its destination already;
    // otherwise its downstream record, if any, is taken (unlinked) into *downstream.
    bool TakeForTimeOut(COverlappedex** downstream) noexcept;
    // A new bind: no earlier claim counts (under the global lock; Link does it too).
    void ForgetClaim() noexcept;
    // An unlocked look: true when the record has a downstream (1) or upstream (2) link.
    bool HasLinks(uint32_t which) const noexcept;
    // True when the caller's reference is the only way to the record: one reference, no link, no record timer
    // (the timer manager keeps its record without a reference). Its fields need no lock then. A plain message
    // record of IThread::Post is alone from its post to the end of its delivery.
    bool Alone() const noexcept {
        return m_count.load(std::memory_order_acquire) == 1 && !HasLinks(3) &&
               (m_flags & kRecTimerArmed) == 0;
    }

    // Locked reads and writes for callers that do not hold the record lock.
    uint8_t Flags() noexcept;
    uint32_t ErrorCode() noexcept;
    void SetErrorCode(uint32_t code) noexcept;
    // The thread that waits for this record's delivery (null: none). Whoever wakes it holds the lock.
    void SetWaiter(CThreadWaiter* waiter) noexcept;

    // The record lock guards the flags, the error code, the waiter and the contents below. Lock order: the
    // record lock, then the global lock, then the engine lock; a frame or pool lock may also be taken under
    // it. Never a record lock under the global or an engine lock. Of two records: the source (upstream)
    // before the destination.
    common::CMutex& Lock() noexcept { return m_lock; }

    // The request block and the post link: their addresses lead back to the record.
    OVERLAPPED& Request() noexcept { return m_overlapped; }
    PostLink& PostEntry() noexcept { return m_postLink; }

    // The accessors below do not lock: the caller holds the record lock, or nobody else reaches the record
    // yet (it is being made) or any more (it is Alone). Kind, engine, message and parameters are set while
    // the record is made or under its lock, and read by the thread that runs or delivers it.
    uint8_t Kind() const noexcept { return m_kind; }
    void SetKind(uint8_t kind) noexcept { m_kind = kind; }
    CBaseMessagePump* Engine() const noexcept { return m_engine; }
    void SetEngine(CBaseMessagePump* engine) noexcept { m_engine = engine; }
    uint32_t Message() const noexcept { return m_message; }
    void SetMessage(uint32_t message) noexcept { m_message = message; }
    uint64_t Param1() const noexcept { return m_lparam1; }
    void SetParam1(uint64_t value) noexcept { m_lparam1 = value; }
    uint64_t Param2() const noexcept { return m_lparam2; }
    void SetParam2(uint64_t value) noexcept { m_lparam2 = value; }

    uint8_t FlagsLocked() const noexcept { return m_flags; }
    // Sets the bits of `set`, then clears those of `clear`.
    void ChangeFlagsLocked(uint8_t set, uint8_t clear = 0) noexcept {
        m_flags = static_cast<uint8_t>((m_flags | set) & ~clear);
    }
    uint8_t Flags2Locked() const noexcept { return m_flags2; }
    void ChangeFlags2Locked(uint8_t set, uint8_t clear = 0) noexcept {
        m_flags2 = static_cast<uint8_t>((m_flags2 | set) & ~clear);
    }
    uint8_t BindFlagsLocked() const noexcept { return m_bindFlags; }
    void SetBindFlagsLocked(uint8_t flags) noexcept { m_bindFlags = flags; }
    uint32_t ErrorCodeLocked() const noexcept { return m_errorCode; }
    void SetErrorCodeLocked(uint32_t code) noexcept { m_errorCode = code; }
    CThreadWaiter* WaiterLocked() const noexcept { return m_waiter; }
    // The frame that lists the record (no reference).
    CRecordList* FrameLocked() const noexcept { return m_frame; }
    void SetFrameLocked(CRecordList* frame) noexcept { m_frame = frame; }
    // Neighbours in the frame's list of message records: under the frame's lock, not the record's.
    COverlappedex*& MessagePrevLocked() noexcept { return m_messagePrev; }
    COverlappedex*& MessageNextLocked() noexcept { return m_messageNext; }

    // The contents, each with the record's reference. The plain getters lend the pointer (lock held);
    // ...Ref takes a reference under the record lock; Exchange... puts a new value and hands the old one
    // out, to be released after the lock is left.
    IVeskMessageEvents* SinkLocked() const noexcept { return m_sink.get(); }
    CInterfacePtr<IVeskMessageEvents> SinkRef() noexcept { return RefUnderLock(m_sink); }
    CInterfacePtr<IVeskMessageEvents> ExchangeSinkLocked(CInterfacePtr<IVeskMessageEvents> sink) noexcept {
        return std::exchange(m_sink, std::move(sink));
    }
    IUnknown* ObjectLocked() const noexcept { return m_object.get(); }
    CInterfacePtr<IUnknown> ObjectRef() noexcept { return RefUnderLock(m_object); }
    CInterfacePtr<IUnknown> ExchangeObjectLocked(CInterfacePtr<IUnknown> object) noexcept {
        return std::exchange(m_object, std::move(object));
    }
    // The object's slot as the sinks get it: a sink may keep, release or replace what it holds.
    IUnknown** ObjectSlot() noexcept { return m_object.InOut(); }
    IUnknown* CompletedObjectLocked() const noexcept { return m_completedObject.get(); }
    CInterfacePtr<IUnknown> CompletedObjectRef() noexcept { return RefUnderLock(m_completedObject); }
    CInterfacePtr<IUnknown> ExchangeCompletedObjectLocked(CInterfacePtr<IUnknown> object) noexcept {
        return std::exchange(m_completedObject, std::move(object));
    }
    IUnknown* DeviceLocked() const noexcept { return m_device.get(); }
    CInterfacePtr<IUnknown> DeviceRef() noexcept { return RefUnderLock(m_device); }
    CInterfacePtr<IUnknown> ExchangeDeviceLocked(CInterfacePtr<IUnknown> device) noexcept {
        return std::exchange(m_device, std::move(device));
    }
    IUnknown* AddressBufferLocked() const noexcept { return m_addressBuffer.get(); }
    CInterfacePtr<IUnknown> AddressBufferRef() noexcept { return RefUnderLock(m_addressBuffer); }
    CInterfacePtr<IUnknown> ExchangeAddressBufferLocked(CInterfacePtr<IUnknown> buffer) noexcept {
        return std::exchange(m_addressBuffer, std::move(buffer));
    }
    // The operation's buffer area, once operations exist.
    OSBUFFER_IOPARAM* AreaLocked() const noexcept { return m_area.get(); }
    CInterfacePtr<OSBUFFER_IOPARAM> ExchangeAreaLocked(CInterfacePtr<OSBUFFER_IOPARAM> area) noexcept {
        return std::exchange(m_area, std::move(area));
    }

    // Links, for a walk under the global lock.
    COverlappedex* UpstreamGlobalLocked() const noexcept { return m_upstream; }
    COverlappedex* DownstreamGlobalLocked() const noexcept { return m_downstream; }

private:
    template <class T>
    CInterfacePtr<T> RefUnderLock(const CInterfacePtr<T>& slot) noexcept {
        common::CMutexGuard guard(m_lock);
        return slot;
    }

    common::CMutex m_lock;  // the record lock: before the global, engine, frame and pool locks (see Lock)
    OVERLAPPED m_overlapped{};
    CThreadWaiter* m_waiter = nullptr;
    PostLink m_postLink;  // queued to an engine's post list
    uint8_t m_kind = 0;
    uint8_t m_flags = 0;
    uint8_t m_flags2 = 0;
    uint8_t m_bindFlags = 0;
    CInterfacePtr<OSBUFFER_IOPARAM> m_area;
    uint32_t m_errorCode = 0;
    uint32_t m_message = 0;
    uint64_t m_lparam1 = 0;
    uint64_t m_lparam2 = 0;
    CBaseMessagePump* m_engine = nullptr;
    CInterfacePtr<IUnknown> m_object;
    CInterfacePtr<IUnknown> m_completedObject;
    CInterfacePtr<IUnknown> m_device;
    CInterfacePtr<IUnknown> m_addressBuffer;
    CInterfacePtr<IVeskMessageEvents> m_sink;
    CRecordList* m_frame = nullptr;
    // Neighbours in the frame's list of message records, under the frame's lock.
    COverlappedex* m_messagePrev = nullptr;
    COverlappedex* m_messageNext = nullptr;
    // Under the global lock; stored atomically, so a record's unlocked look at its own links is safe.
    COverlappedex* m_upstream = nullptr;
    COverlappedex* m_downstream = nullptr;
    bool m_claimed = false;  // under the global lock: taken from its destination to be completed
    std::atomic<int32_t> m_count{0};
};

// The one global lock: it guards the frame-thread map and every link between records. Taken after a record
// lock, before an engine lock; never a record lock under it.
common::CMutex& GlobalLock() noexcept;

}  // namespace mabrin
