#pragma once

// The I/O half of the layer: ports, overlapped requests, sockets, regular files.
//
//   Target        where a request's completion goes, fixed when it is issued: an APC to the issuing thread
//   when
//                 there is a routine, else the associated port unless hEvent has bit 0 set; hEvent (masked)
//                 is set whenever there is no routine.
//   Complete      writes the status and byte count into the OVERLAPPED, then emits to the target.
//   PortObject    a FIFO under a mutex, an eventfd wake with at most one pending token and an epoll set whose
//                 ready fds the waiting thread drives itself.
//   Driver        an epoll set that serves sockets: a port (driven by its waiter) or the process-wide
//   reactor. SocketObject  a socket fd with one FIFO of requests per direction (io_socket.cpp).
//
// Nothing here includes the system's socket headers, so both the Winsock-facing sources (which include
// pal/winsock.h) and the system-facing ones can use it.

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pal/io_types.h"
#include "pal_internal.h"

namespace pal::detail {

class PortObject;

struct Target {
    LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
    ThreadContext* thread = nullptr;  // one reference while routine is set
    PortObject* port = nullptr;       // one reference while set
    ULONG_PTR key = 0;
    HANDLE event = nullptr;  // bit 0 masked off

    Target() noexcept = default;
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;
    ~Target() { Reset(); }
    // Takes over o's references.
    void MoveFrom(Target& o) noexcept;
    void Reset() noexcept;
};

// Fills t for a request on a handle associated with port (or none) under key.
bool MakeTarget(Target& t, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine, PortObject* port,
                ULONG_PTR key) noexcept;
// Writes status and bytes into ov and emits to t (consumed). Never call with a lock of the layer held.
void Complete(Target& t, OVERLAPPED* ov, DWORD status, DWORD bytes) noexcept;

// Data words of a driver's epoll set: a socket handle value (>= 2^32), or one of these below 2^32.
inline constexpr uint64_t kWakeTag = 1;
inline constexpr uint64_t kApcTag = 2;
inline constexpr uint64_t kWaitTagBit = 3;  // (id << 2) | 3: a one-shot handle wait of a port

// An epoll set that serves sockets.
class Driver {
public:
    virtual ~Driver() = default;
    virtual int epoll_fd() const noexcept = 0;
    virtual void AddRefDriver() noexcept = 0;
    virtual void ReleaseDriver() noexcept = 0;
};

// Serves one ready event of a driver's set.
void DispatchSocketEvent(uint64_t data, uint32_t events) noexcept;

// The process-wide reactor: drives sockets whose requests have no port.
Driver* TheReactor() noexcept;

class PortObject final : public KernelObject, public Driver {
public:
    PortObject(int epfd, int wakefd) noexcept;
    ~PortObject() override;

    int epoll_fd() const noexcept override { return m_epfd; }
    void AddRefDriver() noexcept override { AddRef(); }
    void ReleaseDriver() noexcept override { Release(); }
    int WaitFd() const noexcept override { return m_epfd; }
    bool TryAcquire() noexcept override { return true; }
    void OnLastHandleClosed() noexcept override;

    // False when the port is closed (the packet is dropped).
    bool Push(ULONG_PTR key, OVERLAPPED* ov, DWORD status, DWORD bytes) noexcept;
    BOOL Dequeue(OVERLAPPED_ENTRY* entries, ULONG count, ULONG* removed, DWORD ms, bool alertable) noexcept;

    // One-shot handle waits (pal::WaitOnPort).
    BOOL AddWait(KernelObject* object, ULONG_PTR key, OVERLAPPED* ov) noexcept;
    BOOL CancelWait(OVERLAPPED* ov) noexcept;

private:
    struct HandleWait {
        uint64_t id;
        int fd;  // a dup of the object's fd, in m_epfd with EPOLLONESHOT
        Ref<KernelObject> object;
        ULONG_PTR key;
        OVERLAPPED* ov;
    };

    // Ring buffer of packets; grows, never shrinks, so steady state allocates nothing.
    struct Ring {
        std::unique_ptr<OVERLAPPED_ENTRY[]> items;  // left uninitialised: growing never clears megabytes
        size_t capacity = 0;
        size_t head = 0;
        size_t size = 0;
        bool Push(const OVERLAPPED_ENTRY& e) noexcept;
        OVERLAPPED_ENTRY Pop() noexcept;
    };

    void HandleReady(uint64_t data, uint32_t events, bool& apcReady) noexcept;
    void FireWait(uint64_t id) noexcept;
    void BindApcFd(ThreadContext* ctx) noexcept;

    const int m_epfd;
    const int m_wakefd;
    std::mutex m_lock;  // a leaf: nothing is called while it is held
    Ring m_queue;
    bool m_sleeping = false;
    bool m_token = false;
    bool m_closed = false;
    std::vector<HandleWait> m_waits;
    uint64_t m_nextWaitId = 1;
    std::atomic<bool> m_waiting{false};
    ThreadContext* m_apcCtx = nullptr;  // the waiter whose APC fd is in m_epfd (one reference)
    int m_apcFd = -1;
    // The waiter's last look at m_epfd and the dequeues that found entries since: queued entries go first,
    // but readiness, handle waits and APCs are looked at by time and by count too (waiter only).
    // Pacing of the looks past a full queue; several waiters may share a port, so relaxed atomics.
    std::atomic<uint64_t> m_lastLook{0};
    std::atomic<uint32_t> m_dequeuesSinceLook{0};
};

// Layer counters.
extern std::atomic<uint64_t> g_portWakeWrites;
extern std::atomic<bool> g_denyTransmitFile;

// The calling thread's id as the layer reports it.
DWORD CurrentTid() noexcept;

// A handle's port association, shared by sockets and files.
// Set once and never cleared, so readers need no lock: the key is written before the port is published.
struct Association {
    std::mutex lock;                         // orders the setters
    std::atomic<PortObject*> port{nullptr};  // one reference
    ULONG_PTR key = 0;
    ~Association();
    // False when already associated.
    bool Set(PortObject* p, ULONG_PTR k) noexcept;
    // The port with a reference, or null.
    Ref<PortObject> Get(ULONG_PTR& k) noexcept;
};

// Objects that take overlapped requests answer these.
class IoObject : public KernelObject {
public:
    using KernelObject::KernelObject;
    Association assoc;
    // Cancels the matching requests (ov null: all; thread 0: any thread); the number matched.
    virtual size_t CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept = 0;
};

// An IoObject behind h (socket or file), or null with last error 6.
Ref<IoObject> LookupIo(HANDLE h) noexcept;

// Winsock error of an errno value; shutSend tells EPIPE after our own SD_SEND apart.
int WsaFromErrno(int err, bool shutSend = false) noexcept;
// Winsock error of a getaddrinfo result (EAI_*), errno for EAI_SYSTEM.
int WsaFromEai(int eai, int err) noexcept;

// The calling thread's Winsock error, kept in the thread's last error as Windows does.
void SetWsaError(int code) noexcept;

}  // namespace pal::detail
