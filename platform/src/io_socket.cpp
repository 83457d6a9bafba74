// Overlapped socket requests. Each socket keeps one FIFO of requests per direction. A request issued with its
// FIFO empty is tried at once; one that must wait stays queued and the socket's driver (its port's waiting
// thread or the reactor) serves the FIFO head on every edge until EAGAIN. A stream send stays at the head
// until all of its bytes are written, so sends in flight keep their order. The socket lock decides the one
// winner among a server, a canceller and the closer; completions are emitted after it is released.

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "io_pipes.h"
#include "io_streams.h"
#include "ws_addr.h"
#include "ws_internal.h"

namespace pal::detail {

namespace {

// Datagrams moved by one recvmmsg or sendmmsg at most.
constexpr size_t kBatch = 16;

// sendfile cannot take MSG_NOSIGNAL: SIGPIPE is blocked around it and a signal it raised is consumed.
ssize_t SendFileQuiet(int out, int in, off_t* offset, size_t count) noexcept {
    // SIGPIPE is blocked for this thread alone and the old mask is put back, so the signal
    // handling of the host's other threads is untouched.
    sigset_t pipe, old, pending;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    sigpending(&pending);
    // If a SIGPIPE was pending before the call, it belongs to someone else and must stay pending;
    // consuming it below would lose it.
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = sendfile(out, in, offset, count);
    const int err = errno;
    if (n < 0 && err == EPIPE && !wasPending) {
        const timespec zero{0, 0};
        // The zero timeout makes this a poll: it takes the signal if there is one and returns at
        // once otherwise.
        sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // The signal calls may change errno, and the caller decides between retry, wait and failure by
    // it.
    errno = err;
    return n;
}

// Consumes n sent bytes from the iovecs starting at pos.
void Advance(Request* r, size_t n) noexcept {
    // For iovecs of 100 and 50 bytes and n = 120, the first is used up, iovPos becomes 1, and the
    // second moves on by 20 with 30 left. The last loop also steps over empty iovecs, so that
    // iovPos == iovcnt means nothing is left to send.
    r->done += n;
    while (n > 0 && r->iovPos < r->iovcnt) {
        iovec& v = r->iov[r->iovPos];
        if (n >= v.iov_len) {
            n -= v.iov_len;
            v.iov_len = 0;
            ++r->iovPos;
        } else {
            v.iov_base = static_cast<char*>(v.iov_base) + n;
            v.iov_len -= n;
            n = 0;
        }
    }
    while (r->iovPos < r->iovcnt && r->iov[r->iovPos].iov_len == 0) ++r->iovPos;
}

// One stage buffer of a transmission: send what is left of v.
IoOutcome SendPart(int fd, iovec& v, size_t& done, bool more, bool shutSend) noexcept {
    // v is advanced in place, so a call after Again goes on where the last one stopped. Progress
    // means v is used up and the next stage may start; an empty v gives that without a system
    // call. more adds MSG_MORE, which lets the kernel join these bytes with the data that follows.
    while (v.iov_len > 0) {
        const ssize_t n =
            send(fd, v.iov_base, v.iov_len, MSG_DONTWAIT | MSG_NOSIGNAL | (more ? MSG_MORE : 0));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoOutcome::Again, 0};
            return {IoOutcome::Done, static_cast<DWORD>(WsaFromErrno(errno, shutSend))};
        }
        v.iov_base = static_cast<char*>(v.iov_base) + n;
        v.iov_len -= static_cast<size_t>(n);
        done += static_cast<size_t>(n);
    }
    return {IoOutcome::Progress, 0};
}

}  // namespace

SocketObject::SocketObject(int fd, int family, int type) noexcept
    : IoObject(ObjectKind::Socket), m_fd(fd), m_family(family), m_type(type) {}

// Frees the parked requests, gives back the driver reference taken in EnsureDriverLocked and
// closes the fd. OnLastHandleClosed leaves the fd open, so a server still inside a call keeps a
// valid number.
SocketObject::~SocketObject() {
    while (m_free != nullptr) {
        Request* r = m_free;
        m_free = r->next;
        delete r;
    }
    if (m_driver != nullptr) m_driver->ReleaseDriver();
    CloseFd(m_fd);
}

