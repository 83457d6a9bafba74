/*
 * Turns a trapped event into a record, asks the host what to do with it and carries out the
 * answer: go on, end the process, or write a minidump and end it. Startup prepares everything a
 * report will need, publishes the object and only then installs the traps; Shutdown takes them out
 * again. Report claims a process-wide owner, so one thread at a time talks to the host, and falls
 * through to the dump when the host declines. The fields under m_lock are copied out before the
 * host is called. A host holding a record can also ask for a stack walk or for a dump into its own
 * file.
 */
#include "wrackle.h"

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "pal/dbghelp.h"
#include "pal/exceptions.h"
#include "pal/fls.h"
#include "pal/handles.h"
#include "pal/process.h"
#include "pal/threads.h"
#include "pal/user_files.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/instance_lookups.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/module_loggers.h"
#include "tavrin/sdk/module_path.h"
#include "trappers.h"

namespace wrackle {
namespace {

// WriteDump passes its type straight to MiniDumpWriteDump, so the public constants must stay equal
// to the library's.
static_assert(WRACKLE_DUMP_NORMAL == MiniDumpNormal && WRACKLE_DUMP_FULL_MEMORY == MiniDumpWithFullMemory);

constinit vesksdk::CModuleLogger g_logger("CWrackle");
constinit vesksdk::CModuleLogger g_stackLogger("stack");

constexpr char kEventType[] = "wrackle/exception";
constexpr char kTimeoutKey[] = "wrackle_report_timeout";
// Each TerminateProcess in this code uses this value, the one after a written dump included.
constexpr UINT kExitNoDump = 1;

// The release store in Startup pairs with the acquire load in Running, so a thread that sees the
// pointer also sees the object that was set up before it.
std::atomic<CWrackle*> g_running{nullptr};
// The thread whose report is under way: the first fatal report wins, the others wait for it.
std::atomic<DWORD> g_reportOwner{0};

// A report holds the owner for its length; a second report of the reporting thread (a fault inside the host's
// callback) ends the process at once.
class ReportOwnership {
public:
    // Owner 0 means free, so tid must not be 0. If thread 12 holds the report, thread 15 finds 12,
    // sleeps 10 ms and tries again, while thread 12 coming back finds its own id and ends the
    // process instead of waiting for itself.
    explicit ReportOwnership(DWORD tid) noexcept : m_tid(tid) {
        for (;;) {
            // Reset on each turn: a failed exchange overwrites it with the owner it found.
            DWORD expected = 0;
            if (g_reportOwner.compare_exchange_strong(expected, tid, std::memory_order_acq_rel)) return;
            if (expected == tid) TerminateProcess(GetCurrentProcess(), kExitNoDump);
            Sleep(10);
        }
    }
    // Reached only when the host lets the process go on. On the other paths the process ends with
    // the owner still set, so the waiting threads never begin a report of their own.
    ~ReportOwnership() { g_reportOwner.store(0, std::memory_order_release); }
    ReportOwnership(const ReportOwnership&) = delete;
    ReportOwnership& operator=(const ReportOwnership&) = delete;

private:
    DWORD m_tid;
};

}  // namespace

CWrackle* Running() noexcept { return g_running.load(std::memory_order_acquire); }

// Cuts at the last dot only: "my.app.bin" has it at 6 and becomes "my.app.dmp".
std::string DumpFileName(const std::string& executableName) {
    const size_t dot = executableName.rfind('.');
    return (dot == std::string::npos ? executableName : executableName.substr(0, dot)) + ".dmp";
}

// The object goes out as an ITavrinPlugin pointer, and void* drops that type, so the caller must
// read it back as the same interface. On a failed creation *out is left null.
HRESULT CWrackle::New(void** out) noexcept {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    ITavrinPlugin* plugin = nullptr;
    const HRESULT hr = vesksdk::CreateObject<CWrackle>(&plugin);
    if (hr != S_OK) return hr;
    *out = plugin;
    return S_OK;
}

std::span<const vesksdk::QIEntry> CWrackle::InterfaceTable() noexcept {
    // Static, because the returned span refers to the table after the call has ended.
    static constexpr vesksdk::QIEntry kTable[] = {
        vesksdk::QIFace<CWrackle, IWrackle>(),
    };
    return kTable;
}

// The slot may be refused. The object is still made, and each later use of the index checks for
// FLS_OUT_OF_INDEXES first.
CWrackle::CWrackle() noexcept : m_tlsIndex(FlsAlloc(CThreadsExceptTrapper::OnThreadExit)) {}

CWrackle::~CWrackle() {
    if (m_tlsIndex != FLS_OUT_OF_INDEXES) FlsFree(m_tlsIndex);
}

// The order matters: the path, the dump writer and the reserved file come first, then the fields,
// then the published pointer, then the traps. A trap can fire as soon as it is installed and must
// find the rest ready.
HRESULT CWrackle::Startup(InstancesManager* manager, IUnknown* host, IKeyvalSetter* settings) noexcept {
    vesksdk::SetInstancesManager(manager);
    CInterfaceQIPtr<IVeskMessageEvents> sink(host);
    std::string appdata;
    std::string executable;
    vesksdk::GetSysrootOrAppdata(&appdata, manager, true, 0);
    vesksdk::GetExecutableName(&executable);
    std::string dumpPath;
    // With "/data" and "app.bin" the path is "/data/app.dmp". Without a folder it stays empty, no
    // file is reserved, and a declined report ends the process without a dump.
    if (!appdata.empty()) {
        pal::CreatePrivateFolders(appdata.c_str());
        dumpPath = appdata + "/" + DumpFileName(executable);
    }
    std::string timeout;
    // Text that does not begin with a number gives 0; "2500" gives 2500.
    if (settings != nullptr && vesksdk::GetKeyvalString(settings, kTimeoutKey, &timeout) == S_OK)
        pal::SetTrapWaitLimit(static_cast<DWORD>(std::strtoul(timeout.c_str(), nullptr, 10)));
    pal::PrepareMiniDumpWriter();
    pal::SetupAlternateSignalStack();

    // The report may run with the heap broken: the dump file's handle is made now.
    HANDLE dumpFile = dumpPath.empty() ? INVALID_HANDLE_VALUE : pal::ReservePrivateFile();
    // Made before any field is set, so that a failure has only the reserved handle to give back.
    auto* trapper = new (std::nothrow) CProcessExceptTrapper;
    if (trapper == nullptr) {
        if (dumpFile != INVALID_HANDLE_VALUE) CloseHandle(dumpFile);
        return E_OUTOFMEMORY;
    }
    {
        common::CMutexGuard guard(m_lock);
        m_manager = manager;
        m_host = sink.get();
        m_dumpPathAnsi = std::move(dumpPath);
        m_dumpFile = dumpFile;
        m_processTrapper = trapper;
    }
    g_running.store(this, std::memory_order_release);
    trapper->Install();
    // Covers the calling thread. The result is not passed on: Startup succeeds even where this
    // thread gets no traps of its own.
    SetupThreadExceptTrapper();
    return S_OK;
}

// Takes the fields out under the lock and tears them down outside it. A second call finds null and
// INVALID_HANDLE_VALUE in their place and has nothing left to undo.
HRESULT CWrackle::Shutdown() noexcept {
    CProcessExceptTrapper* trapper = nullptr;
    CInterfacePtr<InstancesManager> manager;
    CInterfacePtr<IVeskMessageEvents> host;
    HANDLE dumpFile = INVALID_HANDLE_VALUE;
    {
        common::CMutexGuard guard(m_lock);
        trapper = std::exchange(m_processTrapper, nullptr);
        manager = std::move(m_manager);
        host = std::move(m_host);
        dumpFile = std::exchange(m_dumpFile, INVALID_HANDLE_VALUE);
    }
    if (m_tlsIndex != FLS_OUT_OF_INDEXES) {
        // Only the calling thread's trapper is reached here. It goes before the process-wide
        // traps, the reverse of the order in Startup.
        auto* own = static_cast<CThreadsExceptTrapper*>(FlsGetValue(m_tlsIndex));
        // Cleared before the delete, so the thread-exit callback cannot be handed a deleted
        // trapper.
        FlsSetValue(m_tlsIndex, nullptr);
        delete own;
    }
    if (trapper != nullptr) {
        trapper->Uninstall();
        delete trapper;
    }
    if (dumpFile != INVALID_HANDLE_VALUE) CloseHandle(dumpFile);
    CWrackle* self = this;
    // Clears the pointer only if it still names this object; one published later by another
    // Startup stays.
    g_running.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    // The module is never unloaded: it must hold nothing of the core once the core has gone.
    vesksdk::SetInstancesManager(nullptr);
    vesksdk::DropModuleLoggers();
    return S_OK;
}

// Gives the calling thread its trapper, at most one per thread. The answer 1 means it already had
// one, so callers must not take every value but S_OK for a failure.
HRESULT CWrackle::SetupThreadExceptTrapper() noexcept {
    VESK_LOG(g_logger, 3, "SetupThreadExceptTrapper: thread[" << GetCurrentThreadId() << "]");
    if (m_tlsIndex == FLS_OUT_OF_INDEXES) return E_FAIL;
    // A second trapper would overwrite the slot, and the first would then have no owner to delete
    // it.
    if (FlsGetValue(m_tlsIndex) != nullptr) return 1;
    // An alternate signal stack belongs to one thread, and after a stack overflow a handler has no
    // other room to run in.
    pal::SetupAlternateSignalStack();
    auto* trapper = new (std::nothrow) CThreadsExceptTrapper;
    if (trapper == nullptr) return E_OUTOFMEMORY;
    trapper->Install();
    FlsSetValue(m_tlsIndex, trapper);
    return S_OK;
}

// Fills in the gaps of the record, claims the report and asks the host. Without a host, or without
// a key set to send, it goes straight to the dump.
void CWrackle::Report(WrackleExceptionInfo* record) noexcept {
    if (record->pid == 0) record->pid = GetCurrentProcessId();
    if (record->tid == 0) record->tid = GetCurrentThreadId();
    // Must follow the filling of tid, since an owner of 0 would read as free.
    ReportOwnership owner(record->tid);
    // A trap without pointers: this call's own registers, so the dump and the walk show the trap's caller.
    EXCEPTION_RECORD exception{};
    CONTEXT context{};
    if (record->pointers == nullptr) {
        RtlCaptureContext(&context);
        exception.ExceptionCode = record->code;
        exception.ExceptionAddress = __builtin_return_address(0);
    }
    EXCEPTION_POINTERS made{&exception, &context};
    if (record->pointers == nullptr) record->pointers = &made;

    CInterfacePtr<IVeskMessageEvents> host;
    {
        // The lock covers only the copy. The host may call DumpStack from its callback, which
        // takes the same lock, and the extra reference keeps the host alive if Shutdown runs
        // meanwhile.
        common::CMutexGuard guard(m_lock);
        host = m_host;
    }
    if (host) {
        CInterfacePtr<vesksdk::CKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
        HRESULT answer = E_NOTIMPL;
        if (set) {
            vesksdk::SetKeyvalString(set.get(), ";dattype", kEventType);
            // The raw bytes of the record, so the pointers inside mean something only in this
            // process. The message also carries the record's address.
            vesksdk::SetKeyvalString(set.get(), ";context",
                                     std::string_view(reinterpret_cast<const char*>(record), sizeof *record));
            IUnknown* object = static_cast<IKeyvalSetter*>(set.get());
            answer = host->OnMessage(MSG_REQUEST, 0, reinterpret_cast<uint64_t>(record), &object);
        }
        // S_OK goes on, E_NOTIMPL leads to the dump, and any other answer, such as 1, ends the
        // process without one.
        if (answer == S_OK) {
            // made lives in this frame, so the caller's record must not keep its address.
            if (record->pointers == &made) record->pointers = nullptr;
            return;
        }
        if (answer != E_NOTIMPL) TerminateProcess(GetCurrentProcess(), kExitNoDump);
    }
    WriteDumpAndEnd(record);
}

void CWrackle::WriteDumpAndEnd(WrackleExceptionInfo* record) noexcept {
    // Nothing here takes memory: the heap may be what failed. The file stays open until the process ends.
    HANDLE file = INVALID_HANDLE_VALUE;
    bool opened = false;
    {
        common::CMutexGuard guard(m_lock);
        file = m_dumpFile;
        // An absent handle skips the open and leaves opened false.
        opened = file != INVALID_HANDLE_VALUE && pal::OpenReservedPrivateFile(file, m_dumpPathAnsi.c_str());
    }
    if (file == INVALID_HANDLE_VALUE) {
        VESK_LOG(g_logger, 5, vesksdk::ObjectTag(this) << "no data folder, no dump");
        TerminateProcess(GetCurrentProcess(), kExitNoDump);
    }
    if (!opened) {
        // Read first, because taking the lock or logging could replace it.
        const DWORD error = GetLastError();
        common::CMutexGuard guard(m_lock);
        VESK_FAILURE(g_logger, this, "CreateFile " << m_dumpPathAnsi, error);
    } else {
        // The result is not needed: WriteDump logs its own failure and the process ends either
        // way.
        WriteDump(file, record, WRACKLE_DUMP_NORMAL);
    }
    TerminateProcess(GetCurrentProcess(), kExitNoDump);
}

HRESULT CWrackle::Write(HANDLE hFile, WrackleExceptionInfo* exception, uint32_t type) noexcept {
    VESK_LOG(g_logger, 3,
             "Write: exception=" << vesksdk::Ptr(exception) << ", hFile=" << vesksdk::Ptr(hFile)
                                 << ", type=" << type);
    return WriteDump(hFile, exception, type);
}

// A pid of 0 stands for this process; another process is answered with E_NOTIMPL. A record without
// pointers still gives a dump, only without exception information. A failure comes back as the
// plain error number, so 5 is returned as 5, which is not negative: compare with S_OK.
HRESULT CWrackle::WriteDump(HANDLE hFile, WrackleExceptionInfo* exception, uint32_t type) noexcept {
    if (exception == nullptr || hFile == nullptr) return E_INVALIDARG;
    if (exception->pid != 0 && exception->pid != GetCurrentProcessId()) return E_NOTIMPL;
    MINIDUMP_EXCEPTION_INFORMATION info{exception->tid, exception->pointers, 0};
    if (!MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), hFile, type,
                           exception->pointers != nullptr ? &info : nullptr, nullptr, nullptr)) {
        const DWORD error = GetLastError();
        VESK_FAILURE(g_logger, this, "call MiniDumpWriteDump return 0", error);
        return static_cast<HRESULT>(error);
    }
    return S_OK;
}

