/*
 * Builds and takes down what a service test needs, once per test and engine. SetUp lays out a
 * temporary system root, starts the core, gets the network plug-in and makes a frame whose
 * completions land in CCompletions. A test then calls MakeListener or MakeUdp before MakeService,
 * and Connect or Datagrams once the port is known. Operations from NewOp report to that sink,
 * where ExpectDone takes them oldest first. TearDown begins with the service and ends with the
 * core, and the free functions read results, descriptors, threads and fixture layers.
 */
#pragma once

// A host for the service tests: the core, the socket plug-in and the service library staged into a private
// system root, a frame thread of the engine under test with a frame whose sink collects completions, and
// plain loopback clients.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/quarn_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/frame_thread_start.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/wire_values.h"
#include "tavrin_test/core_end_check.h"
#include "tavrin_test/host_core.h"
#include "tavrin_test/wait_until.h"

namespace quarn_test {

using tavrin_test::CCaptureTransmit;
using tavrin_test::CHostSink;
using tavrin_test::Make;
using tavrin_test::Str;
using tavrin_test::WaitUntil;

// The static loads the core library's exports once for the whole process, while initialize and
// destroy run again for each test.
inline const tavrin_test::CoreExports& Core() {
    static const tavrin_test::CoreExports exports = tavrin_test::LoadCore(CORE_LIBRARY);
    return exports;
}

// gtest appends this to the test name, so it must be unique per parameter and hold only letters,
// digits and underscores.
inline std::string EngineName(const ::testing::TestParamInfo<uint32_t>& info) {
    return info.param == ENGINE_COMPLETION_PORT ? "Port" : "Apc";
}

struct Completion {
    uint64_t action = 0;
    CInterfacePtr<IVeskIoOperation> operation;
};

// The frame's sink: keeps every completed operation in arrival order.
class CCompletions final
    : public vesksdk::CComObject<CCompletions, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // State messages are accepted and dropped. kFlush only moves the counter and never enters the
    // queue, so a flush can't be mistaken for a completion.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message == kFlush) {
            std::scoped_lock lock(m_mutex);
            ++m_flushes;
            m_changed.notify_all();
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        // A completion without an operation is queued all the same, with a null one, so a waiting
        // test fails on its check instead of running out its 60 seconds.
        CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
        std::scoped_lock lock(m_mutex);
        m_done.push_back(Completion{lparam2, CInterfacePtr<IVeskIoOperation>(op.get())});
        m_changed.notify_all();
        return S_OK;
    }
    // The predicate also sees a completion that came before the call, so nothing is lost between
    // starting an operation and waiting. On a time-out the result is false and out stays as it
    // was.
    bool Wait(Completion* out, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return !m_done.empty(); })) return false;
        *out = std::move(m_done.front());
        m_done.pop_front();
        return true;
    }
    size_t Count() {
        std::scoped_lock lock(m_mutex);
        return m_done.size();
    }
    // Returns once thread ran everything queued to it before.
    bool Flush(ITavrinThread* thread) {
        // The target is fixed before the post (with 2 flushes done it is 3), so a message handled
        // before the lock is taken again still counts. The lock is let go over Post because
        // OnMessage needs it. Two callers at once could compute the same target, so flush from one
        // thread.
        std::unique_lock lock(m_mutex);
        const uint64_t target = m_flushes + 1;
        lock.unlock();
        if (thread->Post(nullptr, this, kFlush, 0, 0, nullptr) > 1) return false;
        lock.lock();
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_flushes >= target; });
    }
    static constexpr uint32_t kFlush = 9301;

private:
    uint64_t m_flushes = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Completion> m_done;
};

inline uint32_t ErrorOf(IVeskIoOperation* op, uint32_t* transferred = nullptr) {
    uint32_t error = 0;
    op->GetCompletedResult(&error, transferred, nullptr);
    return error;
}

// The transferred count bounds the text, since the buffer may be larger and the bytes may hold
// zeros. A missing buffer gives a marker that can't be taken for an empty read.
inline std::string Received(IVeskIoOperation* op) {
    uint32_t transferred = 0;
    op->GetCompletedResult(nullptr, &transferred, nullptr);
    void* data = nullptr;
    if (op->GetIoBufferObject(0, nullptr, &data) != 0 || data == nullptr) return "<no buffer>";
    return std::string(static_cast<const char*>(data), transferred);
}

// Gives op a buffer of size bytes to be filled at least minimum at a time.
inline void Room(IVeskIoOperation* op, uint32_t size, uint32_t minimum) {
    // A minimum equal to size completes only when the buffer is full; a minimum of 1 completes
    // with whatever comes first, such as 3 bytes of 10. A failed ASSERT returns from here only,
    // not from the calling test.
    ASSERT_EQ(op->AllocIoBuffer(0, nullptr, 0, 0, size, nullptr), 0);
    ASSERT_EQ(op->SetIoBuffer(0, size, minimum), 0);
}

// The system's sockets, for the peers of the tests.
inline sockaddr_storage Loopback(int family, uint16_t port, socklen_t* length) {
    sockaddr_storage address{};
    if (family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        v6->sin6_port = htons(port);
        *length = sizeof(sockaddr_in6);
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4->sin_port = htons(port);
        *length = sizeof(sockaddr_in);
    }
    return address;
}

