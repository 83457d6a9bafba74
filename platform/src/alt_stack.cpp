// Alternate signal stacks: a trapped thread's handler runs there, so a thread whose own stack overflowed can
// still hand its event over. Each stack has a guard page below it and goes with its thread.

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "pal/errors.h"
#include "pal/exceptions.h"
#include "pal_internal.h"

namespace pal::detail {
namespace {

constexpr size_t kAltStackSize = 64 * 1024;

// Per-thread record of the mapping it owns and of the thread's normal stack range. The bounds may
// be filled while mapping stays null, in which case the destructor has nothing to undo.
struct AltStack {
    void* mapping = nullptr;
    size_t size = 0;
    uintptr_t low = 0;
    uintptr_t high = 0;
    ~AltStack() {
        if (mapping == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        // The kernel must forget the stack before it is unmapped, or a later signal on this thread
        // could be delivered to memory that is gone.
        sigaltstack(&off, nullptr);
        munmap(mapping, size);
    }
};

thread_local AltStack t_altStack;
thread_local bool t_boundsKnown = false;

// Reads the range of the calling thread's own stack; high is one past its last byte. On failure
// t_boundsKnown stays false, so the next setup call tries again.
void ReadBounds() noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* base = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &base, &size) == 0) {
        t_altStack.low = reinterpret_cast<uintptr_t>(base);
        t_altStack.high = t_altStack.low + size;
        t_boundsKnown = true;
    }
    // pthread_getattr_np may allocate inside attr, so it is destroyed whether or not the range
    // could be read.
    pthread_attr_destroy(&attr);
}

}  // namespace
}  // namespace pal::detail

using namespace pal::detail;

namespace pal {

// Call it on the thread that needs the stack. It returns 1 only when it installed a new one.
PAL_API BOOL SetupAlternateSignalStack() noexcept {
    if (!t_boundsKnown) ReadBounds();
    stack_t current{};
    // An alternate stack that is already active is left in place and gives 0 without setting an
    // error; the bounds have been read by then.
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return 0;
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // With 4096-byte pages this is 65536 + 4096 = 69632 bytes.
    const size_t size = kAltStackSize + page;
    void* mapping =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED) {
        SetLastErrorFromErrno(errno);
        return 0;
    }
    // Stacks grow downwards, so the lowest page is the guard: an overrun faults there instead of
    // writing into a neighbouring mapping. The usable stack therefore starts one page up.
    mprotect(mapping, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(mapping) + page;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        SetLastErrorFromErrno(errno);
        munmap(mapping, size);
        return 0;
    }
    // Ownership passes to the thread's record only after the kernel accepted the stack; the
    // failure path above unmaps it itself.
    t_altStack.mapping = mapping;
    t_altStack.size = size;
    return 1;
}

// Gives 0 until SetupAlternateSignalStack has read the bounds on this same thread. Either output
// pointer may be null.
PAL_API BOOL GetThreadStackBounds(uintptr_t* low, uintptr_t* high) noexcept {
    if (!t_boundsKnown) return 0;
    if (low != nullptr) *low = t_altStack.low;
    if (high != nullptr) *high = t_altStack.high;
    return 1;
}

}  // namespace pal
