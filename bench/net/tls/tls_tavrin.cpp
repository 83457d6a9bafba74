// The TLS benchmark's framework side: the TLS socket of ssl.so over the socket plug-in, on one frame thread.
//   serve-bulk:       a TLS listener takes one connection and reads it to its end; prints the bytes and the
//                     time from the first to the last byte;
//   serve-handshakes: a TLS listener accepts until its input ends; each accepted socket is read until the
//                     client leaves, then closed; prints the count;
//   send:             connects to localhost:port, writes --bytes in writes of 1 MiB (two in flight), then
//                     closes with close_notify; prints the bytes and the time from the first write to the
//                     last completion;
//   handshakes:       connects to localhost:port, one full handshake after the other for --seconds, each
//                     closed at once; prints the count and the time.
// Servers print "ready <port>" first. The client verifies the server against --ca (the "ssl_ca_file"
// setting).
//
//   tls_tavrin --engine port|apc --mode M --pfx FILE --ca FILE [--port P] [--bytes N] [--seconds S]

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

#include "../common/tavrin_server.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace {

constexpr uint32_t kGo = 9999;  // posted to the frame: the run starts on its thread
constexpr uint32_t kChunk = 1u << 20;
constexpr uint32_t kReadRoom = 256u * 1024;
constexpr int kWritesInFlight = 2;
// Accept operations kept waiting in serve-handshakes; serve-bulk uses one.
constexpr int kAccepts = 2;

struct Options {
    std::string engine, mode, pfx, ca;
    uint16_t port = 0;
    uint64_t bytes = 0;
    double seconds = 1.0;
};

// The monotonic clock is not moved by changes of the system time. 3 s and 5 ns give 3000000005.
uint64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

[[noreturn]] void Fail(const std::string& what, long code = 0) {
    std::fprintf(stderr, "FAILED: %s (%ld)\n", what.c_str(), code);
    std::fflush(stderr);
    std::_Exit(1);  // the core's threads are running: no exit handler
}

// Callers go on with either code and wait for the completion in OnMessage; another code ends the
// run.
bool Started(HRESULT hr) { return hr == S_OK || hr == S_FALSE; }

