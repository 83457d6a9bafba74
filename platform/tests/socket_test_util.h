/*
 * Sets up loopback sockets and turns three ways of learning about a finished request into one
 * queue of Completion records. Prepare readies an OVERLAPPED for the chosen target, Recv or Send
 * issues the call, and Next waits in the manner of that target until a record is available or time
 * runs out. Routines find their Completions object through a thread-local pointer, so the object
 * must be created, used and destroyed on one thread, with one such object alive there at a time.
 */
#pragma once

// Loopback helpers for the socket suites: connected pairs through the layer's own calls, and the three ways a
// request can complete (port, routine, event).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "pal/kernel.h"
#include "pal/winsock.h"

namespace sockets {

// Port and address are stored in network byte order. Port 0 in a bind asks the system for a free
// port.
inline sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Reads the port actually in use, which is how tests find a socket bound to port 0; the result is
// in host order.
inline uint16_t PortOf(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    return ntohs(a.sin_port);
}

// Returns a listening TCP socket on a port chosen by the system; the caller closes it.
inline SOCKET Listener() {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_NE(l, INVALID_SOCKET);
    sockaddr_in a = Loopback(0);
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(l, 16), 0);
    return l;
}

// A plain holder without a destructor: each test closes both sockets itself.
struct Pair {
    SOCKET a = INVALID_SOCKET;  // the connecting side
    SOCKET b = INVALID_SOCKET;  // the accepted side
};