// Takes a request from the socket's free list or allocates one outside the lock; null means out of
// memory. The request goes back through FreeRequest or RecycleLocked.
Request* SocketObject::NewRequest() noexcept {
    Request* r = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        if (m_free != nullptr) {
            r = m_free;
            m_free = r->next;
        }
    }
    if (r == nullptr) r = new (std::nothrow) Request;
    if (r == nullptr) return nullptr;
    // A reused request still holds the values of its last use. target, file and heapIov were
    // cleared by RecycleLocked and the rest is reset here, except for op, which the caller must
    // set before Issue.
    r->next = nullptr;
    r->ov = nullptr;
    r->cancel = false;
    r->busy = false;
    r->iov = r->inlineIov;
    r->iovcnt = r->iovPos = r->total = r->done = 0;
    r->from = nullptr;
    r->fromLen = nullptr;
    r->toLen = 0;
    r->fileFd = -1;
    r->fileOffset = 0;
    r->fileLeft = 0;
    r->stage = 0;
    return r;
}

void SocketObject::FreeRequest(Request* r) noexcept {
    std::lock_guard<std::mutex> g(lock);
    RecycleLocked(r);
}

// Needs the socket lock. What the request refers to is dropped now and not at its next use, so a
// parked request does not keep its target or file alive.
void SocketObject::RecycleLocked(Request* r) noexcept {
    r->target.Reset();
    r->file = {};
    r->heapIov.clear();
    r->next = m_free;
    m_free = r;
}

namespace {

// The list helpers take no lock themselves; their callers hold the socket lock. When the FIFO is
// empty, head and tail are both null.
void Append(Side& side, Request* r) noexcept {
    r->next = nullptr;
    if (side.tail != nullptr) {
        side.tail->next = r;
    } else {
        side.head = r;
    }
    side.tail = r;
}

// Needs a non-empty FIFO. Taking the last request also clears tail, or the next Append would link
// behind a request that has left.
void PopHead(Side& side) noexcept {
    Request* r = side.head;
    side.head = r->next;
    if (side.head == nullptr) side.tail = nullptr;
    r->next = nullptr;
}

// Takes r out of the FIFO wherever it is.
void Unlink(Side& side, Request* r) noexcept {
    Request* prev = nullptr;
    for (Request* at = side.head; at != nullptr && at != r; at = at->next) prev = at;
    if (prev != nullptr) {
        prev->next = r->next;
    } else if (side.head == r) {
        side.head = r->next;
    } else {
        return;  // not queued
    }
    // If r was the last one, the tail steps back to its predecessor, or to null when r was alone.
    if (side.tail == r) side.tail = prev;
    r->next = nullptr;
}

}  // namespace

// Picks the driver once, at the first request: the associated port if there is one by then, else
// the reactor. Needs the socket lock. False leaves m_driver null, so the next request tries again.
bool SocketObject::EnsureDriverLocked() noexcept {
    if (m_driver != nullptr) return true;
    ULONG_PTR key = 0;
    Ref<PortObject> port = assoc.Get(key);
    Driver* d = port ? static_cast<Driver*>(port.get()) : TheReactor();
    if (d == nullptr) return false;
    epoll_event ev{};
    // One edge-triggered registration serves both directions. Edges are reported once, which is
    // why Side keeps ready and an edge counter instead of asking epoll again.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    // The handle and not a pointer: DispatchSocketEvent looks it up, so an event that arrives
    // after the close finds no object instead of freed memory.
    ev.data.u64 = m_handle;
    if (epoll_ctl(d->epoll_fd(), EPOLL_CTL_ADD, m_fd, &ev) != 0) return false;
    // Taken after the add succeeded, so the failure path has nothing to give back.
    d->AddRefDriver();
    m_driver = d;
    return true;
}

