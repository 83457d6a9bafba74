#pragma once

// Sockets: the object behind a SOCKET value and the engine calls the Winsock entry points forward to.
// Addresses cross here in their Windows form (families 2/23) as raw bytes; only io_socket.cpp and its
// neighbours see the system's forms.

#include <sys/uio.h>

#include "io_internal.h"

namespace pal::detail {

enum class ReqOp : uint8_t { Recv, Send, RecvFrom, SendTo, Transmit };

struct Request {
    Request* next = nullptr;
    OVERLAPPED* ov = nullptr;
    Target target;
    ReqOp op = ReqOp::Recv;
    bool cancel = false;  // asked while a server was inside its call
    bool busy = false;    // a server is inside its call
    DWORD tid = 0;
    static constexpr size_t kInline = 8;
    iovec inlineIov[kInline];
    std::vector<iovec> heapIov;
    iovec* iov = inlineIov;
    size_t iovcnt = 0;
    size_t iovPos = 0;  // first iovec not fully sent
    size_t total = 0;
    size_t done = 0;
    void* from = nullptr;  // WSARecvFrom: Windows-form source and its length
    int* fromLen = nullptr;
    alignas(8) unsigned char to[28]{};  // WSASendTo: native destination
    uint32_t toLen = 0;
    // TransmitFile: head in iov[0], tail in iov[1], the file between them.
    Ref<KernelObject> file;
    int fileFd = -1;
    int64_t fileOffset = 0;
    uint64_t fileLeft = 0;
    uint8_t stage = 0;
};

struct Side {
    Request* head = nullptr;
    Request* tail = nullptr;
    bool serving = false;
    bool ready = true;   // false after EAGAIN until the next edge
    uint64_t edges = 0;  // edges seen; a server re-tries when one landed during its call
};

class SocketObject;

// What happened to one request in a server's call.
struct IoOutcome {
    enum Kind { Done, Again, Progress } kind;
    DWORD status;
};

class SocketObject final : public IoObject {
public:
    SocketObject(int fd, int family, int type) noexcept;
    ~SocketObject() override;

    void OnLastHandleClosed() noexcept override;
    size_t CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept override;

    int fd() const noexcept { return m_fd; }
    int family() const noexcept { return m_family; }  // 2 or 23
    int type() const noexcept { return m_type; }
    SOCKET handle() const noexcept { return m_handle; }
    void set_handle(SOCKET h) noexcept { m_handle = h; }

    Request* NewRequest() noexcept;
    void FreeRequest(Request* r) noexcept;
    // Queues r (filled but for its target) on its side and tries it at once when nothing is ahead of it: 0
    // with *bytes when it completed at once (the completion is still emitted), 997 when pending, else the
    // error (r is freed and nothing is emitted).
    int Issue(Request* r, OVERLAPPED* ov, LPOVERLAPPED_COMPLETION_ROUTINE routine, DWORD* bytes) noexcept;
    void OnEvents(uint32_t events) noexcept;

    std::mutex lock;  // guards the fields below and both sides
    bool blocking = true;
    std::atomic<bool> shutSend{false};  // read by servers outside the lock
    bool connectTried = false;
    // Event selection (FD_ACCEPT / FD_CONNECT).
    Ref<KernelObject> selEvent;
    long selMask = 0;
    bool acceptEnabled = true;
    bool connectArmed = false;
    bool selRegistered =
        false;  // in the event's set (only while some interest is on: EPOLLHUP always reports)
    std::atomic<DWORD> lastDriver{0};

private:
    void Serve(Side& side, Request* mine, int& mineResult, DWORD& mineBytes) noexcept;
    IoOutcome Perform(Request* r) noexcept;
    // Datagram requests of one side, in FIFO order, by one recvmmsg or sendmmsg: how many it moved (each
    // with its outcome in outcomes), or 0 with outcomes[0] Again.
    size_t PerformBatch(Request* const* batch, size_t count, IoOutcome* outcomes) noexcept;
    // Performs and finishes a batch taken (busy) by Serve; false when the side is to wait for an edge.
    bool ServeBatch(Side& side, Request* const* batch, size_t count, uint64_t edges, Request* mine,
                    int& mineResult, DWORD& mineBytes) noexcept;
    bool EnsureDriverLocked() noexcept;
    void RecycleLocked(Request* r) noexcept;
    Side& SideOf(const Request* r) noexcept {
        return (r->op == ReqOp::Recv || r->op == ReqOp::RecvFrom) ? m_rd : m_wr;
    }

