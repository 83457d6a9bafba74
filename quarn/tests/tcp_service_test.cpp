// The TCP service over a real listener: first reads bounded by size and time, connections handed to a
// host as ordinary accepts, and accepts kept at eight whatever the starts and pauses.
#include <netdb.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "quarn_host.h"
#include "tavrin/sdk/com_object_chain.h"
#include "tavrin/sdk/interface_forwards.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/sdk/string_setter.h"

namespace {

using namespace quarn_test;
using namespace std::chrono_literals;

// A listener that completes every accept with error at once while error is set, counting the calls each
// operation gets; with error 0 it is the real listener.
class CFailingListener final
    : public vesksdk::CComObjectChain<CFailingListener, vesksdk::CMultiThreadModelObject,
                                      vesksdk::CVeskTcpSocketListenerForward<IVeskTcpSocketListener>> {
public:
    explicit CFailingListener(IVeskTcpSocketListener* inner) noexcept { SetForwardTarget(inner); }
    // Each call is counted before the choice, so refused and forwarded accepts both show up. The
    // lock ends before the operation goes on, since completing it may bring another Accept on this
    // object. error is read once, so the choice and the reported code agree even if the test
    // changes it meanwhile.
    HRESULT Accept(IVeskIoOperation* op) noexcept override {
        {
            std::scoped_lock lock(m_mutex);
            ++m_calls[op];
        }
        const uint32_t failing = error.load();
        if (failing == 0) return ForwardTarget()->Accept(op);
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_ACCEPT);
        return vesksdk::CompleteVeskIoOperation(op, failing, nullptr);
    }
    // The operations seen and the most calls one of them got.
    std::pair<size_t, int> Calls() {
        // Counts are kept by the operation's address: 8 operations tried 5 times each give {8, 5},
        // so retries raise the second number and not the first.
        std::scoped_lock lock(m_mutex);
        int most = 0;
        for (const auto& [op, n] : m_calls) most = std::max(most, n);
        return {m_calls.size(), most};
    }
    std::atomic<uint32_t> error{0};

private:
    std::mutex m_mutex;
    std::map<void*, int> m_calls;
};

class TcpService : public QuarnHost {
protected:
    void TearDown() override {
        // The service made this layer, so it is let go before the base class releases the service
        // and ends the core.
        tcpLayer = CInterfacePtr<IVeskQuarnSocketListener>();
        QuarnHost::TearDown();
    }
    // The built-in layer with a pending host accept, over a started service.
    void StartWithBuiltInLayer(const std::string& options, int32_t family = VESK_AF_INET) {
        // The test itself still has to call Accept on tcpLayer: until then the layer has no accept
        // to complete and declines what it is offered.
        ASSERT_NO_FATAL_FAILURE(MakeListener(family));
        ASSERT_EQ(MakeService(options), 0);
        CInterfacePtr<IVeskMessageEvents> layer;
        ASSERT_EQ(service->CreateVeskQuarnSocketLayer(Str(""), nullptr, Str("tcp"), layer.put()), 0);
        // One object has both sides: the service offers connections to it as an
        // IVeskMessageEvents, and the host asks for them as an IVeskQuarnSocketListener.
        ASSERT_TRUE(layer.As(&tcpLayer) == 0 && tcpLayer);
        ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    }

    // The socket a host accept completed with.
    CInterfacePtr<IVeskTcpSocket> Accepted(IVeskIoOperation* accept) {
        // Failures end in an empty pointer and not in an ASSERT, which needs a function without a
        // result; callers check the socket themselves.
        Completion done;
        EXPECT_TRUE(sink->Wait(&done)) << "no accept completed";
        if (!done.operation) return {};
        EXPECT_EQ(done.operation.get(), accept);
        EXPECT_EQ(done.action, IO_ACCEPT);
        CInterfacePtr<IVeskTcpSocket> socket;
        accept->GetCompletedObject(0, IID_IVeskTcpSocket, reinterpret_cast<void**>(socket.put()));
        return socket;
    }

    // Accept lines the listener logged.
    size_t ListenerAccepts() {
        // The log runs through the whole test, so callers subtract an earlier count. The match
        // relies on the wording of the listener's log line.
        size_t n = 0;
        for (const auto& line : log->Texts()) {
            if (line.find("tcp_listener") != std::string::npos &&
                line.find("Accept: lpVeskIoOperation=") != std::string::npos)
                ++n;
        }
        return n;
    }

    CInterfacePtr<IVeskQuarnSocketListener> tcpLayer;
};

