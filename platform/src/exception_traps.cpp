// Fault and stop signals, delivered off the signal context. The trapped thread (on its alternate stack) only
// writes the address of an event on its own stack to a pipe and waits on the event's futex word; the delivery
// thread, which blocks every signal, runs the filter or handler and then wakes it with the decision: go on,
// or put back the earlier disposition and let the signal happen again.

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "pal/errors.h"
#include "pal/exceptions.h"
#include "pal/threads.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
constexpr int kStopSignals[] = {SIGABRT, SIGINT, SIGTERM};
// The order here fixes the meaning of ThreadHandlers::handlers: slot 0 is SIGFPE, 1 is SIGILL and
// 2 is SIGSEGV.
constexpr int kThreadSignals[] = {SIGFPE, SIGILL, SIGSEGV};
// Arrays below are indexed by the signal number itself, so every signal listed above must be
// smaller than this.
constexpr int kMaxSignal = 32;

// Decisions written to an event's futex word.
constexpr int kWaiting = 0;
constexpr int kResume = 1;
constexpr int kDefault = 2;

// An overflow faults within this distance of the stack pointer.
constexpr uintptr_t kOverflowBelow = 1024 * 1024;
constexpr uintptr_t kOverflowAbove = 64 * 1024;

// Bits of the x86 page fault error code, which the kernel passes on in REG_ERR.
constexpr uint64_t kPageFaultWrite = 0x2;
constexpr uint64_t kPageFaultFetch = 0x10;

// Lives on the trapped thread's stack. Its pointers stay good only while that thread waits, so the
// delivery thread must not read the event after it has stored a decision.
struct TrapEvent {
    int signal;
    int code;
    void* address;
    pid_t tid;
    ucontext_t* context;
    std::atomic<int> decision;
};

// One entry per thread that has at least one handler set. SetThreadSignalHandler removes an entry
// once its last handler is cleared.
struct ThreadHandlers {
    pid_t tid;
    SignalHandler handlers[3];
};

// Everything in here is guarded by the lock. OnSignal must not touch it, because the trapped
// thread could already hold the mutex; what it needs is mirrored in the globals below.
struct State {
    std::mutex lock;
    LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
    // Only the entries of the stop signals are ever filled.
    SignalHandler process[kMaxSignal] = {};
    std::vector<ThreadHandlers> threads;
    bool installed[kMaxSignal] = {};
    struct sigaction saved[kMaxSignal] = {};
    pthread_t delivery{};
    bool deliveryRunning = false;
};

State& Traps() {
    static State* state = new State;  // never destroyed: a late signal may still look at it
    return *state;
}

// Read in signal context: plain atomics only.
std::atomic<int> g_pipeWrite{-1};
// 0 while no delivery thread is known; no thread has that id, so the comparison in OnSignal then
// fails.
std::atomic<pid_t> g_deliveryTid{0};
// Milliseconds a trapped thread waits for its decision; 0 waits without a limit.
std::atomic<DWORD> g_waitLimit{0};
struct sigaction g_savedCopy[kMaxSignal];  // what a trapped thread puts back; written before installing
std::atomic<uint32_t> g_savedEpoch{0};     // published after each write of g_savedCopy

// Set only on the delivery thread, and only while a filter or handler runs there.
thread_local TrapInfo* t_current = nullptr;

pid_t Tid() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

int ThreadSlot(int signal) noexcept {
    for (int i = 0; i < 3; ++i) {
        if (kThreadSignals[i] == signal) return i;
    }
    return -1;
}

bool IsStopSignal(int signal) noexcept { return signal == SIGABRT || signal == SIGINT || signal == SIGTERM; }