// Takes over r. Returns 0 if the request finished at once, WSA_IO_PENDING if its completion comes
// later, or an error, in which case no completion is emitted. On 0 the completion is still sent
// through the target.
int SocketObject::Issue(Request* r, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine,
                        DWORD* bytes) noexcept {
    ULONG_PTR key = 0;
    Ref<PortObject> port = assoc.Get(key);
    if (!MakeTarget(r->target, ov, routine, port.get(), key)) {
        FreeRequest(r);
        return WSAENOBUFS;
    }
    r->ov = ov;
    r->tid = CurrentTid();
    if (ov != nullptr) {
        ov->InternalHigh = 0;
        // Stored before the request is queued: after that another thread may complete it, and this
        // store would then overwrite the final status.
        std::atomic_ref<ULONG_PTR>(ov->Internal).store(ERROR_IO_PENDING, std::memory_order_release);
    }
    Side& side = SideOf(r);
    int refused = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        // Checked under the lock that OnLastHandleClosed takes to set m_closed, so a request is
        // either refused here or already queued when the closer sweeps the FIFOs.
        if (m_closed) {
            refused = WSAENOTSOCK;
        } else if (!EnsureDriverLocked()) {
            refused = WSAENOBUFS;
        } else {
            Append(side, r);
            // Left to others in three cases: another thread is serving this side, the last try
            // ended in EAGAIN and no edge has come since, or older requests are ahead. Once the
            // lock is released r may already be completed and recycled, so it is not touched
            // again.
            if (side.serving || !side.ready || side.head != r) return WSA_IO_PENDING;
            // Claims the side. While serving is set, no other thread starts a Serve on it, so the
            // head request has one server.
            side.serving = true;
        }
    }
    if (refused != 0) {
        FreeRequest(r);
        return refused;
    }
    // Stays pending unless Serve reports that r itself succeeded or failed, for example when the
    // socket is not ready.
    int result = WSA_IO_PENDING;
    DWORD n = 0;
    Serve(side, r, result, n);
    if (result == 0 && bytes != nullptr) *bytes = n;
    return result;
}

