// The TCP listener as a host uses it: made by the network object, opened on a frame thread, bound on
// loopback, and fed accept operations that real connections complete.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pal/sysinfo.h"
#include "pal/threads.h"
#include "pal/winsock.h"
#include "raw_socket.h"
#include "socket_host.h"
#include "socket_routines.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/sock_address.h"
#include "tavrin_test/descriptor_limit.h"
#include "tavrin_test/local_port.h"
#include "vesk_network.h"

namespace {

using namespace telvor_test;
using tavrin_test::FullDescriptorTable;
using tavrin_test::LocalPort;

// The port of the peer address an operation's record holds.
uint16_t PeerPort(IVeskIoOperation* op) {
    void* param = nullptr;
    if (op->GetIoParams(1, &param) != 0 || param == nullptr) return 0;
    uint16_t port = 0;
    vesksdk::GetAddressPort(static_cast<vesksdk::SockAddressRecord*>(param), &port);
    return port;
}

// CPU seconds the whole process has used.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

size_t OpenFds() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The process's descriptor whose peer is the local port given, or -1.
int FdWithPeerPort(uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        uint8_t address[128] = {};
        uint32_t length = sizeof(address);
        if (syscall(SYS_getpeername, fd, address, &length) != 0 || length < 4) continue;
        const uint16_t peer = static_cast<uint16_t>(address[2] << 8 | address[3]);
        if (peer == port) return fd;
    }
    return -1;
}

std::string Output(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
        pclose(pipe);
    }
    return out;
}

// Records the OS thread each message reaches it on.
class CThreadProbe final
    : public vesksdk::CComObject<CThreadProbe, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override {
        std::scoped_lock lock(m_mutex);
        m_ids.push_back(GetCurrentThreadId());
        m_changed.notify_all();
        return S_OK;
    }
    // The id of the thread the next probe ran on; 0 when none came.
    DWORD Next() {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return !m_ids.empty(); })) return 0;
        const DWORD id = m_ids.front();
        m_ids.erase(m_ids.begin());
        return id;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<DWORD> m_ids;
};

class TcpListener : public FrameHost {
protected:
    void SetUp() override {
        FrameHost::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(MakeListener("", 1));
    }
    void CloseDevices() override {
        for (auto& device : devices) device->Close(0);
        devices.clear();
        for (SOCKET s : clients) closesocket(s);
        clients.clear();
        if (listener) listener->Close(0);
        listener = CInterfacePtr<IVeskTcpSocketListener>();
        if (m_local) m_local->Shutdown();
        m_local = CInterfacePtr<ITavrinPlugin>();
    }

    // A listener with the option text, opened on the test's thread and bound to a chosen loopback port.
    void MakeListener(const std::string& options, uint32_t reuse) {
        if (listener) listener->Close(0);
        listener = CInterfacePtr<IVeskTcpSocketListener>();
        ASSERT_EQ(network->CreateVeskTcpSocketListener(Str(options), listener.put()), 0);
        ASSERT_EQ(listener->Open(thread.get(), 2, SOCK_STREAM, 6), 0);
        auto op = NewOp();
        ASSERT_EQ(listener->Bind(Str("127.0.0.1"), 0, reuse, op.get()), 0);
        ExpectDone(op.get(), IO_BIND, 0);
        port = PeerPort(op.get());
        ASSERT_NE(port, 0);
    }

    // A plain loopback client connected to the listener; the system completes the handshake at once.
    SOCKET Connect() {
        SOCKET s = socket(2, SOCK_STREAM, 6);
        clients.push_back(s);
        vesksdk::SockAddressRecord to{};
        vesksdk::SetAddressFamily(&to, 2, true);
        vesksdk::SetAddressText(&to, "127.0.0.1", false);
        vesksdk::SetAddressPort(&to, port);
        EXPECT_EQ(telvor::ConnectSockAddress(s, 2, &to), 0);
        return s;
    }

    // Waits for op's accept to complete with 0; the device it carries, kept to be closed.
    CInterfacePtr<IVeskIoDevice> Accepted(IVeskIoOperation* op) {
        Completion done;
        EXPECT_TRUE(sink->Wait(&done)) << "no accept completed";
        if (!done.operation) return {};
        EXPECT_EQ(done.operation.get(), op);
        EXPECT_EQ(done.action, IO_ACCEPT);
        EXPECT_EQ(ErrorOf(done.operation.get()), 0u);
        CInterfacePtr<IVeskIoDevice> device;
        EXPECT_EQ(op->GetCompletedObject(0, IID_IVeskIoDevice, reinterpret_cast<void**>(device.put())), 0);
        if (device) devices.push_back(device);
        return device;
    }