void FutexWake(std::atomic<int>* word) noexcept {
    syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// ---- signal context ----

void OnSignal(int signal, siginfo_t* info, void* raw) noexcept {
    // The handler can interrupt code between a system call and its check of errno, so the value is
    // put back at the end.
    const int savedErrno = errno;
    const pid_t tid = Tid();
    // The delivery thread cannot wait for itself to decide, so a fault in a filter or handler ends
    // the process instead of hanging it.
    if (tid == g_deliveryTid.load(std::memory_order_acquire)) _exit(1);  // a fault while delivering
    const int fd = g_pipeWrite.load(std::memory_order_acquire);
    auto* context = static_cast<ucontext_t*>(raw);
    // Without a pipe there is nobody to ask, so the signal goes straight to the earlier
    // disposition.
    bool putBack = fd < 0;
    if (!putBack) {
        TrapEvent event{signal, info->si_code, info->si_addr, tid, context, {kWaiting}};
        TrapEvent* pointer = &event;
        // Only the pointer travels. A write this small to a pipe is atomic, so pointers from
        // several trapped threads do not mix.
        if (write(fd, &pointer, sizeof pointer) != static_cast<ssize_t>(sizeof pointer)) {
            putBack = true;
        } else {
            const DWORD limit = g_waitLimit.load(std::memory_order_relaxed);
            // A limit of 1500 becomes 1 second and 500000000 nanoseconds.
            timespec waitFor{static_cast<time_t>(limit / 1000), static_cast<long>(limit % 1000) * 1000000L};
            // The futex call may return early, on a signal or because the decision is already
            // there, so the word itself is checked each time. The timeout is relative and starts
            // afresh with each call.
            while (event.decision.load(std::memory_order_acquire) == kWaiting) {
                const long rc = syscall(SYS_futex, reinterpret_cast<int*>(&event.decision), FUTEX_WAIT,
                                        kWaiting, limit == 0 ? nullptr : &waitFor, nullptr, 0);
                if (rc != 0 && errno == ETIMEDOUT) _exit(1);
            }
            putBack = event.decision.load(std::memory_order_acquire) == kDefault;
        }
    }
    // The acquire load pairs with the release in ApplyLocked, so the copy read next is the one
    // written before this handler was installed.
    if (putBack) {
        (void)g_savedEpoch.load(std::memory_order_acquire);
        sigaction(signal, &g_savedCopy[signal], nullptr);
        // A fault comes again by itself when the instruction runs again; a sent signal must be sent again.
        const bool sent = info->si_code <= 0 || IsStopSignal(signal);
        // The signal is blocked while its own handler runs, so the one sent here stays pending and
        // reaches the restored disposition once OnSignal returns. It is aimed at this thread, not
        // at the process as a whole.
        if (sent) syscall(SYS_tgkill, getpid(), tid, signal);
    }
    errno = savedErrno;
}

// ---- delivery thread ----

void FillContext(const ucontext_t* uc, CONTEXT* out) noexcept {
    // Fields that are not filled below read as zero, including the floating point area when the
    // kernel gives none.
    std::memset(out, 0, sizeof *out);
    const greg_t* r = uc->uc_mcontext.gregs;
    out->ContextFlags = CONTEXT_FULL;
    out->Rax = static_cast<uint64_t>(r[REG_RAX]);
    out->Rcx = static_cast<uint64_t>(r[REG_RCX]);
    out->Rdx = static_cast<uint64_t>(r[REG_RDX]);
    out->Rbx = static_cast<uint64_t>(r[REG_RBX]);
    out->Rsp = static_cast<uint64_t>(r[REG_RSP]);
    out->Rbp = static_cast<uint64_t>(r[REG_RBP]);
    out->Rsi = static_cast<uint64_t>(r[REG_RSI]);
    out->Rdi = static_cast<uint64_t>(r[REG_RDI]);
    out->R8 = static_cast<uint64_t>(r[REG_R8]);
    out->R9 = static_cast<uint64_t>(r[REG_R9]);
    out->R10 = static_cast<uint64_t>(r[REG_R10]);
    out->R11 = static_cast<uint64_t>(r[REG_R11]);
    out->R12 = static_cast<uint64_t>(r[REG_R12]);
    out->R13 = static_cast<uint64_t>(r[REG_R13]);
    out->R14 = static_cast<uint64_t>(r[REG_R14]);
    out->R15 = static_cast<uint64_t>(r[REG_R15]);
    out->Rip = static_cast<uint64_t>(r[REG_RIP]);
    out->EFlags = static_cast<DWORD>(r[REG_EFL]);
    // The kernel packs the selectors into one register slot, 16 bits each, with CS lowest, then
    // GS, then FS. For example 0x33 in the whole slot gives CS 0x33 and zero for the other two.
    const auto csgsfs = static_cast<uint64_t>(r[REG_CSGSFS]);
    out->SegCs = static_cast<uint16_t>(csgsfs & 0xFFFF);
    out->SegGs = static_cast<uint16_t>((csgsfs >> 16) & 0xFFFF);
    out->SegFs = static_cast<uint16_t>((csgsfs >> 32) & 0xFFFF);
    if (uc->uc_mcontext.fpregs != nullptr) {
        // The saved area is copied byte for byte, so both sides must have the same size.
        static_assert(sizeof(*uc->uc_mcontext.fpregs) == sizeof out->FltSave);
        std::memcpy(out->FltSave, uc->uc_mcontext.fpregs, sizeof out->FltSave);
        out->MxCsr = uc->uc_mcontext.fpregs->mxcsr;
    }
}

// A guess from distance: a fault from 1 MiB below the stack pointer to 64 KiB above it, both ends
// included, counts as an overflow. With Rsp at 0x700000 that is 0x600000 to 0x710000. A code of 0
// or less means that the signal was sent, so there is no fault address to compare.
bool IsOverflow(const TrapEvent& event, const CONTEXT& context) noexcept {
    if (event.signal != SIGSEGV || event.code <= 0) return false;
    const auto address = reinterpret_cast<uintptr_t>(event.address);
    return address + kOverflowBelow >= context.Rsp && address <= context.Rsp + kOverflowAbove;
}

DWORD CodeOf(const TrapEvent& event, bool overflow) noexcept {
    switch (event.signal) {
        case SIGSEGV:
            return overflow ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION;
        case SIGBUS:
            return EXCEPTION_IN_PAGE_ERROR;
        case SIGILL:
            return EXCEPTION_ILLEGAL_INSTRUCTION;
        case SIGFPE:
            return event.code == FPE_INTDIV || event.code == FPE_INTOVF ? EXCEPTION_INT_DIVIDE_BY_ZERO
                                                                        : EXCEPTION_FLT_DIVIDE_BY_ZERO;
        default:
            return EXCEPTION_BREAKPOINT;
    }
}

void FillRecord(const TrapEvent& event, const CONTEXT& context, bool overflow,
                EXCEPTION_RECORD* out) noexcept {
    std::memset(out, 0, sizeof *out);
    out->ExceptionCode = CodeOf(event, overflow);
    out->ExceptionAddress = reinterpret_cast<void*>(context.Rip);
    out->NumberParameters = 4;
    if (event.signal == SIGSEGV || event.signal == SIGBUS) {
        // The error code comes from the raw context because CONTEXT has no field filled with it.
        const auto err = static_cast<uint64_t>(event.context->uc_mcontext.gregs[REG_ERR]);
        // Fetch is tested first: 0x14 gives 8 for execute, 0x06 gives 1 for write and 0x04 gives 0
        // for read.
        out->ExceptionInformation[0] = (err & kPageFaultFetch) != 0   ? 8
                                       : (err & kPageFaultWrite) != 0 ? 1
                                                                      : 0;
        out->ExceptionInformation[1] = reinterpret_cast<uint64_t>(event.address);
    }
    // Slots 2 and 3 carry the raw signal and its code. The code is widened with its sign, so -6
    // becomes 0xFFFFFFFFFFFFFFFA.
    out->ExceptionInformation[2] = static_cast<uint64_t>(event.signal);
    out->ExceptionInformation[3] = static_cast<uint64_t>(static_cast<int64_t>(event.code));
}

// Runs the filter or handler for one event and gives the trapped thread's decision.
int Deliver(TrapEvent& event) noexcept {
    State& state = Traps();
    CONTEXT context;
    EXCEPTION_RECORD record;
    // The filter works on a copy of the registers; the trapped thread's own context is only read.
    FillContext(event.context, &context);
    const bool overflow = IsOverflow(event, context);
    FillRecord(event, context, overflow, &record);
    EXCEPTION_POINTERS pointers{&record, &context};
    TrapInfo info{static_cast<DWORD>(event.tid), event.signal, event.code, event.address, &pointers};

    SignalHandler handler = nullptr;
    LPTOP_LEVEL_EXCEPTION_FILTER filter = nullptr;
    {
        // The pointers are copied under the lock and called after it is released, so a handler may
        // itself call the functions that set handlers, which take the same mutex.
        std::lock_guard<std::mutex> guard(state.lock);
        if (IsStopSignal(event.signal)) {
            handler = state.process[event.signal];
        } else {
            const int slot = ThreadSlot(event.signal);
            // A stack overflow skips the thread's own SIGSEGV handler and goes to the filter.
            if (!overflow && slot >= 0) {
                for (const auto& entry : state.threads) {
                    if (entry.tid == event.tid) handler = entry.handlers[slot];
                }
            }
            // The filter is a fallback: it is not asked when the thread has a handler for this
            // signal.
            if (handler == nullptr) filter = state.filter;
        }
    }
    t_current = &info;
    // With neither a handler nor a filter left, for example when it was cleared after the signal
    // was caught, the earlier disposition applies.
    int decision = kDefault;
    if (handler != nullptr) {
        handler(event.signal);
        // A stop signal counts as dealt with once its handler returns. After a fault the same
        // instruction would only fault again, so the earlier disposition takes over.
        decision = IsStopSignal(event.signal) ? kResume : kDefault;
    } else if (filter != nullptr) {
        decision = filter(&pointers) == EXCEPTION_CONTINUE_EXECUTION ? kResume : kDefault;
    }
    t_current = nullptr;
    return decision;
}

void* DeliveryMain(void* raw) noexcept {
    const int readFd = static_cast<int>(reinterpret_cast<intptr_t>(raw));
    pal::SetThreadName("trapdelivery");
    // A fault of its own must reach the handler (which ends the process with exit code 1): a blocked fault
    // signal would kill the process instead.
    sigset_t faults;
    sigemptyset(&faults);
    for (int s : kFaultSignals) sigaddset(&faults, s);
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    // Published before the first read, so a fault during a delivery is recognised in OnSignal.
    g_deliveryTid.store(Tid(), std::memory_order_release);
    for (;;) {
        TrapEvent* event = nullptr;
        const ssize_t n = read(readFd, &event, sizeof event);
        if (n < 0 && errno == EINTR) continue;
        // A null pointer is the stop message from StopDeliveryLocked, and a closed write end reads
        // as 0 bytes; both end the thread.
        if (n != static_cast<ssize_t>(sizeof event) || event == nullptr) break;
        const int decision = Deliver(*event);
        // After this store the trapped thread may return and its event may be gone, so the wake
        // uses only the address of the word.
        event->decision.store(decision, std::memory_order_release);
        FutexWake(&event->decision);
    }
    CloseFd(readFd);
    return nullptr;
}

bool NeedsLocked(const State& state, int signal) noexcept {
    // A stop signal needs its own handler. Any filter or thread handler calls for all the fault
    // signals, even those that have no thread slot.
    if (IsStopSignal(signal)) return state.process[signal] != nullptr;
    return state.filter != nullptr || !state.threads.empty();
}

bool AnyNeedLocked(const State& state) noexcept {
    for (int s : kFaultSignals) {
        if (NeedsLocked(state, s)) return true;
    }
    for (int s : kStopSignals) {
        if (NeedsLocked(state, s)) return true;
    }
    return false;
}

bool StartDeliveryLocked(State& state) noexcept {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    const int readFd = MoveAboveStdio(fds[0]);
    const int writeFd = MoveAboveStdio(fds[1]);
    // MoveAboveStdio has already closed the original when it fails, and CloseFd ignores a negative
    // value, so closing both covers either failure.
    if (readFd < 0 || writeFd < 0) {
        CloseFd(readFd);
        CloseFd(writeFd);
        return false;
    }
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    // A new thread inherits the mask of its creator. Blocking everything around the creation
    // leaves no moment in which the delivery thread could take a stop signal; the caller's mask is
    // put back right after.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int rc = pthread_create(&state.delivery, nullptr, DeliveryMain,
                                  reinterpret_cast<void*>(static_cast<intptr_t>(readFd)));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        CloseFd(readFd);
        CloseFd(writeFd);
        return false;
    }
    // Published only once the reader exists, and before ApplyLocked installs a handler, so a
    // trapped thread finds someone to answer it.
    g_pipeWrite.store(writeFd, std::memory_order_release);
    state.deliveryRunning = true;
    return true;
}

