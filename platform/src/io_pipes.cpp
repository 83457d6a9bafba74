// Pipe handles: AF_UNIX sockets served by readiness like the layer's streams. A server handle holds its
// listening socket until ConnectNamedPipe takes a client of the same user; then the accepted socket becomes
// the handle's connection, the listening socket is closed and the path unlinked, so the name is free for the
// next CreateNamedPipeA. Byte pipes are SOCK_STREAM, message pipes SOCK_SEQPACKET. Every read is a recvmsg
// with room for descriptors: a byte pipe keeps what a peer passes in a small queue of the handle for
// TakePassedSection (io_pipe_sections.cpp), a message pipe closes it at once. A write whose buffer was
// registered by PassSectionWithWrite carries its section's descriptor. Writes never raise SIGPIPE
// (MSG_NOSIGNAL).

#include "io_pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <vector>

#include "pal/ioport.h"
#include "pal/pipes.h"

namespace pal::detail {
namespace {

// Hang-up and error sit in both masks, so one such event wakes both sides: a parked read then
// meets the end of the stream and a parked write meets the failed socket, and neither waits for an
// edge that will not come.
constexpr uint32_t kReadEdges = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteEdges = EPOLLOUT | EPOLLHUP | EPOLLERR;
constexpr size_t kPassedFdRoom = 64;     // descriptors one recvmsg of a message pipe can take (and close)
constexpr size_t kKeptFdRoom = 8;        // descriptors one recvmsg of a byte pipe can take, and keeps
constexpr DWORD kErrorInvalidData = 13;  // more descriptors came than a read has room for
constexpr int kUnlimitedBacklog = 4096;  // the kernel caps it at somaxconn

// Names listening in this process: one listening instance per name.
std::mutex g_namesLock;
std::set<std::string>& ListeningNames() noexcept {
    static auto* names = new std::set<std::string>;  // never destroyed: handles may close at exit
    return *names;
}

// Claims path for one listener of this process. It returns false when the name is already held and
// also when the set cannot allocate, so the caller reports both as a busy name. A claim that
// succeeded has to be given back with DropName.
bool HoldName(const std::string& path) noexcept {
    std::lock_guard<std::mutex> g(g_namesLock);
    try {
        return ListeningNames().insert(path).second;
    } catch (...) {
        return false;
    }
}

void DropName(const std::string& path) noexcept {
    std::lock_guard<std::mutex> g(g_namesLock);
    ListeningNames().erase(path);
}

// Walks the control part of a finished recvmsg and closes what the kernel installed in this
// process; a descriptor skipped here would stay open until the process ends.
void CloseReceivedFds(msghdr& msg) noexcept {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The count comes from the length of the control message: with a header of 16 bytes, a
        // cmsg_len of 28 means (28 - 16) / 4 = 3 descriptors.
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t i = 0; i < n; ++i) {
            int fd = -1;
            // Copied bytewise because CMSG_DATA is not guaranteed to be aligned for an int.
            std::memcpy(&fd, fds + i, sizeof fd);
            if (fd >= 0) close(fd);
        }
    }
}

// recvmsg into one buffer, closing any descriptor that came along.
ssize_t ReceiveDropFds(int fd, void* data, size_t count, int flags) noexcept {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kPassedFdRoom)];
    iovec iov{data, count};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // After a failed recvmsg there is nothing to close, and msg would not describe received data.
    // CloseReceivedFds runs on success alone, so errno of a failure reaches the caller untouched.
    if (n >= 0) CloseReceivedFds(msg);
    return n;
}

// Compares the peer's effective user, as the kernel recorded it for the connection, with our own.
// A failed query counts as a different user. pid is optional and is filled in even when the users
// differ, so it has meaning for the caller only together with a true result.
bool SameUser(int fd, pid_t* pid) noexcept {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    if (pid != nullptr) *pid = cred.pid;
    return cred.uid == geteuid();
}

// A reset or closed peer is reported differently by direction: a read gets ERROR_BROKEN_PIPE, a
// write gets ERROR_NO_DATA (see WriteError). Other errno values go through the general mapping.
DWORD ReadError(int err) noexcept {
    return err == ECONNRESET || err == EPIPE ? ERROR_BROKEN_PIPE : Win32FromErrno(err);
}
DWORD WriteError(int err) noexcept {
    return err == EPIPE || err == ECONNRESET ? ERROR_NO_DATA : Win32FromErrno(err);
}

// One read, write or connect in progress. Issue and Connect allocate it; from then on it belongs
// to a side's queue or to m_connect, and whoever takes it out there moves the target away, deletes
// it and completes it. TransferNow keeps one on its stack that never enters a queue. done counts
// the bytes moved so far and lets a partly sent write resume.
struct PipeRequest {
    OVERLAPPED* ov = nullptr;
    char* buffer = nullptr;
    DWORD count = 0;
    DWORD done = 0;
    DWORD tid = 0;
    DWORD cancel = 0;  // the status a cancel chose, completed by the request's server
    Target target;
};

// The state of one direction. serving admits one thread at a time to Serve, which keeps requests
// in queue order while the system calls run outside the lock. inflight is the request that thread
// is working on. edges counts readiness events, so that one landing during a call is noticed
// afterwards.
struct PipeSide {
    std::deque<PipeRequest*> queue;
    PipeRequest* inflight = nullptr;
    bool serving = false;
    bool ready = true;  // until a call says EAGAIN
    uint64_t edges = 0;
};

// Done means the request is finished, with success or failure in its status; Again means the
// socket would block and the request stays where it is.
enum class Step { Done, Again };

