// ICMP echo over ping sockets, or raw sockets where ping sockets are refused. One process-wide reply thread
// reads every handle's socket, matches replies and errors to pending echoes, ends the echoes whose time is
// up, and hands each finished echo to the thread that started it as an APC. One lock decides each echo's end
// (reply, time-out or cancel), and the reply buffer is written only under it, so a cancel that returned
// leaves the buffer alone.

#include <time.h>  // before linux/errqueue.h, which uses timespec without including it
//
#include <linux/errqueue.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "icmp_internal.h"
#include "io_internal.h"

namespace pal::detail {
namespace {

// Carries an echo from request to completion routine. IcmpOpen starts the Hub if needed, opens a
// socket and puts its handle under watch; IcmpStartEcho then fills an Echo, enters it with Begin
// and sends the packet. The thread in Run turns readable sockets into Outcomes through Drain, and
// Answer matches each to a pending Echo by socket object and sequence number. A pending Echo sits
// in both of the Hub's maps, and whoever takes it out under the lock owns it from then on: Deliver
// queues it, or the failed send frees it.
constexpr uint64_t kWakeTag = 1;  // epoll data of the wake eventfd; handles are multiples of 4 above 2^32
constexpr int kDrainLimit = 64;  // packets read per readiness report, so one busy socket cannot starve others
// An IPv4 packet is at most 65535 bytes long, so a whole one fits, header included.
constexpr size_t kPacketSize = 65536;

// ICMPv4 message types.
constexpr int kEchoReplyV4 = 0;
constexpr int kUnreachableV4 = 3;
constexpr int kEchoRequestV4 = 8;
constexpr int kTimeExceededV4 = 11;
constexpr int kParamProblemV4 = 12;

class IcmpObject;

// Holds what is needed to finish an echo after the starting call has returned. It is freed once:
// by RunEchoApc after the routine, by Deliver when the thread takes no more work, or by
// IcmpStartEcho when the echo could not be started or sent.
struct Echo {
    IcmpObject* owner = nullptr;  // alive while the echo is pending: closing the handle cancels it first
    uint16_t seq = 0;
    bool v6 = false;
    unsigned char destination[16]{};
    PIO_APC_ROUTINE routine = nullptr;
    void* context = nullptr;
    ThreadContext* thread = nullptr;  // one reference
    // Compared by Cancel, so one thread's echoes can be ended while those of other threads on the
    // same handle go on.
    DWORD tid = 0;
    unsigned char* reply = nullptr;
    DWORD replySize = 0;
    uint64_t sentMicros = 0;
    // Position in the Hub's m_byDue, kept so that EraseLocked removes exactly this echo when
    // several share a due time. Valid only from Begin until EraseLocked.
    std::multimap<uint64_t, Echo*>::iterator due;
    // Handed to the routine by address, so it lasts only until the routine returns and the Echo is
    // deleted.
    IO_STATUS_BLOCK status{};