// Takes the thread out of the state; the caller joins it outside the lock.
bool StopDeliveryLocked(State& state, pthread_t* thread) noexcept {
    if (!state.deliveryRunning) return false;
    // New traps see -1 from here on and put the earlier disposition back by themselves.
    const int writeFd = g_pipeWrite.exchange(-1, std::memory_order_acq_rel);
    TrapEvent* stop = nullptr;
    [[maybe_unused]] const ssize_t n = write(writeFd, &stop, sizeof stop);
    CloseFd(writeFd);
    state.deliveryRunning = false;
    *thread = state.delivery;
    return true;
}

// Brings the signal dispositions and the delivery thread in line with what is set.
void ApplyLocked(State& state, pthread_t* toJoin, bool* join) noexcept {
    *join = false;
    const bool any = AnyNeedLocked(state);
    // If the thread cannot be started, no handler is installed, since trapped threads would have
    // nobody to decide for them.
    if (any && !state.deliveryRunning && !StartDeliveryLocked(state)) return;
    for (int signal = 1; signal < kMaxSignal; ++signal) {
        bool covered = false;
        for (int s : kFaultSignals) covered = covered || s == signal;
        for (int s : kStopSignals) covered = covered || s == signal;
        if (!covered) continue;
        const bool need = NeedsLocked(state, signal);
        if (need && !state.installed[signal]) {
            struct sigaction action {};
            action.sa_sigaction = OnSignal;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
            sigemptyset(&action.sa_mask);
            // The earlier disposition is read now and not at start-up, so a handler the host set
            // in the meantime is the one restored later.
            sigaction(signal, nullptr, &state.saved[signal]);
            g_savedCopy[signal] = state.saved[signal];
            g_savedEpoch.fetch_add(1, std::memory_order_release);
            // Must come after the copy and the epoch: the signal can arrive as soon as this
            // returns. SA_ONSTACK lets the handler run after a stack overflow, when the normal
            // stack has no room left.
            sigaction(signal, &action, nullptr);
            state.installed[signal] = true;
        } else if (!need && state.installed[signal]) {
            sigaction(signal, &state.saved[signal], nullptr);
            state.installed[signal] = false;
        }
    }
    // The thread is stopped last, after the loop has taken the handlers out.
    if (!any) *join = StopDeliveryLocked(state, toJoin);
}