// Tries the request as far as the socket allows, without the lock; the caller's serving claim
// keeps others off. Again means it must wait for an edge, Done carries the final status, and
// Progress is not returned. r->done holds the byte count in each case, and a partly finished
// request keeps its position for the next try.
IoOutcome SocketObject::Perform(Request* r) noexcept {
    msghdr msg{};
    sockaddr_storage from{};
    for (;;) {
        switch (r->op) {
            case ReqOp::Recv:
            case ReqOp::RecvFrom: {
                if (r->op == ReqOp::Recv && r->iovcnt == 1 && m_type == SOCK_STREAM) {
                    // The common case without the iovec import of recvmsg.
                    const ssize_t n = recv(m_fd, r->iov[0].iov_base, r->iov[0].iov_len, MSG_DONTWAIT);
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoOutcome::Again, 0};
                        return {IoOutcome::Done, static_cast<DWORD>(WsaFromErrno(errno))};
                    }
                    // 0 bytes with status 0 is how the peer's orderly shutdown is reported on a
                    // stream.
                    r->done = static_cast<size_t>(n);
                    return {IoOutcome::Done, 0};
                }
                msg.msg_iov = r->iov;
                msg.msg_iovlen = r->iovcnt;
                if (r->op == ReqOp::RecvFrom) {
                    // The sender goes into a local native address first; FromNative then converts
                    // it into the caller's buffer and length.
                    msg.msg_name = &from;
                    msg.msg_namelen = sizeof from;
                }
                const ssize_t n = recvmsg(m_fd, &msg, MSG_DONTWAIT);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoOutcome::Again, 0};
                    return {IoOutcome::Done, static_cast<DWORD>(WsaFromErrno(errno))};
                }
                r->done = static_cast<size_t>(n);
                if (r->op == ReqOp::RecvFrom && r->from != nullptr && r->fromLen != nullptr) {
                    const int e =
                        FromNative(reinterpret_cast<sockaddr*>(&from), msg.msg_namelen, r->from, r->fromLen);
                    if (e != 0) return {IoOutcome::Done, static_cast<DWORD>(e)};
                }
                // The datagram did not fit and its tail is gone. A 1500-byte datagram read into
                // 1000 bytes completes with WSAEMSGSIZE and done = 1000.
                if (m_type != SOCK_STREAM && (msg.msg_flags & MSG_TRUNC) != 0) {
                    return {IoOutcome::Done, static_cast<DWORD>(WSAEMSGSIZE)};
                }
                return {IoOutcome::Done, 0};
            }
            case ReqOp::Send:
            case ReqOp::SendTo: {
                // On a stream there is nothing left to write. A datagram socket goes on to the
                // call, since an empty datagram is still a message.
                if (r->iovPos >= r->iovcnt && m_type == SOCK_STREAM) return {IoOutcome::Done, 0};
                // Starts at iovPos, so a later try sends just the part that Advance has not
                // consumed.
                msg.msg_iov = r->iov + r->iovPos;
                msg.msg_iovlen = r->iovcnt - r->iovPos;
                if (r->op == ReqOp::SendTo) {
                    msg.msg_name = r->to;
                    msg.msg_namelen = r->toLen;
                }
                const ssize_t n = msg.msg_iovlen == 1 && r->op == ReqOp::Send
                                      ? send(m_fd, msg.msg_iov[0].iov_base, msg.msg_iov[0].iov_len,
                                             MSG_DONTWAIT | MSG_NOSIGNAL)
                                      : sendmsg(m_fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoOutcome::Again, 0};
                    return {IoOutcome::Done, static_cast<DWORD>(WsaFromErrno(errno, shutSend.load()))};
                }
                Advance(r, static_cast<size_t>(n));
                // A datagram goes out whole or not at all, so one call ends it. A stream may take
                // part: with total = 10000 and 6000 accepted, the loop offers the other 4000, and
                // on EAGAIN the request waits with done = 6000.
                if (m_type != SOCK_STREAM || r->done >= r->total) return {IoOutcome::Done, 0};
                continue;  // partly written: the rest goes now or after the next edge
            }
            // Four stages kept in the request: 0 sends the leading buffer iov[0], 1 the file, 2
            // the trailing buffer iov[1], and 3 is finished. As stage, iovecs and file position
            // survive an Again, the next edge resumes in the middle of a stage.
            case ReqOp::Transmit: {
                for (;;) {
                    if (r->stage == 0) {
                        const IoOutcome o = SendPart(m_fd, r->iov[0], r->done, true, shutSend.load());
                        if (o.kind != IoOutcome::Progress) return o;
                        r->stage = 1;
                    } else if (r->stage == 1) {
                        if (r->fileLeft == 0 || r->fileFd < 0) {
                            r->stage = 2;
                            continue;
                        }
                        // sendfile works on this copy, which is stored back after a successful
                        // call, and it leaves the file's own position alone.
                        off_t off = r->fileOffset;
                        // At most 1 GiB per call, so a 3 GiB file takes at least three turns of
                        // the loop. The cap also keeps the 64-bit rest within what size_t can
                        // hold.
                        const size_t chunk =
                            r->fileLeft > (1u << 30) ? (1u << 30) : static_cast<size_t>(r->fileLeft);
                        const ssize_t n = SendFileQuiet(m_fd, r->fileFd, &off, chunk);
                        if (n < 0) {
                            if (errno == EINTR) continue;
                            if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoOutcome::Again, 0};
                            return {IoOutcome::Done,
                                    static_cast<DWORD>(WsaFromErrno(errno, shutSend.load()))};
                        }
                        if (n == 0) {
                            r->fileLeft = 0;  // the file ended early
                            continue;
                        }
                        r->fileOffset = off;
                        r->fileLeft -= static_cast<uint64_t>(n);
                        r->done += static_cast<size_t>(n);
                    } else if (r->stage == 2) {
                        const IoOutcome o = SendPart(m_fd, r->iov[1], r->done, false, shutSend.load());
                        if (o.kind != IoOutcome::Progress) return o;
                        r->stage = 3;
                    } else {
                        return {IoOutcome::Done, 0};
                    }
                }
            }
        }
    }
}

