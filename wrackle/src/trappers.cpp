/*
 * Turns unhandled exceptions, terminate calls, failed allocations and signals into records and
 * passes them to the running CWrackle. One trapper covers what is set per thread, the other what
 * is set for the process; each saves the handlers it replaces at install and puts them back later.
 * The handlers build their record on the stack, report it, and then let the failure take its
 * course.
 */
#include "trappers.h"

#include <atomic>

#include "pal/fls.h"
#include "pal/threads.h"
#include "tavrin/sdk/logger_client.h"
#include "wrackle.h"

namespace wrackle {
namespace {

// The thread whose terminate report is under way: glibc's abort that follows reports nothing more.
std::atomic<DWORD> g_terminatingThread{0};

// A record for a trap that runs on the layer's delivery thread: the trapped thread's id and pointers.
WrackleExceptionInfo SignalRecord(uint32_t kind) noexcept {
    WrackleExceptionInfo record{};
    record.kind = kind;
    // Outside a trap the pointers and the thread id keep their initial values.
    if (const pal::TrapInfo* trap = pal::CurrentTrap(); trap != nullptr) {
        record.pointers = trap->pointers;
        record.tid = trap->threadId;
    }
    return record;
}

void ReportRecord(WrackleExceptionInfo* record) noexcept {
    // With no running CWrackle the record is dropped and the calling handler carries on as usual.
    if (CWrackle* wrackle = Running(); wrackle != nullptr) wrackle->Report(record);
}

LONG OnUnhandledException(EXCEPTION_POINTERS* pointers) noexcept {
    WrackleExceptionInfo record = SignalRecord(WRACKLE_KIND_FILTER);
    // The filter's own argument replaces the pointers taken from the trap; the thread id still
    // comes from the trap.
    record.pointers = pointers;
    ReportRecord(&record);
    return EXCEPTION_EXECUTE_HANDLER;
}

void OnSignal(uint32_t kind) noexcept {
    WrackleExceptionInfo record = SignalRecord(kind);
    ReportRecord(&record);
}

void OnSigfpe(int) noexcept {
    WrackleExceptionInfo record = SignalRecord(WRACKLE_KIND_SIGFPE);
    // SignalRecord copies only the pointers and the id, so the trap is asked again for its code.
    if (const pal::TrapInfo* trap = pal::CurrentTrap(); trap != nullptr)
        record.value = static_cast<uint32_t>(trap->code);
    ReportRecord(&record);
}
void OnSigill(int) noexcept { OnSignal(WRACKLE_KIND_SIGILL); }
void OnSigsegv(int) noexcept { OnSignal(WRACKLE_KIND_SIGSEGV); }
void OnSigint(int) noexcept { OnSignal(WRACKLE_KIND_SIGINT); }
void OnSigterm(int) noexcept { OnSignal(WRACKLE_KIND_SIGTERM); }
// Compares the trapped thread's id, since the handler itself may run on the delivery thread. If
// thread 7 goes through OnTerminate, its abort is skipped here, while an abort called by thread 9
// is still reported.
void OnSigabrt(int) noexcept {
    const pal::TrapInfo* trap = pal::CurrentTrap();
    if (trap != nullptr && trap->threadId == g_terminatingThread.load(std::memory_order_acquire)) return;
    OnSignal(WRACKLE_KIND_SIGABRT);
}

[[noreturn]] void OnTerminate() noexcept {
    // Stored before reporting, so the mark is in place by the time abort raises the signal
    // OnSigabrt checks.
    g_terminatingThread.store(GetCurrentThreadId(), std::memory_order_release);
    WrackleExceptionInfo record{};
    record.kind = WRACKLE_KIND_TERMINATE;
    ReportRecord(&record);
    std::abort();
}

// Ends in std::terminate, so while OnTerminate is installed a second record, of the terminate
// kind, follows this one.
[[noreturn]] void OnUnexpected() {
    WrackleExceptionInfo record{};
    record.kind = WRACKLE_KIND_UNEXPECTED;
    ReportRecord(&record);
    std::terminate();
}

// No retry: after the report the allocation fails.
void OnNewFailure() {
    WrackleExceptionInfo record{};
    record.kind = WRACKLE_KIND_NEW;
    ReportRecord(&record);
    // A new-handler that returns makes operator new try again, which could loop forever; throwing
    // ends that, and the nothrow forms turn it into a null result.
    throw std::bad_alloc();
}

}  // namespace

// ---- per thread ----

CThreadsExceptTrapper::~CThreadsExceptTrapper() { Restore(); }

// Call it once before each Restore: a second call would save our own handlers as the earlier ones,
// and Restore would then put those back.
void CThreadsExceptTrapper::Install() noexcept {
    m_threadId = GetCurrentThreadId();
    m_terminate = std::set_terminate(OnTerminate);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    m_unexpected = std::set_unexpected(OnUnexpected);
#pragma GCC diagnostic pop
    m_sigfpe = pal::SetThreadSignalHandler(pal::kSignalFloatingPoint, OnSigfpe);
    m_sigill = pal::SetThreadSignalHandler(pal::kSignalIllegal, OnSigill);
    m_sigsegv = pal::SetThreadSignalHandler(pal::kSignalSegmentation, OnSigsegv);
    m_installed = true;
}

void CThreadsExceptTrapper::Restore() noexcept {
    // Makes a repeated call harmless, such as the destructor's after an explicit Restore.
    if (!m_installed) return;
    m_installed = false;
    // Terminate and unexpected handlers are process-wide here: only ours is put back.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (std::get_unexpected() == OnUnexpected) std::set_unexpected(m_unexpected);
#pragma GCC diagnostic pop
    // A handler that someone else set after ours stays in place.
    if (std::get_terminate() == OnTerminate) std::set_terminate(m_terminate);
    pal::SetThreadSignalHandler(pal::kSignalFloatingPoint, m_sigfpe);
    pal::SetThreadSignalHandler(pal::kSignalIllegal, m_sigill);
    pal::SetThreadSignalHandler(pal::kSignalSegmentation, m_sigsegv);
}

// Deletes the trapper, whose destructor restores the handlers; the object must therefore come from
// new and have no other owner.
void CThreadsExceptTrapper::OnThreadExit(void* trapper) noexcept {
    delete static_cast<CThreadsExceptTrapper*>(trapper);
}

// ---- process ----

void CProcessExceptTrapper::Install() noexcept {
    m_filter = SetUnhandledExceptionFilter(OnUnhandledException);
    m_newHandler = std::set_new_handler(OnNewFailure);
    m_sigabrt = pal::SetProcessSignalHandler(pal::kSignalAbort, OnSigabrt);
    m_sigint = pal::SetProcessSignalHandler(pal::kSignalInterrupt, OnSigint);
    m_sigterm = pal::SetProcessSignalHandler(pal::kSignalTerminate, OnSigterm);
}

// Keeps no installed flag, so it may only follow Install, which fills the saved handlers. Only the
// new-handler is checked for being ours; the signal handlers and the filter are replaced whatever
// stands there.
void CProcessExceptTrapper::Uninstall() noexcept {
    if (std::get_new_handler() == OnNewFailure) std::set_new_handler(m_newHandler);
    pal::SetProcessSignalHandler(pal::kSignalAbort, m_sigabrt);
    pal::SetProcessSignalHandler(pal::kSignalInterrupt, m_sigint);
    pal::SetProcessSignalHandler(pal::kSignalTerminate, m_sigterm);
    SetUnhandledExceptionFilter(m_filter);
}

}  // namespace wrackle