    // This program's own network object, whose socket classes the tests may make directly.
    telvor::CVeskNetwork* Local() {
        if (!m_local) {
            void* made = nullptr;
            EXPECT_EQ(telvor::CVeskNetwork::New(&made), 0);
            m_local = CInterfacePtr<ITavrinPlugin>(static_cast<ITavrinPlugin*>(made), false);
            CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
            EXPECT_EQ(m_local->Startup(manager, nullptr, settings.get()), 0);
        }
        return static_cast<telvor::CVeskNetwork*>(m_local.get());
    }

    CInterfacePtr<IVeskTcpSocketListener> listener;
    uint16_t port = 0;
    std::vector<CInterfacePtr<IVeskIoDevice>> devices;
    std::vector<SOCKET> clients;

private:
    CInterfacePtr<ITavrinPlugin> m_local;
};

TEST_P(TcpListener, BindsAChosenPortListensOnceAndRefusesDataSlots) {
    uint16_t reported = 0;
    ASSERT_EQ(listener->GetSockAddress(nullptr, nullptr, &reported, nullptr), 0);
    EXPECT_EQ(reported, port);
    EXPECT_EQ(listener->Open(thread.get(), 2, SOCK_STREAM, 6), 1);
    EXPECT_EQ(listener->IsOpened(nullptr), 0);
    auto op = NewOp();
    EXPECT_EQ(listener->Read(op.get()), E_NOTIMPL);
    EXPECT_EQ(listener->Write(op.get(), 0), E_NOTIMPL);
    EXPECT_EQ(listener->GetBlockSize(nullptr), E_NOTIMPL);
    EXPECT_EQ(listener->Attach(thread.get(), 0, 0, nullptr, nullptr, nullptr), E_NOTIMPL);
    EXPECT_EQ(listener->Detach(0), E_NOTIMPL);
    EXPECT_EQ(listener->Accept(nullptr), E_INVALIDARG);
    EXPECT_EQ(listener->Close(0), 0);
    EXPECT_EQ(listener->Close(0), 1);
    EXPECT_EQ(listener->Accept(op.get()), 6);
    uint64_t handle = 0;
    EXPECT_EQ(listener->GetHandle(0, &handle), 1);
}

TEST_P(TcpListener, BacklogOptionIsClampedToTheSystemsLimit) {
    ASSERT_TRUE(access("/usr/bin/ss", X_OK) == 0 || access("/bin/ss", X_OK) == 0) << "ss is not installed";
    uint32_t most = 4096;
    if (FILE* f = fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (fscanf(f, "%u", &most) != 1) most = 4096;
        fclose(f);
    }
    const struct {
        const char* options;
        uint32_t backlog;
    } cases[] = {{"backlog=1000", std::min(1000u, most)},
                 {"backlog=256", std::min(256u, most)},
                 {"", 64},
                 {"backlog=0", 1},
                 {"backlog=99999999", most}};
    for (const auto& c : cases) {
        ASSERT_NO_FATAL_FAILURE(MakeListener(c.options, 0));
        const std::string line = Output("ss -ltnH 'sport = :" + std::to_string(port) + "'");
        char state[32] = {};
        unsigned recvQ = 0;
        unsigned sendQ = 0;
        ASSERT_EQ(sscanf(line.c_str(), "%31s %u %u", state, &recvQ, &sendQ), 3) << line;
        EXPECT_EQ(sendQ, c.backlog) << c.options;
    }
}

TEST_P(TcpListener, AcceptsAreServedInArrivalOrderWithTheirPeers) {
    auto first = NewOp();
    auto second = NewOp();
    ASSERT_EQ(listener->Accept(first.get()), 0);
    ASSERT_EQ(listener->Accept(second.get()), 0);
    const SOCKET a = Connect();
    CInterfacePtr<IVeskIoDevice> da = Accepted(first.get());
    ASSERT_TRUE(da);
    EXPECT_EQ(PeerPort(first.get()), LocalPort(a));
    const SOCKET b = Connect();
    CInterfacePtr<IVeskIoDevice> db = Accepted(second.get());
    ASSERT_TRUE(db);
    EXPECT_EQ(PeerPort(second.get()), LocalPort(b));
    CInterfaceQIPtr<IVeskTcpSocket> tcp(db.get());
    EXPECT_TRUE(tcp);
    // The device adopted the connection: what the client sends, it reads.
    auto read = NewOp();
    Fill(read.get(), std::string(16, '\0'));
    ASSERT_EQ(read->SetIoBuffer(0, 16, 1), 0);
    const HRESULT hr = db->Read(read.get());
    ASSERT_TRUE(hr == 0 || hr == 1) << hr;
    WSABUF buffer{4, const_cast<char*>("ping")};
    DWORD sent = 0;
    ASSERT_EQ(WSASend(b, &buffer, 1, &sent, 0, nullptr, nullptr), 0);
    ExpectDone(read.get(), IO_READ, 0);
    EXPECT_EQ(Received(read.get()), "ping");
    EXPECT_EQ(sink->Count(), 0u);
}

