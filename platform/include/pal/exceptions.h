#pragma once

// Fault traps: the unhandled-exception filter over the fault signals, the C run time's per-thread and
// process-wide signal handlers, alternate signal stacks and the register capture. A trapped thread only hands
// its event to the layer's delivery thread and waits; filters and handlers run there, never in signal
// context.

#include <cstddef>
#include <cstdint>

#include "pal/export.h"
#include "tavrin/types.h"

inline constexpr DWORD EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr DWORD EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
inline constexpr DWORD EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr DWORD EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr DWORD EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr DWORD EXCEPTION_STACK_OVERFLOW = 0xC00000FD;
inline constexpr DWORD EXCEPTION_BREAKPOINT = 0x80000003;

inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
inline constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;

inline constexpr DWORD CONTEXT_AMD64 = 0x00100000;
inline constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1;
inline constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2;
inline constexpr DWORD CONTEXT_SEGMENTS = CONTEXT_AMD64 | 0x4;
inline constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_AMD64 | 0x8;
inline constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;

inline constexpr DWORD EXCEPTION_MAXIMUM_PARAMETERS = 15;

struct alignas(16) M128A {
    uint64_t Low;
    int64_t High;
};

// The AMD64 register record (1232 bytes); FltSave is the fxsave image.
struct alignas(16) CONTEXT {
    uint64_t P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
    DWORD ContextFlags;
    DWORD MxCsr;
    uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
    DWORD EFlags;
    uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
    uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
    uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
    uint64_t Rip;
    uint8_t FltSave[512];
    M128A VectorRegister[26];
    uint64_t VectorControl;
    uint64_t DebugControl;
    uint64_t LastBranchToRip;
    uint64_t LastBranchFromRip;
    uint64_t LastExceptionToRip;
    uint64_t LastExceptionFromRip;
};
static_assert(sizeof(CONTEXT) == 1232 && offsetof(CONTEXT, Rax) == 0x78 && offsetof(CONTEXT, Rip) == 0xF8 &&
              offsetof(CONTEXT, FltSave) == 0x100 && offsetof(CONTEXT, VectorRegister) == 0x300);

// Fault signals fill ExceptionInformation[0] (0 read, 1 write, 8 execute) and [1] (the address) for access
// faults, and always [2] (the signal number) and [3] (si_code); NumberParameters is 4.
struct EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    EXCEPTION_RECORD* ExceptionRecord;
    void* ExceptionAddress;
    DWORD NumberParameters;
    uint64_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};
static_assert(sizeof(EXCEPTION_RECORD) == 152);

struct EXCEPTION_POINTERS {
    EXCEPTION_RECORD* ExceptionRecord;
    CONTEXT* ContextRecord;
};

using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* pointers);

extern "C" {
// Covers SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGTRAP while a filter is set; gives the previous filter. A
// filter's answer other than EXCEPTION_CONTINUE_EXECUTION puts back the signal's earlier disposition and lets
// the fault happen again, so the process ends by its signal. An overflow of a thread's stack comes with
// EXCEPTION_STACK_OVERFLOW and always goes to the filter.
PAL_API LPTOP_LEVEL_EXCEPTION_FILTER
SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) noexcept;
// The caller's registers as they are right after the call returns.
PAL_API void RtlCaptureContext(CONTEXT* context) noexcept;
}

namespace pal {

// Signal numbers for callers that include no system header.
inline constexpr int kSignalInterrupt = 2;
inline constexpr int kSignalIllegal = 4;
inline constexpr int kSignalTrap = 5;
inline constexpr int kSignalAbort = 6;
inline constexpr int kSignalBus = 7;
inline constexpr int kSignalFloatingPoint = 8;
inline constexpr int kSignalSegmentation = 11;
inline constexpr int kSignalTerminate = 15;

// A C run time's signal handler: called with the signal number on the delivery thread.
using SignalHandler = void (*)(int signal);

// What the delivery thread is delivering, for the filter or handler it runs; null on every other thread.
struct TrapInfo {
    DWORD threadId;  // the trapped thread
    int signal;
    int code;  // si_code
    void* address;
    EXCEPTION_POINTERS* pointers;  // the C run time's current exception pointers
};
PAL_API const TrapInfo* CurrentTrap() noexcept;

// The calling thread's handler for SIGFPE, SIGILL or SIGSEGV (null: none), consulted before the filter; gives
// the previous one. Once it returns, the earlier disposition is put back and the fault happens again. Other
// signals give SIG_ERR-like failure: null and error 87.
PAL_API SignalHandler SetThreadSignalHandler(int signal, SignalHandler handler) noexcept;
// The process's handler for SIGABRT, SIGINT or SIGTERM (null: none); gives the previous one. The signalled
// thread goes on once the handler returns (abort then ends the process by its signal).
PAL_API SignalHandler SetProcessSignalHandler(int signal, SignalHandler handler) noexcept;
// The registers of a signal handler's ucontext_t as a CONTEXT.
PAL_API void ContextFromSignal(const void* ucontext, CONTEXT* out) noexcept;
// A trapped thread waits for its delivery at most this long (0: without limit, the default), then the
// process ends with exit code 1.
PAL_API void SetTrapWaitLimit(DWORD milliseconds) noexcept;
// The delivery thread's id while it runs, else 0.
PAL_API DWORD TrapDeliveryThreadId() noexcept;

// Gives the calling thread an alternate signal stack with a guard page when it has none (the layer's own
// threads get one at start). FALSE when it had one already; the stack goes with the thread.
PAL_API BOOL SetupAlternateSignalStack() noexcept;
// The calling thread's stack as read when it got its alternate stack: [*low, *high). FALSE when unknown.
PAL_API BOOL GetThreadStackBounds(uintptr_t* low, uintptr_t* high) noexcept;

// Creates or truncates path for writing, mode 0600, never following a symbolic link at its last part.
PAL_API HANDLE CreatePrivateFile(const char* path) noexcept;
// A file handle made ahead, writing to nowhere until OpenReservedPrivateFile points it at path (created as
// CreatePrivateFile does). The open takes no memory, so a process whose heap is broken can still use it.
PAL_API HANDLE ReservePrivateFile() noexcept;
PAL_API BOOL OpenReservedPrivateFile(HANDLE reserved, const char* path) noexcept;

}  // namespace pal