// Each case is one send and the size the layer is offered. By default a read of up to 32 bytes
// ends once 16 have come: 20 sent are offered whole, of 40 only 32 are. With both values at 40000
// the offer must wait for the last byte, even if the data comes in several pieces.
TEST_P(TcpService, FirstReadIsBoundedByTheOptions) {
    const std::string library = Stage("com.test.layer/layer.so");
    const struct {
        const char* options;
        size_t sent;
        const char* offered;
    } cases[] = {
        {"", 20, "take offer 20"},                                   // above 16: all of it
        {"", 40, "take offer 32"},                                   // at most 32
        {"rcvsize=8:minsize=16", 20, "take offer 8"},                // minsize follows rcvsize down
        {"rcvsize=40000:minsize=40000", 40000, "take offer 40000"},  // no 16-bit wrap
    };
    // Options are given when the service is made, so each round needs a new one, over a new
    // listener. The old service goes before its listener is closed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        service = CInterfacePtr<IQuarn>();
        if (listener) listener->Close(0);
        listener = CInterfacePtr<IVeskTcpSocketListener>();
        ASSERT_NO_FATAL_FAILURE(MakeListener());
        ASSERT_EQ(MakeService(c.options), 0);
        ASSERT_EQ(service->CreateVeskQuarnSocketLayer(Str("com.test.layer"), nullptr, Str("take"), nullptr),
                  0);
        ASSERT_EQ(service->Invoke(kQuarnStart), 0);
        const size_t before = LayerEvents(library).size();
        const int client = Connect();
        const std::string data(c.sent, 'q');
        ASSERT_EQ(send(client, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
        ASSERT_TRUE(WaitUntil([&] { return LayerEvents(library).size() > before; }));
        EXPECT_EQ(LayerEvents(library).back(), c.offered);
    }
}

TEST_P(TcpService, SilentAndShortClientsAreClosedAfterTheTimeOut) {
    const std::string library = Stage("com.test.layer/layer.so");
    ASSERT_NO_FATAL_FAILURE(MakeListener());
    ASSERT_EQ(MakeService("timeout=300"), 0);
    ASSERT_EQ(service->CreateVeskQuarnSocketLayer(Str("com.test.layer"), nullptr, Str("take"), nullptr), 0);
    ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    // Taken before either client connects, so the measured time is never shorter than the
    // connection's own wait. The limit of 290 ms leaves 10 ms for coarse clocks under the 300 of
    // the options.
    const auto start = std::chrono::steady_clock::now();
    const int silent = Connect();
    const int shortOne = Connect();
    // Five bytes stay below the minimum of 16, so this first read can end only by the time-out.
    ASSERT_EQ(send(shortOne, "12345", 5, 0), 5);
    EXPECT_EQ(RecvSome(silent), "");  // closed, not timed out here
    EXPECT_EQ(RecvSome(shortOne), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);  // never early
    // The one event is the start's state message; a second would be an offer.
    EXPECT_TRUE(LayerEvents(library).size() == 1) << "offered: " << LayerEvents(library).back();
}

TEST_P(TcpService, HandedOverSocketReplaysTheFirstBytesThenReadsTheNetwork) {
    ASSERT_NO_FATAL_FAILURE(StartWithBuiltInLayer("timeout=30000"));
    auto accept = NewOp();
    // Posted before the client connects: the layer declines a connection when no accept is
    // pending.
    ASSERT_EQ(tcpLayer->Accept(accept.get()), 0);
    const int client = Connect();
    // 20 bytes pass the minimum of 16 and fit in 32, so the service's first read can take them all
    // and leave none in the network.
    ASSERT_EQ(send(client, "abcdefghijKLMNOPQRST", 20, 0), 20);
    CInterfacePtr<IVeskTcpSocket> socket = Accepted(accept.get());
    ASSERT_TRUE(socket);
    // The accept carries the client's address.
    CInterfaceQIPtr<IVeskNetIoOperation> net(accept.get());
    ASSERT_TRUE(net);
    uint16_t peerPort = 0;
    EXPECT_EQ(net->GetPeerAddress(nullptr, nullptr, &peerPort, nullptr), 0);
    EXPECT_EQ(peerPort, BoundPort(client));

    auto read = NewOp();
    // Each read asks for exactly 10, so the replay goes from 20 bytes to 10 and then to none, and
    // both complete without anything new from the client.
    for (const char* expected : {"abcdefghij", "KLMNOPQRST"}) {
        Room(read.get(), 10, 10);
        ASSERT_EQ(socket->Read(read.get()), 0);
        ExpectDone(read.get(), IO_READ, 0);
        EXPECT_EQ(Received(read.get()), expected);
    }
    Room(read.get(), 10, 1);
    const HRESULT hr = socket->Read(read.get());
    ASSERT_TRUE(hr == 0 || hr == 1) << hr;
    EXPECT_EQ(sink->Count(), 0u);  // nothing left to replay: it waits for the network
    ASSERT_EQ(send(client, "net", 3, 0), 3);
    ExpectDone(read.get(), IO_READ, 0);
    EXPECT_EQ(Received(read.get()), "net");
    socket->Close(0);
    EXPECT_EQ(RecvSome(client), "");
}

TEST_P(TcpService, DeclinedConnectionsGoToTheNextLayerAndUntakenOnesAreClosed) {
    const std::string library = Stage("com.test.layer/layer.so");
    ASSERT_NO_FATAL_FAILURE(MakeListener());
    ASSERT_EQ(MakeService(), 0);
    ASSERT_EQ(service->CreateVeskQuarnSocketLayer(Str("com.test.layer"), nullptr, Str("decline"), nullptr),
              0);
    CInterfacePtr<IVeskMessageEvents> layer;
    ASSERT_EQ(service->CreateVeskQuarnSocketLayer(Str(""), nullptr, Str("tcp"), layer.put()), 0);
    ASSERT_TRUE(layer.As(&tcpLayer) == 0);
    ASSERT_EQ(service->Invoke(kQuarnStart), 0);

    auto accept = NewOp();
    ASSERT_EQ(tcpLayer->Accept(accept.get()), 0);
    const int taken = Connect();
    ASSERT_EQ(send(taken, "0123456789abcdefgh", 18, 0), 18);
    CInterfacePtr<IVeskTcpSocket> socket = Accepted(accept.get());
    ASSERT_TRUE(socket);
    EXPECT_EQ(LayerEvents(library).back(), "decline offer 18");

    // No accept pending: the built-in layer declines too, and the connection is closed.
    const size_t fds = OpenFds();
    const int untaken = Connect();
    ASSERT_EQ(send(untaken, "0123456789abcdefgh", 18, 0), 18);
    EXPECT_EQ(RecvSome(untaken), "");
    // The one extra descriptor is the client's own end, still open in peers; the service's end
    // must be gone. The count is polled, as the client may see the close before the descriptor has
    // left the table.
    ASSERT_TRUE(WaitUntil([&] { return OpenFds() == fds + 1; }, 10s)) << OpenFds() << " for " << fds + 1;
    socket->Close(0);
}

TEST_P(TcpService, AcceptsStayAtEightThroughStartsAndPauses) {
    ASSERT_NO_FATAL_FAILURE(MakeListener());
    ASSERT_EQ(MakeService(), 0);
    const size_t before = ListenerAccepts();
    ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    ASSERT_EQ(service->Invoke(kQuarnPause), 0);
    ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    ASSERT_EQ(service->Invoke(kQuarnStop), 0);
    ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    // Three starts post 8 accepts and not 24: those still pending survive a pause or a stop and
    // are counted by the next start.
    EXPECT_EQ(ListenerAccepts() - before, 8u);

    // Paused: an arriving connection is closed and its accept is not posted again.
    ASSERT_EQ(service->Invoke(kQuarnPause), 0);
    const int client = Connect();
    EXPECT_EQ(RecvSome(client), "");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ListenerAccepts() - before, 8u);
    // Running again: the one that went is made up.
    ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    // Seven accepts were still pending, so this start posts one: 8 + 1 = 9.
    EXPECT_EQ(ListenerAccepts() - before, 9u);
}

