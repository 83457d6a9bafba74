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

OSBUFFER_IOPARAM* AreaOf(COverlappedex* record) noexcept {
    return static_cast<OSBUFFER_IOPARAM*>(record->m_area);
}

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
void Finish(COverlappedex* record, uint32_t result, IUnknown** device) noexcept {
    record->m_errorCode = result;
    *device = std::exchange(record->m_device, nullptr);
    record->m_flags = static_cast<uint8_t>((record->m_flags | kRecCompleted) & ~kRecQueued);
}

// A step that could not start completes with its answer.
bool StepOutcome(COverlappedex* record, HRESULT answer) noexcept {
    if (Started(answer)) return false;
    record->m_flags = static_cast<uint8_t>((record->m_flags | kRecCompleted) & ~kRecQueued);
    return true;
}

// Runs the step again under the record's lock: false when it is under way again, true to deliver.
bool Restep(COverlappedex* record) noexcept {
    common::CMutexGuard guard(record->m_lock);
    return StepOutcome(record, RunStep(record));
}

// Bytes 0..n of the address buffer's u32 at byte 60; false when there is no such buffer.
bool TakeRepeat(COverlappedex* record) noexcept {
    auto* address = static_cast<IBuffer*>(record->m_addressBuffer);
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
    if ((record->m_flags & kRecTimerArmed) != 0 || record->m_engine == nullptr) return;
    record->m_flags |= kRecTimerArmed;
    record->AddRef();  // the timer's: nobody else may hold a record that waits for its retry
    bool armed;
    {
        common::CMutexGuard engineGuard(record->m_engine->Lock());
        armed = record->m_engine->Timers().Append(kRecordTimerId, 1, record, kRetryMicroseconds, 0);
    }
    if (!armed) {
        record->m_flags &= static_cast<uint8_t>(~kRecTimerArmed);
        record->Release();
        return;
    }
    if (!record->m_engine->IsEngineThread())
        record->m_engine->PostRecord(nullptr);  // the wait is computed again
}

HRESULT RunStep(COverlappedex* record) noexcept {
    if ((record->m_flags & kRecClosed) != 0) return ERROR_CANCELLED;
    record->m_flags2 &= static_cast<uint8_t>(~kRecLastStepAnswered1);
    OSBUFFER_IOPARAM* area = AreaOf(record);
    IoStepBlock block{uint64_t{(record->m_flags2 & kRecCallerThreadSteps) != 0}, record->m_lparam1,
                      record->m_lparam2, &record->m_overlapped, area != nullptr ? &area->area : nullptr};
    IVeskMessageEvents* sink = record->m_sink;
    const HRESULT answer = sink != nullptr ? sink->OnMessage(MSG_IOSTART, reinterpret_cast<uintptr_t>(&block),
                                                             record->m_kind, &record->m_object)
                                           : ERROR_CANCELLED;
    if (answer == S_FALSE) record->m_flags2 |= kRecLastStepAnswered1;
    if (answer == ERROR_TIMEOUT) {
        ArmStepRetry(record);
        return S_FALSE;
    }
    if (Started(answer)) {
        record->m_flags &= static_cast<uint8_t>(~kRecRequestOutstanding);
        if (record->m_device != nullptr) record->m_flags |= kRecRequestOutstanding;
        // The request under way holds the record: its packet or routine hands the record out with that
        // reference, whoever else lets go meanwhile (the post that ran this step, a close, the frame).
        // A request that signals an event is waited on by the APC engine; on the port engine its packet alone
        // completes it, so it is never handed out before the request is done. Either way Arm takes the
        // request's reference.
        HANDLE event = record->m_overlapped.hEvent;
        if ((record->m_kind == STEP_TRANSMIT || record->m_kind == STEP_DEVICE_WAIT) && event != nullptr &&
            record->m_engine != nullptr) {
            record->m_engine->Arm(0, record, event);
        } else {
            record->AddRef();
        }
        if (record->m_kind == STEP_DEVICE_WAIT) record->m_kind = STEP_DEVICE;
    }
    record->m_message = MSG_IOCOMPLETE;
    record->m_errorCode = static_cast<uint32_t>(answer);
    return answer;
}