// A pipe end moves one way through its states: a server starts listening, becomes connected in
// Accept, and may then be disconnected; a client starts connected. Closing can come at any point.
// m_fd changes once, in Accept, and afterwards stays open until the destructor, so a system call
// running outside the lock does not meet a descriptor number that was closed and reused.
class PipeObject final : public IoObject {
public:
    // A server end: fd listens at path (held in the name set).
    PipeObject(int fd, bool message, bool canRead, bool canWrite, std::string path, ino_t inode) noexcept
        : IoObject(ObjectKind::Pipe),
          m_fd(fd),
          m_listening(true),
          m_message(message),
          m_canRead(canRead),
          m_canWrite(canWrite),
          m_path(std::move(path)),
          m_inode(inode) {}
    // A client end over a connected fd.
    PipeObject(int fd, bool message, bool canRead, bool canWrite, pid_t peer) noexcept
        : IoObject(ObjectKind::Pipe),
          m_fd(fd),
          m_message(message),
          m_canRead(canRead),
          m_canWrite(canWrite),
          m_peerPid(peer) {}
    // Runs when the last reference is gone, so the lists are emptied without taking m_lock. The
    // descriptor is closed here and not in OnLastHandleClosed, because a thread still inside Serve
    // holds on to the object and may be using it.
    ~PipeObject() override {
        if (m_driver != nullptr) m_driver->ReleaseDriver();
        DropPassedLocked();
        CloseFd(m_fd);
    }
    // The handle value is what epoll hands back with an event, so it has to be set before the
    // first request registers the descriptor.
    void set_handle(HANDLE h) noexcept { m_handle = reinterpret_cast<uint64_t>(h); }

    DWORD Issue(bool write, void* buffer, DWORD count, OVERLAPPED* ov,
                LPOVERLAPPED_COMPLETION_ROUTINE routine, DWORD* bytes) noexcept;
    DWORD TransferNow(bool write, void* buffer, DWORD count, DWORD* bytes) noexcept;
    DWORD Connect(OVERLAPPED* ov) noexcept;
    DWORD Disconnect() noexcept;
    DWORD PeerPid(ULONG* pid) noexcept;
    // The next write whose buffer starts at first carries fd (taken over); false when the handle is closed.
    bool RegisterPass(const void* first, int fd) noexcept;
    // The oldest descriptor a peer passed, or -1.
    int TakePassed() noexcept;
    void OnEvents(uint32_t events) noexcept;
    size_t CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept override;
    void OnLastHandleClosed() noexcept override;

private:
    // Which requests a cancel takes.
    struct Match {
        OVERLAPPED* ov;
        DWORD thread;
        bool operator()(const OVERLAPPED* rov, DWORD tid) const noexcept {
            // A null ov and a zero thread act as wildcards: {nullptr, 0} takes all requests, {ov,
            // 0} the ones on that OVERLAPPED, {nullptr, 7} those issued by thread 7.
            return (ov == nullptr || rov == ov) && (thread == 0 || tid == thread);
        }
    };

    bool EnsureDriverLocked() noexcept;
    bool ArmListenLocked() noexcept;
    void ReleaseNameLocked() noexcept;
    void Accept() noexcept;
    Step Perform(bool write, PipeRequest* r, DWORD& status) noexcept;
    Step ReadMessage(PipeRequest* r, DWORD& status) noexcept;
    // recvmsg of a byte pipe: descriptors go to the passed queue (at most kKeptFdRoom wait there; more are
    // closed); a truncated control part fails the read with 13.
    ssize_t ReceiveKeepFds(void* data, size_t count, DWORD& status) noexcept;
    // A send of the request's bytes, with the registered descriptor when its first byte is next.
    ssize_t SendBytes(PipeRequest* r) noexcept;
    void DropPassedLocked() noexcept;
    void Serve(PipeSide& side, bool write, PipeRequest* mine, DWORD& mineResult, DWORD& mineBytes) noexcept;
    size_t CancelWith(Match match, DWORD status) noexcept;

    int m_fd;  // listening until a client came, then the connection (fixed from then on)
    bool m_listening = false;
    const bool m_message;
    const bool m_canRead;
    const bool m_canWrite;
    std::string m_path;  // server: the bound path while it still names our socket
    // Compared with the socket found at m_path before unlinking, so a socket that someone else has
    // put there since is left alone.
    ino_t m_inode = 0;
    // Taken from the peer credentials when the connection was made; it does not follow later
    // changes, such as the peer handing its descriptor to another process.
    pid_t m_peerPid = 0;
    uint64_t m_handle = 0;
    std::mutex m_lock;  // guards everything but the fd of a connection and the message tail
    PipeSide m_rd;
    PipeSide m_wr;
    PipeRequest* m_connect = nullptr;  // a waiting ConnectNamedPipe
    bool m_listenArmed = false;        // the listening fd is in the driver's set
    // Tells a connected server from a client, since both have an empty m_path by then; Connect
    // picks its error by it.
    bool m_accepted = false;
    bool m_disconnected = false;
    bool m_closed = false;
    Driver* m_driver = nullptr;  // one driver reference once registered
    // A message longer than the read that took its head: the rest waits for the next read (read side only).
    std::vector<char> m_tail;
    size_t m_tailAt = 0;
    std::deque<int> m_passed;                             // descriptors received, oldest first
    std::vector<std::pair<const char*, int>> m_outgoing;  // first byte of a write -> descriptor it carries
};

// Chooses the driver at the first overlapped request: the port the handle is associated with, or
// else the shared reactor. The choice then stays for the life of the object. A connection is
// registered here, edge-triggered and for both directions; a listening descriptor is left to
// ArmListenLocked, which needs one-shot events instead.
bool PipeObject::EnsureDriverLocked() noexcept {
    if (m_driver != nullptr) return true;
    ULONG_PTR key = 0;
    Ref<PortObject> port = assoc.Get(key);
    Driver* d = port ? static_cast<Driver*>(port.get()) : TheReactor();
    if (d == nullptr) return false;
    if (!m_listening) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = m_handle;
        if (epoll_ctl(d->epoll_fd(), EPOLL_CTL_ADD, m_fd, &ev) != 0) return false;
    }
    // The reference is taken after registration has succeeded, so a failure leaves m_driver null
    // and the next request tries again from the start.
    d->AddRefDriver();
    m_driver = d;
    return true;
}

