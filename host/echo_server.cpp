#include "echo_server.h"

#include <new>

#include "frame_thread.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tcp_no_delay.h"

namespace host {

namespace {

constexpr uint32_t kRoom = 65536;  // bytes one read may take
constexpr int kAccepts = 4;        // accept operations kept waiting on the listener
// MSG_EXECUTE requests, lparam1; lparam2 names what they act on.
constexpr uint64_t kBegin = 1;          // a connection starts reading on its thread
constexpr uint64_t kStopListening = 2;  // on the listener's thread
constexpr uint64_t kEndThread = 3;      // a connection thread closes what it serves
// Out of descriptors the listener refuses an accept for now (10024): the operation tries again after this.
constexpr uint32_t kAcceptRetryMs = 50;
constexpr HRESULT kOutOfDescriptors = 10024;

}  // namespace

bool CEchoServer::Start(InstancesManager* manager, uint32_t engine, const std::string& host, uint16_t* port) {
    const std::string& tag = m_watch->tag();
    m_acceptThread = StartFrameThread(manager, engine);
    if (!m_acceptThread || m_acceptThread->CreateTavrin(this, 8, m_acceptFrame.put()) != 0) {
        m_watch->Fail("no frame thread for the listener");
        return false;
    }
    HRESULT hr =
        m_network->CreateVeskTcpSocketListener(vesksdk::MakeStringPair("backlog=128"), m_listener.put());
    if (hr == 0)
        hr = m_listener->Open(m_acceptThread.get(), VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP);
    if (hr == 0) hr = m_listener->Bind(vesksdk::MakeStringPair(host), 0, 0, nullptr);
    if (hr == 0) hr = m_listener->GetSockAddress(nullptr, nullptr, port, nullptr);
    if (hr != 0) {
        m_watch->Fail("no listener on " + host + " (" + std::to_string(hr) + ")");
        return false;
    }
    // One frame thread per processor takes the accepted connections in turn.
    if ((hr = m_listener->Set(HOLDER_THREAD, 0, nullptr)) != 0) {
        m_watch->Fail("the listener made no connection threads (" + std::to_string(hr) + ")");
        return false;
    }
    printf("%s: listening on %s:%u\n", tag.c_str(), host.c_str(), *port);
    m_accepts.resize(kAccepts);
    for (auto& op : m_accepts) {
        if ((hr = m_network->CreateVeskIoOperation(m_acceptFrame.get(), OP_TYPE_DEFAULT, 0,
                                                   vesksdk::IidOf(op), vesksdk::PutVoid(op))) != 0 ||
            (hr = m_listener->Accept(op.get())) != 0) {
            m_watch->Fail("the listener took no accept operation (" + std::to_string(hr) + ")");
            return false;
        }
    }
    return true;
}

bool CEchoServer::WaitClosed(uint32_t count) {
    return m_watch->WaitFor([&] { return m_accepted.load() >= count && m_closed.load() >= count; },
                            "the server's connections to close");
}

uint32_t CEchoServer::threadsUsed() {
    std::scoped_lock lock(m_mutex);
    return static_cast<uint32_t>(m_served.size());
}

void CEchoServer::Stop() {
    if (m_acceptThread) RunOnThread(m_acceptThread.get(), this, kStopListening, 0);
    std::vector<Served*> served;
    {
        std::scoped_lock lock(m_mutex);
        for (auto& [thread, s] : m_served) served.push_back(s.get());
    }
    // Each thread lets go of its own: no callback of this server runs there afterwards.
    for (Served* s : served) RunOnThread(s->thread.get(), this, kEndThread, reinterpret_cast<uint64_t>(s));
    m_accepts.clear();
    m_acceptFrame = nullptr;
    m_listener = nullptr;
    m_acceptThread = nullptr;
    std::map<ITavrinThread*, std::unique_ptr<Served>> gone;
    {
        std::scoped_lock lock(m_mutex);
        gone.swap(m_served);
    }
}

HRESULT CEchoServer::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                               IUnknown** object) noexcept {
    if (message == MSG_EXECUTE) {
        if (lparam1 == kBegin) {
            Begin(reinterpret_cast<Connection*>(lparam2));
        } else if (lparam1 == kEndThread) {
            EndThread(reinterpret_cast<Served*>(lparam2));
        } else if (lparam1 == kStopListening) {
            m_stopping = true;
            if (m_listener) m_listener->Close(0);
            if (m_acceptFrame) m_acceptFrame->Shutdown();
        }
        return S_OK;
    }
    if (message == MSG_TIMER) {
        // An accept operation's retry: the timer's id is the operation, held until the stop.
        for (auto& op : m_accepts) {
            if (reinterpret_cast<uint64_t>(op.get()) == lparam1 && !m_stopping) Accept(op.get());
        }
        return S_OK;
    }
    if (message != MSG_IOCOMPLETE || object == nullptr || *object == nullptr)
        return message == MSG_STATE ? S_OK : E_NOTIMPL;
    if (lparam2 == IO_ACCEPT) {
        CInterfaceQIPtr<IVeskIoOperation> accept(*object);
        return accept ? Accepted(accept.get()) : E_NOTIMPL;
    }
    auto* c = reinterpret_cast<Connection*>(lparam1);
    if (c == nullptr || !c->op) return S_OK;  // a late completion of an ended connection
    Echo(c, lparam2);
    return S_OK;
}

