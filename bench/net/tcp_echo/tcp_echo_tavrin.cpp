// The framework's TCP echo server: the socket plug-in's listener on its own frame thread hands the
// connections in turn to the I/O frame threads (--threads, one in the headline shape), whose frames run the
// echo: one operation per connection reads what came and writes the same bytes back, then reads again.
// Every connection gets TCP_NODELAY.
//
//   tcp_echo_tavrin --engine port|apc [--threads N]     (the protocol of ../common/net_server.h)

#include <memory>
#include <mutex>
#include <vector>

#include "../common/tavrin_server.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace {

constexpr uint32_t kRoom = 65536;
constexpr int kAccepts = 4;          // accept operations kept waiting on the listener
constexpr uint64_t kStop = 1;        // MSG_EXECUTE, lparam2 a Worker: close its connections on its thread
constexpr uint64_t kStopListen = 2;  // MSG_EXECUTE: close the listener on its thread
// Out of descriptors the listener refuses an accept for now: the operation tries again after this.
constexpr HRESULT kOutOfDescriptors = 10024;
constexpr uint32_t kAcceptRetryMs = 50;

struct Worker;

struct Connection {
    Worker* worker = nullptr;
    CInterfacePtr<IVeskIoDevice> device;
    CInterfacePtr<IVeskIoOperation> op;
    bool closed = false;  // its thread only
};

// One I/O frame thread with its frame and the connections it serves.
struct Worker {
    netbench::TavrinServer::FrameThread thread;
    CInterfacePtr<ITavrin> frame;
    std::mutex mutex;  // the list: added to on the listener's thread, read on this one at the stop
    std::vector<std::unique_ptr<Connection>> connections;
};

// The sink of every frame: accepts on the listener's thread, echoes on the workers'.
class CTcpEcho final
    : public vesksdk::CComObject<CTcpEcho, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    void Setup(IVeskNetwork* network, IVeskTcpSocketListener* listener, ITavrin* acceptFrame,
               std::vector<Worker*> workers) {
        m_network = network;
        m_listener = listener;
        m_acceptFrame = acceptFrame;
        m_workers = std::move(workers);
    }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        if (message == MSG_EXECUTE) return Execute(lparam1, lparam2);
        if (message == MSG_TIMER) {
            // The retry of an accept operation: the timer's id is the operation, held until the end.
            if (m_listener) Accept(reinterpret_cast<IVeskIoOperation*>(lparam1));
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE || object == nullptr) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        if (lparam2 == IO_ACCEPT) return Accepted(*object);
        auto* c = reinterpret_cast<Connection*>(lparam1);
        if (c == nullptr || c->closed) return E_NOTIMPL;
        uint32_t error = 0, transferred = 0;
        c->op->GetCompletedResult(&error, &transferred, nullptr);
        HRESULT hr = E_FAIL;
        if (error == 0 && lparam2 == IO_READ && transferred > 0) {
            nb_count(transferred);
            c->op->SetIoBuffer(0, transferred, transferred);
            hr = c->device->Write(c->op.get(), 0);
        } else if (error == 0 && lparam2 == IO_WRITE) {
            hr = Read(c);
        }
        if (hr != S_OK && hr != S_FALSE) Close(c);  // the client's end, or a failure
        return S_OK;
    }