    Echo() noexcept = default;
    // A copy would release the same thread reference twice, and the Hub's maps hold the address of
    // the original.
    Echo(const Echo&) = delete;
    Echo& operator=(const Echo&) = delete;
    ~Echo() {
        // Null when IcmpStartEcho gives up before it has taken the reference.
        if (thread != nullptr) thread->Release();
    }
};

// What one packet says about an echo of a handle.
struct Outcome {
    uint16_t seq = 0;
    ULONG status = IP_SUCCESS;
    unsigned char peer[16]{};  // must equal the echo's destination
    unsigned char from[16]{};  // the replying node
    uint8_t ttl = 0;
    // Points into the reply thread's packet buffer, so it holds only until the next receive;
    // WriteReplyLocked copies from it before that. Stays null with size 0 for errors and
    // time-outs.
    const unsigned char* data = nullptr;
    size_t size = 0;
};

// Reads network byte order a byte at a time, so p needs no alignment: 0x12 0x34 gives 0x1234.
uint16_t Load16(const unsigned char* p) noexcept { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Store16(unsigned char* p, uint16_t v) noexcept {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// The Internet checksum: the one's complement of the one's complement sum of 16-bit words. The
// checksum field itself must be zero while summing. For the header 08 00 00 00 00 00 00 01 the sum
// is 0x0801 and the result 0xF7FE. The largest request, 8 + 65535 bytes, cannot overflow the
// 32-bit sum, so carries are folded in once at the end.
uint16_t Checksum(const unsigned char* p, size_t n) noexcept {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += Load16(p + i);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if ((n & 1) != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
    while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

ULONG StatusV4(int type, int code) noexcept {
    if (type == kUnreachableV4) {
        static constexpr ULONG kByCode[] = {IP_DEST_NET_UNREACHABLE, IP_DEST_HOST_UNREACHABLE,
                                            IP_DEST_PROT_UNREACHABLE, IP_DEST_PORT_UNREACHABLE,
                                            IP_PACKET_TOO_BIG};
        // Code 4, a packet that needed fragmenting but was not allowed to be, is the last entry;
        // higher codes give the general failure.
        return code >= 0 && code < 5 ? kByCode[code] : IP_GENERAL_FAILURE;
    }
    if (type == kTimeExceededV4)
        return code == 0 ? IP_TTL_EXPIRED_TRANSIT : code == 1 ? IP_TTL_EXPIRED_REASSEM : IP_GENERAL_FAILURE;
    if (type == kParamProblemV4) return IP_PARAM_PROBLEM;
    return IP_GENERAL_FAILURE;
}

ULONG StatusV6(int type, int code) noexcept {
    if (type == ICMP6_DST_UNREACH) {
        switch (code) {
            case ICMP6_DST_UNREACH_NOROUTE:
                return IP_DEST_NET_UNREACHABLE;
            case ICMP6_DST_UNREACH_ADDR:
                return IP_DEST_HOST_UNREACHABLE;
            case ICMP6_DST_UNREACH_ADMIN:
                return IP_DEST_PROT_UNREACHABLE;
            case ICMP6_DST_UNREACH_NOPORT:
                return IP_DEST_PORT_UNREACHABLE;
            default:
                return IP_GENERAL_FAILURE;
        }
    }
    if (type == ICMP6_PACKET_TOO_BIG) return IP_PACKET_TOO_BIG;
    if (type == ICMP6_TIME_EXCEEDED) return IP_TTL_EXPIRED_TRANSIT;
    // An ICMPv6 parameter problem ends up here as well, so it finishes the echo at once instead of
    // leaving it to its time-out.
    return IP_GENERAL_FAILURE;
}

bool IsErrorV4(int type) noexcept {
    return type == kUnreachableV4 || type == kTimeExceededV4 || type == kParamProblemV4;
}

class Hub;
Hub& TheHub() noexcept;

// One open ICMP handle: a socket and the facts needed to read its packets. The members set by the
// constructor are const, so senders and the reply thread read them without a lock; nextSeq is the
// one that changes.
class IcmpObject final : public IoObject {
public:
    IcmpObject(int fd, bool v6, bool raw, uint16_t id) noexcept
        : IoObject(ObjectKind::Icmp), m_fd(fd), m_v6(v6), m_raw(raw), m_id(id) {}
    // Runs when the last Ref goes, not when the handle closes, so the descriptor number cannot be
    // reused while the reply thread is still in Drain.
    ~IcmpObject() override { CloseFd(m_fd); }

    void OnLastHandleClosed() noexcept override;
    size_t CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept override;

    int fd() const noexcept { return m_fd; }
    bool v6() const noexcept { return m_v6; }
    bool raw() const noexcept { return m_raw; }
    uint16_t id() const noexcept { return m_id; }
    uint16_t nextSeq = 1;  // guarded by the hub's lock

    // On the reply thread: reads what the socket has and ends the echoes it answers.
    void Drain(std::vector<unsigned char>& buffer) noexcept;

private:
    bool Parse(const unsigned char* p, size_t n, const sockaddr_storage& name, uint8_t ttl,
               Outcome& out) const noexcept;
    bool ParseError(const unsigned char* p, size_t n, const sockaddr_storage& name,
                    const sock_extended_err& ee, Outcome& out) const noexcept;
    bool ParseRawErrorV4(const unsigned char* icmp, size_t n, Outcome& out) const noexcept;
    bool ParseRawErrorV6(const unsigned char* icmp, size_t n, Outcome& out) const noexcept;
    void ReadErrorQueue(std::vector<unsigned char>& buffer) noexcept;

    const int m_fd;
    const bool m_v6;
    const bool m_raw;
    const uint16_t m_id;  // raw sockets only: the kernel chooses it on ping sockets
};

// One packet with its source and ancillary data (an error record and its offender's address fit).
struct Received {
    // recvmsg overwrites the name and control lengths in msg, so the read loops build a fresh
    // Received for each packet. The buffer is borrowed and must outlive it.
    explicit Received(std::vector<unsigned char>& buffer) noexcept : iov{buffer.data(), buffer.size()} {
        msg.msg_name = &name;
        msg.msg_namelen = sizeof name;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    // msg points at this object's own name, iov and control, and a copy would still point at the
    // original's.
    Received(const Received&) = delete;
    Received& operator=(const Received&) = delete;
    ssize_t From(int fd, int flags) noexcept { return recvmsg(fd, &msg, flags | MSG_DONTWAIT); }

    sockaddr_storage name{};
    alignas(cmsghdr) unsigned char control[512];
    iovec iov;
    msghdr msg{};
};

// Runs on the thread that started the echo. The routine gets the caller's context and the status
// block; deleting the Echo afterwards also drops the thread reference.
void RunEchoApc(ULONG_PTR arg) {
    auto* echo = reinterpret_cast<Echo*>(arg);
    echo->routine(echo->context, &echo->status, 0);
    delete echo;
}

// Called after the Hub's lock is released. Once queued, the echo belongs to the target thread,
// which may already have run and freed it, so nothing may touch it after this call.
void Deliver(Echo* echo) noexcept {
    // A thread that has ended runs nothing.
    if (!echo->thread->QueueApc(&RunEchoApc, reinterpret_cast<ULONG_PTR>(echo))) delete echo;
}

// One instance serves the process, shared by the reply thread and by the threads that start,
// cancel or close. The two maps are touched only under m_lock, and the helpers ending in Locked
// expect it to be held already.
class Hub {
public:
    Hub(int epfd, int wakefd) noexcept : m_epfd(epfd), m_wakefd(wakefd) {}

    bool Watch(int fd, HANDLE h) noexcept {
        epoll_event ev{};
        // Level-triggered, so packets left behind by a read limit are reported again. Socket
        // errors are reported without being asked for, which also wakes the thread for a ping
        // socket with only an error queued.
        ev.events = EPOLLIN;
        // The handle is stored rather than the object's address: a late event for a closed handle
        // then fails in LookupHandle instead of reaching freed memory.
        ev.data.u64 = reinterpret_cast<uintptr_t>(h);
        return epoll_ctl(m_epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    void Forget(int fd) noexcept { epoll_ctl(m_epfd, EPOLL_CTL_DEL, fd, nullptr); }

    // Gives the echo a sequence number free on its handle and starts its clock.
    bool Begin(Echo* echo, uint64_t timeoutMicros) noexcept {
        bool earliest = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            IcmpObject* o = echo->owner;
            uint16_t seq = o->nextSeq;
            // The search starts after the number used last, so a number just finished is not taken
            // again at once and a late reply to it finds nothing. If nextSeq is 65535 and still
            // pending, seq wraps to 0; when that is free it is used and nextSeq becomes 1.
            for (int tries = 0; m_bySeq.count({o, seq}) != 0; ++tries) {
                if (tries == 65536) return false;  // every number is in flight
                ++seq;
            }
            o->nextSeq = static_cast<uint16_t>(seq + 1);
            echo->seq = seq;
            // Taken before the packet is sent, so the round trip time and the time-out both
            // include the send.
            echo->sentMicros = MonotonicMicros();
            try {
                m_bySeq.emplace(std::make_pair(o, seq), echo);
                echo->due = m_byDue.emplace(echo->sentMicros + timeoutMicros, echo);
            } catch (...) {
                // Undoes the first insertion when the second one threw, and does nothing when the
                // first one did. An echo must be in both maps or in neither.
                m_bySeq.erase({o, seq});
                return false;
            }
            // Only a new earliest due time shortens the wait the reply thread may be in; for a
            // later one it wakes early enough anyway. On a tie the older echo stays first and no
            // signal is needed.
            earliest = echo->due == m_byDue.begin();
        }
        if (earliest) SignalEventFd(m_wakefd);
        return true;
    }

    // A send that failed: true when the echo was still pending (the caller frees it), false when a cancel
    // ended it meanwhile (its routine will run).
    bool Abandon(Echo* echo) noexcept {
        std::lock_guard<std::mutex> lock(m_lock);
        auto it = m_bySeq.find({echo->owner, echo->seq});
        // The number may already have gone to another thread's echo, so the pointer is compared as
        // well. Reading echo is still valid here even if it has ended, because its routine can run
        // only on this thread, which is busy in this call.
        if (it == m_bySeq.end() || it->second != echo) return false;
        EraseLocked(echo);
        return true;
    }

    // A packet of o's socket: ends the echo it answers, if any.
    void Answer(IcmpObject* o, const Outcome& out) noexcept {
        Echo* echo = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            auto it = m_bySeq.find({o, out.seq});
            // Late and duplicate replies stop here, because the first answer, the time-out or a
            // cancel has already removed the entry.
            if (it == m_bySeq.end()) return;
            echo = it->second;
            // Replies from elsewhere, and errors about other destinations, are not ours.
            if (std::memcmp(out.peer, echo->destination, echo->v6 ? 16 : 4) != 0) return;
            EraseLocked(echo);
            WriteReplyLocked(*echo, out, MonotonicMicros());
        }
        Deliver(echo);
    }

    // Ends the matching echoes of one handle and returns how many. A null ov matches any context
    // and a tid of 0 any thread; otherwise the echo's context must be the same pointer as ov. The
    // reply buffer is not written, only the status block is.
    size_t Cancel(IcmpObject* o, OVERLAPPED* ov, DWORD tid) noexcept {
        std::vector<Echo*> ended;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // The map is ordered by object first and number second, so one handle's echoes are
            // neighbours and the scan can start at number 0 and stop at the next object.
            for (auto it = m_bySeq.lower_bound({o, 0}); it != m_bySeq.end() && it->first.first == o; ++it) {
                Echo* e = it->second;
                if ((ov == nullptr || e->context == ov) && (tid == 0 || e->tid == tid)) {
                    try {
                        ended.push_back(e);
                    } catch (...) {
                        break;  // the rest stay pending and end by their time-out
                    }
                }
            }
            // Erased in a second pass, since removing an entry inside the scan would invalidate
            // its iterator.
            for (Echo* e : ended) {
                EraseLocked(e);
                e->status.Status = STATUS_CANCELLED;
            }
        }
        for (Echo* e : ended) Deliver(e);
        return ended.size();
    }

    [[noreturn]] void Run() noexcept {
        std::vector<unsigned char> buffer;
        try {
            buffer.resize(kPacketSize);
        } catch (...) {
        }
        epoll_event events[32];
        for (;;) {
            const int n = epoll_wait(m_epfd, events, 32, WaitMillis());
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == kWakeTag) {
                    DrainEventFd(m_wakefd);
                    continue;
                }
                // The Ref keeps the object and its socket alive through Drain even if the handle
                // is closed meanwhile. A handle that is already closed gives an empty Ref and the
                // event is dropped.
                Ref<KernelObject> obj = LookupHandle(reinterpret_cast<HANDLE>(events[i].data.u64));
                if (obj && obj->kind() == ObjectKind::Icmp && !buffer.empty()) {
                    static_cast<IcmpObject*>(obj.get())->Drain(buffer);
                }
            }
            // Done after the packets, so a reply read in this turn wins over a time-out that has
            // passed in the meantime. It also runs when epoll_wait timed out or was interrupted.
            Expire();
        }
    }

private:
    // Takes the echo out of both maps; the caller then owns it. May run only once for an echo, as
    // e->due is invalid afterwards.
    void EraseLocked(Echo* e) noexcept {
        m_bySeq.erase({e->owner, e->seq});
        m_byDue.erase(e->due);
    }

    int WaitMillis() noexcept {
        std::lock_guard<std::mutex> lock(m_lock);
        // With nothing pending the thread sleeps without limit, until a packet arrives or Begin
        // signals the eventfd.
        if (m_byDue.empty()) return -1;
        const uint64_t now = MonotonicMicros();
        const uint64_t due = m_byDue.begin()->first;
        // Rounded up, so the thread does not wake just before the due time and spin on zero waits:
        // 1500 microseconds give (1500 + 999) / 1000 = 2 milliseconds. The cap keeps the value
        // inside an int; a longer wait simply takes several turns.
        return due <= now ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999) / 1000, 1u << 30));
    }