// Takes the lock held and returns with it released. Joining under the lock could deadlock, because
// Deliver needs the same mutex to finish an event.
void Apply(std::unique_lock<std::mutex>& lock) noexcept {
    pthread_t thread{};
    bool join = false;
    ApplyLocked(Traps(), &thread, &join);
    lock.unlock();
    if (!join) return;
    // A filter or handler that clears the last registration runs on the delivery thread, which
    // cannot join itself. Once detached, it ends when it reads the stop message.
    if (pthread_equal(thread, pthread_self())) {
        pthread_detach(thread);
    } else {
        pthread_join(thread, nullptr);
    }
    g_deliveryTid.store(0, std::memory_order_release);
}

}  // namespace
}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

PAL_API LPTOP_LEVEL_EXCEPTION_FILTER
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) noexcept {
    State& state = Traps();
    std::unique_lock<std::mutex> lock(state.lock);
    LPTOP_LEVEL_EXCEPTION_FILTER previous = std::exchange(state.filter, filter);
    Apply(lock);
    return previous;
}

}  // extern "C"

namespace pal {

// Null except inside a filter or handler on the delivery thread. The info lives on that thread's
// stack, so the pointer must not be kept after the call returns.
PAL_API const TrapInfo* CurrentTrap() noexcept { return t_current; }

PAL_API SignalHandler SetThreadSignalHandler(int signal, SignalHandler handler) noexcept {
    const int slot = ThreadSlot(signal);
    if (slot < 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Handlers belong to the calling thread. They run on the delivery thread, so there the id
    // names that thread and not the trapped one.
    const pid_t tid = Tid();
    State& state = Traps();
    std::unique_lock<std::mutex> lock(state.lock);
    SignalHandler previous = nullptr;
    auto it = state.threads.begin();
    while (it != state.threads.end() && it->tid != tid) ++it;
    if (it != state.threads.end()) {
        previous = std::exchange(it->handlers[slot], handler);
        bool empty = true;
        for (SignalHandler h : it->handlers) empty = empty && h == nullptr;
        // An empty entry must go, because NeedsLocked takes any entry as a reason to keep the
        // fault signals installed.
        if (empty) state.threads.erase(it);
    } else if (handler != nullptr) {
        // Reached only for a first handler; clearing one on a thread without an entry adds nothing
        // and returns null.
        ThreadHandlers entry{tid, {}};
        entry.handlers[slot] = handler;
        state.threads.push_back(entry);
    }
    Apply(lock);
    return previous;
}

PAL_API SignalHandler SetProcessSignalHandler(int signal, SignalHandler handler) noexcept {
    // Only SIGABRT, SIGINT and SIGTERM are accepted; this check also keeps the index below within
    // the array.
    if (!IsStopSignal(signal)) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    State& state = Traps();
    std::unique_lock<std::mutex> lock(state.lock);
    SignalHandler previous = std::exchange(state.process[signal], handler);
    Apply(lock);
    return previous;
}

PAL_API void ContextFromSignal(const void* ucontext, CONTEXT* out) noexcept {
    FillContext(static_cast<const ucontext_t*>(ucontext), out);
}

PAL_API void SetTrapWaitLimit(DWORD milliseconds) noexcept {
    // A thread that is already waiting keeps the limit it read at the start of its wait.
    g_waitLimit.store(milliseconds, std::memory_order_relaxed);
}

PAL_API DWORD TrapDeliveryThreadId() noexcept {
    return static_cast<DWORD>(g_deliveryTid.load(std::memory_order_acquire));
}

}  // namespace pal
