// The TCP echo benchmark's secondary figures, without a goal: connects/s through the connection-rate manager
// and accepts/s through the listener, each on one frame thread.
//   limit15, limit1000: 1000 connects (fewer under a low descriptor limit) kept in flight to a plain
//             accept loop of this process, admitted by the network object's manager at that limit; each one
//             reads until the server's close and then closes (the server closes first, so no client port
//             waits in TIME_WAIT), and the next connect of its slot starts on a new socket;
//   accept:   the listener with 4 accept operations; every accepted connection is closed at once, while
//             4 plain threads connect, read until that close and connect again;
//   service:  the same listener made a TCP service of the application-service library (com.app.quarn, its
//             default options), its built-in layer given 4 accept operations by the host; each plain client
//             sends 16 bytes after its connect, the service reads them as the connection's first bytes and
//             hands the connection over, the host reads those 16 bytes back from it, checks them and closes.
// Every connect and accept must succeed, the two sides' counts must agree and the manager's count end at 0.
//
//   tcp_connect_tavrin --engine port|apc --point limit15|limit1000|accept|service [--seconds S] [--warmup S]

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../common/single_bench.h"
#include "../common/tavrin_server.h"
#include "tavrin/codes.h"
#include "tavrin/quarn_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace {

constexpr uint32_t kGo = 9999;  // posted to the frame: the run starts on its thread
constexpr size_t kInFlight = 1000;
constexpr int kAccepts = 4;
constexpr int kClients = 4;
constexpr uint32_t kRoom = 64;
// What a client of the service point sends first: exactly the service's default minimum first read.
constexpr char kFirst[] = "first-16-bytes.!";
constexpr uint32_t kFirstSize = sizeof kFirst - 1;
static_assert(kFirstSize == 16);

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// The plain side of the connect points: accepts and closes at once, until stopped.
class AcceptLoop {
public:
    AcceptLoop() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        socklen_t length = sizeof a;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(m_fd, 4096) != 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length) != 0 ||
            m_stop < 0)
            sb_fail("no plain listening socket");
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~AcceptLoop() {
        const uint64_t one = 1;
        if (write(m_stop, &one, sizeof one) != sizeof one) sb_fail("the accept loop cannot be stopped");
        m_thread.join();
        close(m_fd);
        close(m_stop);
    }
    uint16_t Port() const { return m_port; }
    uint64_t Accepted() const { return m_accepted.load(); }

private:
    void Run() {
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stop, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) sb_fail("poll of the accept loop");
            if (fds[1].revents != 0) return;
            for (int s; (s = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                close(s);
                m_accepted.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    int m_fd = -1;
    int m_stop = eventfd(0, EFD_CLOEXEC);
    uint16_t m_port = 0;
    std::atomic<uint64_t> m_accepted{0};
    std::thread m_thread;
};

// The plain side of the accept point: threads that connect, wait for the server's close and connect again.
class Clients {
public:
    // sendFirst: each connection sends kFirst before it waits for the close.
    Clients(uint16_t port, bool sendFirst) : m_sendFirst(sendFirst) {
        for (int i = 0; i < kClients; ++i) m_threads.emplace_back([this, port] { Run(port); });
    }
    // Stops them after their current connection; the count of connections made.
    uint64_t Join() {
        m_stop = true;
        for (auto& t : m_threads) t.join();
        return m_made.load();
    }

private:
    void Run(uint16_t port) {
        const sockaddr_in a = Loopback(port);
        char byte;
        while (!m_stop.load(std::memory_order_relaxed)) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0 || connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
                sb_fail("a plain client could not connect");
            m_made.fetch_add(1, std::memory_order_relaxed);
            if (m_sendFirst && send(s, kFirst, kFirstSize, MSG_NOSIGNAL) != static_cast<ssize_t>(kFirstSize))
                sb_fail("a plain client could not send its first bytes");
            if (recv(s, &byte, 1, 0) != 0) sb_fail("the listener's side sent data or broke the connection");
            close(s);
        }
    }

    const bool m_sendFirst;
    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_made{0};
    std::vector<std::thread> m_threads;
};

struct Slot {
    CInterfacePtr<IVeskTcpSocket> socket;
    CInterfacePtr<IVeskIoOperation> op;
    CInterfacePtr<IVeskIoOperation> read;  // the service point: reads the handed-over first bytes
};