    void Expire() noexcept {
        std::vector<Echo*> ended;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const uint64_t now = MonotonicMicros();
            while (!m_byDue.empty() && m_byDue.begin()->first <= now) {
                Echo* e = m_byDue.begin()->second;
                try {
                    // Stored before it is erased: if this throws, the echo is still in both maps
                    // and nothing is lost.
                    ended.push_back(e);
                } catch (...) {
                    break;  // looked at again on the next turn
                }
                EraseLocked(e);
                Outcome out;
                out.status = IP_REQ_TIMED_OUT;
                // Passing the send time as now makes the round trip time 0. The fresh Outcome also
                // leaves the address zero and the data empty.
                WriteReplyLocked(*e, out, e->sentMicros);
            }
        }
        for (Echo* e : ended) Deliver(e);
    }

    // Writes the record and then the reply data into the caller's buffer. The round trip time is
    // in whole milliseconds, rounded down, so 1999 microseconds give 1.
    static void WriteReplyLocked(Echo& e, const Outcome& out, uint64_t now) noexcept {
        const auto rtt = static_cast<ULONG>((now - e.sentMicros) / 1000);
        const size_t record = e.v6 ? sizeof(ICMPV6_ECHO_REPLY) : sizeof(ICMP_ECHO_REPLY);
        // The subtraction cannot wrap, because IcmpStartEcho refused buffers smaller than the
        // record plus the request data. With room for 32 bytes and a reply of 40, 32 are copied
        // and the rest is cut off.
        const size_t size = std::min(out.size, std::min<size_t>(e.replySize - record, 0xFFFF));
        if (e.v6) {
            ICMPV6_ECHO_REPLY r{};
            std::memcpy(r.Address.sin6_addr, out.from, 16);
            r.Status = out.status;
            r.RoundTripTime = rtt;
            std::memcpy(e.reply, &r, sizeof r);
        } else {
            ICMP_ECHO_REPLY r{};
            std::memcpy(&r.Address, out.from, 4);
            r.Status = out.status;
            r.RoundTripTime = rtt;
            r.DataSize = static_cast<uint16_t>(size);
            // Points just behind the record in the same caller buffer, where the data is copied
            // below.
            r.Data = e.reply + record;
            r.Options.Ttl = out.ttl;
            std::memcpy(e.reply, &r, sizeof r);  // the buffer may be misaligned
        }
        if (size != 0) std::memcpy(e.reply + record, out.data, size);
        // Zero even for a time-out or an ICMP error: the echo's own result is in the record's
        // Status, and only a cancel puts a failure here.
        e.status.Status = 0;
        e.status.Information = record + size;
    }

