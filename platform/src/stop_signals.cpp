// SIGINT and SIGTERM taken synchronously: blocked everywhere, then waited for by one thread.

#include "pal/stop_signals.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace pal {

namespace {

sigset_t StopSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

// Changes only the calling thread's mask; threads created afterwards inherit it, so this has to
// run before any others start.
bool BlockStopSignals() noexcept {
    const sigset_t set = StopSet();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

// Returns the signal number, or 0 on timeout or error. A negative time waits without limit, and
// zero only polls.
int WaitStopSignal(int milliseconds) noexcept {
    const sigset_t set = StopSet();
    for (;;) {
        int taken = 0;
        if (milliseconds < 0) {
            taken = sigwaitinfo(&set, nullptr);
        } else {
            // 1500 ms becomes 1 s plus 500000000 ns.
            timespec limit{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
            taken = sigtimedwait(&set, nullptr, &limit);
        }
        if (taken > 0) return taken;
        if (errno == EAGAIN) return 0;
        if (errno != EINTR) return 0;
    }
}

}  // namespace pal