class CConnectBench final
    : public vesksdk::CComObject<CConnectBench, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    void Setup(const sb_options& options, IVeskNetwork* network, ITavrinThread* thread, uint16_t port,
               std::vector<Slot> slots, IVeskTcpSocketListener* listener,
               IVeskQuarnSocketListener* layer = nullptr) {
        m_options = options;
        m_network = network;
        m_thread = thread;
        m_port = port;
        m_slots = std::move(slots);
        m_listener = listener;
        m_layer = layer;
    }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        if (message == kGo) {
            sb_window_begin(&m_window, &m_options);
            if (m_listener || m_layer) {
                for (Slot& s : m_slots) Accept(s.op.get());
            } else {
                m_active = m_slots.size();
                for (size_t i = 0; i < m_slots.size(); ++i) Connect(i);
            }
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE || object == nullptr) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        if (lparam1 >= m_slots.size()) sb_fail("a completion of an operation that is not the benchmark's");
        Slot& slot = m_slots[lparam1];
        IVeskIoOperation* done = static_cast<IUnknown*>(slot.op.get()) == *object     ? slot.op.get()
                                 : static_cast<IUnknown*>(slot.read.get()) == *object ? slot.read.get()
                                                                                      : nullptr;
        if (done == nullptr) sb_fail("a completion of an operation that is not the benchmark's");
        uint32_t error = 0, transferred = 0;
        done->GetCompletedResult(&error, &transferred, nullptr);
        if (lparam2 == IO_ACCEPT) {
            Accepted(slot, error);
        } else if (lparam2 == IO_READ && slot.read) {
            FirstBytes(slot, error, transferred);
        } else if (lparam2 == IO_CONNECT) {
            if (error != 0) sb_fail(("a connect failed with " + std::to_string(error)).c_str());
            slot.op->SetIoBuffer(0, kRoom, 1);
            const HRESULT hr = slot.socket->Read(slot.op.get());
            if (hr != S_OK && hr != S_FALSE) sb_fail("a connected socket refused a read");
        } else if (lparam2 == IO_READ) {
            if (transferred != 0) sb_fail("the plain server sent data");
            slot.socket->Close(0);
            slot.socket = nullptr;
            ++m_connected;
            if (sb_tick(&m_window, 1) == 0) {
                Connect(lparam1);
            } else if (--m_active == 0) {
                Finish();
            }
        } else {
            sb_fail("an unexpected completion");
        }
        return S_OK;
    }

    void WaitFinished() {
        for (bool seen; !(seen = m_finished.load());) m_finished.wait(seen);
    }
    // Accepts seen so far, and a wait until there are at least n of them.
    void WaitAccepted(uint64_t n) {
        for (uint64_t seen; (seen = m_accepted.load()) < n;) m_accepted.wait(seen);
    }
    uint64_t Accepted() const { return m_accepted.load(); }
    uint64_t Connected() const { return m_connected; }
    const sb_window& Window() const { return m_window; }
    // On the frame thread: the listener closes.
    void CloseListener() {
        m_layer = nullptr;
        if (m_listener) m_listener->Close(0);
        m_listener = nullptr;
    }

