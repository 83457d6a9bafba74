// The process-wide reactor: one thread that drives sockets whose requests have no port (routines and plain
// events). Made at first use and never torn down: requests may be in flight while the process exits.

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>

#include <cerrno>
#include <thread>

#include "io_internal.h"

namespace pal::detail {
namespace {

class Reactor final : public Driver {
public:
    explicit Reactor(int epfd) noexcept : m_epfd(epfd) {}
    int epoll_fd() const noexcept override { return m_epfd; }
    void AddRefDriver() noexcept override {}
    void ReleaseDriver() noexcept override {}

    void Run() noexcept {
        epoll_event events[64];
        for (;;) {
            const int n = epoll_wait(m_epfd, events, 64, -1);
            for (int i = 0; i < n; ++i) DispatchSocketEvent(events[i].data.u64, events[i].events);
        }
    }

private:
    const int m_epfd;
};

Reactor* StartReactor() noexcept {
    const int epfd = MoveAboveStdio(epoll_create1(EPOLL_CLOEXEC));
    if (epfd < 0) return nullptr;
    auto* reactor = new (std::nothrow) Reactor(epfd);
    if (reactor == nullptr) {
        CloseFd(epfd);
        return nullptr;
    }
    // Signals belong to the host's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread([reactor] {
            pthread_setname_np(pthread_self(), "pal-reactor");
            reactor->Run();
        }).detach();
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return reactor;
}

}  // namespace

Driver* TheReactor() noexcept {
    static Reactor* const reactor = StartReactor();
    return reactor;
}

}  // namespace pal::detail