// With pauses of 100, 200, 400 and 800 ms, calls fall at about 0, 100, 300, 700 and 1500 ms, which
// makes 5 in the 2 seconds; 3 to 7 allows for timing. The other two codes must give a single call.
TEST_P(TcpService, FailedAcceptsAreRetriedAfterGrowingPausesUntilTheListenerIsGone) {
    const std::string library = Stage("com.test.layer/layer.so");
    const struct {
        uint32_t error;
        std::chrono::milliseconds spell;
        int fewest, most;  // calls of one operation in the spell
    } cases[] = {
        {10024, 2000ms, 3, 7},  // out of descriptors: 100, 200, 400, 800 ms ... apart, never a busy loop
        {1223, 300ms, 1, 1},    // cancelled: the listener is gone, no retry
        {10038, 300ms, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        service = CInterfacePtr<IQuarn>();
        if (listener) listener->Close(0);
        listener = CInterfacePtr<IVeskTcpSocketListener>();
        ASSERT_NO_FATAL_FAILURE(MakeListener());
        CInterfacePtr<CFailingListener> failing(new CFailingListener(listener.get()));
        failing->error = c.error;
        IVeskRawSocket* socket = failing.get();
        ASSERT_EQ(network->CreateAppService(Str("com.app.quarn"), &socket, Str(""), nullptr,
                                            reinterpret_cast<void**>(service.put())),
                  0);
        ASSERT_EQ(service->CreateVeskQuarnSocketLayer(Str("com.test.layer"), nullptr, Str("take"), nullptr),
                  0);
        ASSERT_EQ(service->Invoke(kQuarnStart), 0);
        std::this_thread::sleep_for(c.spell);
        const auto [operations, most] = failing->Calls();
        EXPECT_EQ(operations, 8u);
        EXPECT_GE(most, c.fewest);
        EXPECT_LE(most, c.most);
        if (c.error != 10024) continue;
        // The listener works again: the operations being retried accept.
        failing->error = 0;
        // The next try can be more than a second away, since the pause has grown by now; until
        // then the client waits in the listener's backlog.
        const size_t before = LayerEvents(library).size();
        const int client = Connect();
        ASSERT_EQ(send(client, "0123456789abcdefghij", 20, 0), 20);
        ASSERT_TRUE(WaitUntil([&] { return LayerEvents(library).size() > before; }));
        EXPECT_EQ(LayerEvents(library).back(), "take offer 20");
    }
}

// curl's request through the built-in layer: the host reads it whole and its reply reaches curl unchanged.
TEST_P(TcpService, CurlGetsTheHostsReplyOverBothFamilies) {
    for (const int32_t family : {VESK_AF_INET, VESK_AF_INET6}) {
        SCOPED_TRACE(family);
        service = CInterfacePtr<IQuarn>();
        if (listener) listener->Close(0);
        listener = CInterfacePtr<IVeskTcpSocketListener>();
        ASSERT_NO_FATAL_FAILURE(StartWithBuiltInLayer("", family));
        auto accept = NewOp();
        ASSERT_EQ(tcpLayer->Accept(accept.get()), 0);
        const std::string host = family == VESK_AF_INET6 ? "[::1]" : "127.0.0.1";
        const std::string body = "quarn reply \x01\x02\xff end";
        const std::string output = (root / "curl.out").string();
        // -g keeps curl from reading the brackets of [::1] as a pattern. The body goes to the
        // file, so the pipe carries only error text.
        const std::string command = "curl -sS -g --max-time 30 -o " + output + " http://" + host + ":" +
                                    std::to_string(port) + "/x 2>&1";
        std::string curlSays;
        // curl blocks until it has its reply, which the test must write, so it runs on a thread of
        // its own. curlSays belongs to that thread until join.
        std::thread curl([&] {
            if (FILE* pipe = popen(command.c_str(), "r")) {
                char buffer[256];
                while (fgets(buffer, sizeof(buffer), pipe) != nullptr) curlSays += buffer;
                const int status = pclose(pipe);
                if (status != 0) curlSays += "exit " + std::to_string(status);
            } else {
                curlSays = "no curl";
            }
        });
        CInterfacePtr<IVeskTcpSocket> socket = Accepted(accept.get());
        ASSERT_TRUE(socket);
        std::string request;
        auto read = NewOp();
        // The first read returns only the replayed bytes, at most 32 by default, and the rest of
        // the header comes from the network, so the loop runs until the blank line that ends it.
        while (request.find("\r\n\r\n") == std::string::npos) {
            Room(read.get(), 4096, 1);
            const HRESULT hr = socket->Read(read.get());
            ASSERT_TRUE(hr == 0 || hr == 1) << hr;
            Completion done;
            ASSERT_TRUE(sink->Wait(&done));
            ASSERT_EQ(ErrorOf(read.get()), 0u);
            const std::string got = Received(read.get());
            // An empty read without error means curl has closed; without this check the loop would
            // not end.
            ASSERT_FALSE(got.empty());
            request += got;
        }
        // rfind with position 0 matches only at the very start, so the replayed bytes must come
        // first and none may be missing.
        EXPECT_EQ(request.rfind("GET /x HTTP/1.1\r\n", 0), 0u) << request;
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body;
        auto write = NewOp();
        ASSERT_EQ(write->AllocIoBuffer(0, reply.data(), 0, static_cast<uint32_t>(reply.size()),
                                       static_cast<uint32_t>(reply.size()), nullptr),
                  0);
        ASSERT_EQ(write->SetIoBuffer(0, static_cast<uint32_t>(reply.size()), UINT32_MAX), 0);
        const HRESULT hr = socket->Write(write.get(), 0);
        ASSERT_TRUE(hr == 0 || hr == 1) << hr;
        ExpectDone(write.get(), IO_WRITE, 0);
        socket->Close(0);
        // Both curlSays and the output file are complete only once the thread has ended.
        curl.join();
        EXPECT_EQ(curlSays, "");
        std::ifstream in(output, std::ios::binary);
        const std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(received, body);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, TcpService, ::testing::Values(ENGINE_COMPLETION_PORT, ENGINE_APC),
                         EngineName);

}  // namespace
