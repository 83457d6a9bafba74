// Overlapped I/O on FIFOs, ttys and other fds that epoll accepts: the readiness model of sockets without
// their Winsock codes. Each direction keeps one FIFO of requests; the head is tried at once and, on EAGAIN,
// again on every edge that the handle's driver (its port's waiting thread or the reactor) reports. A write
// stays at the head until all of its bytes are out, so writes keep their order. The end of the stream is
// 109, a write whose reader left is 232 (SIGPIPE is held back), a cancel 995.

#include "io_streams.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace pal::detail {
namespace {

// Serves overlapped and blocking reads and writes on one nonblocking fd. StreamTransfer loops by
// itself for the blocking form and passes overlapped requests to Issue, which queues them and,
// when nobody is serving that direction, runs Serve on the calling thread. Later readiness comes
// in through DispatchStreamEvent and OnEvents, which run the same Serve on the driver's thread.
// The serving flag hands a direction to one thread at a time, and m_lock guards the queues but is
// not held across system calls or completions. RegisterStream must store the handle before the
// first overlapped request, because the epoll registration carries it.
constexpr DWORD kBrokenPipe = 109;  // ERROR_BROKEN_PIPE
constexpr DWORD kPipeGone = 232;    // ERROR_NO_DATA
// Hang-up and error belong to both masks, so one EPOLLHUP wakes both directions and each learns
// the outcome from its own read or write.
constexpr uint32_t kReadEdges = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEdges = EPOLLOUT | EPOLLHUP | EPOLLERR;

DWORD StreamError(int err) noexcept { return err == EPIPE ? kPipeGone : Win32FromErrno(err); }

// write() to a FIFO without a reader raises SIGPIPE: held back around the call, and one it raised consumed.
ssize_t WriteQuiet(int fd, const void* data, size_t count) noexcept {
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    // Sampled before the write, so that a SIGPIPE already waiting for the caller is left pending
    // and only one raised here is taken away.
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, data, count);
    const int err = errno;
    if (n < 0 && err == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        // The zero timeout makes this a poll: it takes the signal if it is there and never blocks.
        sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The mask and signal calls may change errno, and callers decide on EAGAIN or EPIPE from it.
    errno = err;
    return n;
}

// One queued transfer, owned by its queue until Serve or CancelRequests takes it out and deletes
// it. For writes, done survives between tries: with count 10 and 4 bytes out, the next try starts
// at buffer + 4.
struct StreamRequest {
    OVERLAPPED* ov = nullptr;
    char* buffer = nullptr;
    DWORD count = 0;
    DWORD done = 0;
    DWORD tid = 0;
    // Set under m_lock and looked at only after EAGAIN, so a call that finishes anyway keeps its
    // real result.
    bool cancel = false;
    Target target;
};

// State of one direction, guarded by m_lock. Whoever sets serving must run Serve, which clears the
// flag again.
struct StreamSide {
    std::deque<StreamRequest*> queue;
    // The head while its system call runs without the lock; CancelRequests must not free this one.
    StreamRequest* inflight = nullptr;
    bool serving = false;
    bool ready = true;  // until a call says EAGAIN
    // Counts reported edges, so that Serve can tell whether one arrived while its call was
    // running.
    uint64_t edges = 0;
};

// Done also covers failure, with the error in status; Again means EAGAIN and leaves the request at
// the head.
enum class Step { Done, Again };

class StreamObject final : public IoObject {
public:
    explicit StreamObject(int fd) noexcept : IoObject(ObjectKind::Stream), m_fd(fd) {}
    ~StreamObject() override {
        if (m_driver != nullptr) m_driver->ReleaseDriver();
        CloseFd(m_fd);
    }
    int fd() const noexcept { return m_fd; }
    void set_handle(HANDLE h) noexcept { m_handle = reinterpret_cast<uint64_t>(h); }

