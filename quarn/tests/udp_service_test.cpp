// The UDP service over a real UDP socket: datagrams offered to the built-in layer and read by its host,
// writes sent paced per peer, and a service that leaves no thread behind.
#include <cstdio>
#include <fstream>
#include <thread>

#include "quarn_host.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_forwards.h"
#include "tavrin/sdk/string_setter.h"

namespace {

using namespace quarn_test;
using namespace std::chrono_literals;

// The contract's socket-option level and names (the platform layer's values, not the system's).
inline constexpr int32_t kSolSocket = 0xFFFF;
inline constexpr int32_t kSoSndbuf = 0x1001;
inline constexpr int32_t kSoRcvbuf = 0x1002;

// The host's events on its layer: counts the datagrams offered and takes them.
class COffers final
    : public vesksdk::CComObject<COffers, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown**) noexcept override {
        if (message != MSG_REQUEST) return E_NOTIMPL;
        ++count;
        return S_OK;
    }
    std::atomic<int> count{0};
};

// A UDP socket whose writes always find it busy; everything else is the real socket's.
class CBusySocket final : public vesksdk::CComObjectChain<CBusySocket, vesksdk::CMultiThreadModelObject,
                                                          vesksdk::CVeskUdpSocketForward<IVeskUdpSocket>> {
public:
    explicit CBusySocket(IVeskUdpSocket* inner) noexcept { SetForwardTarget(inner); }
    HRESULT Write(IVeskIoOperation*, uint64_t) noexcept override {
        ++writes;
        return 10035;
    }
    std::atomic<int> writes{0};
};

uint32_t KernelCap(const char* file) {
    uint32_t value = 0;
    std::ifstream in(file);
    in >> value;
    return value;
}

class UdpService : public QuarnHost {
protected:
    // A started service whose built-in layer, opened on the test's thread, the host reads and writes.
    void StartWithLayer(const std::string& options = {}) {
        ASSERT_NO_FATAL_FAILURE(MakeUdp());
        ASSERT_EQ(MakeService(options), 0);
        ASSERT_NO_FATAL_FAILURE(AddLayer(&layer));
        ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    }
    void AddLayer(CInterfacePtr<IVeskUdpSocket>* out) {
        CInterfacePtr<IVeskMessageEvents> made;
        ASSERT_EQ(service->CreateVeskQuarnSocketLayer(Str(""), offers.get(), Str("udp"), made.put()), 0);
        ASSERT_EQ(made.As(out), 0);
        ASSERT_EQ((*out)->Open(thread.get(), 0, 0, 0), 0);
        layers.push_back(*out);
    }
    void TearDown() override {
        for (auto& l : layers) l->Close(0);
        layers.clear();
        layer = CInterfacePtr<IVeskUdpSocket>();
        QuarnHost::TearDown();
    }
    // A write of text to the loopback port to.
    CInterfacePtr<IVeskIoOperation> Datagram(const std::string& text, uint16_t to) {
        CInterfacePtr<IVeskNetIoOperation> op;
        EXPECT_EQ(network->CreateVeskIoOperation(frame.get(), 0, 0, IID_IVeskNetIoOperation,
                                                 reinterpret_cast<void**>(op.put())),
                  0);
        const auto size = static_cast<uint32_t>(text.size());
        EXPECT_EQ(op->AllocIoBuffer(0, text.data(), 0, size, size, nullptr), 0);
        EXPECT_EQ(op->SetIoBuffer(0, size, UINT32_MAX), 0);
        EXPECT_EQ(op->SetPeerAddress(0, Str("127.0.0.1"), nullptr, to, VESK_AF_INET), 0);
        return CInterfacePtr<IVeskIoOperation>(op.get());
    }
    // A plain receiver on the loopback.
    int Receiver() {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        peers.push_back(fd);
        socklen_t length = 0;
        const sockaddr_storage any = Loopback(AF_INET, 0, &length);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&any), length), 0);
        // Room for a whole burst, so a reader starved on a loaded machine never makes the kernel drop.
        const int room = 8 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room)) != 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
        return fd;
    }
    std::vector<std::string> ReceiveN(int fd, size_t n) {
        std::vector<std::string> got;
        while (got.size() < n) {
            std::string d = RecvSome(fd, 30000);
            if (d == "<timeout>") break;
            got.push_back(d);
        }
        return got;
    }
    // Waits for and drops the completions of n writes.
    void DrainWrites(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            Completion done;
            ASSERT_TRUE(sink->Wait(&done));
            EXPECT_EQ(done.action, IO_WRITE);
            uint32_t error = ~0u, sent = 0, end = 0;
            done.operation->GetCompletedResult(&error, &sent, &end);
            EXPECT_EQ(error, 0u) << "write " << i;
        }
    }

    CInterfacePtr<COffers> offers = Make<COffers, IVeskMessageEvents>();
    CInterfacePtr<IVeskUdpSocket> layer;
    std::vector<CInterfacePtr<IVeskUdpSocket>> layers;
};