// The listening fd reports one readiness at a time; a waiting client is reported at once.
bool PipeObject::ArmListenLocked() noexcept {
    if (!EnsureDriverLocked()) return false;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = m_handle;
    // A one-shot descriptor stays in the epoll set after it fires but is disabled, so later waits
    // modify the entry; adding it twice would fail with EEXIST.
    const int op = m_listenArmed ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (epoll_ctl(m_driver->epoll_fd(), op, m_fd, &ev) != 0) return false;
    m_listenArmed = true;
    return true;
}

// Removes the socket file before giving up the name. In the reverse order another thread could
// create a new pipe of the same name in between, and this unlink would be aimed at its path.
// Clearing m_path makes a second call do nothing, which matters because both Accept and
// OnLastHandleClosed come here.
void PipeObject::ReleaseNameLocked() noexcept {
    if (m_path.empty()) return;
    struct stat st {};
    if (lstat(m_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == m_inode)
        unlink(m_path.c_str());
    DropName(m_path);
    m_path.clear();
}

// Starts the wait for a client and returns ERROR_IO_PENDING; Accept completes it later. Any other
// result is a refusal, for which no completion follows. A client that connected before this call
// waits in the backlog and is reported as soon as the descriptor is armed.
DWORD PipeObject::Connect(OVERLAPPED* ov) noexcept {
    auto* r = new (std::nothrow) PipeRequest;
    if (r == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ULONG_PTR key = 0;
    Ref<PortObject> port = assoc.Get(key);
    if (!MakeTarget(r->target, ov, nullptr, port.get(), key)) {
        delete r;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    r->ov = ov;
    r->tid = CurrentTid();
    DWORD refused = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) {
            refused = ERROR_INVALID_HANDLE;
        } else if (!m_listening) {
            // A listening server never gets here, so the three cases are a client end, a server
            // whose connection was ended by Disconnect, and a server that already has its client.
            refused = m_path.empty() && !m_accepted ? ERROR_INVALID_PARAMETER  // a client end
                      : m_disconnected              ? ERROR_PIPE_NOT_CONNECTED
                                                    : ERROR_PIPE_CONNECTED;
        } else if (m_connect != nullptr) {
            refused = ERROR_INVALID_PARAMETER;
        } else {
            ov->InternalHigh = 0;
            // The pending mark is written before the descriptor is armed and while the lock is
            // held; Accept needs the same lock to take m_connect, so the final status cannot be
            // overwritten by this store.
            std::atomic_ref<ULONG_PTR>(ov->Internal).store(ERROR_IO_PENDING, std::memory_order_release);
            m_connect = r;
            if (!ArmListenLocked()) {
                m_connect = nullptr;
                refused = ERROR_NOT_ENOUGH_MEMORY;
            }
        }
    }
    if (refused != 0) {
        delete r;
        return refused;
    }
    return ERROR_IO_PENDING;
}

// Turns a readiness event of the listening socket into the handle's connection. The accept call
// runs without the lock, so the state is checked before it and again before the new descriptor is
// installed: a cancel, disconnect or close may have taken the waiting request in the meantime.
void PipeObject::Accept() noexcept {
    int listenFd = -1;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (!m_listening || m_closed || m_connect == nullptr) return;  // armed again by the next connect
        listenFd = m_fd;
    }
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::lock_guard<std::mutex> g(m_lock);
            // The event that led here used up the one-shot, so a wait that is still open must be
            // armed again, for example when the client gave up before accept4 ran or belonged to
            // another user.
            if (m_listening && !m_closed && m_connect != nullptr) ArmListenLocked();
            return;
        }
        pid_t pid = 0;
        if (!SameUser(fd, &pid)) {
            close(fd);  // another user reached the socket: dropped, the wait goes on
            continue;
        }
        fd = MoveAboveStdio(fd);
        if (fd < 0) continue;
        PipeRequest* r = nullptr;
        {
            std::lock_guard<std::mutex> g(m_lock);
            // The request was taken away while accept4 ran. There is nobody to report the client
            // to, so its connection is closed and the handle stays as it was.
            if (!m_listening || m_closed || m_connect == nullptr) {
                close(fd);
                return;
            }
            // The old descriptor leaves the epoll set before it is closed, and the name is
            // released before m_fd is replaced. All of it happens under one lock, so other methods
            // see either the listening server or the finished connection.
            if (m_driver != nullptr) epoll_ctl(m_driver->epoll_fd(), EPOLL_CTL_DEL, m_fd, nullptr);
            m_listenArmed = false;
            CloseFd(m_fd);
            ReleaseNameLocked();
            m_fd = fd;
            m_listening = false;
            m_accepted = true;
            m_peerPid = pid;
            if (m_driver != nullptr) {
                epoll_event ev{};
                ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
                ev.data.u64 = m_handle;
                // Adding a descriptor reports readiness that already exists, so bytes the client
                // sent before this point still produce an edge.
                epoll_ctl(m_driver->epoll_fd(), EPOLL_CTL_ADD, m_fd, &ev);
            }
            r = std::exchange(m_connect, nullptr);
        }
        // The target is moved out and the request freed before the completion is delivered, and
        // the lock is no longer held. Serve and CancelWith complete their requests in the same
        // way.
        Target t;
        t.MoveFrom(r->target);
        OVERLAPPED* ov = r->ov;
        delete r;
        Complete(t, ov, 0, 0);
        return;
    }
}

