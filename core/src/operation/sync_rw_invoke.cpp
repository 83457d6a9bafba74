/*
 * Turns a device's read or write into a blocking call. Run finds the operation's record, works out
 * whether the calling thread has a loop of its own, marks the record as waited for and starts the
 * device inside one of two waits. A plain thread sleeps on a waiter; a frame thread keeps pumping
 * its loop until the record, or a helper record linked upstream of it, has been delivered. Both
 * ways leave their outcome in the record's error code, which Run returns.
 */
#include "operation/sync_rw_invoke.h"

#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_waiter.h"
#include "engine/timer_manager.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "pal/kernel.h"
#include "tavrin/results.h"
#include "tavrin/sdk/out_param.h"

namespace mabrin {
namespace {

// S_OK (0) and S_FALSE (1) pass. The test is unsigned, so negative codes and positive ones such as
// 1223 both count as failures.
bool Failed(HRESULT hr) noexcept { return static_cast<uint32_t>(hr) > 1; }

void Mark(COverlappedex* record, uint8_t bits, bool on) noexcept {
    common::CMutexGuard guard(record->Lock());
    if (on) {
        record->ChangeFlags2Locked(bits);
    } else {
        record->ChangeFlags2Locked(0, bits);
    }
}

// Runs the caller's own loop until `awaited` has been delivered on it.
void RunLoopUntil(IThreadMessagePump* loop, COverlappedex* awaited) noexcept {
    for (;;) {
        const HRESULT wait = loop->WaitMessage(0, kWaitForever);
        if (wait == E_ABORT) return;
        // S_FALSE from the wait goes round again without pumping; a pump result other than S_OK
        // ends the loop.
        if (wait != S_FALSE && loop->PumpMessage(awaited) != S_OK) return;
    }
}

}  // namespace

CSyncRwInvoke::CSyncRwInvoke(IVeskIoDevice* device, ITavrinThreadFactory* factory) noexcept
    : m_device(device), m_factory(factory) {}

HRESULT CSyncRwInvoke::Read(IVeskIoOperation* lpVeskIoOperation) noexcept {
    return Run(lpVeskIoOperation, false, 0);
}

HRESULT CSyncRwInvoke::Write(IVeskIoOperation* lpVeskIoOperation, uint64_t ttl) noexcept {
    return Run(lpVeskIoOperation, true, ttl);
}

HRESULT CSyncRwInvoke::Call(IVeskIoOperation* operation, bool write, uint64_t ttl) noexcept {
    return write ? m_device->Write(operation, ttl) : m_device->Read(operation);
}

HRESULT CSyncRwInvoke::Run(IVeskIoOperation* operation, bool write, uint64_t ttl) noexcept {
    if (operation == nullptr) return E_INVALIDARG;
    COverlappedex* record = RecordOfOperation(operation);
    if (record == nullptr) return E_INVALIDARG;  // not an operation of this core
    CInterfacePtr<ITavrinThread> owner;
    operation->GetOwnerThread(vesksdk::PutVoid(owner));
    CInterfacePtr<ITavrinThread> caller;
    // The owner is tried first: on its own thread the operation's record can be awaited directly,
    // and WaitInLoop needs no helper record.
    if (owner && owner->IsCurrentThread(0) == S_OK) {
        caller = owner;
    } else if (m_factory) {
        m_factory->GetCurrentThread(caller.put());
    }
    // Its completion sets the waiter's event (or ends the caller's loop) instead of reaching the owner's
    // sink.
    Mark(record, kRecSyncWaiter, true);
    if (!caller) {
        WaitAsPlainThread(record, operation, write, ttl);
    } else {
        WaitInLoop(caller.get(), caller.get() == owner.get(), record, operation, write, ttl);
    }
    Mark(record, kRecSyncWaiter, false);
    return static_cast<HRESULT>(record->ErrorCode());
}

void CSyncRwInvoke::WaitAsPlainThread(COverlappedex* record, IVeskIoOperation* operation, bool write,
                                      uint64_t ttl) noexcept {
    CThreadWaiter* waiter = CThreadWaiter::Arm();
    // Set before the call, since the operation may complete on another thread before Call returns.
    record->SetWaiter(waiter);
    const HRESULT hr = Call(operation, write, ttl);
    if (Failed(hr)) {
        // A start that failed is not waited for; its code goes into the record, where Run picks it
        // up.
        record->SetErrorCode(static_cast<uint32_t>(hr));
    } else {
        waiter->Wait();
    }
    record->SetWaiter(nullptr);
}

void CSyncRwInvoke::WaitInLoop(ITavrinThread* caller, bool own, COverlappedex* record,
                               IVeskIoOperation* operation, bool write, uint64_t ttl) noexcept {
    CInterfaceQIPtr<IThreadMessagePump> loop(caller);
    auto* thread = static_cast<CTavrinThread*>(caller);
    if (!loop) {
        record->SetErrorCode(ERROR_CANCELLED);
        return;
    }
    COverlappedex* awaited = record;
    COverlappedex* extra = nullptr;
    if (own) {
        Mark(record, kRecCallerLoopWaits, true);
    } else {
        // Another frame thread: a record of its own comes back to it once the operation is delivered.
        extra = COverlappedex::NewMessage(0, 0, 0, nullptr, nullptr);
        if (extra == nullptr) {
            record->SetErrorCode(ERROR_CANCELLED);
            return;
        }
        // The helper carries the caller's engine, not the operation's, so that its delivery
        // happens on the loop that waits here.
        extra->SetEngine(thread->Pump()->Engine());
        extra->ChangeFlagsLocked(kRecQueued);
        extra->ChangeFlags2Locked(kRecCallerLoopWaits);
        // NewMessage starts at count 0; this reference keeps the helper alive until the end of
        // this method.
        extra->AddRef();
        if (!COverlappedex::Link(extra, record)) {
            extra->Release();
            record->SetErrorCode(ERROR_CANCELLED);
            return;
        }
        awaited = extra;
    }
    const HRESULT hr = Call(operation, write, ttl);
    if (Failed(hr)) {
        record->SetErrorCode(static_cast<uint32_t>(hr));
    } else {
        RunLoopUntil(loop.get(), awaited);
    }
    if (extra != nullptr) {
        // Cuts the link if it is still there, as after a failed start, so that the operation's
        // record keeps no upstream helper nobody waits for.
        extra->Unlink(1);
        extra->Release();
    } else {
        Mark(record, kRecCallerLoopWaits, false);
    }
}

HRESULT NewSyncRwInvokeInstance(IUnknown** objects, ITavrinThreadFactory* factory, REFIID riid,
                                void** ppv) noexcept {
    if (objects == nullptr) return E_INVALIDARG;
    CInterfaceQIPtr<IVeskIoDevice> device(objects[0]);
    if (!device) return E_INVALIDARG;
    CInterfacePtr<IDataRwInvoke> invoke;
    const HRESULT hr = vesksdk::CreateObject<CSyncRwInvoke>(invoke.put(), device.get(), factory);
    if (hr != S_OK) return hr;
    return invoke->QueryInterface(riid, ppv);
}

}  // namespace mabrin