// Runs all four modes as a chain of messages: kGo starts the first operations, and the handler of
// each completion starts what follows. Setup has to come before Listen and before kGo is posted.
// From then on the frame's thread owns the state; main reads the atomic count at any time, and the
// other figures after WaitFinished.
class CTlsBench final
    : public vesksdk::CComObject<CTlsBench, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // The network, thread and frame are plain pointers that main keeps alive until the process
    // ends.
    void Setup(const Options& options, IVeskNetwork* network, ITavrinThread* thread, ITavrin* frame) {
        m_options = options;
        m_network = network;
        m_thread = thread;
        m_frame = frame;
        std::ifstream in(options.pfx, std::ios::binary);
        m_pfx.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // A missing file and an empty one both end here. Client modes load the file too, so they
        // need a valid path.
        if (m_pfx.empty()) Fail("no certificate file " + options.pfx);
    }
    // Serving modes: the listener is bound before the port is printed.
    uint16_t Listen() {
        // Runs on main's thread before kGo is posted, so m_listener is in place when the frame's
        // thread first uses it. The accepts themselves start in Go.
        CInterfacePtr<IVeskTcpSocketListener> lower;
        if (m_network->CreateVeskTcpSocketListener(vesksdk::MakeStringPair(""), lower.put()) != S_OK)
            Fail("no TCP listener");
        m_listener = NewTls(lower.get());
        // The certificate is given before the listener opens, so no connection can arrive without
        // one.
        if (m_listener->SetCryptContext(vesksdk::MakeStringPair(""), nullptr, vesksdk::MakeStringPair(m_pfx),
                                        vesksdk::MakeStringPair("")) != S_OK)
            Fail("the certificate was refused");
        if (m_listener->Open(m_thread, VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP) != S_OK)
            Fail("the listener did not open");
        CInterfaceQIPtr<IVeskTcpSocketListener> face(m_listener.get());
        if (!face || face->Bind(vesksdk::MakeStringPair("127.0.0.1"), 0, 0, nullptr) != S_OK)
            Fail("Bind refused");
        // Bind was given port 0, so the port in use has to be read back for the ready line.
        uint16_t port = 0;
        if (m_listener->GetSockAddress(nullptr, nullptr, &port, nullptr) != S_OK || port == 0)
            Fail("no listening port");
        return port;
    }

    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message == kGo) {
            Go();
            return S_OK;
        }
        if (message == MSG_REQUEST) return E_NOTIMPL;  // the trust store judges the server
        if (message != MSG_IOCOMPLETE || object == nullptr) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        // This reference keeps the operation alive through the handler, also when ReadDone erases
        // the map entry that held it.
        CInterfaceQIPtr<IVeskIoOperation> op(*object);
        if (!op) Fail("a completion without operation");
        uint32_t error = 0, transferred = 0;
        op->GetCompletedResult(&error, &transferred, nullptr);
        switch (lparam2) {
            case IO_ACCEPT:
                Accepted(op.get(), error);
                break;
            case IO_READ:
                ReadDone(op.get(), error, transferred);
                break;
            case IO_CONNECT:
                Connected(error);
                break;
            case IO_WRITE:
                Written(op.get(), error);
                break;
            default:
                Fail("an unexpected completion", static_cast<long>(lparam2));
        }
        return S_OK;
    }

    void WaitFinished() {
        // wait(false) sleeps while the flag is still false and returns at once if it changed after
        // the load, so a notification in between is not lost.
        for (bool seen; !(seen = m_finished.load());) m_finished.wait(seen);
    }
    // Atomic because main reads it in serve-handshakes while the frame's thread may still be
    // adding.
    uint64_t Count() const { return m_count.load(); }
    // A plain value: main reads it after WaitFinished, and what was written before the flag was
    // set is then visible.
    uint64_t Bytes() const { return m_bytes; }
    // The comparison keeps the unsigned difference from wrapping and gives 0 when nothing was
    // timed. Stamps of 2000000000 and 3500000000 give 1.5.
    double Seconds() const { return m_last > m_first ? static_cast<double>(m_last - m_first) / 1e9 : 0.0; }