TEST_P(UdpService, SocatsDatagramReachesTheLayersReadWithItsSource) {
    ASSERT_NO_FATAL_FAILURE(StartWithLayer());
    auto read = NewOp();
    Room(read.get(), 1500, 1);
    ASSERT_EQ(layer->Read(read.get()), 0);
    const std::string command =
        "printf 'from socat' | socat -u - UDP4-SENDTO:127.0.0.1:" + std::to_string(port) + " 2>&1";
    const int status = system(command.c_str());
    ASSERT_EQ(status, 0) << "socat failed";
    ExpectDone(read.get(), IO_READ, 0);
    EXPECT_EQ(Received(read.get()), "from socat");
    CInterfaceQIPtr<IVeskNetIoOperation> net(read.get());
    std::string hostText;
    vesksdk::CStringSetterRef host(1, &hostText);
    ASSERT_EQ(net->GetPeerAddress(&host, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(hostText, "127.0.0.1");
}

TEST_P(UdpService, LayerBuffersTheLastEightDatagramsForLaterReads) {
    ASSERT_NO_FATAL_FAILURE(StartWithLayer());
    const int peer = Datagrams();
    ASSERT_EQ(send(peer, "one", 3, 0), 3);
    ASSERT_TRUE(WaitUntil([&] { return offers->count == 1; }));
    auto read = NewOp();
    Room(read.get(), 1500, 1);
    ASSERT_EQ(layer->Read(read.get()), 0);
    ExpectDone(read.get(), IO_READ, 0);  // at once: it was waiting
    EXPECT_EQ(Received(read.get()), "one");

    for (int i = 1; i <= 9; ++i) {
        const std::string text = "d" + std::to_string(i);
        ASSERT_EQ(send(peer, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        ASSERT_TRUE(WaitUntil([&] { return offers->count == 1 + i; }));
    }
    for (int i = 2; i <= 9; ++i) {
        Room(read.get(), 1500, 1);
        ASSERT_EQ(layer->Read(read.get()), 0);
        ExpectDone(read.get(), IO_READ, 0);
        EXPECT_EQ(Received(read.get()), "d" + std::to_string(i));
    }
    Room(read.get(), 1500, 1);
    ASSERT_EQ(layer->Read(read.get()), 0);
    EXPECT_EQ(sink->Count(), 0u);  // d1 was dropped: nothing left
}

TEST_P(UdpService, PausedServiceDropsDatagrams) {
    ASSERT_NO_FATAL_FAILURE(StartWithLayer());
    const int peer = Datagrams();
    ASSERT_EQ(service->Invoke(kQuarnPause), 0);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(peer, "p", 1, 0), 1);
    ASSERT_EQ(send(peer, "p", 1, 0), 1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(offers->count, 0);
    ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    ASSERT_EQ(send(peer, "q", 1, 0), 1);
    ASSERT_TRUE(WaitUntil([&] { return offers->count == 1; }));
}

TEST_P(UdpService, LayerSlotsAndSocketBuffers) {
    ASSERT_NO_FATAL_FAILURE(StartWithLayer());
    EXPECT_EQ(layer->Attach(thread.get(), 0, 0, nullptr, nullptr, nullptr), E_ACCESSDENIED);
    EXPECT_EQ(layer->Detach(0), E_ACCESSDENIED);
    EXPECT_EQ(layer->Bind(Str("127.0.0.1"), 0, 0, nullptr), 0);
    void* cloned = nullptr;
    EXPECT_EQ(layer->Clone(nullptr, IID_IVeskUdpSocket, &cloned), E_NOTIMPL);
    uint32_t size = 0;
    tagSTRING value{sizeof(size), reinterpret_cast<const char*>(&size)};
    EXPECT_EQ(layer->GetSockOpt(0, kSolSocket, kSoRcvbuf, &value), E_NOTIMPL);
    EXPECT_EQ(layer->SetSockOpt(0, kSolSocket, kSoRcvbuf, &value), E_NOTIMPL);
    EXPECT_EQ(layer->Read(nullptr), E_INVALIDARG);
    EXPECT_EQ(layer->Write(nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(layer->IsOpened(nullptr), 0);
    uint16_t layerPort = 0;
    EXPECT_EQ(layer->GetSockAddress(nullptr, nullptr, &layerPort, nullptr), 0);
    EXPECT_EQ(layerPort, port);
    // Raised to mss x 1024 as far as the kernel lets it (it reports double what it keeps).
    const struct {
        uint32_t index;
        int name;
        const char* cap;
    } buffers[] = {{0, kSoRcvbuf, "/proc/sys/net/core/rmem_max"},
                   {1, kSoSndbuf, "/proc/sys/net/core/wmem_max"}};
    for (const auto& b : buffers) {
        size = 0;
        value = tagSTRING{sizeof(size), reinterpret_cast<const char*>(&size)};
        ASSERT_EQ(udp->GetSockOpt(b.index, kSolSocket, b.name, &value), 0);
        EXPECT_GE(size, std::min<uint32_t>(1500 * 1024, KernelCap(b.cap))) << b.cap;
    }
}

TEST_P(UdpService, QueueZeroGoesFirstAndPeersTakeTurns) {
    // 60000-byte segments at 8 Mbit/s: one send every 60 ms, time enough to queue behind the first.
    ASSERT_NO_FATAL_FAILURE(StartWithLayer("mss=60000:obw=8"));
    CInterfacePtr<IVeskUdpSocket> other;
    ASSERT_NO_FATAL_FAILURE(AddLayer(&other));
    const int receiver = Receiver();
    const uint16_t to = BoundPort(receiver);
    // The first leaves at once; the rest wait their turn.
    ASSERT_EQ(layer->Write(Datagram("lead", to).get(), 0), 0);
    ASSERT_EQ(layer->Write(Datagram("a5-1", to).get(), 5), 0);
    ASSERT_EQ(layer->Write(Datagram("a5-2", to).get(), 5), 0);
    ASSERT_EQ(layer->Write(Datagram("a0", to).get(), 0), 0);
    ASSERT_EQ(other->Write(Datagram("b-1", to).get(), 3), 0);
    ASSERT_EQ(other->Write(Datagram("b-2", to).get(), 3), 0);
    // Queue 0 first within a peer, and the peers alternate; which peer goes second depends only on whether
    // the sender took "lead" before the rest was queued.
    const std::vector<std::string> leadAlone = {"lead", "a0", "b-1", "a5-1", "b-2", "a5-2"};
    const std::vector<std::string> leadQueued = {"lead", "b-1", "a0", "b-2", "a5-1", "a5-2"};
    const std::vector<std::string> got = ReceiveN(receiver, leadAlone.size());
    EXPECT_TRUE(got == leadAlone || got == leadQueued) << ::testing::PrintToString(got);
    DrainWrites(leadAlone.size());
}

TEST_P(UdpService, TransmitRefusesWhatIsNoOperation) {
    const std::string library = Stage("com.test.layer/layer.so");
    ASSERT_NO_FATAL_FAILURE(MakeUdp());
    ASSERT_EQ(MakeService(), 0);
    ASSERT_EQ(service->CreateVeskQuarnSocketLayer(Str("com.test.layer"), nullptr, Str("take"), nullptr), 0);
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    using Take = IDataTransmit* (*)();
    CInterfacePtr<IDataTransmit> transmit(reinterpret_cast<Take>(dlsym(module, "LayerFixtureTakeTransmit"))(),
                                          false);
    dlclose(module);
    ASSERT_TRUE(transmit);
    EXPECT_EQ(transmit->Transmit(nullptr, nullptr, 0), E_INVALIDARG);
    EXPECT_EQ(transmit->Transmit(network.get(), nullptr, 0), E_INVALIDARG);
}

TEST_P(UdpService, PacedWritesKeepComingAfterIdleSpellsAndNeverEarly) {
    ASSERT_NO_FATAL_FAILURE(StartWithLayer("obw=10"));
    const int receiver = Receiver();
    const uint16_t to = BoundPort(receiver);
    // After an idle spell the next write is woken, not left for a timer that never comes.
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(50ms);
        ASSERT_EQ(layer->Write(Datagram("idle", to).get(), 0), 0);
        EXPECT_EQ(RecvSome(receiver, 10000), "idle");
        DrainWrites(1);
    }
    // 100 datagrams of 1500 bytes at 10 Mbit/s: one every 1200 us.
    const std::string payload(1500, 'x');
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(layer->Write(Datagram(payload, to).get(), 0), 0);
    EXPECT_EQ(ReceiveN(receiver, 100).size(), 100u);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 100ms);  // 99 intervals of 1.2 ms: never early
    EXPECT_LT(took, 30s);    // coarse: it finishes
    DrainWrites(100);
    EXPECT_EQ(log->Count("socket busy", " W "), 0u);  // writes under way are no busy socket
}

TEST_P(UdpService, BusySocketSlowsThePaceStepByStep) {
    ASSERT_NO_FATAL_FAILURE(MakeUdp());
    auto* busy = new CBusySocket(udp.get());
    CInterfacePtr<IVeskUdpSocket> wrapped(static_cast<IVeskUdpSocket*>(busy));
    IVeskRawSocket* socket = wrapped.get();
    ASSERT_EQ(network->CreateAppService(Str("com.app.quarn"), &socket, Str(""), nullptr,
                                        reinterpret_cast<void**>(service.put())),
              0);
    ASSERT_NO_FATAL_FAILURE(AddLayer(&layer));
    ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(layer->Write(Datagram("busy", 9).get(), 0), 0);
    // Each answer is logged after the write returned: wait for the lines, not the writes.
    ASSERT_TRUE(WaitUntil([&] { return log->Count("socket busy", " W ") >= 5; }));
    EXPECT_EQ(busy->writes, 5);
    for (const char* step : {"interval now 2012 us", "interval now 4012 us", "interval now 10012 us"}) {
        EXPECT_EQ(log->Count(step, " W "), 1u) << step;
    }
    EXPECT_EQ(log->Count("socket busy", " W "), 5u);
}

// The name the UDP service gives its send thread.
constexpr char kSendThread[] = "quarn-send";

TEST_P(UdpService, ReleasingARunningServiceJoinsItsSendThread) {
    ASSERT_NO_FATAL_FAILURE(MakeUdp());
    // Counted by name: other threads of the process (pools, the layer's own) come and go meanwhile.
    const size_t threads = ThreadsNamed(kSendThread);
    ASSERT_EQ(MakeService(), 0);
    ASSERT_NO_FATAL_FAILURE(AddLayer(&layer));
    ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    // The thread names itself once it runs.
    ASSERT_TRUE(WaitUntil([&] { return ThreadsNamed(kSendThread) == threads + 1; }));
    service = CInterfacePtr<IQuarn>();
    EXPECT_EQ(ThreadsNamed(kSendThread), threads);  // joined before the release returned
    // Its layer outlives it: a write is refused at once instead of waiting for ever.
    const int receiver = Receiver();
    EXPECT_EQ(layer->Write(Datagram("late", BoundPort(receiver)).get(), 0), E_ABORT);
}

INSTANTIATE_TEST_SUITE_P(Engines, UdpService, ::testing::Values(ENGINE_COMPLETION_PORT, ENGINE_APC),
                         EngineName);

}  // namespace