// Queues an overlapped transfer and, if the side is idle and may be ready, serves it on the
// calling thread. The result is 0 for finished, ERROR_IO_PENDING for a completion still to come or
// already delivered, or an error that the caller alone reports. A finished transfer is delivered
// through its target as well, so 0 does not mean that no completion follows.
DWORD PipeObject::Issue(bool write, void* buffer, DWORD count, OVERLAPPED* ov,
                        LPOVERLAPPED_COMPLETION_ROUTINE routine, DWORD* bytes) noexcept {
    if (!(write ? m_canWrite : m_canRead)) return ERROR_ACCESS_DENIED;
    auto* r = new (std::nothrow) PipeRequest;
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
    PipeSide& side = write ? m_wr : m_rd;
    DWORD refused = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) {
            refused = ERROR_INVALID_HANDLE;
        } else if (m_listening) {
            refused = ERROR_PIPE_LISTENING;
        } else if (m_disconnected) {
            refused = ERROR_PIPE_NOT_CONNECTED;
        } else if (!EnsureDriverLocked()) {
            refused = ERROR_NOT_ENOUGH_MEMORY;
        } else {
            try {
                side.queue.push_back(r);
            } catch (...) {
                refused = ERROR_NOT_ENOUGH_MEMORY;
            }
            if (refused == 0) {
                ov->InternalHigh = 0;
                std::atomic_ref<ULONG_PTR>(ov->Internal).store(ERROR_IO_PENDING, std::memory_order_release);
                // With a server active, the socket known to be blocked or older requests ahead,
                // the request just waits its turn. Once the lock is released another thread may
                // complete and delete r, so it is not touched after this return.
                if (side.serving || !side.ready || side.queue.front() != r) return ERROR_IO_PENDING;
                side.serving = true;
            }
        }
    }
    if (refused != 0) {
        delete r;
        return refused;
    }
    DWORD result = ERROR_IO_PENDING;
    DWORD n = 0;
    Serve(side, write, r, result, n);
    // bytes is written on immediate success alone; for a pending request the count arrives with
    // the completion.
    if (result == 0 && bytes != nullptr) *bytes = n;
    return result;
}

// Reads one message or a piece of one. The remainder of an earlier message goes first; otherwise
// the next message is measured and received directly when it fits, or moved whole into m_tail when
// it does not, because SOCK_SEQPACKET discards whatever a short receive leaves over.
Step PipeObject::ReadMessage(PipeRequest* r, DWORD& status) noexcept {
    if (m_tailAt < m_tail.size()) {
        const size_t left = m_tail.size() - m_tailAt;
        const size_t n = left < r->count ? left : r->count;
        std::memcpy(r->buffer, m_tail.data() + m_tailAt, n);
        m_tailAt += n;
        r->done = static_cast<DWORD>(n);
        // For a message of 10 bytes and reads of 4, the first two reads return 4 bytes each with
        // ERROR_MORE_DATA and the third returns the last 2 with status 0. The side stays marked
        // ready in between, so these reads need no new edge from the socket.
        if (m_tailAt < m_tail.size()) {
            status = ERROR_MORE_DATA;
        } else {
            m_tail.clear();
            m_tailAt = 0;
        }
        return Step::Done;
    }
    ssize_t size;
    do {
        // MSG_TRUNC makes recv return the full length of the message and MSG_PEEK leaves it in
        // place, so the size is known before anything is consumed.
        size = recv(m_fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    } while (size < 0 && errno == EINTR);
    if (size < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Again;
        status = ReadError(errno);
        return Step::Done;
    }
    if (static_cast<size_t>(size) <= r->count) {
        const ssize_t n = ReceiveDropFds(m_fd, r->buffer, r->count, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Again;
            status = ReadError(errno);
            return Step::Done;
        }
        // A receive of zero bytes into a buffer with room is taken as the peer's end. A read that
        // asked for zero bytes says nothing about that and succeeds.
        if (n == 0 && r->count > 0) status = ERROR_BROKEN_PIPE;
        r->done = static_cast<DWORD>(n);
        return Step::Done;
    }
    try {
        m_tail.resize(static_cast<size_t>(size));
    } catch (...) {
        status = ERROR_NOT_ENOUGH_MEMORY;
        return Step::Done;
    }
    const ssize_t n = ReceiveDropFds(m_fd, m_tail.data(), m_tail.size(), 0);
    if (n < 0) {
        m_tail.clear();
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Again;
        status = ReadError(errno);
        return Step::Done;
    }
    m_tail.resize(static_cast<size_t>(n));
    m_tailAt = 0;
    // The tail now holds the message, so this call takes the first branch and copies the head out.
    // A read of count 0 ends there too, with 0 bytes and ERROR_MORE_DATA, and the message is kept
    // for the next read.
    return ReadMessage(r, status);
}

// The result and errno are those of recvmsg; status is set apart from them, so Perform looks at
// status first. MSG_CMSG_CLOEXEC keeps the received descriptors from being inherited across an
// exec. The lock is taken after the system call, for the queue alone.
ssize_t PipeObject::ReceiveKeepFds(void* data, size_t count, DWORD& status) noexcept {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kKeptFdRoom)];
    iovec iov{data, count};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(m_fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return n;
    // The kernel sets MSG_CTRUNC when the control buffer could not hold everything. The
    // descriptors that did arrive are closed rather than queued, since the set is incomplete.
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
        CloseReceivedFds(msg);
        status = kErrorInvalidData;
        return n;
    }
    std::lock_guard<std::mutex> g(m_lock);
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t got = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const auto* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
        for (size_t i = 0; i < got; ++i) {
            int fd = -1;
            std::memcpy(&fd, fds + i, sizeof fd);
            if (fd < 0) continue;
            bool kept = false;
            // The limit applies to what is waiting, not to one read: with 6 queued and 4 arriving,
            // 2 are kept and 2 closed, and the read still succeeds with its bytes. After the
            // handle is closed nothing is queued any more, because OnLastHandleClosed has already
            // emptied the list.
            if (!m_closed && m_passed.size() < kKeptFdRoom) {
                try {
                    m_passed.push_back(fd);
                    kept = true;
                } catch (...) {
                }
            }
            if (!kept) close(fd);
        }
    }
    return n;
}