TEST_P(TcpListener, AClonedSocketConnectsOutFromTheListenersPortOnlyWithReuse) {
    const bool haveSs = access("/usr/bin/ss", X_OK) == 0 || access("/bin/ss", X_OK) == 0;
    for (const uint32_t reuse : {1u, 0u}) {
        ASSERT_NO_FATAL_FAILURE(MakeListener("", reuse));
        // The far end: a plain loopback listener.
        const SOCKET far = socket(2, SOCK_STREAM, 6);
        clients.push_back(far);
        vesksdk::SockAddressRecord bound{};
        ASSERT_EQ(telvor::BindSockAddress(far, 2, "127.0.0.1", 0, 0, &bound, this), 0);
        ASSERT_EQ(listen(far, 4), 0);
        const uint16_t farPort = LocalPort(far);
        CInterfacePtr<IVeskTcpSocket> clone;
        ASSERT_EQ(listener->Clone(nullptr, IID_IVeskTcpSocket, reinterpret_cast<void**>(clone.put())), 0);
        devices.emplace_back(clone.get());
        ASSERT_EQ(clone->Open(nullptr, 2, SOCK_STREAM, 6), 0);
        auto op = NewOp();
        ASSERT_EQ(clone->Connect(Str("127.0.0.1"), farPort, 0, op.get(), 0), 0);
        ExpectDone(op.get(), IO_CONNECT, 0);
        uint16_t from = 0;
        ASSERT_EQ(clone->GetSockAddress(nullptr, nullptr, &from, nullptr), 0);
        const std::string bindFailed = "Bind: *:" + std::to_string(port) + ", lErrorCode: 10048";
        if (reuse != 0) {
            EXPECT_EQ(from, port);
            EXPECT_EQ(log->Count(bindFailed, " E "), 0u);
        } else {
            // The bind is refused and logged; the connect goes ahead from another port.
            EXPECT_NE(from, port);
            EXPECT_EQ(log->Count(bindFailed, " E "), 1u);
        }
        if (haveSs) {
            const std::string line =
                Output("ss -tnH state established 'dport = :" + std::to_string(farPort) + "'");
            EXPECT_NE(line.find("127.0.0.1:" + std::to_string(from) + " "), std::string::npos) << line;
        }
    }
}

TEST_P(TcpListener, TheDeviceAnOperationHoldsIsClonedForEachConnection) {
    // A plain stream socket base as the pattern: its clones are socket bases too, never the listener's TCP
    // sockets, and the pattern itself stays unopened for the next accept.
    CInterfacePtr<IVeskRawSocket> pattern(
        telvor::CVeskRawSocket::New(Local(), telvor::kSocketStream, thread.get(), nullptr), false);
    std::vector<CInterfacePtr<IVeskNetIoOperation>> ops{NewOp(), NewOp()};
    for (const auto& op : ops) {
        ASSERT_EQ(op->Set(HOLDER_OP_DEVICE, 1, pattern.get()), 0);
        ASSERT_EQ(listener->Accept(op.get()), 0);
    }
    std::vector<CInterfacePtr<IVeskIoDevice>> accepted;
    for (const auto& op : ops) {
        const SOCKET client = Connect();
        CInterfacePtr<IVeskIoDevice> device = Accepted(op.get());
        ASSERT_TRUE(device);
        EXPECT_EQ(PeerPort(op.get()), LocalPort(client));
        EXPECT_NE(static_cast<IUnknown*>(device.get()),
                  static_cast<IUnknown*>(static_cast<IVeskIoDevice*>(pattern.get())));
        EXPECT_FALSE(CInterfaceQIPtr<IVeskTcpSocket>(device.get()));
        EXPECT_EQ(device->IsOpened(nullptr), 0);
        accepted.push_back(device);
    }
    EXPECT_NE(accepted[0].get(), accepted[1].get());
    EXPECT_EQ(pattern->IsOpened(nullptr), 1);
}