// Moves several datagrams of one direction with one system call. Returns how many leading requests
// have a final outcome; 0 means the socket would block. count must not exceed kBatch, and the
// first request's op decides the direction for the whole batch.
size_t SocketObject::PerformBatch(Request* const* batch, size_t count, IoOutcome* outcomes) noexcept {
    const bool receive = batch[0]->op == ReqOp::Recv || batch[0]->op == ReqOp::RecvFrom;
    mmsghdr msgs[kBatch];
    sockaddr_storage from[kBatch];
    for (size_t i = 0; i < count; ++i) {
        Request* r = batch[i];
        msghdr& m = msgs[i].msg_hdr;
        m = msghdr{};
        msgs[i].msg_len = 0;
        m.msg_iov = r->iov + r->iovPos;
        m.msg_iovlen = r->iovcnt - r->iovPos;
        if (r->op == ReqOp::RecvFrom) {
            m.msg_name = &from[i];
            m.msg_namelen = sizeof from[i];
        } else if (r->op == ReqOp::SendTo) {
            m.msg_name = r->to;
            m.msg_namelen = r->toLen;
        }
    }
    const auto n = static_cast<unsigned>(count);
    int moved;
    do {
        moved = receive ? recvmmsg(m_fd, msgs, n, MSG_DONTWAIT, nullptr)
                        : sendmmsg(m_fd, msgs, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (moved < 0 && errno == EINTR);
    // A negative result means not even the first datagram moved. An error after some have moved
    // shows up as a short count, and the remaining requests stay queued for the next round.
    if (moved < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            outcomes[0] = {IoOutcome::Again, 0};
            return 0;
        }
        // The call's error belongs to the first datagram, as its own call would have reported it.
        outcomes[0] = {IoOutcome::Done, static_cast<DWORD>(WsaFromErrno(errno, !receive && shutSend.load()))};
        return 1;
    }
    for (int i = 0; i < moved; ++i) {
        Request* r = batch[i];
        const msghdr& m = msgs[i].msg_hdr;
        r->done = msgs[i].msg_len;
        outcomes[i] = {IoOutcome::Done, 0};
        if (!receive) continue;
        if (r->op == ReqOp::RecvFrom && r->from != nullptr && r->fromLen != nullptr) {
            const int e =
                FromNative(reinterpret_cast<sockaddr*>(&from[i]), m.msg_namelen, r->from, r->fromLen);
            if (e != 0) outcomes[i].status = static_cast<DWORD>(e);
        }
        // An address error found above keeps its place; truncation is reported when the status is
        // still 0.
        if (outcomes[i].status == 0 && (m.msg_flags & MSG_TRUNC) != 0) outcomes[i].status = WSAEMSGSIZE;
    }
    return static_cast<size_t>(moved);
}

// Works off one side until its FIFO is empty or the socket would block. The caller must have set
// side.serving; it is cleared under the lock before this returns. mine is the request the calling
// thread has just issued, or null on a driver's edge, and its immediate result goes to mineResult
// and mineBytes.
void SocketObject::Serve(Side& side, Request* mine, int& mineResult, DWORD& mineBytes) noexcept {
    for (;;) {
        // The head, and on a datagram socket the requests queued right behind it: one system call for all.
        Request* batch[kBatch];
        size_t count = 0;
        uint64_t edges = 0;
        {
            std::lock_guard<std::mutex> g(lock);
            if (side.head == nullptr) {
                // Cleared under the lock that saw the empty FIFO, so a request appended afterwards
                // finds the side free and is served by its issuer or by the next edge.
                side.serving = false;
                return;
            }
            const bool datagrams = m_type != SOCK_STREAM && side.head->op != ReqOp::Transmit;
            for (Request* r = side.head; r != nullptr && count < kBatch; r = r->next) {
                // A stream takes one request at a time, as a partial write must finish before the
                // next one starts. On datagram sockets the batch ends before a Transmit or a
                // cancelled request, which are handled when they reach the head.
                if (count > 0 && (!datagrams || r->op == ReqOp::Transmit || r->cancel)) break;
                // busy makes a canceller set the cancel flag and leave the request in the FIFO.
                // That is what lets the server use it without the lock.
                r->busy = true;
                batch[count++] = r;
            }
            // Noted before the system call, to be compared after an EAGAIN.
            edges = side.edges;
        }
        if (count > 1) {
            if (!ServeBatch(side, batch, count, edges, mine, mineResult, mineBytes)) return;
            continue;
        }
        Request* r = batch[0];
        const IoOutcome o = Perform(r);
        DWORD status = o.status;
        DWORD bytes = 0;
        OVERLAPPED* ov = nullptr;
        Target t;
        {
            std::lock_guard<std::mutex> g(lock);
            r->busy = false;
            if (o.kind == IoOutcome::Again) {
                // Cancellation counts only if the call would have blocked. A request that finished
                // in spite of the flag completes with its real result.
                if (r->cancel) {
                    status = ERROR_OPERATION_ABORTED;
                } else if (side.edges != edges) {
                    continue;  // an edge landed during the call: look again
                } else {
                    // The next edge sets ready again in OnEvents; until then Issue queues requests
                    // without a system call.
                    side.ready = false;
                    side.serving = false;
                    return;
                }
            }
            PopHead(side);
            // Copied out and recycled under the lock already held; emitted after it is released.
            bytes = static_cast<DWORD>(r->done);
            ov = r->ov;
            // The target leaves the request before it is recycled, because another thread may
            // reuse the request as soon as the lock is free.
            t.MoveFrom(r->target);
            RecycleLocked(r);
        }
        if (r == mine && status != 0 && status != ERROR_OPERATION_ABORTED) {
            // Failed at once: reported by the call, never emitted.
            mineResult = static_cast<int>(status);
            t.Reset();
            continue;
        }
        // A request that succeeds at once is both reported by the call and emitted. One aborted
        // meanwhile leaves mineResult at pending and is emitted below.
        if (r == mine && status == 0) {
            mineResult = 0;
            mineBytes = bytes;
        }
        Complete(t, ov, status, bytes);
    }
}

// Serves several datagram requests with one call. Returns false when it has given up the serving
// claim, so that Serve must stop, and true when another round is due.
bool SocketObject::ServeBatch(Side& side, Request* const* batch, size_t count, uint64_t edges, Request* mine,
                              int& mineResult, DWORD& mineBytes) noexcept {
    IoOutcome outcomes[kBatch];
    const size_t moved = PerformBatch(batch, count, outcomes);
    // Copied out and recycled under the lock; emitted in FIFO order after it is released.
    Target targets[kBatch];
    OVERLAPPED* ovs[kBatch];
    DWORD statuses[kBatch];
    DWORD counts[kBatch];
    const Request* done[kBatch];
    size_t finished = 0;
    bool more = true;
    {
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = 0; i < count; ++i) batch[i]->busy = false;
        // Copies out what the completion needs, then recycles the request. The pointer kept in
        // done is used just to recognise mine and is not followed.
        const auto finish = [&](Request* r, DWORD status) {
            counts[finished] = static_cast<DWORD>(r->done);
            statuses[finished] = status;
            ovs[finished] = r->ov;
            done[finished] = r;
            targets[finished].MoveFrom(r->target);
            ++finished;
            RecycleLocked(r);
        };
        // The ones moved are still the first of the FIFO: only the tail grows and a busy one is never taken.
        for (size_t i = 0; i < moved; ++i) {
            PopHead(side);
            finish(batch[i], outcomes[i].status);
        }
        // The ones not moved stay queued, but for those cancelled meanwhile.
        for (size_t i = moved; i < count; ++i) {
            if (!batch[i]->cancel) continue;
            Unlink(side, batch[i]);
            finish(batch[i], ERROR_OPERATION_ABORTED);
        }
        // Nothing finished and no new edge: the socket is drained. If 5 of 16 requests moved,
        // finished is 5 and the side stays claimed; Serve tries the other 11, and that round finds
        // the EAGAIN.
        if (finished == 0 && side.edges == edges) {
            side.ready = false;
            side.serving = false;
            more = false;
        }
    }
    for (size_t i = 0; i < finished; ++i) {
        if (done[i] == mine && statuses[i] != 0 && statuses[i] != ERROR_OPERATION_ABORTED) {
            mineResult = static_cast<int>(statuses[i]);  // failed at once: reported by the call
            targets[i].Reset();
            continue;
        }
        if (done[i] == mine && statuses[i] == 0) {
            mineResult = 0;
            mineBytes = counts[i];
        }
        Complete(targets[i], ovs[i], statuses[i], counts[i]);
    }
    return more;
}

