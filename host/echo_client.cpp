/*
 * Drives many TCP connections against an echo server and checks every byte that comes back. The
 * calling thread goes through Start, Resolve if a name must be looked up, Connect, Run and Stop,
 * and blocks on the watch between the steps. The work itself is done in completions: OnMessage
 * finds the Connection in lparam1 and calls Connected, Sent or Received. A message is done when it
 * is both written and read back in full; then Echoed sends the next or finishes. Connections are
 * spread over the frame threads by index, and each stays on its own thread.
 */
#include "echo_client.h"

#include <algorithm>
#include <cstdio>
#include <new>

#include "frame_thread.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "tcp_no_delay.h"

namespace host {

namespace {

constexpr int32_t kConnectTimeout = 30000;  // milliseconds for the whole connect, queue included
constexpr uint64_t kEndThread = 1;     // MSG_EXECUTE: a thread lets go of its connections; lparam2 its index
constexpr uint32_t kReadRoom = 65536;  // bytes one read may take

std::string Code(uint32_t code) { return std::to_string(code); }

}  // namespace

// A pure function of connection, message and offset, so the receiver recomputes what it expects
// and no copy of the sent data is kept. Adding 1 keeps index 0 from wiping out its term, and the
// different multipliers make swapped or shifted data show up. The unsigned products wrap by
// design.
uint8_t EchoByte(uint32_t c, uint32_t m, uint32_t offset) noexcept {
    uint32_t x = (c + 1) * 0x9E3779B1u ^ (m + 1) * 0x85EBCA6Bu ^ (offset + 1) * 0xC2B2AE35u;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    return static_cast<uint8_t>(x);
}

// The count must be at least 1: Resolve uses the first thread and Connect takes the index modulo
// the number of threads.
bool CEchoClients::Start(InstancesManager* manager, uint32_t engine, uint32_t count) {
    try {
        m_threads.resize(count);
    } catch (const std::bad_alloc&) {
        m_watch->Fail("out of memory");
        return false;
    }
    for (Thread& t : m_threads) {
        t.thread = StartFrameThread(manager, engine);
        if (!t.thread || t.thread->CreateTavrin(this, 8, t.frame.put()) != 0) {
            m_watch->Fail("no frame thread for the clients");
            return false;
        }
    }
    return true;
}

bool CEchoClients::Resolve(IVeskDnsResolver* resolver, const std::string& name,
                           std::vector<std::string>* addresses) {
    CInterfacePtr<IVeskNetIoOperation> op;
    HRESULT hr = m_network->CreateVeskIoOperation(m_threads.front().frame.get(), OP_TYPE_INET, 0,
                                                  vesksdk::IidOf(op), vesksdk::PutVoid(op));
    if (hr == 0) hr = op->SetHost(vesksdk::MakeStringPair(name), 0);
    if (hr == 0) hr = resolver->Commit(op.get(), COMMIT_INET);
    if (hr != 0) {
        m_watch->Fail("the resolver refused " + name + " (" + std::to_string(hr) + ")");
        return false;
    }
    if (!m_watch->WaitFor(
            [this] {
                // The flag and the addresses are written on a frame thread, so both are read under
                // the mutex.
                std::scoped_lock lock(m_mutex);
                return m_resolved;
            },
            "the look-up of " + name))
        return false;
    std::scoped_lock lock(m_mutex);
    *addresses = m_addresses;
    return true;
}

void CEchoClients::Resolved(IVeskIoOperation* op) noexcept {
    uint32_t error = 0;
    op->GetCompletedResult(&error, nullptr, nullptr);
    CInterfacePtr<IStringsStack> stack;
    if (error == 0) op->GetCompletedObject(1, vesksdk::IidOf(stack), vesksdk::PutVoid(stack));
    try {
        std::scoped_lock lock(m_mutex);
        // A failed look-up leaves the stack empty and the loop does nothing, yet m_resolved is
        // still set. The setter is emptied after each round so that it can take the next string.
        for (vesksdk::CStringSetter text(1); stack && stack->Pop(&text) == S_OK; text.Set(nullptr)) {
            m_addresses.push_back(text.Text());
        }
        m_resolved = true;
    } catch (const std::bad_alloc&) {
        error = static_cast<uint32_t>(E_OUTOFMEMORY);
    }
    if (error != 0) m_watch->Fail("the look-up failed (" + Code(error) + ")");
    m_watch->Notify();
}

bool CEchoClients::Connect(const std::string& host, uint16_t port, const std::vector<uint32_t>& messages) {
    try {
        // All connections exist before the first connect starts, so the vector does not grow while
        // completions run. They are held by pointer because their addresses travel in the
        // operations.
        for (uint32_t i = 0; i < messages.size(); ++i) {
            m_connections.push_back(std::make_unique<Connection>());
            m_connections.back()->index = i;
            m_connections.back()->messages = messages[i];
        }
    } catch (const std::bad_alloc&) {
        m_watch->Fail("out of memory");
        return false;
    }
    for (auto& owned : m_connections) {
        Connection* c = owned.get();
        // With 3 threads, connection 7 goes to thread 1. The clean-up in OnMessage uses the same
        // modulo and must change with it.
        const Thread& t = m_threads[c->index % m_threads.size()];
        // Each step runs only if the ones before it succeeded, so hr keeps the first failure for
        // the message below.
        HRESULT hr = m_network->CreateVeskTcpSocket(c->socket.put());
        if (hr == 0) hr = c->socket->Open(t.thread.get(), VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP);
        if (hr == 0) hr = SetNoDelay(c->socket.get());
        if (hr == 0)
            hr = m_network->CreateVeskIoOperation(t.frame.get(), OP_TYPE_DEFAULT, 0, vesksdk::IidOf(c->op),
                                                  vesksdk::PutVoid(c->op));
        // Two operations per connection let the write and the read be pending together. The write
        // buffer holds a whole message, while the read buffer is capped and a large message comes
        // back in several reads.
        if (hr == 0) hr = c->op->AllocIoBuffer(0, nullptr, 0, 0, m_size, nullptr);
        if (hr == 0)
            hr = m_network->CreateVeskIoOperation(t.frame.get(), OP_TYPE_DEFAULT, 0,
                                                  vesksdk::IidOf(c->readOp), vesksdk::PutVoid(c->readOp));
        if (hr == 0) hr = c->readOp->AllocIoBuffer(0, nullptr, 0, 0, std::min(m_size, kReadRoom), nullptr);
        if (hr == 0) {
            // The pointer comes back as lparam1 of each completion, which is how OnMessage finds
            // the connection.
            c->op->SetOpParam1(reinterpret_cast<uint64_t>(c));
            c->readOp->SetOpParam1(reinterpret_cast<uint64_t>(c));
            hr = c->socket->Connect(vesksdk::MakeStringPair(host), port, 0, c->op.get(), kConnectTimeout);
        }
        SamplePeak();
        // The others still try: the run's summary counts every connection that could not connect.
        if (hr != 0) {
            ConnectFailed("connection " + std::to_string(c->index) + " could not connect (" +
                          std::to_string(hr) + ")");
        }
    }
    const size_t all = m_connections.size();
    // Every connection is counted once, as connected or as failed, either here or in Connected. A
    // path that counted neither would leave this wait to the watch.
    if (!m_watch->WaitFor([&] { return m_connected.load() + m_connectsFailed.load() == all; },
                          "the clients to connect"))
        return false;
    if (m_connectsFailed.load() == 0) return true;
    std::scoped_lock lock(m_mutex);
    m_watch->Fail(m_firstConnectFailure);
    return false;
}

void CEchoClients::ConnectFailed(const std::string& what) noexcept {
    {
        // Only the first failure's text is kept. Copying it may throw, which must not leave a
        // noexcept function, and the count below has to rise even then or Connect would wait for a
        // connection that already failed.
        std::scoped_lock lock(m_mutex);
        if (m_firstConnectFailure.empty()) {
            try {
                m_firstConnectFailure = what;
            } catch (...) {
            }
        }
    }
    m_connectsFailed.fetch_add(1);
    m_watch->Notify();
}

void CEchoClients::SamplePeak() noexcept {
    int32_t count = 0;
    if (m_links->GetCount(&count) != 0) return;
    int32_t seen = m_peak.load();
    // Raises the peak without a lock. A failed exchange reloads seen: with a count of 8 and a peak
    // of 5, another thread storing 9 first makes the exchange fail, and the loop ends since 8 is
    // not above 9.
    while (count > seen && !m_peak.compare_exchange_weak(seen, count)) {
    }
}

void CEchoClients::Connected(Connection* c) noexcept {
    uint32_t error = 0;
    c->op->GetCompletedResult(&error, nullptr, nullptr);
    SamplePeak();
    if (error != 0) {
        ConnectFailed("connection " + std::to_string(c->index) + ": connect failed (" + Code(error) + ")");
        return;
    }
    m_connected.fetch_add(1);
    m_watch->Notify();
}

bool CEchoClients::Run() {
    // From here on each connection's own thread carries it; this thread touches none of them again.
    for (auto& c : m_connections) {
        // Must not reach Send: Echoed compares after incrementing, so with 0 messages the count
        // would go to 1 and miss the end.
        if (c->messages == 0) {
            Finish(c.get());
        } else {
            Send(c.get());
        }
    }
    return m_watch->WaitFor([this] { return m_finished.load() == m_connections.size(); },
                            "the echoes to come back");
}

void CEchoClients::Send(Connection* c) noexcept {
    void* data = nullptr;
    HRESULT hr = c->op->GetIoBufferObject(0, nullptr, &data);
    if (hr == 0 && data != nullptr) {
        auto* bytes = static_cast<uint8_t*>(data);
        for (uint32_t i = 0; i < m_size; ++i) bytes[i] = EchoByte(c->index, c->sent, i);
        // Reset before Write, because on the first message this runs on the caller's thread and
        // the completion may arrive before Write returns.
        c->received = 0;
        c->written = false;
        c->op->SetIoBuffer(0, m_size, m_size);
        hr = c->socket->Write(c->op.get(), 0);
    }
    if (hr != S_OK && hr != S_FALSE) return Lost(c, "write", static_cast<uint32_t>(hr), 0);
    // The read starts without waiting for the write to complete, so a server that echoes as it
    // receives is not held up by unread data.
    Read(c);
}

void CEchoClients::Read(Connection* c) noexcept {
    // Never asks for more than the buffer holds or the message still lacks: of 100,000 bytes the
    // first read takes up to 65,536, and if it fills, the next up to 34,464.
    c->readOp->SetIoBuffer(0, std::min(m_size - c->received, kReadRoom), 1);
    const HRESULT hr = c->socket->Read(c->readOp.get());
    if (hr != S_OK && hr != S_FALSE) Lost(c, "read", static_cast<uint32_t>(hr), c->received);
}

void CEchoClients::Sent(Connection* c) noexcept {
    uint32_t error = 0, transferred = 0;
    c->op->GetCompletedResult(&error, &transferred, nullptr);
    if (error != 0 || transferred != m_size) return Lost(c, "write", error, transferred);
    c->written = true;
    // The write and the last read may complete in either order. Whichever comes second sees the
    // other's mark and moves on, so Echoed runs once per message. The marks need no lock, as both
    // completions run on the connection's thread.
    if (c->received == m_size) Echoed(c);
}

void CEchoClients::Received(Connection* c) noexcept {
    uint32_t error = 0, transferred = 0;
    c->readOp->GetCompletedResult(&error, &transferred, nullptr);
    // Zero bytes without an error means that the server closed its side too early. The upper bound
    // keeps received from passing m_size, on which the subtraction in Read depends.
    if (error != 0 || transferred == 0 || transferred > m_size - c->received)
        return Lost(c, "read", error, c->received + transferred);
    void* data = nullptr;
    if (c->readOp->GetIoBufferObject(0, nullptr, &data) != 0 || data == nullptr)
        return Lost(c, "read", static_cast<uint32_t>(E_POINTER), c->received);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < transferred; ++i) {
        // The offset counts from the start of the message, not of the buffer: after 65,536 bytes
        // received, bytes[0] of the next read is byte 65,536.
        const uint32_t offset = c->received + i;
        const uint8_t expected = EchoByte(c->index, c->sent, offset);
        if (bytes[i] != expected) {
            char what[160];
            snprintf(what, sizeof what, "connection %u, message %u: byte %u came back as 0x%02x, sent 0x%02x",
                     c->index, c->sent, offset, bytes[i], expected);
            m_watch->Fail(what);
            // No further read is started, so the connection stops at the first wrong byte.
            return;
        }
    }
    c->received += transferred;
    m_watch->Step();
    // As long as bytes are missing only the read goes on. If the write is still pending after the
    // last byte, Sent makes the next move.
    if (c->received < m_size) return Read(c);
    if (c->written) Echoed(c);
}