// Looks for a registration by the address of the buffer, not by its contents. The lookup is made
// while no byte has gone out, so the descriptor travels with the first byte and the rest of a
// split write goes through plain send.
ssize_t PipeObject::SendBytes(PipeRequest* r) noexcept {
    int pass = -1;
    if (r->done == 0) {
        std::lock_guard<std::mutex> g(m_lock);
        for (const auto& entry : m_outgoing) {
            if (entry.first == r->buffer) pass = entry.second;
        }
    }
    if (pass < 0) return send(m_fd, r->buffer + r->done, r->count - r->done, MSG_NOSIGNAL | MSG_DONTWAIT);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{r->buffer, r->count};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &pass, sizeof pass);
    const ssize_t n = sendmsg(m_fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    const int err = errno;
    // A call that would block or was interrupted has sent nothing, so the registration is kept and
    // the retry carries the descriptor. In the other cases our copy is closed; after a successful
    // send the kernel holds its own reference for the receiver.
    if (n >= 0 || (err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) {
        // The registration ends with this write, sent or failed.
        std::lock_guard<std::mutex> g(m_lock);
        for (auto it = m_outgoing.begin(); it != m_outgoing.end(); ++it) {
            if (it->first == r->buffer) {
                close(it->second);
                m_outgoing.erase(it);
                break;
            }
        }
    }
    // Perform reads errno after this returns, and the close above may have changed it.
    errno = err;
    return n;
}

// Takes over fd when it returns true; on false the caller still owns it and has to close it.
// Registering the same address again before the write replaces the earlier descriptor and closes
// it, so a buffer has one entry at most.
bool PipeObject::RegisterPass(const void* first, int fd) noexcept {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_closed || m_listening) return false;
    try {
        for (auto& entry : m_outgoing) {
            if (entry.first == first) {
                close(entry.second);
                entry.second = fd;
                return true;
            }
        }
        m_outgoing.emplace_back(static_cast<const char*>(first), fd);
    } catch (...) {
        return false;
    }
    return true;
}

// Hands the oldest descriptor to the caller, who then owns it. The connection state is not
// checked, so what arrived before a disconnect can still be taken until the handle is closed.
int PipeObject::TakePassed() noexcept {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_passed.empty()) return -1;
    const int fd = m_passed.front();
    m_passed.pop_front();
    return fd;
}

// Closes both the descriptors received but not taken and those registered for writes that never
// ran.
void PipeObject::DropPassedLocked() noexcept {
    for (const int fd : m_passed) close(fd);
    m_passed.clear();
    for (const auto& entry : m_outgoing) close(entry.second);
    m_outgoing.clear();
}

// Makes one attempt at a request without holding m_lock. Serve calls it for the request at the
// head of a side, TransferNow for its own. On Again, r->done keeps the progress, so the next
// attempt continues from there.
Step PipeObject::Perform(bool write, PipeRequest* r, DWORD& status) noexcept {
    status = 0;
    if (!write) {
        if (m_message) return ReadMessage(r, status);
        const ssize_t n = ReceiveKeepFds(r->buffer, r->count, status);
        if (status != 0) return Step::Done;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Again;
            status = ReadError(errno);
            return Step::Done;
        }
        if (n == 0 && r->count > 0) status = ERROR_BROKEN_PIPE;
        r->done = static_cast<DWORD>(n);
        return Step::Done;
    }
    for (;;) {
        // An empty write to a byte pipe finishes without a system call, while an empty write to a
        // message pipe is still sent as a message. A byte write of 100 of which the socket takes
        // 60 goes round again with done at 60, and completes when all 100 are taken.
        if (r->done >= r->count && (r->done > 0 || !m_message)) return Step::Done;
        const ssize_t n =
            m_message ? send(m_fd, r->buffer + r->done, r->count - r->done, MSG_NOSIGNAL | MSG_DONTWAIT)
                      : SendBytes(r);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::Again;
            status = WriteError(errno);
            return Step::Done;
        }
        r->done += static_cast<DWORD>(n);
        if (m_message) return Step::Done;  // one message, all or nothing
    }
}