void SocketObject::OnEvents(uint32_t events) noexcept {
    lastDriver.store(CurrentTid(), std::memory_order_relaxed);
    // Notes the edge even when another thread is serving: the changed counter sends that thread
    // round again. With an empty FIFO, ready stays set and the next Issue tries its request at
    // once.
    const auto kick = [this](Side& side) {
        {
            std::lock_guard<std::mutex> g(lock);
            ++side.edges;
            side.ready = true;
            if (side.serving || side.head == nullptr) return;
            side.serving = true;
        }
        int unused = 0;
        DWORD none = 0;
        // With no request of its own, each result goes out through Complete.
        Serve(side, nullptr, unused, none);
    };
    // A hang-up or an error wakes both directions, so that waiting sends and receives both run
    // into it and finish. EPOLLRDHUP concerns the receiving side alone.
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) kick(m_rd);
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) kick(m_wr);
}

// Cancels the requests that match ov (null: all) and the issuing thread (0: all), and returns how
// many matched. Idle ones are taken out and completed here with ERROR_OPERATION_ABORTED. Busy ones
// are only flagged, so a counted request may still finish normally.
size_t SocketObject::CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept {
    Request* taken = nullptr;
    // Points at the link to fill next, so the taken requests keep their order without a special
    // case for the first.
    Request** tail = &taken;
    size_t matched = 0;
    {
        std::lock_guard<std::mutex> g(lock);
        for (Side* side : {&m_rd, &m_wr}) {
            Request* prev = nullptr;
            Request* r = side->head;
            while (r != nullptr) {
                Request* next = r->next;
                if ((ov == nullptr || r->ov == ov) && (thread == 0 || r->tid == thread)) {
                    ++matched;
                    if (r->busy) {
                        r->cancel = true;  // its server completes it
                        // A busy request stays in the FIFO and is therefore the predecessor of
                        // whatever is unlinked next.
                        prev = r;
                    } else {
                        if (prev != nullptr) {
                            prev->next = next;
                        } else {
                            side->head = next;
                        }
                        if (side->tail == r) side->tail = prev;
                        r->next = nullptr;
                        *tail = r;
                        tail = &r->next;
                    }
                } else {
                    prev = r;
                }
                r = next;
            }
        }
    }
    while (taken != nullptr) {
        Request* r = taken;
        taken = r->next;
        Target t;
        t.MoveFrom(r->target);
        OVERLAPPED* rov = r->ov;
        // A stream send cancelled halfway reports the bytes that were already written.
        const DWORD bytes = static_cast<DWORD>(r->done);
        FreeRequest(r);
        Complete(t, rov, ERROR_OPERATION_ABORTED, bytes);
    }
    return matched;
}