private:
    void Connect(size_t index) {
        Slot& slot = m_slots[index];
        if (m_network->CreateVeskTcpSocket(slot.socket.put()) != 0 ||
            slot.socket->Open(m_thread, VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP) != 0)
            sb_fail("no TCP socket");
        if (slot.socket->Connect(vesksdk::MakeStringPair("127.0.0.1"), m_port, 0, slot.op.get(), 0) != S_OK)
            sb_fail("Connect refused");
    }

    void Accept(IVeskIoOperation* op) {
        if (m_layer) {
            if (m_layer->Accept(op) != S_OK) sb_fail("the service's layer refused an accept");
        } else if (m_listener && m_listener->Accept(op) != S_OK) {
            sb_fail("the listener refused an accept");
        }
    }

    void Accepted(Slot& slot, uint32_t error) {
        CInterfacePtr<IVeskIoDevice> device;
        if (error != 0 ||
            slot.op->GetCompletedObject(0, vesksdk::IidOf(device), vesksdk::PutVoid(device)) != S_OK ||
            !device) {
            if (!m_listener) return;  // closing: the pending accepts go
            sb_fail(("an accept failed with " + std::to_string(error)).c_str());
        }
        if (slot.read) {
            // The service read the first bytes already: the host's read is answered from them.
            if (device.As(&slot.socket) != 0 || !slot.socket)
                sb_fail("the service handed over no TCP socket");
            slot.read->SetIoBuffer(0, kFirstSize, kFirstSize);
            const HRESULT hr = slot.socket->Read(slot.read.get());
            if (hr != S_OK && hr != S_FALSE) sb_fail("the handed-over socket refused a read");
            return;
        }
        device->Close(0);
        Counted(slot);
    }

    void FirstBytes(Slot& slot, uint32_t error, uint32_t transferred) {
        void* data = nullptr;
        if (error != 0 || transferred != kFirstSize || slot.read->GetIoBufferObject(0, nullptr, &data) != 0 ||
            data == nullptr || std::memcmp(data, kFirst, kFirstSize) != 0)
            sb_fail("the handed-over connection did not give the client's first 16 bytes");
        slot.socket->Close(0);
        slot.socket = nullptr;
        Counted(slot);
    }

    void Counted(Slot& slot) {
        if (!m_finished.load() && sb_tick(&m_window, 1) != 0) Finish();
        m_accepted.fetch_add(1);
        m_accepted.notify_all();
        Accept(slot.op.get());
    }

    void Finish() {
        m_finished = true;
        m_finished.notify_all();
    }

    sb_options m_options{};
    IVeskNetwork* m_network = nullptr;
    ITavrinThread* m_thread = nullptr;
    uint16_t m_port = 0;
    std::vector<Slot> m_slots;
    CInterfacePtr<IVeskTcpSocketListener> m_listener;
    CInterfacePtr<IVeskQuarnSocketListener> m_layer;
    size_t m_active = 0;
    uint64_t m_connected = 0;
    std::atomic<uint64_t> m_accepted{0};
    sb_window m_window{};
    std::atomic<bool> m_finished{false};
};

// Closes the listener on the frame thread, the socket's own.
class CCloser final
    : public vesksdk::CComObject<CCloser, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CCloser(CConnectBench* bench) noexcept : m_bench(bench) {}
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown**) noexcept override {
        if (message != MSG_EXECUTE) return E_NOTIMPL;
        m_bench->CloseListener();
        return S_OK;
    }

private:
    CConnectBench* m_bench;
};

}  // namespace