    // 0 done at once (the completion is emitted too), 997 pending, else the error of a failure at once.
    DWORD Issue(bool write, void* buffer, DWORD count, OVERLAPPED* ov,
                LPOVERLAPPED_COMPLETION_ROUTINE routine, DWORD* bytes) noexcept;
    void OnEvents(uint32_t events) noexcept;
    size_t CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept override;
    void OnLastHandleClosed() noexcept override;

private:
    bool EnsureDriverLocked() noexcept;
    Step Perform(bool write, StreamRequest* r, DWORD& status) noexcept;
    void Serve(StreamSide& side, bool write, StreamRequest* mine, DWORD& mineResult,
               DWORD& mineBytes) noexcept;

    const int m_fd;
    uint64_t m_handle = 0;
    std::mutex m_lock;
    StreamSide m_rd;
    StreamSide m_wr;
    Driver* m_driver = nullptr;  // one driver reference once registered
    bool m_closed = false;
};

// The caller holds m_lock. The first request chooses the driver, the associated port if there is
// one and the reactor otherwise, and the object stays with it from then on.
bool StreamObject::EnsureDriverLocked() noexcept {
    if (m_driver != nullptr) return true;
    ULONG_PTR key = 0;
    Ref<PortObject> port = assoc.Get(key);
    Driver* d = port ? static_cast<Driver*>(port.get()) : TheReactor();
    if (d == nullptr) return false;
    epoll_event ev{};
    // Both directions share one edge-triggered registration. EPOLLHUP and EPOLLERR are reported
    // without being asked for.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = m_handle;
    if (epoll_ctl(d->epoll_fd(), EPOLL_CTL_ADD, m_fd, &ev) != 0) return false;
    // The reference is taken only after a successful add, so a failure leaves m_driver null and
    // the next request tries again.
    d->AddRefDriver();
    m_driver = d;
    return true;
}

DWORD StreamObject::Issue(bool write, void* buffer, DWORD count, OVERLAPPED* ov,
                          LPOVERLAPPED_COMPLETION_ROUTINE routine, DWORD* bytes) noexcept {
    auto* r = new (std::nothrow) StreamRequest;
    if (r == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ULONG_PTR key = 0;
    Ref<PortObject> port = assoc.Get(key);
    if (!MakeTarget(r->target, ov, routine, port.get(), key)) {
        delete r;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    r->ov = ov;
    r->buffer = static_cast<char*>(buffer);
    r->count = count;
    r->tid = CurrentTid();
    ov->InternalHigh = 0;
    // Marked pending before the request is queued: from then on another thread may complete it,
    // and this store must not land after that.
    std::atomic_ref<ULONG_PTR>(ov->Internal).store(ERROR_IO_PENDING, std::memory_order_release);
    StreamSide& side = write ? m_wr : m_rd;
    DWORD refused = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) {
            refused = ERROR_INVALID_HANDLE;
        } else if (!EnsureDriverLocked()) {
            refused = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            try {
                side.queue.push_back(r);
            } catch (...) {
                refused = ERROR_NOT_ENOUGH_MEMORY;
            }
            if (refused == 0) {
                // Another server, a side waiting for an edge or an older request ahead means that
                // r is handled later. Once the lock is released r may already be deleted, so
                // nothing here touches it again.
                if (side.serving || !side.ready || side.queue.front() != r) return ERROR_IO_PENDING;
                side.serving = true;
            }
        }
    }
    if (refused != 0) {
        delete r;
        return refused;
    }
    // Stays 997 unless Serve settles this request at once; one cancelled during its first try also
    // returns 997, and its 995 arrives as a completion.
    DWORD result = ERROR_IO_PENDING;
    DWORD n = 0;
    Serve(side, write, r, result, n);
    if (result == 0 && bytes != nullptr) *bytes = n;
    return result;
}

// Runs on the serving thread without m_lock. A write repeats until done reaches count or the fd is
// full, while a read takes whatever a single call returns. A zero-length write finishes without a
// system call.
Step StreamObject::Perform(bool write, StreamRequest* r, DWORD& status) noexcept {
    status = 0;
    for (;;) {
        if (write) {
            if (r->done >= r->count) return Step::Done;
            const ssize_t n = WriteQuiet(m_fd, r->buffer + r->done, r->count - r->done);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Again;
                status = StreamError(errno);
                return Step::Done;
            }
            r->done += static_cast<DWORD>(n);
            continue;
        }
        const ssize_t n = ::read(m_fd, r->buffer, r->count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Again;
            status = errno == EIO ? kBrokenPipe : StreamError(errno);  // a pty whose other side left
            return Step::Done;
        }
        // Zero bytes mean the end of the stream only when some were asked for; a zero-length read
        // succeeds.
        if (n == 0 && r->count > 0) status = kBrokenPipe;
        r->done = static_cast<DWORD>(n);
        return Step::Done;
    }
}

