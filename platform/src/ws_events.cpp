// Winsock events. The event's pollable fd is an epoll set holding its own eventfd (the set state) and the
// sockets selected on it, with an interest that follows each socket's state: FD_ACCEPT is the listener's
// EPOLLIN while enabled (until the next accept once reported), FD_CONNECT is EPOLLOUT while a connect is in
// progress (an unconnected socket polls writable, so a standing interest would wake waiters for nothing).
// Readiness is thus looked at afresh by every wait, and resetting the event clears only its own set state: a
// connection that arrives between WSAEnumNetworkEvents and WSAResetEvent still wakes the next wait.

#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "pal/synch.h"
#include "ws_internal.h"

namespace pal::detail {
namespace {

class SocketEventObject final : public KernelObject {
public:
    SocketEventObject(int epfd, int efd) noexcept
        : KernelObject(ObjectKind::SocketEvent), m_epfd(epfd), m_efd(efd) {}
    ~SocketEventObject() override {
        CloseFd(m_efd);
        CloseFd(m_epfd);
    }
    int WaitFd() const noexcept override { return m_epfd; }
    bool TryAcquire() noexcept override { return true; }  // manual reset
    void Set() noexcept { SignalEventFd(m_efd); }
    void Reset() noexcept { DrainEventFd(m_efd); }
    int epfd() const noexcept { return m_epfd; }

private:
    const int m_epfd;
    const int m_efd;
};

SocketEventObject* AsEvent(KernelObject* obj) noexcept {
    return obj != nullptr && obj->kind() == ObjectKind::SocketEvent ? static_cast<SocketEventObject*>(obj)
                                                                    : nullptr;
}

// The interest of s in its event's set; s.lock held.
uint32_t InterestLocked(const SocketObject& s) noexcept {
    uint32_t events = 0;
    if ((s.selMask & FD_ACCEPT) != 0 && s.acceptEnabled) events |= EPOLLIN;
    if ((s.selMask & FD_CONNECT) != 0 && s.connectArmed) events |= EPOLLOUT;
    return events;
}

// Puts s into its event's set, changes or removes it, after its interest; s.lock held.
int UpdateLocked(SocketObject& s) noexcept {
    SocketEventObject* ev = AsEvent(s.selEvent.get());
    if (ev == nullptr) return 0;
    epoll_event e{};
    e.events = InterestLocked(s);
    e.data.u64 = s.handle();
    int rc = 0;
    if (e.events == 0) {
        if (s.selRegistered) epoll_ctl(ev->epfd(), EPOLL_CTL_DEL, s.fd(), nullptr);
        s.selRegistered = false;
    } else {
        rc = epoll_ctl(ev->epfd(), s.selRegistered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, s.fd(), &e);
        if (rc == 0) s.selRegistered = true;
    }
    return rc == 0 ? 0 : WsaFromErrno(errno);
}

}  // namespace

void SetSocketEvent(KernelObject* event) noexcept {
    if (SocketEventObject* ev = AsEvent(event)) ev->Set();
}

void UnselectSocket(KernelObject* event, int fd) noexcept {
    // Not registered is fine: the call then fails with ENOENT.
    if (SocketEventObject* ev = AsEvent(event)) epoll_ctl(ev->epfd(), EPOLL_CTL_DEL, fd, nullptr);
}

void ArmConnect(SocketObject& s) noexcept {
    std::lock_guard<std::mutex> g(s.lock);
    s.connectArmed = true;
    UpdateLocked(s);
}

void RearmAccept(SocketObject& s) noexcept {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.acceptEnabled) return;
    s.acceptEnabled = true;
    UpdateLocked(s);
}

HANDLE WsCreateEvent() noexcept {
    UniqueFd ep(MoveAboveStdio(epoll_create1(EPOLL_CLOEXEC)));
    UniqueFd efd(NewEventFd());
    if (!ep || !efd) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    epoll_event e{};
    e.events = EPOLLIN;
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, efd.get(), &e) != 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    auto obj = MakeObject<SocketEventObject>(ep.get(), efd.get());
    if (!obj) {
        SetError(8);
        return nullptr;
    }
    ep.release();
    efd.release();
    return RegisterHandle(std::move(obj));
}

int WsSetEvent(HANDLE h, bool set) noexcept {
    Ref<KernelObject> obj = LookupHandle(h);
    if (SocketEventObject* ev = AsEvent(obj.get())) {
        set ? ev->Set() : ev->Reset();
        return 0;
    }
    if (obj && obj->kind() == ObjectKind::Event) {
        set ? SetEvent(h) : ResetEvent(h);
        return 0;
    }
    return WSA_INVALID_HANDLE;
}

int WsEventSelect(SocketObject& s, HANDLE event, long mask) noexcept {
    if ((mask & ~(FD_ACCEPT | FD_CONNECT)) != 0) return WSAEOPNOTSUPP;
    Ref<KernelObject> obj;
    if (mask != 0) {
        obj = LookupHandle(event);
        if (AsEvent(obj.get()) == nullptr) return WSA_INVALID_HANDLE;
    }
    // A wait that ended late deselects with its own event: the socket may be selected on a newer event by
    // then, which stays.
    Ref<KernelObject> given;
    if (mask == 0 && event != nullptr) given = LookupHandle(event);
    std::lock_guard<std::mutex> g(s.lock);
    if (given && s.selEvent && given.get() != s.selEvent.get()) return 0;
    if (SocketEventObject* old = AsEvent(s.selEvent.get()); old != nullptr && s.selRegistered) {
        epoll_ctl(old->epfd(), EPOLL_CTL_DEL, s.fd(), nullptr);
    }
    s.selRegistered = false;
    s.selEvent = std::move(obj);
    s.selMask = mask;
    if (mask == 0) return 0;
    s.blocking = false;
    // A connection already waiting is recorded for the new selection.
    if ((mask & FD_ACCEPT) != 0) s.acceptEnabled = true;
    if (const int e = UpdateLocked(s); e != 0) {
        s.selEvent = {};
        s.selMask = 0;
        return e;
    }
    return 0;
}

int WsEnumNetworkEvents(SocketObject& s, HANDLE event, WSANETWORKEVENTS* out) noexcept {
    if (out == nullptr) return WSAEFAULT;
    WSANETWORKEVENTS rec{};
    {
        std::lock_guard<std::mutex> g(s.lock);
        if ((s.selMask & FD_ACCEPT) != 0 && s.acceptEnabled) {
            pollfd p{s.fd(), POLLIN, 0};
            if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
                rec.lNetworkEvents |= FD_ACCEPT;
                rec.iErrorCode[FD_ACCEPT_BIT] = 0;
                s.acceptEnabled = false;  // until the next accept
            }
        }
        if ((s.selMask & FD_CONNECT) != 0 && s.connectArmed) {
            pollfd p{s.fd(), POLLOUT, 0};
            if (poll(&p, 1, 0) == 1 && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
                int err = 0;
                socklen_t el = sizeof err;
                getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &el);
                rec.lNetworkEvents |= FD_CONNECT;
                rec.iErrorCode[FD_CONNECT_BIT] = err == 0 ? 0 : WsaFromErrno(err);
                s.connectArmed = false;  // once per attempt
            }
        }
        UpdateLocked(s);
    }
    if (event != nullptr) WsSetEvent(event, false);
    *out = rec;
    return 0;
}

}  // namespace pal::detail