inline uint16_t BoundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return address.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Bytes a peer receives within limit; "" at the peer's close, "<timeout>" when nothing came.
inline std::string RecvSome(int fd, int limitMs = 30000) {
    // A reset or other receive error also ends as an empty string, and a failing poll as a
    // time-out.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limitMs) <= 0) return "<timeout>";
    char buffer[65536];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    return n <= 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

// The iterator's own descriptor is in the count each time, so compare two results with each other
// rather than with an exact number.
inline size_t OpenFds() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Threads of the process with this name (as the kernel keeps it).
inline size_t ThreadsNamed(const std::string& wanted) {
    // Linux cuts a thread name to 15 characters, so pass wanted cut the same way. A thread that
    // ends during the walk just fails to read and is not counted.
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == wanted) ++n;
    }
    return n;
}

// What the fixture layers saw, read through the copy the service loaded.
inline std::vector<std::string> LayerEvents(const std::string& library) {
    // RTLD_NOLOAD reaches the copy already mapped, whose events these are; when there is none the
    // list is empty and no fresh copy is loaded.
    std::vector<std::string> events;
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return events;
    using Events = void (*)(std::vector<std::string>*);
    if (auto read = reinterpret_cast<Events>(dlsym(module, "LayerFixtureEvents"))) read(&events);
    dlclose(module);
    return events;
}

// dlclose must undo the successful dlopen: RTLD_NOLOAD still adds a reference, which would keep
// the library mapped and spoil later checks.
inline bool Loaded(const std::string& library) {
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return false;
    dlclose(module);
    return true;
}