// On the listener's thread: the connection goes to the thread the listener gave it; the operation waits
// for the next one.
HRESULT CEchoServer::Accepted(IVeskIoOperation* accept) noexcept {
    if (m_stopping) return S_OK;
    uint32_t error = 0;
    accept->GetCompletedResult(&error, nullptr, nullptr);
    CInterfacePtr<IVeskIoDevice> device;
    if (error == 0) accept->GetCompletedObject(1, vesksdk::IidOf(device), vesksdk::PutVoid(device));
    CInterfacePtr<ITavrinThread> thread;
    if (device) vesksdk::HolderGetInto(device.get(), HOLDER_THREAD, 0, &thread);
    if (!thread) {
        m_watch->Fail("an accept failed (" + std::to_string(error) + ")");
        return S_OK;
    }
    if (const HRESULT hr = SetNoDelay(device.get()); hr != 0) {
        m_watch->Fail("no TCP_NODELAY on an accepted connection (" + std::to_string(hr) + ")");
        device->Close(0);
        return S_OK;
    }
    Connection* c = nullptr;
    try {
        std::scoped_lock lock(m_mutex);
        Served* served = ServedOn(thread.get());
        served->connections.push_back(std::make_unique<Connection>());
        c = served->connections.back().get();
        c->on = served;
        c->device = device;
    } catch (const std::bad_alloc&) {
        m_watch->Fail("out of memory");
        device->Close(0);
        return S_OK;
    }
    m_accepted.fetch_add(1);
    if (const HRESULT hr =
            thread->Post(nullptr, this, MSG_EXECUTE, kBegin, reinterpret_cast<uint64_t>(c), nullptr);
        hr != 0) {
        m_watch->Fail("a connection thread refused its connection (" + std::to_string(hr) + ")");
    }
    Accept(accept);
    m_watch->Notify();
    return S_OK;
}

// On the listener's thread: the operation waits for the next connection; out of descriptors, it tries again
// a little later.
void CEchoServer::Accept(IVeskIoOperation* accept) noexcept {
    const HRESULT hr = m_listener->Accept(accept);
    if (hr == kOutOfDescriptors &&
        m_acceptFrame->CreateTimer(reinterpret_cast<uint64_t>(accept), 0, kAcceptRetryMs, 0) == S_OK)
        return;
    if (hr != 0) m_watch->Fail("the listener refused an accept (" + std::to_string(hr) + ")");
}

CEchoServer::Served* CEchoServer::ServedOn(ITavrinThread* thread) {
    auto& served = m_served[thread];
    if (!served) {
        served = std::make_unique<Served>();
        served->thread = thread;
    }
    return served.get();
}

// On the connection's thread: its thread's frame, made on first use, and an operation that reads.
void CEchoServer::Begin(Connection* c) noexcept {
    Served* on = c->on;
    HRESULT hr = on->frame ? S_OK : on->thread->CreateTavrin(this, 8, on->frame.put());
    if (hr == 0)
        hr = m_network->CreateVeskIoOperation(on->frame.get(), OP_TYPE_DEFAULT, 0, vesksdk::IidOf(c->op),
                                              vesksdk::PutVoid(c->op));
    if (hr == 0) hr = c->op->AllocIoBuffer(0, nullptr, 0, 0, kRoom, nullptr);
    if (hr == 0) {
        c->op->SetOpParam1(reinterpret_cast<uint64_t>(c));
        c->op->SetIoBuffer(0, kRoom, 1);
        hr = c->device->Read(c->op.get());
    }
    if (hr != S_OK && hr != S_FALSE) {
        m_watch->Fail("a served connection could not read (" + std::to_string(hr) + ")");
        End(c);
    }
}

// Whatever a read brought is written back; once written, the next read. Anything else is the client's
// end (or a failure the client sees).
void CEchoServer::Echo(Connection* c, uint64_t action) noexcept {
    uint32_t error = 0, transferred = 0;
    c->op->GetCompletedResult(&error, &transferred, nullptr);
    HRESULT hr = E_FAIL;
    if (error == 0 && action == IO_READ && transferred > 0) {
        c->op->SetIoBuffer(0, transferred, transferred);
        hr = c->device->Write(c->op.get(), 0);
    } else if (error == 0 && action == IO_WRITE) {
        c->op->SetIoBuffer(0, kRoom, 1);
        hr = c->device->Read(c->op.get());
    }
    if (hr != S_OK && hr != S_FALSE) End(c);
}

void CEchoServer::End(Connection* c) noexcept {
    if (!c->device) return;
    c->device->Close(0);
    c->device = nullptr;
    c->op = nullptr;
    m_closed.fetch_add(1);
    m_watch->Notify();
}

// On the thread itself, so that nothing of this server runs there any more afterwards.
void CEchoServer::EndThread(Served* served) noexcept {
    // The listener's thread stopped adding connections before this request was sent.
    for (auto& c : served->connections) {
        if (c->device) {
            c->device->Close(0);
            c->device = nullptr;
        }
        c->op = nullptr;
    }
    if (served->frame) served->frame->Shutdown();
    served->frame = nullptr;
}

}  // namespace host
