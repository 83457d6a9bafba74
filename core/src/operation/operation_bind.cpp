// ITavrinThread::BindVeskIoOperation: one operation completes when another does, or with 1460 at a time-out.
#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/message_engine.h"
#include "engine/tavrin_thread.h"
#include "engine/timer_manager.h"
#include "operation/io_area.h"
#include "operation/operation_delivery.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/log_line.h"

namespace mabrin {
namespace {

// Binds two operation records so that the completion of the source can carry on to the
// destination, and can arm a time-out on the source. BindVeskIoOperation resolves both operations
// to their records, checks their state under the source's lock and then the destination's, links
// them, and has HandOver share or move buffers, address and device. The low byte of the flags
// stays on the destination for its later delivery, while the higher bits act during the call. The
// timer comes last, under the source's lock.
constinit vesksdk::CModuleLogger g_logger("CTavrinThread");

constexpr uint32_t kBindNoLink = 1u << 30;
constexpr uint32_t kBindDropTimeout = 1u << 31;
constexpr uint32_t kBindShareAddress = 0x10000;
constexpr uint32_t kBindShareArea = 0x20000;
constexpr uint32_t kBindMoveDevice = 0x40000;
constexpr uint32_t kBindCopyEntries = 0x80000;
constexpr uint32_t kBindAttachBuffer = 0x2;
// The key under which the source's buffer hangs on the destination's; delivery clears the
// attachment under the same value, so the two must agree.
constexpr uint32_t kAttachKey = 0xFFFFFFFF;

// What the destination takes over from the source; both records' locks are held.
void HandOver(IVeskIoOperation* src, IVeskIoOperation* dst, COverlappedex* s, COverlappedex* d,
              uint32_t flags) noexcept {
    // Bit 30 turns sharing into moving: exchanging with null empties the source's field, whereas
    // otherwise both records hold a reference.
    const bool move = (flags & kBindNoLink) != 0;
    // Each field is shared (with bit 30: moved); what the destination held before goes.
    if ((flags & kBindShareAddress) != 0) {
        d->ExchangeAddressBufferLocked(move ? s->ExchangeAddressBufferLocked(nullptr)
                                            : CInterfacePtr<IUnknown>(s->AddressBufferLocked()));
    }
    // With this bit the share-area bit changes meaning: the destination gets the source's buffer
    // object in its own area, not the area itself. Without the share-area bit, the destination
    // keeps its own buffer and the source's is attached to it.
    if ((flags & kBindAttachBuffer) != 0) {
        CInterfacePtr<IBuffer> buffer;
        if (src->GetIoBufferObject(0, buffer.put(), nullptr) == S_OK) {
            if ((flags & kBindShareArea) != 0) {
                dst->SetIoBufferObject(0, buffer.get());
            } else {
                CInterfacePtr<IBuffer> own;
                if (dst->GetIoBufferObject(0, own.put(), nullptr) == S_OK)
                    own->SetObject(kAttachKey, buffer.get());
            }
        }
    } else if ((flags & kBindShareArea) != 0) {
        d->ExchangeAreaLocked(move ? s->ExchangeAreaLocked(nullptr)
                                   : CInterfacePtr<OSBUFFER_IOPARAM>(s->AreaLocked()));
    }
    // The device is moved even without bit 30, so the source has none afterwards.
    if ((flags & kBindMoveDevice) != 0) {
        d->ExchangeDeviceLocked(s->ExchangeDeviceLocked(nullptr));
    }
    // A shared area is already the same entries and counters.
    if ((flags & kBindCopyEntries) != 0 && s->AreaLocked() != d->AreaLocked()) {
        if (OSBUFFER_IOPARAM* from = s->AreaLocked()) {
            void* made = nullptr;
            // Room is at least 3: a count of 0 asks for 3, a count of 5 asks for 5. If this fails,
            // the entries and counters are not copied and the bind still goes on.
            if (dst->ResetIoBuffers(std::max(from->area.count, OSBUFFER_IOPARAM::kMinimumRoom), &made) ==
                S_OK) {
                OSBUFFER_IOPARAM* to = d->AreaLocked();
                // Copies the descriptors, not the bytes they describe.
                if (from->area.count != 0)
                    std::memcpy(to->area.entries, from->area.entries,
                                sizeof(IoBufferEntry) * from->area.count);
                to->area.transferred = from->area.transferred;
                to->area.fileBytes = from->area.fileBytes;
                to->area.size = from->area.size;
                to->area.minimum = from->area.minimum;
                to->area.count = from->area.count;
            }
        }
    }
    // Clearing before setting makes the destination's bit equal the source's, whether on or off;
    // its other bits stay.
    d->ChangeFlags2Locked(0, kRecCallerThreadSteps);
    d->ChangeFlags2Locked(s->Flags2Locked() & kRecCallerThreadSteps);
}

}  // namespace

HRESULT CTavrinThread::BindVeskIoOperation(IVeskIoOperation* lpSrcVeskIoOperation,
                                           IVeskIoOperation* lpDstVeskIoOperation, uint32_t flags,
                                           int32_t timeout) noexcept {
    VESK_LOG(g_logger, 3,
             "BindVeskIoOperation: lpSrcVeskIoOperation="
                 << vesksdk::Ptr(lpSrcVeskIoOperation) << ", lpDstVeskIoOperation="
                 << vesksdk::Ptr(lpDstVeskIoOperation) << ", flags=" << flags << ", timeout=" << timeout);
    COverlappedex* s = RecordOfOperation(lpSrcVeskIoOperation);
    if (s == nullptr) return E_INVALIDARG;
    COverlappedex* d = nullptr;
    if (lpDstVeskIoOperation != nullptr) {
        d = RecordOfOperation(lpDstVeskIoOperation);
        // An operation bound to itself would wait for its own completion.
        if (d == nullptr || d == s) return E_INVALIDARG;
    }
    // Reads the flags without locking, so the caller must hold that record's lock.
    auto refuse = [&](const char* which, IVeskIoOperation* op, COverlappedex* record) {
        VESK_LOG(g_logger, 5,
                 vesksdk::ObjectTag(static_cast<ITavrinThread*>(this))
                     << which << vesksdk::Ptr(op) << ".flags=" << int{record->FlagsLocked()});
        return S_FALSE;
    };
    common::CMutexGuard guard(s->Lock());
    constexpr uint8_t kBusy = kRecQueued | kRecClosed;
    if (d != nullptr) {
        if ((s->FlagsLocked() & kBusy) != 0)
            return refuse("Bind Src.IVeskIoOperation: ", lpSrcVeskIoOperation, s);
        common::CMutexGuard destination(d->Lock());
        if ((d->FlagsLocked() & kBusy) != 0)
            return refuse("Bind Dst.IVeskIoOperation: ", lpDstVeskIoOperation, d);
        if ((flags & kBindNoLink) == 0) {
            s->Unlink(1);
            // A failed link returns before the bind flags or any field change, but the source's
            // earlier link is already gone.
            if (!COverlappedex::Link(s, d)) return S_FALSE;
        }
        // Keeps the low byte: flags 0x20002 store 0x02.
        d->SetBindFlagsLocked(static_cast<uint8_t>(flags));
        HandOver(lpSrcVeskIoOperation, lpDstVeskIoOperation, s, d, flags);
    } else {
        // Without a destination, an armed timer also refuses the call, so bit 31 cannot replace a
        // time-out here.
        if ((s->FlagsLocked() & (kBusy | kRecTimerArmed)) != 0)
            return refuse("Bind Src.IVeskIoOperation: ", lpSrcVeskIoOperation, s);
        s->Unlink(1);
    }
    // Without a new link nobody can claim the source any more: an old claim must not silence its time-out.
    if (d == nullptr || (flags & kBindNoLink) != 0) s->ForgetClaim();
    CBaseMessagePump* engine = s->Engine();
    // With no engine there is nowhere to arm a timer; the binding made above stands.
    if (engine == nullptr) return S_OK;
    // Must precede the test below: a timer still armed makes the new time-out be ignored.
    if ((flags & kBindDropTimeout) != 0) DropRecordTimer(s);
    if (timeout != 0 && (s->FlagsLocked() & kRecTimerArmed) == 0) {
        bool ok;
        {
            // The engine's lock is taken inside the record's, the same order as in
            // DropRecordTimer; reversing it could deadlock.
            common::CMutexGuard engineGuard(engine->Lock());
            ok = engine->Timers().Append(kRecordTimerId, 0, s, DecodeTimeout(static_cast<uint32_t>(timeout)),
                                         0);
        }
        // Set only after a successful append, since DropRecordTimer relies on this flag to find a
        // timer to delete.
        if (ok) s->ChangeFlagsLocked(kRecTimerArmed);
        if (ok && !engine->IsEngineThread()) engine->PostRecord(nullptr);  // the wait is computed again
    }
    return S_OK;
}

}  // namespace mabrin
