#include "operation/operation_steps.h"

#include <cstring>

#include "engine/frame.h"
#include "engine/message_engine.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/timer_manager.h"
#include "operation/io_area.h"
#include "operation/operation_delivery.h"
#include "operation/overlapped_record.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/out_param.h"

namespace mabrin {
namespace {

constexpr uint64_t kRetryMicroseconds = 20000;
constexpr uint32_t kRepeatCounterAt = 60;  // the u32 of the address buffer that counts STEP_REPEAT's turns

bool Started(HRESULT answer) noexcept { return answer == S_OK || answer == S_FALSE; }

void AddOffset(OVERLAPPED& block, uint64_t bytes) noexcept {
    const uint64_t offset = ((uint64_t{block.OffsetHigh} << 32) | block.Offset) + bytes;
    block.Offset = static_cast<DWORD>(offset);
    block.OffsetHigh = static_cast<DWORD>(offset >> 32);
}

// The device's speed controller of one side, when it has one.
void UpdateSpeed(IUnknown* device, uint32_t side, uint32_t bytes) noexcept {
    CInterfaceQIPtr<IObjectHolder> holder(device);
    if (!holder) return;
    CInterfacePtr<ISpeedController> controller;
    if (vesksdk::HolderGetInto(holder.get(), side, 0, &controller) == S_OK && controller) {
        controller->Update(bytes);
    }
}

bool IsDatagramDevice(IUnknown* device) noexcept {
    CInterfaceQIPtr<IVeskIoDevice> io(device);
    return io && io->GetBlockSize(nullptr) != S_OK;
}

// The record is done: its result goes to the delivery. Under the record's lock.
CInterfacePtr<IUnknown> FinishLocked(COverlappedex* record, uint32_t result) noexcept {
    record->SetErrorCodeLocked(result);
    record->ChangeFlagsLocked(kRecCompleted, kRecQueued);
    return record->ExchangeDeviceLocked(nullptr);  // released after the lock
}

// A step that could not start completes with its answer.
bool StepOutcome(COverlappedex* record, HRESULT answer) noexcept {
    if (Started(answer)) return false;
    record->ChangeFlagsLocked(kRecCompleted, kRecQueued);
    return true;
}

// Runs the step again under the record's lock: false when it is under way again, true to deliver.
bool Restep(COverlappedex* record) noexcept {
    common::CMutexGuard guard(record->Lock());
    return StepOutcome(record, RunStep(record));
}

// Bytes 0..n of the address buffer's u32 at byte 60; false when there is no such buffer.
bool TakeRepeat(COverlappedex* record) noexcept {
    auto* address = static_cast<IBuffer*>(record->AddressBufferLocked());
    if (address == nullptr) return false;
    void* data = nullptr;
    uint32_t length = 0;
    if (address->GetData(&data, &length) != S_OK || length < kRepeatCounterAt + 4) return false;
    uint32_t left = 0;
    std::memcpy(&left, static_cast<char*>(data) + kRepeatCounterAt, sizeof left);
    if (left == 0) return false;
    --left;
    std::memcpy(static_cast<char*>(data) + kRepeatCounterAt, &left, sizeof left);
    return true;
}

}  // namespace

void ArmStepRetry(COverlappedex* record) noexcept {
    if ((record->FlagsLocked() & kRecTimerArmed) != 0 || record->Engine() == nullptr) return;
    record->ChangeFlagsLocked(kRecTimerArmed);
    record->AddRef();  // the timer's: nobody else may hold a record that waits for its retry
    bool armed;
    {
        common::CMutexGuard engineGuard(record->Engine()->Lock());
        armed = record->Engine()->Timers().Append(kRecordTimerId, 1, record, kRetryMicroseconds, 0);
    }
    if (!armed) {
        record->ChangeFlagsLocked(0, kRecTimerArmed);
        record->Release();
        return;
    }
    if (!record->Engine()->IsEngineThread())
        record->Engine()->PostRecord(nullptr);  // the wait is computed again
}

HRESULT RunStep(COverlappedex* record) noexcept {
    if ((record->FlagsLocked() & kRecClosed) != 0) return ERROR_CANCELLED;
    record->ChangeFlags2Locked(0, kRecLastStepAnswered1);
    OSBUFFER_IOPARAM* area = record->AreaLocked();
    IoStepBlock block{uint64_t{(record->Flags2Locked() & kRecCallerThreadSteps) != 0}, record->Param1(),
                      record->Param2(), &record->Request(), area != nullptr ? &area->area : nullptr};
    IVeskMessageEvents* sink = record->SinkLocked();
    const HRESULT answer = sink != nullptr ? sink->OnMessage(MSG_IOSTART, reinterpret_cast<uintptr_t>(&block),
                                                             record->Kind(), record->ObjectSlot())
                                           : ERROR_CANCELLED;
    if (answer == S_FALSE) record->ChangeFlags2Locked(kRecLastStepAnswered1);
    if (answer == ERROR_TIMEOUT) {
        ArmStepRetry(record);
        return S_FALSE;
    }
    if (Started(answer)) {
        record->ChangeFlagsLocked(0, kRecRequestOutstanding);
        if (record->DeviceLocked() != nullptr) record->ChangeFlagsLocked(kRecRequestOutstanding);
        // The request under way holds the record: its packet or routine hands the record out with that
        // reference, whoever else lets go meanwhile (the post that ran this step, a close, the frame).
        // A request that signals an event is waited on by the APC engine; on the port engine its packet alone
        // completes it, so it is never handed out before the request is done. Either way Arm takes the
        // request's reference.
        HANDLE event = record->Request().hEvent;
        if ((record->Kind() == STEP_TRANSMIT || record->Kind() == STEP_DEVICE_WAIT) && event != nullptr &&
            record->Engine() != nullptr) {
            record->Engine()->Arm(0, record, event);
        } else {
            record->AddRef();
        }
        if (record->Kind() == STEP_DEVICE_WAIT) record->SetKind(STEP_DEVICE);
    }
    record->SetMessage(MSG_IOCOMPLETE);
    record->SetErrorCodeLocked(static_cast<uint32_t>(answer));
    return answer;
}

bool CompleteStep(COverlappedex* record) noexcept {
    CInterfacePtr<IUnknown> device;
    uint32_t bytes = 0;
    HRESULT result = S_OK;
    {
        common::CMutexGuard guard(record->Lock());
        if ((record->FlagsLocked() & kRecClosed) != 0) {
            const bool awaited = (record->Flags2Locked() & kRecCallerLoopWaits) != 0;
            common::CMutexUnguard unlocked(record->Lock());
            record->ReleaseContents();
            return awaited;
        }
        if (record->Message() == 0) return StepOutcome(record, RunStep(record));
        if ((record->FlagsLocked() & kRecRequestOutstanding) == 0) {
            record->ChangeFlagsLocked(kRecCompleted, kRecQueued);
            return true;
        }
        record->ChangeFlagsLocked(0, kRecRequestOutstanding);
        device = record->DeviceLocked();
    }
    CInterfaceQIPtr<IVeskIoResult> io(device.get());
    device = nullptr;
    if (!io) {
        common::CMutexGuard guard(record->Lock());
        record->ChangeFlagsLocked(kRecCompleted, kRecQueued);
        return true;
    }
    const uint32_t side = static_cast<uint32_t>(record->Param2());
    result = io->GetOverlappedResult(side, &record->Request(), &bytes);
    OSBUFFER_IOPARAM* area = record->AreaLocked();
    IUnknown* holder = io.get();
    const uint8_t kind = record->Kind();

    if (kind == STEP_TRANSMIT) {
        if (result == S_OK && area != nullptr && bytes != 0) {
            UpdateSpeed(holder, 1, bytes);
            uint32_t fromFile = 0;
            area->Advance(bytes, &fromFile);
            area->area.fileBytes += fromFile;
            AddOffset(record->Request(), fromFile);
        }
    } else if (kind == STEP_REPEAT) {
        if (result == S_OK) {
            UpdateSpeed(holder, 1, bytes);
            if (area != nullptr) area->area.transferred += bytes;
        }
        if (TakeRepeat(record)) return Restep(record);
        if (area != nullptr) area->MarkDone();
    } else if (kind != STEP_ROUTINE_BOTH && result == S_OK && side <= 1) {
        if (bytes == 0) {
            if (area == nullptr || area->area.minimum != 0 || area->area.transferred == 0) result = S_FALSE;
        } else {
            UpdateSpeed(holder, side, bytes);
            if (area != nullptr && IsDatagramDevice(holder)) {
                area->area.transferred += bytes;
                area->MarkDone();
            } else if (area != nullptr) {
                // A count above what was asked cannot move an entry outside its block.
                area->Advance(bytes);
                if (kind == STEP_FILE) AddOffset(record->Request(), bytes);
                if (side == 0 && area->area.minimum > 0) return Restep(record);
                if (side == 1 && area->area.count > 0) {
                    common::CMutexGuard guard(record->Lock());
                    if ((record->Flags2Locked() & kRecLastStepAnswered1) == 0)
                        return StepOutcome(record, RunStep(record));
                    ArmStepRetry(record);
                    return false;
                }
            }
        }
    }
    CInterfacePtr<IUnknown> released;
    {
        common::CMutexGuard guard(record->Lock());
        released = FinishLocked(record, static_cast<uint32_t>(result));
    }
    return true;
}

bool RetryStep(COverlappedex* record) noexcept {
    bool deliver;
    {
        common::CMutexGuard guard(record->Lock());
        deliver = StepOutcome(record, RunStep(record));
    }
    record->Release();  // the timer's reference; the caller holds its own
    return deliver;
}

HRESULT CTavrinThread::PostStep(IVeskIoOperation* operation, COverlappedex* source,
                                IVeskMessageEvents* events, uint8_t kind, uint64_t lparam2,
                                IUnknown* object) noexcept {
    // A device step needs the operation whose request it runs.
    if (operation == nullptr || source == nullptr || events == nullptr) return E_INVALIDARG;
    CBaseMessagePump* engine = m_pump->Engine();
    auto* record = new (std::nothrow) COverlappedex();
    if (record == nullptr) return E_OUTOFMEMORY;
    record->AddRef();  // ours
    record->SetKind(kind);
    record->SetEngine(engine);
    record->SetParam1(engine->GetRoutine(kind));
    record->SetParam2(lparam2);
    record->ExchangeSinkLocked(events);
    record->ExchangeObjectLocked(operation);
    record->ChangeFlagsLocked(kRecQueued);
    record->SetBindFlagsLocked(kBindHandResult);
    bool callerThread;
    {
        common::CMutexGuard guard(source->Lock());
        record->ExchangeAreaLocked(source->AreaLocked());
        record->ExchangeAddressBufferLocked(source->AddressBufferLocked());
        callerThread = (source->Flags2Locked() & kRecCallerThreadSteps) != 0;
        record->ChangeFlags2Locked(callerThread ? kRecCallerThreadSteps : 0);
        if (kind == STEP_FILE) {
            record->Request().Offset = source->Request().Offset;
            record->Request().OffsetHigh = source->Request().OffsetHigh;
        }
    }
    CInterfaceQIPtr<IVeskIoDevice> device(object);
    if (device) record->ExchangeDeviceLocked(device.get());
    if (callerThread) {
        // The step runs here, under the operation's lock; the engine completes it on the frame thread.
        HRESULT answer = ERROR_CANCELLED;
        {
            common::CMutexGuard guard(source->Lock());
            if ((source->FlagsLocked() & kRecClosed) == 0) {
                common::CMutexGuard recordGuard(record->Lock());
                answer = RunStep(record);
            }
        }
        if (answer == ERROR_CANCELLED) {
            record->ReleaseContents();
        } else if (!Started(answer)) {
            {
                common::CMutexGuard guard(record->Lock());
                record->ChangeFlagsLocked(kRecCompleted);
            }
            m_pump->PostToEngine(record, true);
        }
        record->Release();
        return S_FALSE;
    }
    CInterfacePtr<ITavrin> frame;
    if (device) {
        vesksdk::HolderGetInto(device.get(), HOLDER_FRAME, 0, &frame);
    } else if (object != nullptr) {
        vesksdk::QueryInto(object, &frame);
    }
    if (frame) static_cast<CTavrin*>(frame.get())->List(record);
    if (!COverlappedex::Link(source, record)) {
        record->Close();
        record->ReleaseContents();
        record->Release();
        return ERROR_CANCELLED;
    }
    if (!engine->IsEngineThread()) {
        const HRESULT hr = m_pump->PostToEngine(record, true);
        if (hr != S_OK) {
            record->Close();
            record->ReleaseContents();
        }
        record->Release();
        return hr == S_OK ? S_FALSE : hr;
    }
    HRESULT answer;
    {
        common::CMutexGuard guard(record->Lock());
        answer = RunStep(record);
    }
    if (!Started(answer)) {
        // The completion carries the error.
        {
            common::CMutexGuard guard(record->Lock());
            record->ChangeFlagsLocked(kRecCompleted);
        }
        m_pump->PostToEngine(record, true);
        answer = S_FALSE;
    }
    record->Release();
    return answer;
}

}  // namespace mabrin