// Works through a side's queue until it is empty or the socket would block. The caller must have
// set side.serving under the lock; it is cleared here in the same locked step that finds nothing
// more to do, so a request queued afterwards starts a new server. mine is the request Issue has
// just queued, or null when an event started the work.
void PipeObject::Serve(PipeSide& side, bool write, PipeRequest* mine, DWORD& mineResult,
                       DWORD& mineBytes) noexcept {
    for (;;) {
        PipeRequest* r = nullptr;
        uint64_t edges = 0;
        {
            std::lock_guard<std::mutex> g(m_lock);
            if (side.queue.empty()) {
                side.serving = false;
                return;
            }
            r = side.queue.front();
            side.inflight = r;
            edges = side.edges;
        }
        DWORD status = 0;
        // A request cancelled before its turn skips the system call and goes through the Again
        // branch below, which gives it the cancel's status.
        const Step step = r->cancel != 0 ? Step::Again : Perform(write, r, status);
        {
            std::lock_guard<std::mutex> g(m_lock);
            side.inflight = nullptr;
            if (step == Step::Again) {
                // A cancel counts only if the attempt did not finish: a transfer that returned
                // Done keeps its own result, even when the cancel arrived while it ran.
                if (r->cancel != 0) {
                    // An edge-triggered event is not repeated, so parking after a missed one could
                    // stall the side for good. If edges was 4 before the call and is 5 now, data
                    // or room may have appeared after the socket said EAGAIN, and the attempt is
                    // repeated.
                    status = r->cancel;
                } else if (side.edges != edges) {
                    continue;  // an edge landed during the call: look again
                } else {
                    side.ready = false;
                    side.serving = false;
                    return;
                }
            } else if (m_disconnected && status != 0 && status != ERROR_MORE_DATA) {
                // The end our own disconnect made, seen by the socket before the disconnect ended the
                // request.
                status = ERROR_PIPE_NOT_CONNECTED;
                r->done = 0;
            }
            side.queue.pop_front();
        }
        Target t;
        t.MoveFrom(r->target);
        OVERLAPPED* ov = r->ov;
        const DWORD bytes = r->done;
        delete r;
        // A failure at once is reported by the call alone; a read that leaves a message tail (234) carries
        // its bytes, so it completes like a pending one.
        if (r == mine && status != 0 && status != ERROR_OPERATION_ABORTED && status != ERROR_MORE_DATA) {
            // Issue returns this status to its caller, so the target is dropped without a
            // completion. An aborted request keeps ERROR_IO_PENDING as the call's result and gets
            // its completion below.
            mineResult = status;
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

// The blocking form, used when there is no OVERLAPPED. It does not enter the queue but alternates
// between attempts and waits on the calling thread. The lock covers the state check alone; once
// the handle is past listening, m_fd no longer changes.
DWORD PipeObject::TransferNow(bool write, void* buffer, DWORD count, DWORD* bytes) noexcept {
    if (!(write ? m_canWrite : m_canRead)) return ERROR_ACCESS_DENIED;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_listening) return ERROR_PIPE_LISTENING;
        if (m_disconnected) return ERROR_PIPE_NOT_CONNECTED;
    }
    PipeRequest r;
    r.buffer = static_cast<char*>(buffer);
    r.count = count;
    for (;;) {
        DWORD status = 0;
        if (Perform(write, &r, status) == Step::Done) {
            // The count is given for failures too, so a message read that ends with
            // ERROR_MORE_DATA tells how much of the buffer was filled.
            if (bytes != nullptr) *bytes = r.done;
            return status;
        }
        // The socket is non-blocking, so the waiting is done here, without a time limit. poll also
        // returns on hang-up or error, which the next attempt turns into a status; an interrupted
        // poll simply leads to another attempt.
        pollfd p{m_fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, -1) < 0 && errno != EINTR) return Win32FromErrno(errno);
    }
}

// Runs on the driver's events. While listening, an event can only mean a client; afterwards it is
// split by direction, and reads are served before writes on this thread.
void PipeObject::OnEvents(uint32_t events) noexcept {
    bool listening = false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        listening = m_listening;
    }
    if (listening) return Accept();
    const auto kick = [this](PipeSide& side, bool write) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            // The edge is counted even when another thread is serving; that thread compares the
            // count after its call and looks again, so this one can leave.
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

// Ends the matching requests with status and returns how many matched. Idle ones are removed under
// the lock and completed after it is released; those on a side being served are marked for that
// server, which also keeps the queue's head in place for its pop.
size_t PipeObject::CancelWith(Match match, DWORD status) noexcept {
    std::vector<PipeRequest*> taken;
    size_t matched = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_connect != nullptr && match(m_connect->ov, m_connect->tid)) {
            try {
                taken.push_back(m_connect);
                m_connect = nullptr;
                ++matched;
            } catch (...) {
            }
        }
        for (PipeSide* side : {&m_rd, &m_wr}) {
            for (auto it = side->queue.begin(); it != side->queue.end();) {
                PipeRequest* r = *it;
                if (!match(r->ov, r->tid)) {
                    ++it;
                    continue;
                }
                ++matched;
                if (r == side->inflight || side->serving) {
                    r->cancel = status;  // its server completes it
                    ++it;
                    continue;
                }
                try {
                    taken.push_back(r);
                } catch (...) {
                    // Without memory for the list the request stays queued with its mark, and the
                    // next server of the side completes it with this status.
                    r->cancel = status;
                    ++it;
                    continue;
                }
                it = side->queue.erase(it);
            }
        }
    }
    for (PipeRequest* r : taken) {
        Target t;
        t.MoveFrom(r->target);
        OVERLAPPED* rov = r->ov;
        const DWORD bytes = r->done;
        delete r;
        Complete(t, rov, status, bytes);
    }
    return matched;
}

size_t PipeObject::CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept {
    return CancelWith(Match{ov, thread}, ERROR_OPERATION_ABORTED);
}

// On a connection, shutdown ends both directions for the peer and wakes a blocking transfer, while
// the descriptor itself stays open. m_disconnected is set under the same lock, so no new request
// gets in before CancelWith ends the old ones. On a server still listening just the waiting
// connect is ended, and a later Connect may wait again.
DWORD PipeObject::Disconnect() noexcept {
    {
        std::lock_guard<std::mutex> g(m_lock);
        if (m_closed) return ERROR_INVALID_HANDLE;
        if (!m_listening) shutdown(m_fd, SHUT_RDWR);
        m_disconnected = !m_listening;
    }
    CancelWith(Match{nullptr, 0}, ERROR_PIPE_NOT_CONNECTED);
    return 0;
}

DWORD PipeObject::PeerPid(ULONG* pid) noexcept {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_listening || m_disconnected) return ERROR_PIPE_NOT_CONNECTED;
    if (pid != nullptr) *pid = static_cast<ULONG>(m_peerPid);
    return 0;
}