// Works through the queue from the head until it is empty or the fd says EAGAIN. The caller must
// have set side.serving under m_lock. OnEvents passes a null mine, so all of its results go out
// through Complete.
void StreamObject::Serve(StreamSide& side, bool write, StreamRequest* mine, DWORD& mineResult,
                         DWORD& mineBytes) noexcept {
    for (;;) {
        StreamRequest* r = nullptr;
        uint64_t edges = 0;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (side.queue.empty()) {
                // Cleared under the same lock as the empty test, so a request queued right
                // afterwards finds no server and starts its own.
                side.serving = false;
                return;
            }
            r = side.queue.front();
            side.inflight = r;
            edges = side.edges;
        }
        DWORD status = 0;
        const Step step = Perform(write, r, status);
        {
            std::lock_guard<std::mutex> g(m_lock);
            side.inflight = nullptr;
            if (step == Step::Again) {
                // Checked before the request is parked: CancelRequests left it to this thread, and
                // no one else would finish it.
                if (r->cancel) {
                    status = ERROR_OPERATION_ABORTED;
                } else if (side.edges != edges) {
                    continue;  // an edge landed during the call: look again
                } else {
                    side.ready = false;
                    side.serving = false;
                    return;
                }
            }
            // The head is still r: new requests join at the back, and CancelRequests leaves the
            // inflight one in place.
            side.queue.pop_front();
        }
        Target t;
        t.MoveFrom(r->target);
        OVERLAPPED* ov = r->ov;
        const DWORD bytes = r->done;
        delete r;
        if (r == mine && status != 0 && status != ERROR_OPERATION_ABORTED) {
            mineResult = status;  // failed at once: reported by the call, never emitted
            t.Reset();
            continue;
        }
        if (r == mine && status == 0) {
            mineResult = 0;
            mineBytes = bytes;
        }
        Complete(t, ov, status, bytes);
    }
}

// Records the edge even when a server is active, since that server compares the counter before it
// parks; otherwise this thread becomes the server. Reads are served before writes.
void StreamObject::OnEvents(uint32_t events) noexcept {
    const auto kick = [this](StreamSide& side, bool write) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            ++side.edges;
            side.ready = true;
            if (side.serving || side.queue.empty()) return;
            side.serving = true;
        }
        DWORD unused = 0;
        DWORD none = 0;
        Serve(side, write, nullptr, unused, none);
    };
    if ((events & kReadEdges) != 0) kick(m_rd, false);
    if ((events & kWriteEdges) != 0) kick(m_wr, true);
}

// A null ov matches every request and a zero thread every issuer; when both are given, both must
// match. The count includes inflight requests, which may still end with their own result.
size_t StreamObject::CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept {
    std::vector<StreamRequest*> taken;
    size_t matched = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        for (StreamSide* side : {&m_rd, &m_wr}) {
            for (auto it = side->queue.begin(); it != side->queue.end();) {
                StreamRequest* r = *it;
                if ((ov != nullptr && r->ov != ov) || (thread != 0 && r->tid != thread)) {
                    ++it;
                    continue;
                }
                ++matched;
                if (r == side->inflight) {
                    r->cancel = true;  // its server completes it
                    ++it;
                    continue;
                }
                try {
                    taken.push_back(r);
                } catch (...) {
                    r->cancel = true;
                    ++it;
                    continue;
                }
                // Unlinked under the lock but completed after it is released, so Complete never
                // runs with m_lock held.
                it = side->queue.erase(it);
            }
        }
    }
    for (StreamRequest* r : taken) {
        Target t;
        t.MoveFrom(r->target);
        OVERLAPPED* rov = r->ov;
        // A write cancelled halfway still reports what went out: 4 of 10 bytes gives 995 with 4.
        const DWORD bytes = r->done;
        delete r;
        Complete(t, rov, ERROR_OPERATION_ABORTED, bytes);
    }
    return matched;
}