TEST_P(TcpListener, AcceptedSocketsAreNonBlockingAndCloseOnExec) {
    auto op = NewOp();
    ASSERT_EQ(listener->Accept(op.get()), 0);
    const SOCKET client = Connect();
    ASSERT_TRUE(Accepted(op.get()));
    const int fd = FdWithPeerPort(LocalPort(client));
    ASSERT_GE(fd, 0) << "no descriptor of the accepted connection";
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST_P(TcpListener, FrameThreadsPerProcessorTakeConnectionsInTurn) {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    const uint32_t count = info.dwNumberOfProcessors;
    ASSERT_GT(count, 0u);
    ASSERT_EQ(listener->Set(HOLDER_THREAD, 0, nullptr), 0);
    auto probe = Make<CThreadProbe, IVeskMessageEvents>();
    std::vector<DWORD> ids;
    for (uint32_t i = 0; i <= count; ++i) {
        auto op = NewOp();
        ASSERT_EQ(listener->Accept(op.get()), 0);
        Connect();
        CInterfacePtr<IVeskIoDevice> device = Accepted(op.get());
        ASSERT_TRUE(device);
        CInterfacePtr<ITavrinThread> on;
        ASSERT_EQ(device->Get(HOLDER_THREAD, 0, IID_ITavrinThread, reinterpret_cast<void**>(on.put())), 0);
        ASSERT_EQ(on->Post(nullptr, probe.get(), MSG_REQUEST, 0, 0, nullptr), 0);
        ids.push_back(probe->Next());
        ASSERT_NE(ids.back(), 0u);
    }
    const std::set<DWORD> distinct(ids.begin(), ids.end() - 1);
    EXPECT_EQ(distinct.size(), count);
    EXPECT_EQ(distinct.count(GetCurrentThreadId()), 0u);
    EXPECT_EQ(ids.back(), ids.front());  // round again
}

TEST_P(TcpListener, CancellingTheFirstOfThreeCompletesTheOthersAsCancelled) {
    auto ops = std::vector{NewOp(), NewOp(), NewOp()};
    for (const auto& op : ops) ASSERT_EQ(listener->Accept(op.get()), 0);
    ASSERT_EQ(frame->CancelVeskIoOperation(ops[0].get()), 0);
    std::set<IVeskIoOperation*> cancelled;
    for (int i = 0; i < 2; ++i) {
        Completion done;
        ASSERT_TRUE(sink->Wait(&done));
        EXPECT_EQ(done.action, IO_ACCEPT);
        EXPECT_EQ(ErrorOf(done.operation.get()), 1223u);
        cancelled.insert(done.operation.get());
    }
    EXPECT_EQ(cancelled, (std::set<IVeskIoOperation*>{ops[1].get(), ops[2].get()}));
    // Still listening: the next accept takes the next connection.
    auto next = NewOp();
    ASSERT_EQ(listener->Accept(next.get()), 0);
    const SOCKET client = Connect();
    ASSERT_TRUE(Accepted(next.get()));
    EXPECT_EQ(PeerPort(next.get()), LocalPort(client));
    EXPECT_EQ(sink->Count(), 0u);  // the cancelled one got nothing
}

TEST_P(TcpListener, AConnectionAfterTheOnlyAcceptWasCancelledLeaksNothing) {
    // A first round makes the pool's thread and its engine.
    auto warm = NewOp();
    ASSERT_EQ(listener->Accept(warm.get()), 0);
    Connect();
    ASSERT_TRUE(Accepted(warm.get()));
    for (auto& device : devices) device->Close(0);
    devices.clear();
    for (SOCKET s : clients) closesocket(s);
    clients.clear();
    const size_t before = OpenFds();

    auto op = NewOp();
    ASSERT_EQ(listener->Accept(op.get()), 0);
    ASSERT_EQ(frame->CancelVeskIoOperation(op.get()), 0);
    const SOCKET client = Connect();
    // Nobody took the connection: the next accept gets it.
    auto next = NewOp();
    ASSERT_EQ(listener->Accept(next.get()), 0);
    ASSERT_TRUE(Accepted(next.get()));
    EXPECT_EQ(PeerPort(next.get()), LocalPort(client));
    for (auto& device : devices) device->Close(0);
    devices.clear();
    for (SOCKET s : clients) closesocket(s);
    clients.clear();
    // The pool lets its waits go on its own thread, the first round's too (so the count may also end
    // below where it stood): give it time, never a pass above the count.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (OpenFds() > before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(OpenFds(), before);
    EXPECT_EQ(sink->Count(), 0u);
}

// Out of descriptors with connections waiting in the backlog: the listener stops asking for them (no thread
// spins on the connection it cannot take), says so once, and takes them once descriptors are free again.
TEST_P(TcpListener, OutOfDescriptorsTheListenerPausesAndResumes) {
    TAVRIN_SKIP_AT_DESCRIPTOR_LIMIT_UNDER_ASAN();
    auto warm = NewOp();
    ASSERT_EQ(listener->Accept(warm.get()), 0);
    Connect();
    ASSERT_TRUE(Accepted(warm.get()));
    // The clients exist before the table fills; connecting takes no new descriptor.
    std::vector<SOCKET> held;
    for (int i = 0; i < 3; ++i) held.push_back(socket(2, SOCK_STREAM, 6));
    clients.insert(clients.end(), held.begin(), held.end());
    auto op = NewOp();
    ASSERT_EQ(listener->Accept(op.get()), 0);
    FullDescriptorTable full;
    vesksdk::SockAddressRecord to{};
    vesksdk::SetAddressFamily(&to, 2, true);
    vesksdk::SetAddressText(&to, "127.0.0.1", false);
    vesksdk::SetAddressPort(&to, port);
    for (SOCKET s : held) ASSERT_EQ(telvor::ConnectSockAddress(s, 2, &to), 0);
    // A coarse bound over a second: a thread spinning on the backlog burns most of it.
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double used = ProcessCpuSeconds() - before;
    RecordProperty("cpu_seconds", std::to_string(used));
    EXPECT_LT(used, 0.25);
    // (A descriptor the process lets go meanwhile may take the first connection already.)
    full.Free();
    ASSERT_TRUE(Accepted(op.get()));
    EXPECT_EQ(PeerPort(op.get()), LocalPort(held[0]));
    EXPECT_EQ(log->Count("accept paused, out of descriptors, lErrorCode: 10024", " W "), 1u);
    // Listening as before: the rest come in order.
    for (size_t i = 1; i < held.size(); ++i) {
        auto next = NewOp();
        ASSERT_EQ(listener->Accept(next.get()), 0);
        ASSERT_TRUE(Accepted(next.get()));
        EXPECT_EQ(PeerPort(next.get()), LocalPort(held[i]));
    }
}

// Waiting again for connections takes no descriptor: a listener whose accept operations ran out takes a
// new one at the limit. One that never waited needs an event, and a limit reached reads 10024 (a socket
// condition, retried later).
TEST_P(TcpListener, AcceptAtTheDescriptorLimit) {
    TAVRIN_SKIP_AT_DESCRIPTOR_LIMIT_UNDER_ASAN();
    auto warm = NewOp();
    ASSERT_EQ(listener->Accept(warm.get()), 0);
    Connect();
    ASSERT_TRUE(Accepted(warm.get()));
    CInterfacePtr<IVeskTcpSocketListener> fresh;
    ASSERT_EQ(network->CreateVeskTcpSocketListener(Str(""), fresh.put()), 0);
    ASSERT_EQ(fresh->Open(thread.get(), 2, SOCK_STREAM, 6), 0);
    ASSERT_EQ(fresh->Bind(Str("127.0.0.1"), 0, 0, nullptr), 0);
    const SOCKET client = socket(2, SOCK_STREAM, 6);
    clients.push_back(client);
    auto op = NewOp();
    auto refused = NewOp();
    {
        FullDescriptorTable full;
        // The ended wait lets go of its event on the pool's thread, maybe a little after the accept came.
        HRESULT hr = WSAEMFILE;
        for (int i = 0; i < 500 && hr == WSAEMFILE; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            hr = listener->Accept(op.get());
        }
        EXPECT_EQ(hr, 0);
        EXPECT_EQ(fresh->Accept(refused.get()), static_cast<HRESULT>(WSAEMFILE));
    }
    vesksdk::SockAddressRecord to{};
    vesksdk::SetAddressFamily(&to, 2, true);
    vesksdk::SetAddressText(&to, "127.0.0.1", false);
    vesksdk::SetAddressPort(&to, port);
    ASSERT_EQ(telvor::ConnectSockAddress(client, 2, &to), 0);
    ASSERT_TRUE(Accepted(op.get()));
    EXPECT_EQ(PeerPort(op.get()), LocalPort(client));
    fresh->Close(0);
    EXPECT_EQ(sink->Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, TcpListener, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