class QuarnHost : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-quarn-XXXXXX").string();
        // mkdtemp writes the real name over the X's in place, so root is taken from pattern only
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "sysroot/program/com.app.telvor");
        std::filesystem::create_directories(root / "sysroot/program/com.app.quarn");
        std::filesystem::create_directories(root / "appdata");
        std::filesystem::copy_file(TELVOR_MODULE, root / "sysroot/program/com.app.telvor/telvor.so");
        std::filesystem::copy_file(QUARN_MODULE, root / "sysroot/program/com.app.quarn/quarn.so");
        ASSERT_NE(Core().initialize, nullptr) << dlerror();
        // An ASSERT inside StartCore leaves only that function; this wrapper stops SetUp too.
        ASSERT_NO_FATAL_FAILURE(StartCore());
        ASSERT_EQ(manager->Verify(Str("com.app.telvor")), 0);
        ASSERT_EQ(
            manager->GetInstance(Str("telvor"), IID_IVeskNetwork, reinterpret_cast<void**>(network.put())),
            0);
        sink = Make<CCompletions, IVeskMessageEvents>();
        ASSERT_EQ(vesksdk::StartFrameThread(manager, GetParam(), sink.get(), thread.put()), 0);
        ASSERT_EQ(thread->CreateTavrin(sink.get(), 8, frame.put()), 0);
    }

    // gtest runs this even when SetUp stopped half way, so members that may still be null are
    // tested before use. The service goes before the sockets it works over, and what came from the
    // network plug-in goes before the core is destroyed.
    void TearDown() override {
        if (HasFailure() && log) {
            for (const auto& line : log->Texts()) std::cerr << line;
        }
        service = CInterfacePtr<IQuarn>();
        for (int fd : peers) close(fd);
        peers.clear();
        if (listener) listener->Close(0);
        listener = CInterfacePtr<IVeskTcpSocketListener>();
        if (udp) udp->Close(0);
        udp = CInterfacePtr<IVeskUdpSocket>();
        // The operations the closes cancelled hold the service's sinks until their thread has run them.
        if (thread && sink) {
            EXPECT_TRUE(sink->Flush(thread.get()));
        }
        if (frame) frame->Shutdown();
        frame = CInterfacePtr<ITavrin>();
        thread = CInterfacePtr<ITavrinThread>();
        network = CInterfacePtr<IVeskNetwork>();
        vesksdk::SetInstancesManager(nullptr);
        if (manager != nullptr) Core().destroy();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        end.Expect();
    }

    void StartCore() {
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (root / "appdata").string());
        // The service's send thread takes the engine of the settings: the one under test.
        vesksdk::SetKeyvalString(settings.get(), "mabrin_apc_val",
                                 GetParam() == ENGINE_COMPLETION_PORT ? "1" : "0");
        host = Make<CHostSink, IVeskMessageEvents>();
        ASSERT_EQ(Core().initialize(host.get(), settings.get()), 0);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        end.Watch(manager);
        log = tavrin_test::CaptureLog(manager);
        ASSERT_TRUE(log);
    }

    // Copies a fixture layer library into the system root; its path there.
    std::string Stage(const std::string& relative, const std::string& as = {}) {
        // An empty as keeps the relative path; "a/b.so" puts the same library at program/a/b.so
        // instead. Staging twice overwrites.
        const auto to = root / "sysroot/program" / (as.empty() ? relative : as);
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(std::filesystem::path(QUARN_FIXTURE_ROOT) / "program" / relative, to,
                                   std::filesystem::copy_options::overwrite_existing);
        return to.string();
    }

    // The operation is tied to frame, so its completion arrives in sink, where Wait and ExpectDone
    // find it.
    CInterfacePtr<IVeskIoOperation> NewOp() {
        CInterfacePtr<IVeskIoOperation> op;
        EXPECT_EQ(network->CreateVeskIoOperation(frame.get(), 0, 0, IID_IVeskIoOperation,
                                                 reinterpret_cast<void**>(op.put())),
                  0);
        return op;
    }

    // The next completion, which must be op's with action and error.
    void ExpectDone(IVeskIoOperation* op, uint64_t action, uint32_t error) {
        // Takes the oldest completion whatever it belongs to, so with several operations pending
        // the calls must follow the order in which they finish.
        Completion done;
        ASSERT_TRUE(sink->Wait(&done)) << "no completion";
        EXPECT_EQ(done.operation.get(), op);
        EXPECT_EQ(done.action, action);
        EXPECT_EQ(ErrorOf(done.operation.get()), error);
    }

    // A listener of the socket plug-in on the loopback of family (2 or 23), opened on the test's thread.
    void MakeListener(int32_t family = VESK_AF_INET) {
        ASSERT_EQ(network->CreateVeskTcpSocketListener(Str(""), listener.put()), 0);
        ASSERT_EQ(listener->Open(thread.get(), family, VESK_SOCK_STREAM, VESK_IPPROTO_TCP), 0);
        auto op = NewOp();
        // Port 0 lets the system choose a free port. Its number is read back only after the bind
        // has completed, since before that there is none to read.
        ASSERT_EQ(listener->Bind(Str(family == VESK_AF_INET6 ? "::1" : "127.0.0.1"), 0, 1, op.get()), 0);
        ExpectDone(op.get(), IO_BIND, 0);
        ASSERT_EQ(listener->GetSockAddress(nullptr, nullptr, &port, nullptr), 0);
        ASSERT_NE(port, 0);
    }

    void MakeUdp(int32_t family = VESK_AF_INET) {
        ASSERT_EQ(network->CreateVeskUdpSocket(udp.put()), 0);
        ASSERT_EQ(udp->Open(thread.get(), family, VESK_SOCK_DGRAM, VESK_IPPROTO_UDP), 0);
        auto op = NewOp();
        ASSERT_EQ(udp->Bind(Str(family == VESK_AF_INET6 ? "::1" : "127.0.0.1"), 0, 1, op.get()), 0);
        ExpectDone(op.get(), IO_BIND, 0);
        ASSERT_EQ(udp->GetSockAddress(nullptr, nullptr, &port, nullptr), 0);
        ASSERT_NE(port, 0);
    }

    // The application service over the listener or UDP socket made before.
    HRESULT MakeService(const std::string& options = {}) {
        // The listener wins when both were made; the UDP socket is used only when there is no
        // listener.
        IVeskRawSocket* socket =
            listener ? static_cast<IVeskRawSocket*>(listener.get()) : static_cast<IVeskRawSocket*>(udp.get());
        return network->CreateAppService(Str("com.app.quarn"), &socket, Str(options), nullptr,
                                         reinterpret_cast<void**>(service.put()));
    }

    // A plain client connected to the listener.
    int Connect(int family = AF_INET) {
        // family is the system's constant here, AF_INET6 and not the VESK_AF_INET6 that
        // MakeListener takes. The descriptor goes into peers before connect, so TearDown closes it
        // whatever the result.
        const int fd = socket(family, SOCK_STREAM, 0);
        peers.push_back(fd);
        socklen_t length = 0;
        const sockaddr_storage to = Loopback(family, port, &length);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), length), 0);
        return fd;
    }

    // A plain datagram socket on the loopback that sends to the service's socket.
    int Datagrams(int family = AF_INET) {
        const int fd = socket(family, SOCK_DGRAM, 0);
        peers.push_back(fd);
        socklen_t length = 0;
        // Binding to port 0 first gives the socket an address of its own; connecting then fixes
        // the peer, so it receives only what the service's socket sends.
        const sockaddr_storage bind0 = Loopback(family, 0, &length);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&bind0), length), 0);
        const sockaddr_storage to = Loopback(family, port, &length);
        EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), length), 0);
        return fd;
    }

    tavrin_test::CoreEndCheck end;  // first: counts the threads before anything starts
    std::filesystem::path root;
    CInterfacePtr<CHostSink> host;
    CInterfacePtr<CCaptureTransmit> log;
    InstancesManager* manager = nullptr;
    CInterfacePtr<IVeskNetwork> network;
    CInterfacePtr<CCompletions> sink;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
    CInterfacePtr<IVeskTcpSocketListener> listener;
    CInterfacePtr<IVeskUdpSocket> udp;
    CInterfacePtr<IQuarn> service;
    // Set by MakeListener or MakeUdp, in the host's byte order; Loopback swaps it.
    uint16_t port = 0;
    std::vector<int> peers;
};

}  // namespace quarn_test