// Written and back in full: the next message.
void CEchoClients::Echoed(Connection* c) noexcept {
    // sent is the index of the current message until here. With 3 messages it goes from 2 to 3
    // after the last echo, which ends the connection.
    if (++c->sent == c->messages) return Finish(c);
    Send(c);
}

void CEchoClients::Finish(Connection* c) noexcept {
    c->socket->Close(0);  // the server sees the end and closes its side
    m_finished.fetch_add(1);
    m_watch->Notify();
}

// A lost connection is not counted as finished, so the run ends through the watch's failure and
// not through Run's count.
void CEchoClients::Lost(Connection* c, const char* step, uint32_t error, uint32_t transferred) noexcept {
    char what[200];
    snprintf(what, sizeof what,
             "connection %u lost at message %u of %u: %s ended with %u after %u of %u bytes", c->index,
             c->sent, c->messages, step, error, transferred, m_size);
    m_watch->Fail(what);
}

void CEchoClients::Stop() {
    // Set first, so that completions arriving during the clean-up are ignored and no new message
    // is sent.
    m_stopping = true;
    for (size_t i = 0; i < m_threads.size(); ++i) {
        if (m_threads[i].thread) RunOnThread(m_threads[i].thread.get(), this, kEndThread, i);
    }
    // Both vectors may be emptied only after every thread has run its end step, because that step
    // reads them.
    m_threads.clear();
    m_connections.clear();
}