// m_closed is set first, so requests issued from now on are refused and the cancel below meets the
// last ones. A descriptor that was never registered is not removed from the epoll set: a listening
// one counts as registered once it has been armed, a connection as soon as there is a driver.
void PipeObject::OnLastHandleClosed() noexcept {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_closed = true;
        DropPassedLocked();
        if (m_driver != nullptr && (!m_listening || m_listenArmed)) {
            epoll_ctl(m_driver->epoll_fd(), EPOLL_CTL_DEL, m_fd, nullptr);
        }
        ReleaseNameLocked();
    }
    CancelRequests(nullptr, 0);
}

Ref<PipeObject> LookupPipe(HANDLE h) noexcept { return LookupAs<PipeObject>(h, ObjectKind::Pipe); }

// Turns an object into a handle, or returns INVALID_HANDLE_VALUE. A null obj means that allocating
// it failed. raw is taken before the move because obj is empty afterwards. Success clears the last
// error.
HANDLE Publish(Ref<PipeObject> obj) noexcept {
    if (!obj) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    PipeObject* raw = obj.get();
    HANDLE h = RegisterHandle(std::move(obj));
    if (h == nullptr) return INVALID_HANDLE_VALUE;
    raw->set_handle(h);
    SetError(0);
    return h;
}

// path and its terminating zero must fit into sun_path, as nothing is checked here. The length
// covers just the used part: a path of 10 characters gives 2 + 10 + 1 = 13.
sockaddr_un AddressOf(const std::string& path, socklen_t& len) noexcept {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return a;
}