// Runs when the last handle goes, while references may still keep the object alive. m_closed is
// set first, so no request can be queued behind the final CancelRequests; requests in a server's
// hands are flagged and finished by that server.
void SocketObject::OnLastHandleClosed() noexcept {
    Driver* driver = nullptr;
    Ref<KernelObject> selected;
    {
        std::lock_guard<std::mutex> g(lock);
        m_closed = true;
        driver = m_driver;
        // Moved out under the lock and used after it, so UnselectSocket runs without the socket
        // lock held.
        selected = std::move(selEvent);
        selMask = 0;
    }
    // A dup of the fd elsewhere would keep it registered: leave every set explicitly.
    if (driver != nullptr) epoll_ctl(driver->epoll_fd(), EPOLL_CTL_DEL, m_fd, nullptr);
    if (selected) UnselectSocket(selected.get(), m_fd);
    CancelRequests(nullptr, 0);
}

// Entry point for ready events from both a port's waiting thread and the reactor. The reference
// held in obj keeps the object alive for the whole dispatch, even if its last handle is closed
// meanwhile.
void DispatchSocketEvent(uint64_t data, uint32_t events) noexcept {
    Ref<KernelObject> obj = LookupHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(data)));
    if (obj && obj->kind() == ObjectKind::Stream) return DispatchStreamEvent(obj.get(), events);
    if (obj && obj->kind() == ObjectKind::Directory) return DispatchDirectoryEvent(obj.get(), events);
    if (obj && obj->kind() == ObjectKind::Pipe) return DispatchPipeEvent(obj.get(), events);
    // The kind is checked before the cast below, since the looked-up object may be of another
    // kind.
    if (!obj || obj->kind() != ObjectKind::Socket) return;  // closed meanwhile
    static_cast<SocketObject*>(obj.get())->OnEvents(events);
}

// Returns an empty Ref with WSAENOTSOCK set for an unknown handle or one of another kind.
Ref<SocketObject> LookupSocket(SOCKET s) noexcept {
    Ref<KernelObject> obj = LookupHandle(reinterpret_cast<HANDLE>(s));
    if (!obj || obj->kind() != ObjectKind::Socket) {
        SetWsaError(WSAENOTSOCK);
        return {};
    }
    // The reference obtained from the lookup is handed over to the typed Ref.
    return Ref<SocketObject>::Adopt(static_cast<SocketObject*>(obj.Detach()));
}

}  // namespace pal::detail