    const int m_epfd;
    const int m_wakefd;
    std::mutex m_lock;  // a leaf: no routine runs and nothing is sent while it is held
    std::map<std::pair<const IcmpObject*, uint16_t>, Echo*> m_bySeq;
    // A multimap, since two echoes can fall due in the same microsecond.
    std::multimap<uint64_t, Echo*> m_byDue;
};

Hub* StartHub() noexcept {
    const int epfd = MoveAboveStdio(epoll_create1(EPOLL_CLOEXEC));
    const int wakefd = NewEventFd();
    auto* hub = epfd >= 0 && wakefd >= 0 ? new (std::nothrow) Hub(epfd, wakefd) : nullptr;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (hub == nullptr || epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev) != 0) {
        // Hub has no destructor that closes descriptors, so both are closed here by hand. This
        // path also serves the case where only one of the two could be made.
        delete hub;
        CloseFd(epfd);
        CloseFd(wakefd);
        return nullptr;
    }
    // Signals belong to the host's threads.
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so everything is blocked just before the
    // thread is made and the old mask is put back after, on failure too.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool started = true;
    try {
        std::thread([hub] {
            pthread_setname_np(pthread_self(), "pal-icmp");
            hub->Run();
        }).detach();
    } catch (...) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!started) {
        delete hub;
        CloseFd(epfd);
        CloseFd(wakefd);
        return nullptr;
    }
    return hub;
}