// A non-blocking connect to path of either type; the errno of the failure, else 0 with fd set.
int Dial(const std::string& path, UniqueFd& fd) noexcept {
    socklen_t len = 0;
    const sockaddr_un a = AddressOf(path, len);
    for (const int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        UniqueFd s(MoveAboveStdio(socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
        if (!s) return errno;
        int rc;
        do {
            rc = connect(s.get(), reinterpret_cast<const sockaddr*>(&a), len);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            fd = std::move(s);
            return 0;
        }
        // EPROTOTYPE means that a socket of the other type is bound there. Any other error would
        // be the same for both types and is returned at once.
        if (errno != EPROTOTYPE) return errno;  // a client cannot know the mode: the other type next
    }
    return EPROTOTYPE;
}

}  // namespace

bool IsPipe(HANDLE h) noexcept {
    Ref<KernelObject> obj = LookupHandle(h);
    return obj && obj->kind() == ObjectKind::Pipe;
}

HANDLE OpenPipeClient(const char* name, DWORD access, DWORD disposition) noexcept {
    if (disposition != OPEN_EXISTING) {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (const DWORD bad = PipePath(name, false, path); bad != 0) {
        SetError(bad);
        return INVALID_HANDLE_VALUE;
    }
    UniqueFd fd;
    if (const int err = Dial(path, fd); err != 0) {
        // A missing path means no such pipe. A socket that nobody listens on, or one with a full
        // backlog, is reported as busy, the answer on which Win32 clients usually wait and retry.
        SetError(err == ENOENT                          ? ERROR_FILE_NOT_FOUND
                 : err == ECONNREFUSED || err == EAGAIN ? ERROR_PIPE_BUSY
                 : err == EACCES || err == EPERM        ? ERROR_ACCESS_DENIED
                                                        : Win32FromErrno(err));
        return INVALID_HANDLE_VALUE;
    }
    pid_t pid = 0;
    // Accept makes the same check from the server's side, so both ends refuse a peer of another
    // user.
    if (!SameUser(fd.get(), &pid)) {
        SetError(ERROR_ACCESS_DENIED);  // a server of another user
        return INVALID_HANDLE_VALUE;
    }
    int type = 0;
    socklen_t len = sizeof type;
    // Dial does not say which type it connected with, so the socket is asked; the answer decides
    // whether this end keeps message boundaries.
    getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &len);
    // Asking for neither reading nor writing gives a readable end; GENERIC_WRITE alone gives one
    // that cannot read.
    const bool rd = (access & GENERIC_READ) != 0 || (access & (GENERIC_READ | GENERIC_WRITE)) == 0;
    const bool wr = (access & GENERIC_WRITE) != 0;
    auto obj = MakeObject<PipeObject>(fd.get(), type == SOCK_SEQPACKET, rd, wr, pid);
    // The object owns the descriptor once it exists; if it could not be made, fd closes it on
    // return.
    if (obj) fd.release();
    return Publish(std::move(obj));
}

BOOL PipeTransfer(HANDLE h, bool write, void* buffer, DWORD count, DWORD* bytes, OVERLAPPED* ov,
                  LPOVERLAPPED_COMPLETION_ROUTINE routine) noexcept {
    Ref<PipeObject> pipe = LookupPipe(h);
    if (!pipe) return 0;
    if (buffer == nullptr && count > 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (ov == nullptr) {
        const DWORD status = pipe->TransferNow(write, buffer, count, bytes);
        if (status == 0) return 1;
        SetError(status);
        return 0;
    }
    const DWORD result = pipe->Issue(write, buffer, count, ov, routine, bytes);
    // A pending transfer with a completion routine counts as success. Without a routine it returns
    // 0 with ERROR_IO_PENDING as the last error, as ReadFile and WriteFile do.
    if (result == 0 || (result == ERROR_IO_PENDING && routine != nullptr)) return 1;  // the Ex forms: started
    SetError(result);
    return 0;
}

// On false, fd still belongs to the caller, whether the handle was no pipe or the pipe refused it.
bool PipeRegisterPass(HANDLE h, const void* first, int fd) noexcept {
    Ref<PipeObject> pipe = LookupPipe(h);
    if (!pipe) return false;
    return pipe->RegisterPass(first, fd);
}

// A result of -1 means either that h is no pipe or that nothing is waiting; isPipe tells the two
// apart.
int PipeTakePassed(HANDLE h, bool* isPipe) noexcept {
    Ref<PipeObject> pipe = LookupPipe(h);
    *isPipe = static_cast<bool>(pipe);
    return pipe ? pipe->TakePassed() : -1;
}

// obj must be a pipe: the cast is not checked, so the dispatcher has to go by the object's kind.
void DispatchPipeEvent(KernelObject* obj, uint32_t events) noexcept {
    static_cast<PipeObject*>(obj)->OnEvents(events);
}

}  // namespace pal::detail

using namespace pal::detail;

extern "C" {

// Claims the name in this process, probes the path for a listener elsewhere, then binds, restricts
// and listens. Errors on the way give the name back through unhold. The socket is ready for
// clients when this returns, even before the first ConnectNamedPipe.
PAL_API HANDLE CreateNamedPipeA(const char* name, DWORD openMode, DWORD pipeMode, DWORD maxInstances,
                                DWORD outBufferSize, DWORD inBufferSize, DWORD,
                                SECURITY_ATTRIBUTES*) noexcept {
    const DWORD access = openMode & PIPE_ACCESS_DUPLEX;
    if (access == 0 || maxInstances == 0 || maxInstances > PIPE_UNLIMITED_INSTANCES) {
        SetError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path;
    if (const DWORD bad = PipePath(name, true, path); bad != 0) {
        SetError(bad);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD busy =
        (openMode & FILE_FLAG_FIRST_PIPE_INSTANCE) != 0 ? ERROR_ACCESS_DENIED : ERROR_PIPE_BUSY;
    if (!HoldName(path)) {
        SetError(busy);  // this process listens on the name already
        return INVALID_HANDLE_VALUE;
    }
    struct Unhold {
        const std::string& path;
        bool armed = true;
        ~Unhold() {
            if (armed) DropName(path);
        }
    } unhold{path};
    // A socket left at the path by a dead process refuses the probe and is taken over; a live one is busy.
    UniqueFd probe;
    const int probeErr = Dial(path, probe);
    // EAGAIN comes from a listener whose backlog is full, so the name is in use just as after a
    // successful connect. ENOENT needs no action, since the path is free to bind.
    if (probeErr == 0 || probeErr == EAGAIN) {
        SetError(busy);
        return INVALID_HANDLE_VALUE;
    }
    if (probeErr == ECONNREFUSED) unlink(path.c_str());
    const bool message = (pipeMode & PIPE_TYPE_MESSAGE) != 0;
    UniqueFd fd(MoveAboveStdio(
        socket(AF_UNIX, (message ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)));
    if (!fd) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    if (outBufferSize > 0) {
        // Clamped because a larger DWORD would turn negative as an int. A size of 0 leaves the
        // system's default.
        const int size = static_cast<int>(outBufferSize > 0x7fffffffu ? 0x7fffffffu : outBufferSize);
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (inBufferSize > 0) {
        const int size = static_cast<int>(inBufferSize > 0x7fffffffu ? 0x7fffffffu : inBufferSize);
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    socklen_t len = 0;
    const sockaddr_un a = AddressOf(path, len);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), len) != 0) {
        SetError(errno == EADDRINUSE ? busy : Win32FromErrnoForPath(errno, path.c_str()));
        return INVALID_HANDLE_VALUE;
    }
    struct stat st {};
    // Serves as the length of the queue of clients not yet accepted: maxInstances of 3 gives a
    // backlog of 3.
    const int backlog =
        maxInstances == PIPE_UNLIMITED_INSTANCES ? kUnlimitedBacklog : static_cast<int>(maxInstances);
    // The mode is narrowed to the owner before listen, and until listen a connect is refused, so
    // no client gets in under the wider mode that bind may have left. The inode is read here for
    // the later check in ReleaseNameLocked.
    if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || listen(fd.get(), backlog) != 0) {
        // Saved first, since unlink may change errno.
        const int err = errno;
        unlink(path.c_str());
        SetLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    auto obj = MakeObject<PipeObject>(fd.get(), message, (access & PIPE_ACCESS_INBOUND) != 0,
                                      (access & PIPE_ACCESS_OUTBOUND) != 0, path, st.st_ino);
    if (!obj) {
        unlink(path.c_str());
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    fd.release();
    unhold.armed = false;  // the object gives the name back
    return Publish(std::move(obj));
}

PAL_API BOOL ConnectNamedPipe(HANDLE pipe, OVERLAPPED* overlapped) noexcept {
    Ref<PipeObject> p = LookupPipe(pipe);
    if (!p) return 0;
    if (overlapped == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The result is 0 in all cases and the last error tells them apart: ERROR_IO_PENDING for a
    // started wait, ERROR_PIPE_CONNECTED for a client already there.
    SetError(p->Connect(overlapped));
    return 0;
}

PAL_API BOOL DisconnectNamedPipe(HANDLE pipe) noexcept {
    Ref<PipeObject> p = LookupPipe(pipe);
    if (!p) return 0;
    const DWORD status = p->Disconnect();
    if (status != 0) SetError(status);
    return status == 0 ? 1 : 0;
}

PAL_API BOOL GetNamedPipeClientProcessId(HANDLE pipe, ULONG* pid) noexcept {
    Ref<PipeObject> p = LookupPipe(pipe);
    if (!p) return 0;
    const DWORD status = p->PeerPid(pid);
    if (status != 0) SetError(status);
    return status == 0 ? 1 : 0;
}

PAL_API BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* pid) noexcept {
    // The object stores the process at the other end, whichever end it is, so both queries share
    // one path; on a client handle that is the server.
    return GetNamedPipeClientProcessId(pipe, pid);
}

}  // extern "C"