int main(int argc, char** argv) {
    const sb_options options = sb_start(argc, argv);
    const std::string point = options.point;
    int32_t limit = 0;
    if (point == "limit15" || point == "limit1000") {
        limit = point == "limit15" ? 15 : 1000;
    } else if (point != "accept" && point != "service") {
        std::fprintf(stderr, "unknown point %s (limit15, limit1000, accept, service)\n", options.point);
        return 2;
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // A connect in flight holds several descriptors (its socket, the server's end until the accept loop
    // closes it, the layer's own): room for four each.
    size_t inFlight = kInFlight;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 4 * kInFlight + 256)
        inFlight = files.rlim_cur > 512 ? (files.rlim_cur - 256) / 4 : 64;
    const std::string inFlightNote = std::to_string(inFlight) + " in flight";
    {
        netbench::TavrinServer server(options.engine);
        IVeskMessageEvents* made = nullptr;
        if (vesksdk::CreateObject<CConnectBench>(&made) != 0) netbench::Fail("no sink");
        CInterfacePtr<CConnectBench> bench(static_cast<CConnectBench*>(made), false);
        auto thread = server.NewThread();
        CInterfacePtr<ITavrin> frame;
        if (thread.thread->CreateTavrin(made, 8, frame.put()) != 0) netbench::Fail("no frame");

        std::vector<Slot> slots(limit != 0 ? inFlight : kAccepts);
        for (size_t i = 0; i < slots.size(); ++i) {
            if (server.network()->CreateVeskIoOperation(frame.get(), OP_TYPE_DEFAULT, 0,
                                                        vesksdk::IidOf(slots[i].op),
                                                        vesksdk::PutVoid(slots[i].op)) != 0 ||
                slots[i].op->AllocIoBuffer(0, nullptr, 0, 0, kRoom, nullptr) != 0)
                netbench::Fail("no operation");
            slots[i].op->SetOpParam1(i);
            if (point != "service") continue;
            if (server.network()->CreateVeskIoOperation(frame.get(), OP_TYPE_DEFAULT, 0,
                                                        vesksdk::IidOf(slots[i].read),
                                                        vesksdk::PutVoid(slots[i].read)) != 0 ||
                slots[i].read->AllocIoBuffer(0, nullptr, 0, 0, kRoom, nullptr) != 0)
                netbench::Fail("no read operation");
            slots[i].read->SetOpParam1(i);
        }
        CInterfacePtr<IVeskTcplinkManager> links;
        CInterfaceQIPtr<IObjectHolder> holder(server.network());
        if (!holder || vesksdk::HolderGetInto(holder.get(), HOLDER_LINK_MANAGER, 0, &links) != 0)
            netbench::Fail("no connection-rate manager");

        if (limit != 0) {
            if (links->SetLimit(limit) != 0) netbench::Fail("SetLimit");
            AcceptLoop plain;
            bench->Setup(options, server.network(), thread.thread.get(), plain.Port(), std::move(slots),
                         nullptr);
            if (frame->PostMessage(kGo, 0, 0, nullptr) != 0) netbench::Fail("the frame took no message");
            bench->WaitFinished();
            int32_t count = -1;
            if (links->GetCount(&count) != 0 || count != 0)
                sb_fail("the manager did not give every slot back");
            if (plain.Accepted() != bench->Connected())
                sb_fail("the plain server accepted another count than the connects completed");
            sb_row("tcp_connect", limit == 15 ? "connects, limit 15" : "connects, limit 1000", "tavrin",
                   options.engine, "connects/s", "higher", sb_rate(&bench->Window()), "-", "reported",
                   inFlightNote.c_str());
        } else {
            CInterfacePtr<IVeskTcpSocketListener> listener;
            uint16_t port = 0;
            if (server.network()->CreateVeskTcpSocketListener(vesksdk::MakeStringPair("backlog=4096"),
                                                              listener.put()) != 0 ||
                listener->Open(thread.thread.get(), VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP) != 0 ||
                listener->Bind(vesksdk::MakeStringPair("127.0.0.1"), 0, 0, nullptr) != 0 ||
                listener->GetSockAddress(nullptr, nullptr, &port, nullptr) != 0)
                netbench::Fail("no listening socket");
            CInterfacePtr<IQuarn> service;
            CInterfacePtr<IVeskQuarnSocketListener> layer;
            if (point == "service") {
                IVeskRawSocket* raw = listener.get();
                CInterfacePtr<IVeskMessageEvents> built;
                if (server.network()->CreateAppService(vesksdk::MakeStringPair("com.app.quarn"), &raw,
                                                       vesksdk::MakeStringPair(""), nullptr,
                                                       reinterpret_cast<void**>(service.put())) != 0)
                    netbench::Unavailable("no application service (program/com.app.quarn/quarn.so)");
                if (service->CreateVeskQuarnSocketLayer(vesksdk::MakeStringPair(""), nullptr,
                                                        vesksdk::MakeStringPair("tcp"), built.put()) != 0 ||
                    built.As(&layer) != 0 || !layer || service->Invoke(kQuarnStart) != 0)
                    netbench::Fail("no TCP service with its built-in layer");
            }
            bench->Setup(options, server.network(), thread.thread.get(), port, std::move(slots),
                         listener.get(), layer.get());
            listener = nullptr;
            layer = nullptr;
            if (frame->PostMessage(kGo, 0, 0, nullptr) != 0) netbench::Fail("the frame took no message");
            Clients clients(port, point == "service");
            bench->WaitFinished();
            const uint64_t connected = clients.Join();
            bench->WaitAccepted(connected);
            if (bench->Accepted() != connected)
                sb_fail("the listener accepted another count than the clients made");
            IVeskMessageEvents* closer = nullptr;
            if (vesksdk::CreateObject<CCloser>(&closer, bench.get()) != 0) netbench::Fail("no closer");
            if (service) service->Invoke(kQuarnStop);
            netbench::RunOnThread(thread.thread.get(), closer, 0, 0);
            closer->Release();
            service = nullptr;
            if (point == "service") {
                sb_row("tcp_connect", "service accepts with 16 first bytes", "tavrin", options.engine,
                       "accepts/s", "higher", sb_rate(&bench->Window()), "-", "reported",
                       "4 plain clients; beside the listener's own accepts");
            } else {
                sb_row("tcp_connect", "accepts", "tavrin", options.engine, "accepts/s", "higher",
                       sb_rate(&bench->Window()), "-", "reported", "4 plain clients");
            }
        }
        frame->Shutdown();
        frame = nullptr;
        bench->Setup(options, nullptr, nullptr, 0, {}, nullptr);
        links = nullptr;
        thread.End();
    }
    return 0;
}