// Made at first use and never torn down: echoes may be in flight while the process exits.
Hub* HubOrNull() noexcept {
    // The static is initialised once even when several threads open their first handle together. A
    // failed start is kept as well, and IcmpOpen then reports it on each later call.
    static Hub* const hub = StartHub();
    return hub;
}

Hub& TheHub() noexcept { return *HubOrNull(); }  // only reached once a handle exists, so the hub does too

void IcmpObject::OnLastHandleClosed() noexcept {
    // Needed although the handle is closing: the socket stays open, and so stays in epoll, while a
    // Ref to the object is held elsewhere.
    TheHub().Forget(m_fd);
    // Null and 0 match all echoes of this object, so their routines are queued with a cancelled
    // status.
    CancelRequests(nullptr, 0);
}

size_t IcmpObject::CancelRequests(OVERLAPPED* ov, DWORD thread) noexcept {
    return TheHub().Cancel(this, ov, thread);
}

bool IcmpObject::ParseRawErrorV4(const unsigned char* icmp, size_t n, Outcome& out) const noexcept {
    // The error quotes the IP header and the first 8 bytes of our request.
    if (n < 8 + 20) return false;
    const unsigned char* inner = icmp + 8;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20, so the quoted
    // echo header starts 28 bytes into the message and n must be at least 36.
    const size_t ihl = static_cast<size_t>(inner[0] & 15) * 4;
    if (ihl < 20 || n < 8 + ihl + 8 || inner[9] != IPPROTO_ICMP) return false;
    const unsigned char* echo = inner + ihl;
    // A raw socket also sees errors about other processes' packets; only a quoted echo request
    // with this handle's identifier counts.
    if (echo[0] != kEchoRequestV4 || Load16(echo + 4) != m_id) return false;
    out.seq = Load16(echo + 6);
    out.status = StatusV4(icmp[0], icmp[1]);
    // Offset 16 is the destination in the quoted header. Answer compares it with the echo's own,
    // while out.from keeps the node that sent the error.
    std::memcpy(out.peer, inner + 16, 4);
    return true;
}

bool IcmpObject::ParseRawErrorV6(const unsigned char* icmp, size_t n, Outcome& out) const noexcept {
    // The error quotes our request from its IPv6 header on; requests carry no extension headers.
    if (n < 8 + 40 + 8) return false;
    // The ICMPv6 error header takes 8 bytes and the fixed IPv6 header 40, so the quoted echo
    // starts at byte 48. Offset 6 is the next-header field and offset 24 the destination address.
    const unsigned char* inner = icmp + 8;
    if (inner[6] != IPPROTO_ICMPV6) return false;
    const unsigned char* echo = inner + 40;
    if (echo[0] != ICMP6_ECHO_REQUEST || Load16(echo + 4) != m_id) return false;
    out.seq = Load16(echo + 6);
    out.status = StatusV6(icmp[0], icmp[1]);
    std::memcpy(out.peer, inner + 24, 16);
    return true;
}