HRESULT CEchoClients::OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                                IUnknown** object) noexcept {
    // Handled ahead of the m_stopping test, since Stop sets that flag before it asks for this
    // step.
    if (message == MSG_EXECUTE && lparam1 == kEndThread) {
        // On the thread itself, so that nothing of these clients runs there afterwards.
        Thread& t = m_threads[lparam2];
        for (auto& c : m_connections) {
            // Only this thread's connections are touched: with 3 threads, index 1 takes
            // connections 1, 4, 7 and so on.
            if (c->index % m_threads.size() != lparam2) continue;
            if (c->socket) c->socket->Close(0);
            c->socket = nullptr;
            c->op = nullptr;
            c->readOp = nullptr;
        }
        // The frame is shut down after the operations created on it are released.
        if (t.frame) t.frame->Shutdown();
        t.frame = nullptr;
        return S_OK;
    }
    if (message != MSG_IOCOMPLETE || object == nullptr || *object == nullptr)
        return message == MSG_STATE ? S_OK : E_NOTIMPL;
    if (m_stopping) return S_OK;
    // Sorted out before the cast below, because Resolve stores no Connection pointer in its
    // operation.
    if (lparam2 == IO_RESOLVE) {
        CInterfaceQIPtr<IVeskIoOperation> op(*object);
        if (op) Resolved(op.get());
        return S_OK;
    }
    auto* c = reinterpret_cast<Connection*>(lparam1);
    if (c == nullptr) return S_OK;
    if (lparam2 == IO_CONNECT) {
        Connected(c);
    } else if (lparam2 == IO_WRITE) {
        Sent(c);
    } else if (lparam2 == IO_READ) {
        Received(c);
    }
    return S_OK;
}

}  // namespace host