    const int m_fd;
    const int m_family;
    const int m_type;
    SOCKET m_handle = 0;
    Side m_rd;
    Side m_wr;
    bool m_closed = false;
    Driver* m_driver = nullptr;  // one reference
    Request* m_free = nullptr;
};

// The socket behind s (with a reference), or null with WSAENOTSOCK set.
Ref<SocketObject> LookupSocket(SOCKET s) noexcept;

// Winsock-event objects (WSACreateEvent).
void SetSocketEvent(KernelObject* event) noexcept;
// Event selection follows the socket's state: a connect in progress arms FD_CONNECT, an accept re-enables
// FD_ACCEPT.
void ArmConnect(SocketObject& s) noexcept;
void RearmAccept(SocketObject& s) noexcept;
// Takes a closing socket's fd out of the event's set.
void UnselectSocket(KernelObject* event, int fd) noexcept;

// Engine calls behind the Winsock entry points; each returns 0 or a Winsock error.
int WsSocket(int af, int type, int protocol, SOCKET* out) noexcept;
int WsBind(SocketObject& s, const void* addr, int len) noexcept;
int WsConnect(SocketObject& s, const void* addr, int len) noexcept;
int WsListen(SocketObject& s, int backlog) noexcept;
int WsAccept(SocketObject& s, void* addr, int* len, SOCKET* out) noexcept;
int WsGetSockName(SocketObject& s, void* addr, int* len) noexcept;
int WsGetSockOpt(SocketObject& s, int level, int name, char* value, int* len) noexcept;
int WsSetSockOpt(SocketObject& s, int level, int name, const char* value, int len) noexcept;
int WsShutdown(SocketObject& s, int how) noexcept;
int WsSetNonBlocking(SocketObject& s, bool on) noexcept;
// Windows-form destination into the native form kept in r.
int WsSetDestination(SocketObject& s, Request* r, const void* addr, int len) noexcept;
// Fills r's iovecs from the WSABUFs (lengths copied first).
int WsSetBuffers(Request* r, const WSABUF* bufs, DWORD count) noexcept;
// Plain (non-overlapped) transfers: bytes or a Winsock error.
int WsRecvNow(SocketObject& s, const WSABUF* bufs, DWORD count, DWORD* bytes, void* from,
              int* fromLen) noexcept;
int WsSendNow(SocketObject& s, const WSABUF* bufs, DWORD count, DWORD* bytes, const void* to,
              int toLen) noexcept;
// select over poll: sets[i] are {count, SOCKET[64]} records; ms < 0 waits without limit.
int WsSelect(void* sets[3], int ms, int* ready) noexcept;
// WSAPoll over poll: records are {SOCKET, short events, short revents}, events already checked.
int WsPoll(void* records, uint32_t count, int ms, int* ready) noexcept;
int WsEventSelect(SocketObject& s, HANDLE event, long mask) noexcept;
int WsEnumNetworkEvents(SocketObject& s, HANDLE event, WSANETWORKEVENTS* out) noexcept;
HANDLE WsCreateEvent() noexcept;
int WsSetEvent(HANDLE event, bool set) noexcept;
int WsTransmitFile(SocketObject& s, HANDLE file, DWORD count, OVERLAPPED* ov,
                   const TRANSMIT_FILE_BUFFERS* bufs, DWORD flags) noexcept;

// The layout of the layer's ADDRINFOA, for the system-facing resolver.
struct AddrInfoRecord {
    int ai_flags;
    int ai_family;
    int ai_socktype;
    int ai_protocol;
    size_t ai_addrlen;
    char* ai_canonname;
    void* ai_addr;
    AddrInfoRecord* ai_next;
};
int WsGetAddrInfo(const char* node, const char* service, const AddrInfoRecord* hints,
                  AddrInfoRecord** result) noexcept;
void WsFreeAddrInfo(AddrInfoRecord* list) noexcept;

}  // namespace pal::detail

namespace pal::detail {
ULONG WsGetAdaptersAddresses(ULONG family, ULONG flags, void* buffer, ULONG* size) noexcept;
ULONG WsNameToIndex(const char* name) noexcept;
ULONG WsGetNetworkParams(void* buffer, ULONG* size) noexcept;
void WsSetResolverConfigPath(const char* path) noexcept;
}  // namespace pal::detail
