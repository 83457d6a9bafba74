// The network object's companions seen through the core: the socket pool "uniquenetpool" runs on the
// lent Winsock event functions, and the plug-in-wide speed controllers come from the instances manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "pal/winsock.h"
#include "socket_host.h"
#include "socket_routines.h"

// Exercises two services that sit beside the network object: the socket pool's event delivery and
// the pair of speed controllers. In the first test an operation, a sink and a listening socket go
// to the pool, then a spawned socat connects. The sink copies the event record under its lock and
// wakes the test, which checks the bytes afterwards. The second test needs no socket and asks the
// network object directly for both controllers.
extern char** environ;

namespace {

using namespace telvor_test;

// Keeps the network-events records it is handed; the first one ends the wait.
class CEventsSink final
    : public vesksdk::CComObject<CEventsSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t, IUnknown**) noexcept override {
        std::scoped_lock lock(m_mutex);
        uint8_t bytes[sizeof(WSANETWORKEVENTS)];
        // Copied because lparam1 is only a pointer, while the test reads the bytes after this call
        // has returned.
        std::memcpy(bytes, reinterpret_cast<const void*>(lparam1), sizeof(bytes));
        m_seen.emplace_back(message, std::vector<uint8_t>(bytes, bytes + sizeof(bytes)));
        m_changed.notify_all();
        return S_FALSE;
    }
    bool Wait(uint32_t* message, std::vector<uint8_t>* record) {
        std::unique_lock lock(m_mutex);
        // The predicate also catches a record that came before the wait began. The record is
        // copied out and not removed, so a second call would give the same one again.
        if (!m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return !m_seen.empty(); }))
            return false;
        *message = m_seen.front().first;
        *record = m_seen.front().second;
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> m_seen;
};

using SocketPool = FrameHost;

TEST_P(SocketPool, UniqueNetPoolDeliversAcceptWhenSocatConnects) {
    ASSERT_EQ(access("/usr/bin/socat", X_OK), 0) << "socat is not installed";
    CInterfacePtr<IThreadPool> pool;
    ASSERT_EQ(
        manager->GetInstance(Str("uniquenetpool"), IID_IThreadPool, reinterpret_cast<void**>(pool.put())), 0);
    SOCKET listener = socket(2, SOCK_STREAM, 6);
    vesksdk::SockAddressRecord record{};
    // Port 0 lets the system choose; the bind writes the chosen address to record, from which
    // socat's target is built.
    ASSERT_EQ(telvor::BindSockAddress(listener, 2, "127.0.0.1", 0, 0, &record, this), 0);
    uint16_t port = 0;
    vesksdk::GetAddressPort(&record, &port);
    ASSERT_EQ(listen(listener, 4), 0);
    auto events = Make<CEventsSink, IVeskMessageEvents>();
    auto op = NewOp();
    ASSERT_EQ(op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_ACCEPT), 0);
    ASSERT_EQ(pool->Post(op.get(), events.get(), 0, FD_ACCEPT, listener, nullptr), 0);
    const std::string target = "TCP4:127.0.0.1:" + std::to_string(port);
    const char* argv[] = {"socat", "-u", "OPEN:/dev/null", target.c_str(), nullptr};
    pid_t pid = 0;
    // socat copies one way from /dev/null, so it meets the end of its input at once and leaves by
    // itself. The test makes no accept call, as the backlog is enough for the handshake.
    ASSERT_EQ(posix_spawn(&pid, "/usr/bin/socat", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    uint32_t message = 0;
    std::vector<uint8_t> seen;
    const bool delivered = events->Wait(&message, &seen);
    // The child is reaped and the listener closed before the assertion, because a failed ASSERT
    // returns from the test at that point.
    waitpid(pid, nullptr, 0);
    closesocket(listener);
    ASSERT_TRUE(delivered);
    EXPECT_EQ(message, MSG_IOCOMPLETE);
    uint32_t mask = 0;
    // The record is a 4-byte event mask followed by 4-byte error codes, one per event bit.
    // FD_ACCEPT is bit 3, so its code starts at 4 + 3 * 4 = 16.
    std::memcpy(&mask, seen.data(), sizeof(mask));
    EXPECT_EQ(mask & FD_ACCEPT, static_cast<uint32_t>(FD_ACCEPT));
    for (size_t i = 16; i < 20; ++i) EXPECT_EQ(seen[i], 0) << i;  // the accept's error code
}

TEST_P(SocketPool, SpeedControllersAreCompanionsZeroAndOne) {
    CInterfaceQIPtr<IObjectHolder> holder(network.get());
    ASSERT_TRUE(holder);
    CInterfacePtr<ISpeedController> controllers[2];
    for (uint32_t i = 0; i < 2; ++i) {
        ASSERT_EQ(holder->Get(i, 0, IID_ISpeedController, reinterpret_cast<void**>(controllers[i].put())), 0);
        uint32_t limit = 0;
        EXPECT_EQ(controllers[i]->GetLimit(0, &limit), 1);  // none yet
    }
    // One shared controller would pass the loop above for both indexes; only the pointers tell
    // them apart.
    EXPECT_NE(controllers[0].get(), controllers[1].get());
}

INSTANTIATE_TEST_SUITE_P(Engines, SocketPool, ::testing::Values(kEnginePort), EngineName);

}  // namespace