bool CompleteStep(COverlappedex* record) noexcept {
    IUnknown* device = nullptr;
    uint32_t bytes = 0;
    HRESULT result = S_OK;
    {
        common::CMutexGuard guard(record->m_lock);
        if ((record->m_flags & kRecClosed) != 0) {
            const bool awaited = (record->m_flags2 & kRecCallerLoopWaits) != 0;
            record->m_lock.Leave();
            record->ReleaseContents();
            record->m_lock.Enter();
            return awaited;
        }
        if (record->m_message == 0) return StepOutcome(record, RunStep(record));
        if ((record->m_flags & kRecRequestOutstanding) == 0) {
            record->m_flags = static_cast<uint8_t>((record->m_flags | kRecCompleted) & ~kRecQueued);
            return true;
        }
        record->m_flags &= static_cast<uint8_t>(~kRecRequestOutstanding);
        device = record->m_device;
        if (device != nullptr) device->AddRef();
    }
    CInterfaceQIPtr<IVeskIoResult> io(device);
    if (device != nullptr) device->Release();
    if (!io) {
        common::CMutexGuard guard(record->m_lock);
        record->m_flags = static_cast<uint8_t>((record->m_flags | kRecCompleted) & ~kRecQueued);
        return true;
    }
    const uint32_t side = static_cast<uint32_t>(record->m_lparam2);
    result = io->GetOverlappedResult(side, &record->m_overlapped, &bytes);
    OSBUFFER_IOPARAM* area = AreaOf(record);
    IUnknown* holder = io.get();
    const uint8_t kind = record->m_kind;

    if (kind == STEP_TRANSMIT) {
        if (result == S_OK && area != nullptr && bytes != 0) {
            UpdateSpeed(holder, 1, bytes);
            uint32_t fromFile = 0;
            area->Advance(bytes, &fromFile);
            area->area.fileBytes += fromFile;
            AddOffset(record->m_overlapped, fromFile);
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
                if (kind == STEP_FILE) AddOffset(record->m_overlapped, bytes);
                if (side == 0 && area->area.minimum > 0) return Restep(record);
                if (side == 1 && area->area.count > 0) {
                    common::CMutexGuard guard(record->m_lock);
                    if ((record->m_flags2 & kRecLastStepAnswered1) == 0)
                        return StepOutcome(record, RunStep(record));
                    ArmStepRetry(record);
                    return false;
                }
            }
        }
    }
    IUnknown* released = nullptr;
    {
        common::CMutexGuard guard(record->m_lock);
        Finish(record, static_cast<uint32_t>(result), &released);
    }
    if (released != nullptr) released->Release();
    return true;
}

bool RetryStep(COverlappedex* record) noexcept {
    bool deliver;
    {
        common::CMutexGuard guard(record->m_lock);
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
    record->m_kind = kind;
    record->m_engine = engine;
    record->m_lparam1 = engine->GetRoutine(kind);
    record->m_lparam2 = lparam2;
    record->m_sink = events;
    events->AddRef();
    record->m_object = operation;
    operation->AddRef();
    record->m_flags = kRecQueued;
    record->m_bindFlags = kBindHandResult;
    bool callerThread;
    {
        common::CMutexGuard guard(source->m_lock);
        if (auto* area = AreaOf(source)) {
            area->AddRef();
            record->m_area = area;
        }
        if (source->m_addressBuffer != nullptr) {
            source->m_addressBuffer->AddRef();
            record->m_addressBuffer = source->m_addressBuffer;
        }
        callerThread = (source->m_flags2 & kRecCallerThreadSteps) != 0;
        record->m_flags2 = callerThread ? kRecCallerThreadSteps : 0;
        if (kind == STEP_FILE) {
            record->m_overlapped.Offset = source->m_overlapped.Offset;
            record->m_overlapped.OffsetHigh = source->m_overlapped.OffsetHigh;
        }
    }
    CInterfaceQIPtr<IVeskIoDevice> device(object);
    if (device) {
        record->m_device = device.get();
        record->m_device->AddRef();
    }
    if (callerThread) {
        // The step runs here, under the operation's lock; the engine completes it on the frame thread.
        HRESULT answer = ERROR_CANCELLED;
        {
            common::CMutexGuard guard(source->m_lock);
            if ((source->m_flags & kRecClosed) == 0) {
                common::CMutexGuard recordGuard(record->m_lock);
                answer = RunStep(record);
            }
        }
        if (answer == ERROR_CANCELLED) {
            record->ReleaseContents();
        } else if (!Started(answer)) {
            {
                common::CMutexGuard guard(record->m_lock);
                record->m_flags |= kRecCompleted;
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
        common::CMutexGuard guard(record->m_lock);
        answer = RunStep(record);
    }
    if (!Started(answer)) {
        // The completion carries the error.
        {
            common::CMutexGuard guard(record->m_lock);
            record->m_flags |= kRecCompleted;
        }
        m_pump->PostToEngine(record, true);
        answer = S_FALSE;
    }
    record->Release();
    return answer;
}

}  // namespace mabrin