private:
    // With a null lower a plain TCP socket is made and wrapped, for clients; Listen passes its TCP
    // listener instead.
    CInterfacePtr<ISsl> NewTls(IUnknown* lower) {
        // Declared outside the branch so that the socket behind lower lives until the TLS socket
        // has been made.
        CInterfacePtr<IVeskTcpSocket> tcp;
        if (lower == nullptr) {
            if (m_network->CreateVeskTcpSocket(tcp.put()) != S_OK) Fail("no TCP socket");
            lower = tcp.get();
        }
        void* made = nullptr;
        if (const HRESULT hr = m_network->CreateVeskPtlSocket(vesksdk::MakeStringPair("ssl"), &lower,
                                                              vesksdk::MakeStringPair("tls"), &made);
            hr != S_OK || made == nullptr)
            Fail("no TLS socket", hr);
        return CInterfacePtr<ISsl>(static_cast<ISsl*>(made), false);
    }
    // A room of 0 leaves out the buffer, for accepts and connects. The operation is made on
    // m_frame, whose sink is this object, so its completion comes to OnMessage.
    CInterfacePtr<IVeskIoOperation> NewOp(uint32_t room) {
        CInterfacePtr<IVeskNetIoOperation> op;
        if (m_network->CreateVeskIoOperation(m_frame, 0, 0, IID_IVeskNetIoOperation, vesksdk::PutVoid(op)) !=
            S_OK)
            Fail("no operation");
        if (room != 0 && op->AllocIoBuffer(0, nullptr, 0, 0, room, nullptr) != S_OK) Fail("no buffer");
        return CInterfacePtr<IVeskIoOperation>(op.get());
    }
    void Read(ISsl* ssl, IVeskIoOperation* op) {
        // The same operation serves read after read, so its range is set to the full room again
        // each time.
        op->SetIoBuffer(0, kReadRoom, 1);
        if (const HRESULT hr = ssl->Read(op); !Started(hr)) Fail("Read refused", hr);
    }

    // Runs on the frame's thread, in answer to kGo, and the mode is checked here, not in Parse.
    void Go() {
        if (m_options.mode == "serve-bulk" || m_options.mode == "serve-handshakes") {
            CInterfaceQIPtr<IVeskTcpSocketListener> face(m_listener.get());
            // A bulk run measures one connection. For handshakes a second accept stays waiting
            // while the first completion is handled.
            const int accepts = m_options.mode == "serve-bulk" ? 1 : kAccepts;
            for (int i = 0; i < accepts; ++i) {
                auto op = NewOp(0);
                if (face->Accept(op.get()) != S_OK) Fail("Accept refused");
            }
        } else if (m_options.mode == "send" || m_options.mode == "handshakes") {
            // For handshakes this is the start of the measured time; for send, Connected sets it
            // again.
            m_first = NowNs();
            Connect();
        } else {
            Fail("unknown mode " + m_options.mode);
        }
    }
    void Connect() {
        // A new socket for each connection, so each one brings a handshake of its own.
        m_client = NewTls(nullptr);
        if (m_client->Open(m_thread, VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP) != S_OK)
            Fail("the client did not open");
        CInterfaceQIPtr<IVeskTcpSocket> tcp(m_client.get());
        auto op = NewOp(0);
        if (const HRESULT hr =
                tcp->Connect(vesksdk::MakeStringPair("localhost"), m_options.port, 0, op.get(), 30000);
            !Started(hr))
            Fail("Connect refused", hr);
    }
    void Connected(uint32_t error) {
        // One failed handshake ends the whole client run, so the printed count holds successful
        // ones.
        if (error != 0) Fail("a handshake failed", error);
        if (m_options.mode == "handshakes") {
            m_count.fetch_add(1);
            m_client->Close(0);
            m_client = nullptr;
            // Stamped after the close, so the time covers the closing as well.
            m_last = NowNs();
            // Checked after a handshake, so at least one is made even with --seconds 0. With 1.0,
            // one that ends at 0.999 starts another, and the printed time is the real one.
            if (static_cast<double>(m_last - m_first) / 1e9 < m_options.seconds) {
                Connect();
            } else {
                Finish();
            }
            return;
        }
        // A read stays pending: what the server sends (tickets) is taken in, so the close is a clean one.
        m_clientRead = NewOp(kReadRoom);
        Read(m_client.get(), m_clientRead.get());
        // Set anew so that the connect and the handshake are left out of the send time.
        m_first = NowNs();
        // With 1.5 MiB to send, the first write queues 1048576 bytes and the second 524288. With 1
        // MiB the second is not started.
        for (int i = 0; i < kWritesInFlight && m_queued < m_options.bytes; ++i) Write(NewOp(kChunk).get());
    }
    // Needs m_queued below the total. m_queued grows when a write starts and m_bytes when it
    // completes; the difference is what is in flight.
    void Write(IVeskIoOperation* op) {
        const auto n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, m_options.bytes - m_queued));
        m_queued += n;
        // The last write may be shorter than the buffer, so the length is set for each write.
        op->SetIoBuffer(0, n, n);
        if (const HRESULT hr = m_client->Write(op, 0); !Started(hr)) Fail("Write refused", hr);
    }
    void Written(IVeskIoOperation* op, uint32_t error) {
        if (error != 0) Fail("a write failed", error);
        uint32_t size = 0;
        op->GetCompletedResult(nullptr, &size, nullptr);
        m_bytes += size;
        // With 3 MiB, two writes start. The first completion queues the third; the second finds
        // all queued but 2 MiB done and does nothing; the third brings m_bytes to the total and
        // ends the run. Testing m_queued alone would end it with a write still in flight.
        if (m_queued < m_options.bytes) {
            Write(op);
        } else if (m_bytes == m_options.bytes) {
            // Taken before Close, so the close is not timed.
            m_last = NowNs();
            m_client->Close(0);  // close_notify, then the connection's end
            m_client = nullptr;
            Finish();
        }
    }
    void Accepted(IVeskIoOperation* op, uint32_t error) {
        CInterfacePtr<ISsl> ssl;
        if (error != 0 || op->GetCompletedObject(0, IID_ISsl, vesksdk::PutVoid(ssl)) != S_OK || !ssl) {
            if (m_options.mode == "serve-handshakes") {  // a client that left in its handshake
                CInterfaceQIPtr<IVeskTcpSocketListener> face(m_listener.get());
                // The same operation waits again, so a failed handshake does not lower the number
                // of waiting accepts.
                if (face->Accept(op) != S_OK) Fail("Accept refused");
                return;
            }
            Fail("an accept failed", error);
        }
        // Reached after a successful accept, so clients that failed in their handshake are not
        // counted.
        m_count.fetch_add(1);
        // The socket gets a read operation of its own, because the accept operation goes back to
        // the listener.
        auto read = NewOp(kReadRoom);
        Read(ssl.get(), read.get());
        // ReadDone is given just the operation, so the entry is filed under its pointer to find
        // the socket again. The entry holds both, which keeps the key valid.
        m_served.emplace(read.get(), Served{ssl, read});
        if (m_options.mode == "serve-handshakes") {
            CInterfaceQIPtr<IVeskTcpSocketListener> face(m_listener.get());
            if (face->Accept(op) != S_OK) Fail("Accept refused");
        }
    }
    void ReadDone(IVeskIoOperation* op, uint32_t error, uint32_t transferred) {
        // The client's pending read is matched by its pointer. In the serving modes m_clientRead
        // is null and matches nothing. After an error the read is simply not renewed.
        if (op == m_clientRead.get()) {
            if (error == 0) Read(m_client.get(), op);
            return;
        }
        const auto found = m_served.find(op);
        if (found == m_served.end()) Fail("a read without its socket");
        // A reference of its own keeps the socket alive to the end of this call, past the erase.
        CInterfacePtr<ISsl> ssl = found->second.ssl;
        if (error == 0) {
            // Stamped when the first data has arrived, so the accept and the handshake are left
            // out.
            if (m_bytes == 0) m_first = NowNs();
            m_bytes += transferred;
            m_last = NowNs();
            Read(ssl.get(), op);
            return;
        }
        // The client's end: close_notify (1) or the connection's end.
        ssl->Close(0);
        m_served.erase(found);
        // serve-handshakes goes on with further clients; main ends it when the input closes.
        if (m_options.mode == "serve-bulk") Finish();
    }
    void Finish() {
        // Has to follow the last change of the figures: main reads them as soon as it sees the
        // flag.
        m_finished = true;
        m_finished.notify_all();
    }

    Options m_options;
    IVeskNetwork* m_network = nullptr;
    ITavrinThread* m_thread = nullptr;
    ITavrin* m_frame = nullptr;
    std::string m_pfx;
    // Set in the serving modes, null in the client modes.
    CInterfacePtr<ISsl> m_listener;
    CInterfacePtr<ISsl> m_client;
    CInterfacePtr<IVeskIoOperation> m_clientRead;
    // The accepted sockets by their read (frame thread only).
    struct Served {
        CInterfacePtr<ISsl> ssl;
        CInterfacePtr<IVeskIoOperation> read;
    };
    std::map<IVeskIoOperation*, Served> m_served;
    // Not atomic: the frame's thread changes them, and main reads the results after m_finished is
    // set. The two times are NowNs values.
    uint64_t m_queued = 0, m_bytes = 0, m_first = 0, m_last = 0;
    std::atomic<uint64_t> m_count{0};
    std::atomic<bool> m_finished{false};
};