bool IcmpObject::Parse(const unsigned char* p, size_t n, const sockaddr_storage& name, uint8_t ttl,
                       Outcome& out) const noexcept {
    if (m_v6) {
        const auto& sa = reinterpret_cast<const sockaddr_in6&>(name);
        std::memcpy(out.from, &sa.sin6_addr, 16);
    } else {
        const auto& sa = reinterpret_cast<const sockaddr_in&>(name);
        std::memcpy(out.from, &sa.sin_addr, 4);
    }
    out.ttl = ttl;
    if (m_raw && !m_v6) {
        // Raw IPv4 sockets receive the IP header: the reply's time to live is in it.
        if (n < 20) return false;
        const size_t ihl = static_cast<size_t>(p[0] & 15) * 4;
        if (ihl < 20 || n < ihl + 8) return false;
        // Replaces the value passed in, which is 0 here because Configure asks for no separate
        // time to live on raw IPv4 sockets.
        out.ttl = p[8];
        p += ihl;
        n -= ihl;
    }
    if (n < 8) return false;
    const int replyType = m_v6 ? ICMP6_ECHO_REPLY : kEchoReplyV4;
    if (p[0] == replyType) {
        if (m_raw && Load16(p + 4) != m_id) return false;  // another process's ping
        out.seq = Load16(p + 6);
        // An echo reply must come from the address that was pinged, so its sender serves as the
        // peer to compare.
        std::memcpy(out.peer, out.from, 16);
        out.data = p + 8;
        out.size = n - 8;
        return true;
    }
    // Ping sockets deliver ICMP errors through the error queue instead, where ParseError handles
    // them.
    if (!m_raw) return false;
    // ICMPv6 error messages have types below 128; informational ones start there.
    if (m_v6) return p[0] < 128 && ParseRawErrorV6(p, n, out);
    return IsErrorV4(p[0]) && ParseRawErrorV4(p, n, out);
}

bool IcmpObject::ParseError(const unsigned char* p, size_t n, const sockaddr_storage& name,
                            const sock_extended_err& ee, Outcome& out) const noexcept {
    // A ping socket's error queue hands back our own request, addressed to its destination.
    if (ee.ee_origin != (m_v6 ? SO_EE_ORIGIN_ICMP6 : SO_EE_ORIGIN_ICMP) || n < 8) return false;
    // No identifier check is needed, because the error queue belongs to this socket alone.
    out.seq = Load16(p + 6);
    out.status = m_v6 ? StatusV6(ee.ee_type, ee.ee_code) : StatusV4(ee.ee_type, ee.ee_code);
    const sockaddr* offender = SO_EE_OFFENDER(&ee);
    if (m_v6) {
        std::memcpy(out.peer, &reinterpret_cast<const sockaddr_in6&>(name).sin6_addr, 16);
        // Without an offender of the right family the address stays zero, and the echo still ends
        // with its error status.
        if (offender->sa_family == AF_INET6) {
            std::memcpy(out.from, &reinterpret_cast<const sockaddr_in6*>(offender)->sin6_addr, 16);
        }
    } else {
        std::memcpy(out.peer, &reinterpret_cast<const sockaddr_in&>(name).sin_addr, 4);
        if (offender->sa_family == AF_INET) {
            std::memcpy(out.from, &reinterpret_cast<const sockaddr_in*>(offender)->sin_addr, 4);
        }
    }
    return true;
}

// Takes at most kDrainLimit records off the queue without blocking and gives each ICMP error to
// Answer. Returns as soon as a receive fails with anything but an interruption.
void IcmpObject::ReadErrorQueue(std::vector<unsigned char>& buffer) noexcept {
    for (int i = 0; i < kDrainLimit; ++i) {
        Received in(buffer);
        const ssize_t n = in.From(m_fd, MSG_ERRQUEUE);
        msghdr& msg = in.msg;
        const sockaddr_storage& name = in.name;
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const bool err = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR) ||
                             (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR);
            if (!err || c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) continue;
            // The record is followed by the offender's address; both stay inside control.
            const auto* ee = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
            Outcome out;
            if (ParseError(buffer.data(), static_cast<size_t>(n), name, *ee, out)) TheHub().Answer(this, out);
        }
    }
}

void IcmpObject::Drain(std::vector<unsigned char>& buffer) noexcept {
    // Errors come first, so an echo that already has one ends before ordinary packets are read.
    // Raw sockets get errors as ordinary packets and skip the queue.
    if (!m_raw) ReadErrorQueue(buffer);
    for (int i = 0; i < kDrainLimit; ++i) {
        Received in(buffer);
        const ssize_t n = in.From(m_fd, 0);
        msghdr& msg = in.msg;
        const sockaddr_storage& name = in.name;
        if (n < 0) {
            // A pending socket error (a ping socket's ICMP error) is reported once here; the queue has it.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Failed receives also use up a turn, so repeated errors cannot hold the thread here.
            continue;
        }
        uint8_t ttl = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            const bool hops = (c->cmsg_level == SOL_IP && c->cmsg_type == IP_TTL) ||
                              (c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_HOPLIMIT);
            if (hops && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                int v = 0;
                std::memcpy(&v, CMSG_DATA(c), sizeof v);
                ttl = static_cast<uint8_t>(v);
            }
        }
        Outcome out;
        if (Parse(buffer.data(), static_cast<size_t>(n), name, ttl, out)) TheHub().Answer(this, out);
    }
    if (!m_raw) ReadErrorQueue(buffer);
}

