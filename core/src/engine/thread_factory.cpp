/*
 * Gives OS threads a frame loop. CreateTavrinThread picks an engine, puts it into a message pump
 * and the pump into a frame thread, then starts a new OS thread, attaches to the one it was given,
 * or runs the loop on the caller. A map from OS thread id to frame thread, guarded by the global
 * lock, answers GetCurrentThread. The same lock holds a new thread at the top of its loop until
 * its handle and id are set. A loop runs until WaitMessage returns E_ABORT.
 */
#include "engine/thread_factory.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "engine/iocp_engine.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/text_setter.h"
#include "engine/uapc_engine.h"
#include "operation/overlapped_record.h"
#include "pal/kernel.h"
#include "tavrin/results.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/wire_values.h"

namespace mabrin {
namespace {
constinit vesksdk::CModuleLogger g_logger("CTavrinThreadFactory");

tagSTRING Text(const char* text) noexcept {
    return tagSTRING{static_cast<uint32_t>(std::char_traits<char>::length(text)), text};
}

// The frame loop of a thread the factory made; it owns one reference to the pump.
DWORD FrameLoop(void* parameter) noexcept {
    auto* pump = static_cast<CVeskMessagePump*>(parameter);
    {
        // The factory publishes this thread's handle and id under the global lock before the loop starts.
        common::CMutexGuard gate(GlobalLock());
    }
    char name[64];
    snprintf(name, sizeof name, "FrameMessagePump.%u.%p", GetCurrentThreadId(), static_cast<void*>(pump));
    pal::SetThreadName(name);
    for (;;) {
        // S_FALSE only leads to another wait, E_ABORT ends the loop, and any other result, errors
        // included, goes on to the pump.
        const HRESULT hr = pump->WaitMessage(0, kWaitForever);
        if (hr == E_ABORT) break;
        if (hr != S_FALSE) pump->PumpMessage(nullptr);
    }
    // Gives back the reference CreateTavrinThread took for this loop; the pump must not be touched
    // after it.
    pump->Release();
    return 0;
}

}  // namespace

void CTavrinThreadFactory::Startup() noexcept {
    VESK_LOG(g_logger, 7, "1.0 builded in " << __DATE__ << " " << __TIME__);
    VESK_LOG(g_logger, 7, "Tavrin core: frame threads, engines and asynchronous I/O");
    VESK_LOG(g_logger, 7, "built from the Tavrin sources for Linux");
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    OSVERSIONINFOA version{};
    // GetVersionExA needs the structure's size filled in before the call.
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    VESK_LOG(g_logger, 7,
             "ossysinfo: " << info.dwNumberOfProcessors << "/" << version.dwMajorVersion << "."
                           << version.dwMinorVersion << "." << version.dwPlatformId
                           << (version.dwPlatformId == 2 ? ":NT" : ""));
}

// One id maps to one frame thread: a second insert is refused with E_ABORT and the first entry
// stays, even when both pointers are equal.
HRESULT CTavrinThreadFactory::Insert(uint32_t threadId, CTavrinThread* thread) noexcept {
    auto found = m_threads.find(threadId);
    if (found != m_threads.end()) {
        VESK_LOG(g_logger, 5,
                 "[" << vesksdk::Ptr(this) << "] find thread[" << threadId
                     << "]: " << vesksdk::Ptr(found->second) << " while append " << vesksdk::Ptr(thread));
        return E_ABORT;
    }
    try {
        m_threads.emplace(threadId, thread);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void CTavrinThreadFactory::Erase(uint32_t threadId, CTavrinThread* thread) noexcept {
    auto found = m_threads.find(threadId);
    // Comparing the pointer keeps a late Erase from removing a different frame thread registered
    // since under the same id.
    if (found != m_threads.end() && found->second == thread) m_threads.erase(found);
}

CTavrinThread* CTavrinThreadFactory::FindCurrent() noexcept {
    common::CMutexGuard global(GlobalLock());
    auto found = m_threads.find(GetCurrentThreadId());
    if (found == m_threads.end()) return nullptr;
    CTavrinThread* thread = found->second;
    // The map holds no reference, so an entry may be on its way out: TryAddRef has to succeed
    // before the pointer leaves the lock. That reference then belongs to the caller.
    if (!thread->Pump()->Engine()->HasOwner() || !thread->TryAddRef()) return nullptr;
    return thread;
}

HRESULT CTavrinThreadFactory::GetCurrentThread(ITavrinThread** ppObject) noexcept {
    VESK_LOG(g_logger, 3, "GetCurrentThread: ppObject=" << vesksdk::Ptr(ppObject));
    if (ppObject == nullptr) return E_INVALIDARG;
    *ppObject = nullptr;
    CTavrinThread* thread = FindCurrent();
    // A thread without a frame thread is not an error: the caller gets S_FALSE and a null pointer.
    if (thread == nullptr) return S_FALSE;
    *ppObject = thread;
    return S_OK;
}

// Each step that fails on the way to the setting falls back to ENGINE_APC, so a missing setting
// does not stop thread creation.
uint32_t CTavrinThreadFactory::ResolveEngine(uint32_t engine) noexcept {
    if (engine != ENGINE_FROM_SETTING) return engine;
    InstancesManager* manager = m_manager.load(std::memory_order_acquire);
    if (manager == nullptr) return ENGINE_APC;
    CInterfacePtr<IKeyvalSetter> settings;
    if (vesksdk::GetInstanceInto(manager, "sysargv", &settings) != S_OK || !settings) {
        return ENGINE_APC;
    }
    CInterfacePtr<CTextSetter> value;
    if (vesksdk::CreateObject<CTextSetter>(value.put()) != S_OK) return ENGINE_APC;
    if (settings->Get(Text("mabrin_apc_val"), 0, 0, value.get()) != S_OK) return ENGINE_APC;
    // Text that does not start with a number counts as 0: "1" and "-1" select the completion port,
    // "0" and "abc" the APC engine.
    const long number = std::strtol(value->Text().c_str(), nullptr, 10);
    return number != 0 ? ENGINE_COMPLETION_PORT : ENGINE_APC;
}

// The arguments select one of three modes. A null ppObject makes the calling thread the frame
// thread and returns only after its loop ends. Otherwise a null hThread starts a new OS thread,
// and a given handle attaches the frame thread to that existing thread, which has to drive the
// loop itself.
HRESULT CTavrinThreadFactory::CreateTavrinThread(HANDLE hThread, void* pParam1, uint32_t engineChoice,
                                                 IVeskMessageEvents* events,
                                                 ITavrinThread** ppObject) noexcept {
    VESK_LOG(g_logger, 3,
             "CreateTavrinThread: hThread=" << vesksdk::Ptr(hThread) << ", pParam1=" << vesksdk::Ptr(pParam1)
                                            << ", unused=" << engineChoice
                                            << ", events=" << vesksdk::Ptr(events)
                                            << ", ppObject=" << vesksdk::Ptr(ppObject));
    if (ppObject != nullptr) *ppObject = nullptr;
    if (ppObject == nullptr) hThread = ::GetCurrentThread();
    if (hThread == ::GetCurrentThread()) {
        common::CMutexGuard global(GlobalLock());
        if (m_threads.count(GetCurrentThreadId()) != 0) return S_FALSE;
    }
    // A non-null pParam1 overrides the caller's choice, and the setting is then not read.
    const uint32_t choice = ResolveEngine(pParam1 != nullptr ? ENGINE_APC_MESSAGES : engineChoice);
    std::unique_ptr<CBaseMessagePump> engine;
    if (choice == ENGINE_COMPLETION_PORT) {
        auto* port = new (std::nothrow) CIocp();
        if (port != nullptr && !port->Valid()) {
            // Read before the delete, whose clean-up may change the last error.
            const DWORD error = GetLastError();
            delete port;
            VESK_LOG(g_logger, 5,
                     "[" << vesksdk::Ptr(this) << "] CreateIoCompletionPort, lErrorCode: " << error);
            return static_cast<HRESULT>(error);
        }
        engine.reset(port);
    } else {
        // CUapc takes 0 as its plain mode, so ENGINE_APC becomes 0 and any other value is passed
        // on as wait flags.
        engine.reset(new (std::nothrow) CUapc(choice == ENGINE_APC ? 0 : choice));
    }
    if (!engine) return E_OUTOFMEMORY;

    // GetCurrentThread returns a pseudo handle that means whichever thread uses it; the duplicate
    // is a real handle that other threads can use to reach this one.
    HANDLE duplicate = nullptr;
    if (hThread != nullptr && !DuplicateHandle(GetCurrentProcess(), hThread, GetCurrentProcess(), &duplicate,
                                               0, FALSE, DUPLICATE_SAME_ACCESS)) {
        VESK_LOG(g_logger, 5,
                 "[" << vesksdk::Ptr(this) << "] CreateTavrinThread: hThread=" << vesksdk::Ptr(hThread)
                     << ", lErrorCode: " << GetLastError());
        return E_INVALIDARG;
    }
    // Kept because the pump takes over the unique_ptr on the next line, while the engine still
    // needs its owner and thread set.
    CBaseMessagePump* rawEngine = engine.get();
    auto* pump = new (std::nothrow) CVeskMessagePump(std::move(engine), events, pParam1, hThread == nullptr);
    if (pump == nullptr) {
        // No engine holds the duplicate yet, so the early exits have to close it.
        if (duplicate != nullptr) CloseHandle(duplicate);
        return E_OUTOFMEMORY;
    }
    CInterfacePtr<IThreadMessagePump> pumpRef(pump);
    auto* thread = new (std::nothrow) CTavrinThread(this, pump, hThread == nullptr);
    if (thread == nullptr) {
        if (duplicate != nullptr) CloseHandle(duplicate);
        return E_OUTOFMEMORY;
    }
    CInterfacePtr<ITavrinThread> threadRef(thread);
    // Both links are made before a new thread can start, since its loop uses the pump at once.
    pump->SetFrameThread(thread);
    rawEngine->SetStartingOwner(thread->OwnerFace(), &CTavrinThread::KeepFace);

    if (hThread != nullptr) {
        rawEngine->SetThread(0, duplicate);  // the id is known once the driving thread first waits
    } else {
        // Held until SetThread is done: the new thread may run before CreateThread returns and
        // would otherwise wait on an engine that lacks its id and handle.
        common::CMutexGuard global(GlobalLock());
        DWORD id = 0;
        pump->AddRef();  // the loop's own reference
        HANDLE handle = CreateThread(nullptr, 0, &FrameLoop, pump, 0, &id);
        if (handle == nullptr) {
            // No loop exists to release the reference taken for it.
            pump->Release();
            return static_cast<HRESULT>(GetLastError());
        }
        rawEngine->SetThread(id, handle);
    }
    // Yields once, after the lock is free, so the new thread can get past its gate.
    if (hThread == nullptr) Sleep(0);

    if (ppObject != nullptr) {
        *ppObject = threadRef.Detach();
        return S_OK;
    }
    // The caller's own thread runs the loop; the frame thread is ours until the loop ends.
    for (;;) {
        const HRESULT hr = pump->WaitMessage(0, kWaitForever);
        if (hr == E_ABORT) break;
        if (hr != S_FALSE) pump->PumpMessage(nullptr);
    }
    return S_OK;
}

}  // namespace mabrin