void StreamObject::OnLastHandleClosed() noexcept {
    Driver* driver = nullptr;
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Set before the cancel below, so that Issue refuses newcomers and nothing joins the
        // queues after they are emptied. The fd stays open until the destructor, because a call
        // may still be using it.
        m_closed = true;
        driver = m_driver;
    }
    if (driver != nullptr) epoll_ctl(driver->epoll_fd(), EPOLL_CTL_DEL, m_fd, nullptr);
    CancelRequests(nullptr, 0);
}

Ref<StreamObject> LookupStream(HANDLE h) noexcept { return LookupAs<StreamObject>(h, ObjectKind::Stream); }

// Waits until fd is ready for the direction; false on a poll failure.
bool WaitReady(int fd, bool write) noexcept {
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        const int n = poll(&p, 1, -1);
        // Hang-up and error also count as ready; the read or write that follows reports them.
        if (n >= 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace

HANDLE RegisterStream(int fd) noexcept {
    auto obj = MakeObject<StreamObject>(fd);
    if (!obj) {
        CloseFd(fd);
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    StreamObject* raw = obj.get();
    HANDLE h = RegisterHandle(std::move(obj));
    if (h == nullptr) return INVALID_HANDLE_VALUE;
    // The value exists only after registration, and EnsureDriverLocked copies it into the epoll
    // data.
    raw->set_handle(h);
    return h;
}

bool IsStream(HANDLE h) noexcept {
    Ref<KernelObject> obj = LookupHandle(h);
    return obj && obj->kind() == ObjectKind::Stream;
}

BOOL StreamTransfer(HANDLE h, bool write, void* buffer, DWORD count, DWORD* bytes, OVERLAPPED* ov,
                    LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    Ref<StreamObject> stream = LookupStream(h);
    if (!stream) return 0;
    if (buffer == nullptr && count > 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (ov == nullptr) {
        // The blocking form on a nonblocking fd: wait for readiness between tries.
        auto* p = static_cast<char*>(buffer);
        DWORD done = 0;
        for (;;) {
            // Goes straight to the fd, past the request queues. A read returns after its first
            // successful call, even a short one; a write goes on until count is reached, for
            // example 4 and then 6 of 10 bytes.
            const ssize_t n =
                write ? WriteQuiet(stream->fd(), p + done, count - done) : ::read(stream->fd(), p, count);
            if (n < 0) {
                if (errno == EINTR) continue;
                // If the wait itself fails, errno is now that of poll, and that is the error
                // reported.
                if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitReady(stream->fd(), write)) continue;
                SetError(StreamError(errno));
                return 0;
            }
            if (!write) {
                if (n == 0 && count > 0) {
                    SetError(kBrokenPipe);
                    return 0;
                }
                done = static_cast<DWORD>(n);
                break;
            }
            done += static_cast<DWORD>(n);
            if (done >= count) break;
        }
        if (bytes != nullptr) *bytes = done;
        return 1;
    }
    const DWORD result = stream->Issue(write, buffer, count, ov, routine, bytes);
    if (result == 0 || (result == ERROR_IO_PENDING && routine != nullptr)) return 1;  // the Ex forms: started
    SetError(result);
    return 0;
}

// The cast is unchecked: the caller must pass an object of the Stream kind.
void DispatchStreamEvent(KernelObject* obj, uint32_t events) noexcept {
    static_cast<StreamObject*>(obj)->OnEvents(events);
}

}  // namespace pal::detail