// Tries a ping socket first and falls back to a raw one only on a permission error; other failures
// are returned as they are. The caller needs raw to know the packet layout and who picks the
// identifier.
int OpenSocket(bool v6, bool& raw) noexcept {
    const int family = v6 ? AF_INET6 : AF_INET;
    const int protocol = v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP};
    raw = false;
    int fd = socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
        // Ping sockets are not open to this group (net.ipv4.ping_group_range); a raw one needs CAP_NET_RAW.
        raw = true;
        fd = socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    }
    return MoveAboveStdio(fd);
}

// Asks the kernel for what the parsers rely on: ICMP errors, and the time to live of replies. On
// false, errno still tells IcmpOpen the reason.
bool Configure(int fd, bool v6, bool raw) noexcept {
    const int one = 1;
    if (v6) {
        if (raw) {
            icmp6_filter filter;
            // A raw ICMPv6 socket would otherwise receive all the host's ICMPv6 traffic, neighbour
            // discovery included. Everything is blocked first and then only echo replies and the
            // error types are let through.
            ICMP6_FILTER_SETBLOCKALL(&filter);
            for (int type : {ICMP6_ECHO_REPLY, ICMP6_DST_UNREACH, ICMP6_PACKET_TOO_BIG, ICMP6_TIME_EXCEEDED,
                             ICMP6_PARAM_PROB}) {
                ICMP6_FILTER_SETPASS(type, &filter);
            }
            if (setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0) return false;
        } else if (setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &one, sizeof one) != 0) {
            return false;
        }
        // IPv6 sockets, raw ones too, do not hand over the IP header, so the hop limit has to come
        // as ancillary data for Drain to read.
        return setsockopt(fd, SOL_IPV6, IPV6_RECVHOPLIMIT, &one, sizeof one) == 0;
    }
    if (raw) return true;  // the IP header carries the time to live
    return setsockopt(fd, SOL_IP, IP_RECVERR, &one, sizeof one) == 0 &&
           setsockopt(fd, SOL_IP, IP_RECVTTL, &one, sizeof one) == 0;
}

// Routing and size failures found by the local host get the same codes that a remote node's ICMP
// error would give; the rest become ordinary system errors.
DWORD SendStatus(int err) noexcept {
    switch (err) {
        case ENETUNREACH:
            return IP_DEST_NET_UNREACHABLE;
        case EHOSTUNREACH:
            return IP_DEST_HOST_UNREACHABLE;
        case EMSGSIZE:
            return IP_PACKET_TOO_BIG;
        default:
            return Win32FromErrno(err);
    }
}