namespace {

// One buffer serves the whole walk, and its alignment lets a StackFrameRecord lie at its start.
// Each frame overwrites the last, so a sink must copy what it wants to keep.
struct WalkState {
    IVeskMessageEvents* events;
    alignas(8) char buffer[WRACKLE_FRAME_BUFFER];
};

// Packs a frame as a fixed record with its text right behind it. Symbol "main", module "app" and
// source "a.cpp" give "main, app!a.cpp"; without a symbol the text begins at the module.
bool OnFrame(void* user, uint32_t index, const pal::FrameDescription& frame) {
    auto* state = static_cast<WalkState*>(user);
    auto* record = reinterpret_cast<StackFrameRecord*>(state->buffer);
    record->textOffset = sizeof(StackFrameRecord);
    record->displacement = frame.displacement;
    record->module = frame.moduleBase;
    record->address = frame.address;
    record->line = frame.line;
    std::string text = frame.symbol;
    if (!text.empty()) text += ", ";
    text += frame.moduleName;
    if (frame.sourceName[0] != '\0') text += std::string("!") + frame.sourceName;
    // The 1 is for the terminator: text cut to exactly this room puts its null in the last byte of
    // the buffer.
    const size_t room = WRACKLE_FRAME_BUFFER - sizeof(StackFrameRecord) - 1;
    if (text.size() > room) text.resize(room);
    char* out = state->buffer + sizeof(StackFrameRecord);
    text.copy(out, text.size());
    out[text.size()] = '\0';
    VESK_LOG(g_stackLogger, 7,
             "#" << index << " " << vesksdk::Ptr(reinterpret_cast<void*>(frame.moduleBase)) << ":"
                 << vesksdk::Ptr(reinterpret_cast<void*>(frame.address)) << " " << text
                 << (frame.line != 0 ? ":" + std::to_string(frame.line) : std::string()));
    if (state->events != nullptr) {
        // The length covers the record and the text but not the terminator.
        tagSTRING message{static_cast<uint32_t>(sizeof(StackFrameRecord) + text.size()), state->buffer};
        state->events->OnMessage(MSG_STATE, index, reinterpret_cast<uint64_t>(&message), nullptr);
    }
    return true;
}

// Separate debug files: the system root's symbols folder, ".", the system's debug folder, then the two
// symbol-path variables.
std::string SymbolPath(InstancesManager* manager) {
    std::string sysroot;
    vesksdk::GetSysrootOrAppdata(&sysroot, manager, false, 65001);
    std::string path;
    // With the root "/opt/app" and _NT_SYMBOL_PATH set to "/sym" the result is
    // "/opt/app/symbols:.:/usr/lib/debug:/sym". An unset or empty variable adds nothing.
    if (!sysroot.empty()) path = sysroot + "/symbols:";
    path += ".:/usr/lib/debug";
    for (const char* name : {"_NT_SYMBOL_PATH", "_NT_ALTERNATE_SYMBOL_PATH"}) {
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
            path += std::string(":") + value;
    }
    return path;
}

}  // namespace