// Works on one thread because the system completes the handshake from the listen backlog, so
// connect returns before accept is called.
inline Pair Connected() {
    SOCKET l = Listener();
    Pair p;
    p.a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a = Loopback(PortOf(l));
    EXPECT_EQ(connect(p.a, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    p.b = accept(l, nullptr, nullptr);
    EXPECT_NE(p.b, INVALID_SOCKET);
    // The accepted connection does not depend on the listener, so closing it leaves the pair
    // intact.
    closesocket(l);
    const int one = 1;
    // Turns off Nagle's delay for small writes from side a; side b keeps the default.
    setsockopt(p.a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return p;
}

// Sends synchronously and expects the whole length to go out. The fatal checks need a void
// function and leave only this one, so the calling test carries on after a failure.
inline void SendAll(SOCKET s, const void* data, size_t len) {
    // WSABUF has no const form; the cast is fine for a send, which only reads the bytes.
    WSABUF b{static_cast<ULONG>(len), const_cast<char*>(static_cast<const char*>(data))};
    DWORD sent = 0;
    ASSERT_EQ(WSASend(s, &b, 1, &sent, 0, nullptr, nullptr), 0);
    ASSERT_EQ(sent, len);
}

enum class Via { Port, Routine, Event };

inline const char* ViaName(Via v) {
    return v == Via::Port ? "Port" : v == Via::Routine ? "Routine" : "Event";
}

// A null ov marks a timeout, not a completion. thread is the thread that collected the record or
// ran the routine.
struct Completion {
    OVERLAPPED* ov = nullptr;
    DWORD status = 0;
    DWORD bytes = 0;
    DWORD thread = 0;
};

// Issues requests through one target kind and collects their completions on the calling thread.
class Completions {
public:
    // Only the port target needs a port. Registering in t_self has to happen before a routine can
    // run on this thread.
    explicit Completions(Via via) : m_via(via) {
        if (via == Via::Port) m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        t_self = this;
    }
    ~Completions() {
        // This also closes the event made by Never, which is stored in the map under the null key.
        for (auto& [ov, ev] : m_events) CloseHandle(ev);
        if (m_port != nullptr) CloseHandle(m_port);
        t_self = nullptr;
    }

    Via via() const { return m_via; }
    HANDLE port() const { return m_port; }

    // Only ports need a socket bound to them beforehand; for routines and events the target
    // travels with each request.
    void Attach(SOCKET s) {
        if (m_via == Via::Port) {
            ASSERT_EQ(CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), m_port, 77, 0), m_port);
        }
    }

    // The routine to pass (null unless routines are the target); prepares ov's event for the event target.
    LPWSAOVERLAPPED_COMPLETION_ROUTINE Prepare(OVERLAPPED* ov) {
        *ov = OVERLAPPED{};
        if (m_via == Via::Event) {
            // The event is kept per OVERLAPPED address and reused when the same address is
            // prepared again. It is reset because an earlier use may have left it signalled.
            HANDLE& ev = m_events[ov];
            if (ev == nullptr) ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            ResetEvent(ev);
            ov->hEvent = ev;
        }
        // Recorded before the request is issued, so a request that fails at once stays listed
        // here; its event is simply never signalled.
        m_pending.push_back(ov);
        return m_via == Via::Routine ? &Routine : nullptr;
    }

    int Recv(SOCKET s, WSABUF* bufs, DWORD n, OVERLAPPED* ov, DWORD* bytes = nullptr) {
        DWORD flags = 0;
        auto routine = Prepare(ov);
        return WSARecv(s, bufs, n, bytes, &flags, ov, routine);
    }

    int Send(SOCKET s, WSABUF* bufs, DWORD n, OVERLAPPED* ov, DWORD* bytes = nullptr) {
        auto routine = Prepare(ov);
        return WSASend(s, bufs, n, bytes, 0, ov, routine);
    }

    // The next completion, or one with ov null after ms.
    Completion Next(DWORD ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // Records already collected come first, so Next(0) can still return one without
            // waiting.
            if (!m_done.empty()) {
                Completion c = m_done.front();
                m_done.erase(m_done.begin());
                return c;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            const auto wait = static_cast<DWORD>(left.count());
            if (m_via == Via::Port) {
                OVERLAPPED_ENTRY e[16];
                ULONG got = 0;
                // One call may bring up to 16 completions; the extra ones wait in m_done for later
                // calls.
                if (GetQueuedCompletionStatusEx(m_port, e, 16, &got, wait, TRUE)) {
                    for (ULONG i = 0; i < got; ++i) {
                        m_done.push_back({e[i].lpOverlapped, static_cast<DWORD>(e[i].Internal),
                                          e[i].dwNumberOfBytesTransferred, static_cast<DWORD>(gettid())});
                        Forget(e[i].lpOverlapped);
                    }
                }
            } else if (m_via == Via::Routine) {
                HANDLE never = Never();
                // The routine runs inside this alertable wait and appends to m_done, which the
                // next turn of the loop picks up.
                WaitForSingleObjectEx(never, wait, TRUE);
            } else {
                std::vector<HANDLE> hs;
                std::vector<OVERLAPPED*> ovs;
                for (OVERLAPPED* ov : m_pending) {
                    hs.push_back(m_events[ov]);
                    ovs.push_back(ov);
                    // A Win32 wait takes at most 64 handles, so the oldest 64 requests are watched
                    // first.
                    if (hs.size() == 64) break;
                }
                // Waiting on zero handles is an error, so with nothing pending the time passes in
                // naps of at most 20 ms until the deadline.
                if (hs.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(wait < 20 ? wait : 20));
                    continue;
                }
                const DWORD r =
                    WaitForMultipleObjectsEx(static_cast<DWORD>(hs.size()), hs.data(), FALSE, wait, FALSE);
                // WAIT_OBJECT_0 is 0, so a result below the handle count is the index of the
                // signalled event. Timeout and failure codes lie above it.
                if (r < hs.size()) {
                    OVERLAPPED* ov = ovs[r];
                    ResetEvent(hs[r]);
                    // Once a request is finished, Internal holds its status and InternalHigh its
                    // byte count.
                    m_done.push_back({ov, static_cast<DWORD>(ov->Internal),
                                      static_cast<DWORD>(ov->InternalHigh), static_cast<DWORD>(gettid())});
                    Forget(ov);
                }
            }
        }
    }

private:
    // The callback has no context argument, so it reaches its object through t_self on the thread
    // it runs on.
    static void Routine(DWORD error, DWORD bytes, OVERLAPPED* ov) {
        t_self->m_done.push_back({ov, error, bytes, static_cast<DWORD>(gettid())});
        t_self->Forget(ov);
    }

    // Creates, on first use, an event that nobody sets, so only a routine or the timeout ends a
    // wait on it.
    HANDLE Never() {
        if (m_never == nullptr) m_never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        m_events[nullptr] = m_never;
        return m_never;
    }

    // Removes one entry and keeps the others in issue order, on which the event wait depends. An
    // unknown pointer changes nothing.
    void Forget(OVERLAPPED* ov) {
        for (size_t i = 0; i < m_pending.size(); ++i) {
            if (m_pending[i] == ov) {
                m_pending.erase(m_pending.begin() + static_cast<std::ptrdiff_t>(i));
                return;
            }
        }
    }

    static inline thread_local Completions* t_self = nullptr;
    Via m_via;
    HANDLE m_port = nullptr;
    HANDLE m_never = nullptr;
    std::map<OVERLAPPED*, HANDLE> m_events;
    std::vector<OVERLAPPED*> m_pending;
    std::vector<Completion> m_done;
};

}  // namespace sockets