private:
    static HRESULT Read(Connection* c) {
        c->op->SetIoBuffer(0, kRoom, 1);
        return c->device->Read(c->op.get());
    }
    static void Close(Connection* c) {
        if (c->closed) return;
        c->closed = true;
        c->device->Close(0);
    }

    HRESULT Execute(uint64_t what, uint64_t on) noexcept {
        if (what == kStopListen) {
            if (m_listener) m_listener->Close(0);
            m_listener = nullptr;
            m_acceptFrame = nullptr;  // it holds this sink, and its thread
        } else if (what == kStop) {
            auto* w = reinterpret_cast<Worker*>(on);
            std::scoped_lock lock(w->mutex);
            for (auto& c : w->connections) Close(c.get());
        }
        return S_OK;
    }

    // On the listener's thread: the new connection starts reading on its worker; the operation waits again.
    HRESULT Accepted(IUnknown* object) noexcept {
        CInterfaceQIPtr<IVeskIoOperation> accept(object);
        uint32_t error = 0;
        accept->GetCompletedResult(&error, nullptr, nullptr);
        CInterfacePtr<IVeskIoDevice> device;
        if (error == 0) accept->GetCompletedObject(0, vesksdk::IidOf(device), vesksdk::PutVoid(device));
        if (!m_listener) return E_NOTIMPL;  // stopping: the operation goes
        if (device) Start(device.get());
        Accept(accept.get());
        return S_OK;
    }

    // On the listener's thread: the operation waits for the next connection, or tries again later when the
    // descriptors ran out.
    void Accept(IVeskIoOperation* accept) {
        const HRESULT hr = m_listener->Accept(accept);
        if (hr == S_OK) return;
        if (hr != kOutOfDescriptors || !m_acceptFrame ||
            m_acceptFrame->CreateTimer(reinterpret_cast<uint64_t>(accept), 0, kAcceptRetryMs, 0) != S_OK)
            netbench::Fail("the listener refused an accept", hr);
    }

    void Start(IVeskIoDevice* device) {
        CInterfaceQIPtr<IVeskRawSocket> socket(device);
        const uint32_t one = 1;
        tagSTRING value{sizeof one, reinterpret_cast<const char*>(&one)};
        if (!socket || socket->SetSockOpt(0, VESK_IPPROTO_TCP, VESK_TCP_NODELAY, &value) != 0)
            netbench::Fail("no TCP_NODELAY on an accepted connection");
        CInterfacePtr<ITavrinThread> on;
        vesksdk::HolderGetInto(device, HOLDER_THREAD, 0, &on);
        Worker* w = nullptr;
        for (Worker* candidate : m_workers) {
            if (candidate->thread.thread.get() == on.get()) w = candidate;
        }
        if (w == nullptr) netbench::Fail("a connection on a thread that is not a worker");
        auto c = std::make_unique<Connection>();
        c->worker = w;
        c->device = device;
        if (m_network->CreateVeskIoOperation(w->frame.get(), OP_TYPE_DEFAULT, 0, vesksdk::IidOf(c->op),
                                             vesksdk::PutVoid(c->op)) != 0 ||
            c->op->AllocIoBuffer(0, nullptr, 0, 0, kRoom, nullptr) != 0)
            netbench::Fail("no operation for a connection");
        c->op->SetOpParam1(reinterpret_cast<uint64_t>(c.get()));
        Connection* started = c.get();
        {
            std::scoped_lock lock(w->mutex);
            w->connections.push_back(std::move(c));
        }
        if (const HRESULT hr = Read(started); hr != S_OK && hr != S_FALSE)
            netbench::Fail("an accepted connection refused a read", hr);
    }

    IVeskNetwork* m_network = nullptr;
    CInterfacePtr<IVeskTcpSocketListener> m_listener;
    CInterfacePtr<ITavrin> m_acceptFrame;  // retries of accepts are its timers
    std::vector<Worker*> m_workers;
};

}  // namespace

int main(int argc, char** argv) {
    const nb_options options = nb_start(argc, argv);
    {
        netbench::TavrinServer server(options.engine);
        IVeskMessageEvents* made = nullptr;
        if (vesksdk::CreateObject<CTcpEcho>(&made) != 0) netbench::Fail("no sink");
        CInterfacePtr<CTcpEcho> echo(static_cast<CTcpEcho*>(made), false);

        CInterfacePtr<IVeskTcpSocketListener> listener;
        const HRESULT listening = server.network()->CreateVeskTcpSocketListener(
            vesksdk::MakeStringPair("backlog=4096"), listener.put());
        if (listening == E_NOTIMPL) netbench::Unavailable("the socket plug-in has no TCP listener");

        std::vector<std::unique_ptr<Worker>> workers;
        std::vector<Worker*> plain;
        for (int i = 0; i < options.threads; ++i) {
            auto w = std::make_unique<Worker>();
            w->thread = server.NewThread();
            if (w->thread.thread->CreateTavrin(made, 8, w->frame.put()) != 0) netbench::Fail("no frame");
            plain.push_back(w.get());
            workers.push_back(std::move(w));
        }
        auto acceptor = server.NewThread();
        CInterfacePtr<ITavrin> acceptFrame;
        uint16_t port = 0;
        if (acceptor.thread->CreateTavrin(made, 8, acceptFrame.put()) != 0 || listening != 0 ||
            listener->Open(acceptor.thread.get(), VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP) != 0 ||
            listener->Bind(vesksdk::MakeStringPair("127.0.0.1"), 0, 0, nullptr) != 0 ||
            listener->GetSockAddress(nullptr, nullptr, &port, nullptr) != 0)
            netbench::Fail("no listening socket");
        for (Worker* w : plain) {
            if (listener->Set(HOLDER_THREAD, 0, w->thread.thread.get()) != 0)
                netbench::Fail("the listener took no thread");
        }
        echo->Setup(server.network(), listener.get(), acceptFrame.get(), plain);
        std::vector<CInterfacePtr<IVeskIoOperation>> accepts(kAccepts);
        for (auto& op : accepts) {
            if (server.network()->CreateVeskIoOperation(acceptFrame.get(), OP_TYPE_DEFAULT, 0,
                                                        vesksdk::IidOf(op), vesksdk::PutVoid(op)) != 0 ||
                listener->Accept(op.get()) != 0)
                netbench::Fail("no accept operation");
        }
        listener = nullptr;
        nb_ready(port);
        nb_wait();
        // Each thread closes what it uses; then the frames and threads go, the core last.
        netbench::RunOnThread(acceptor.thread.get(), made, kStopListen, 0);
        for (auto& w : workers)
            netbench::RunOnThread(w->thread.thread.get(), made, kStop, reinterpret_cast<uint64_t>(w.get()));
        nb_report();
        acceptFrame->Shutdown();
        acceptFrame = nullptr;
        accepts.clear();
        acceptor.End();
        for (auto& w : workers) {
            w->frame->Shutdown();
            w->frame = nullptr;
            w->connections.clear();
            w->thread.End();
        }
        echo->Setup(nullptr, nullptr, nullptr, {});
    }
    return 0;
}