// Walks the stack from the record's context, which must be present here, unlike in Write. With a
// null sink the frames still go to the log. The path, the state and the frame texts take heap
// memory, so this is no part of the dump path.
HRESULT CWrackle::DumpStack(WrackleExceptionInfo* exception, IVeskMessageEvents* events) noexcept {
    VESK_LOG(g_logger, 3,
             "DumpStack: exception=" << vesksdk::Ptr(exception) << ", events=" << vesksdk::Ptr(events));
    if (exception == nullptr || exception->pointers == nullptr ||
        exception->pointers->ContextRecord == nullptr)
        return E_INVALIDARG;
    if (exception->pid != 0 && exception->pid != GetCurrentProcessId()) return E_NOTIMPL;
    CInterfacePtr<InstancesManager> manager;
    {
        common::CMutexGuard guard(m_lock);
        manager = m_manager;
    }
    try {
        const std::string path = SymbolPath(manager.get());
        auto state = std::make_unique<WalkState>();
        state->events = events;
        const int count =
            pal::WalkStack(exception->pointers->ContextRecord, path.c_str(), OnFrame, state.get());
        if (count < 0) return static_cast<HRESULT>(GetLastError());
        // The closing message carries the frame count and 0 where a frame's message carries an
        // address, which is how a sink tells them apart.
        if (events != nullptr) events->OnMessage(MSG_STATE, static_cast<uint64_t>(count), 0, nullptr);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace wrackle