Options Parse(int argc, char** argv) {
    Options o;
    // Arguments are read in pairs, so a last key without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--engine") {
            o.engine = value;
        } else if (key == "--mode") {
            o.mode = value;
        } else if (key == "--pfx") {
            o.pfx = value;
        } else if (key == "--ca") {
            o.ca = value;
        } else if (key == "--port") {
            o.port = static_cast<uint16_t>(std::atoi(value.c_str()));
        } else if (key == "--bytes") {
            o.bytes = std::strtoull(value.c_str(), nullptr, 10);
        } else if (key == "--seconds") {
            o.seconds = std::atof(value.c_str());
        } else {
            std::fprintf(stderr, "unknown argument %s\n", key.c_str());
            // Usage errors exit with 2, failures of the run with 1. The core has not started yet,
            // so a normal exit will do.
            std::exit(2);
        }
    }
    // The certificate and CA files are required in every mode, since Setup loads the first and
    // main passes the second to the server.
    if (o.engine.empty() || o.mode.empty() || o.pfx.empty() || o.ca.empty()) {
        std::fprintf(stderr,
                     "usage: %s --engine port|apc --mode serve-bulk|serve-handshakes|send|handshakes --pfx F "
                     "--ca F [--port P] [--bytes N] [--seconds S]\n",
                     argv[0]);
        std::exit(2);
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    netbench::TavrinServer server(options.engine, {{"ssl_ca_file", options.ca}});
    IVeskMessageEvents* made = nullptr;
    if (vesksdk::CreateObject<CTlsBench>(&made) != 0) Fail("no sink");
    CInterfacePtr<CTlsBench> bench(static_cast<CTlsBench*>(made), false);
    auto thread = server.NewThread();
    CInterfacePtr<ITavrin> frame;
    if (thread.thread->CreateTavrin(bench.get(), 8, frame.put()) != S_OK) Fail("no frame");
    // The frame needs its sink when it is created and the sink needs the frame, so the sink is
    // made empty and filled in here, before the first kGo.
    bench->Setup(options, server.network(), thread.thread.get(), frame.get());
    const bool serving = options.mode.rfind("serve-", 0) == 0;
    if (serving) {
        // Listen has bound the port before the line is printed, so the reader gets a port that is
        // already taken.
        std::printf("ready %u\n", bench->Listen());
        std::fflush(stdout);
    }
    // Moves the run to the frame's thread; main then just waits.
    if (frame->PostMessage(kGo, 0, 0, nullptr) != S_OK) Fail("the frame refused the start");
    // This mode does not call Finish, so WaitFinished would not return here.
    if (options.mode == "serve-handshakes") {
        // Until the driver closes the input.
        char byte;
        // The bytes themselves are ignored; the end of the input or a read error ends the loop.
        while (read(0, &byte, 1) > 0) {
        }
        std::printf("served handshakes=%llu\n", static_cast<unsigned long long>(bench->Count()));
    } else {
        bench->WaitFinished();
        if (options.mode == "serve-bulk") {
            std::printf("received bytes=%llu seconds=%.6f\n", static_cast<unsigned long long>(bench->Bytes()),
                        bench->Seconds());
        } else if (options.mode == "send") {
            std::printf("sent bytes=%llu seconds=%.6f\n", static_cast<unsigned long long>(bench->Bytes()),
                        bench->Seconds());
        } else {
            std::printf("handshakes count=%llu seconds=%.6f\n",
                        static_cast<unsigned long long>(bench->Count()), bench->Seconds());
        }
    }
    // _Exit does not flush stdio, so without this the result could be lost when the output is a
    // pipe.
    std::fflush(stdout);
    // The sockets and the core go with the process: the figures are out.
    std::_Exit(0);
}