// Builds and sends one echo request, and returns 0 or an errno value. The packet is a local copy,
// so the caller's request data is not needed once this returns.
int Send(const IcmpObject& o, const Echo& e, const EchoRequest& r, uint8_t ttl) noexcept {
    std::vector<unsigned char> packet;
    try {
        // The new bytes are zero, which sets the code to 0 and leaves the checksum field empty for
        // Checksum.
        packet.resize(8 + r.size);
    } catch (...) {
        return ENOMEM;
    }
    packet[0] = o.v6() ? ICMP6_ECHO_REQUEST : kEchoRequestV4;
    Store16(&packet[4], o.id());
    Store16(&packet[6], e.seq);
    if (r.size != 0) std::memcpy(&packet[8], r.data, r.size);
    if (!o.v6()) Store16(&packet[2], Checksum(packet.data(), packet.size()));  // the kernel sums ICMPv6

    sockaddr_storage to{};
    socklen_t toLen = 0;
    if (o.v6()) {
        auto& sa = reinterpret_cast<sockaddr_in6&>(to);
        sa.sin6_family = AF_INET6;
        std::memcpy(&sa.sin6_addr, e.destination, 16);
        sa.sin6_scope_id = r.scope;
        toLen = sizeof sa;
    } else {
        auto& sa = reinterpret_cast<sockaddr_in&>(to);
        sa.sin_family = AF_INET;
        std::memcpy(&sa.sin_addr, e.destination, 4);
        toLen = sizeof sa;
    }
    iovec iov{packet.data(), packet.size()};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = toLen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // The time to live goes with this packet only: echoes with other values may share the socket.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))]{};
    // A time to live of 0 means none was given, and the socket's default applies.
    if (ttl != 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = o.v6() ? SOL_IPV6 : SOL_IP;
        c->cmsg_type = o.v6() ? IPV6_HOPLIMIT : IP_TTL;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        const int value = ttl;
        std::memcpy(CMSG_DATA(c), &value, sizeof value);
    }
    for (;;) {
        // A full send buffer fails the echo with EAGAIN instead of blocking the caller; only an
        // interrupted call is repeated.
        if (sendmsg(o.fd(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

HANDLE IcmpOpen(bool v6) noexcept {
    if (HubOrNull() == nullptr) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    bool raw = false;
    UniqueFd fd(OpenSocket(v6, raw));
    if (!fd || !Configure(fd.get(), v6, raw)) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    uint16_t id = 0;
    // On a raw socket a random identifier tells this handle's echoes from those of other handles
    // and processes. Ping sockets keep 0, as the kernel fills in its own.
    if (raw && getrandom(&id, sizeof id, 0) != sizeof id) {
        SetLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // release() gives up ownership before the object exists, so this copy is what remains to close
    // the socket if the allocation fails. It also serves Watch below.
    const int rawFd = fd.get();
    Ref<IcmpObject> obj = MakeObject<IcmpObject>(fd.release(), v6, raw, id);
    if (!obj) {
        CloseFd(rawFd);
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE h = RegisterHandle(Ref<KernelObject>(std::move(obj)));
    // The object went with its last reference, and its destructor closed the socket.
    // RegisterHandle has set the error.
    if (h == nullptr) return INVALID_HANDLE_VALUE;
    // Comes after registration because the handle value itself is the epoll tag.
    if (!TheHub().Watch(rawFd, h)) {
        // Saved first, since closing the entry makes system calls that can change errno.
        const int err = errno;
        CloseHandleEntry(h);
        SetLastErrorFromErrno(err);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL IcmpClose(HANDLE h) noexcept {
    Ref<KernelObject> obj = LookupHandle(h);
    // The kind is tested before the entry is closed, so a handle of another type is refused and
    // stays open. A second close that loses the race also ends here.
    if (!obj || obj->kind() != ObjectKind::Icmp || !CloseHandleEntry(h)) {
        SetError(ERROR_INVALID_HANDLE);
        return 0;
    }
    return 1;
}

DWORD IcmpStartEcho(const EchoRequest& r) noexcept {
    Ref<IcmpObject> o = LookupAs<IcmpObject>(r.handle, ObjectKind::Icmp);
    if (!o) return ERROR_INVALID_HANDLE;
    // The family of the handle must match that of the call, and completion goes only through a
    // routine: an event is refused.
    if (o->v6() != r.v6 || r.event != nullptr || r.routine == nullptr || (r.data == nullptr && r.size != 0) ||
        r.reply == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (r.source != nullptr) {
        // Only the any-address source: the socket is shared by every echo of the handle.
        unsigned char any[28]{};
        unsigned char source[28];
        std::memcpy(source, r.source, sizeof source);
        // Clearing the family lets the whole address, port and scope included, be compared with
        // zeros in one step.
        std::memset(source, 0, 2);  // the family
        if (std::memcmp(source, any, sizeof any) != 0) return ERROR_INVALID_PARAMETER;
    }
    const size_t record = r.v6 ? sizeof(ICMPV6_ECHO_REPLY) : sizeof(ICMP_ECHO_REPLY);
    // WriteReplyLocked depends on this minimum when it subtracts the record size from the buffer
    // size.
    if (r.replySize < record + r.size) return ERROR_INSUFFICIENT_BUFFER;
    static constexpr unsigned char kUnspecified[16]{};
    // An unspecified destination would reach the local host.
    if (std::memcmp(r.destination, kUnspecified, r.v6 ? 16 : 4) == 0) return IP_BAD_DESTINATION;
    uint8_t ttl = 0;
    // Only the first byte of the options, the time to live, is used.
    if (r.options != nullptr) std::memcpy(&ttl, r.options, 1);

    auto* echo = new (std::nothrow) Echo;
    ThreadContext* thread = CurrentContext();
    if (echo == nullptr || thread == nullptr) {
        delete echo;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    // Taken before the pointer is stored, because ~Echo releases whatever is in thread.
    thread->AddRef();
    echo->thread = thread;
    echo->tid = CurrentTid();
    echo->owner = o.get();
    echo->v6 = r.v6;
    std::memcpy(echo->destination, r.destination, 16);
    echo->routine = r.routine;
    echo->context = r.context;
    echo->reply = static_cast<unsigned char*>(r.reply);
    echo->replySize = r.replySize;
    // Milliseconds become microseconds in 64 bits; the largest DWORD times 1000 would not fit in
    // 32. The echo is entered before the send, as a reply can arrive before sendmsg returns and
    // Answer would find nothing to match.
    if (!TheHub().Begin(echo, uint64_t{r.timeout} * 1000)) {
        delete echo;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    const int err = Send(*o, *echo, r, ttl);
    if (err == 0) return ERROR_IO_PENDING;
    if (!TheHub().Abandon(echo)) return ERROR_IO_PENDING;  // cancelled meanwhile: its routine runs
    delete echo;
    // The echo never left, so its routine does not run and the error goes straight back to the
    // caller.
    return SendStatus(err);
}

}  // namespace pal::detail
