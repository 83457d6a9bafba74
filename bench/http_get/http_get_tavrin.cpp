// The framework's side of the HTTP GET benchmark: C keep-alive connections to 127.0.0.1:PORT through the
// "http" message socket on one frame thread; each completed reply (a Read of size 1: head and whole body)
// sends the next GET. Prints "gets=N seconds=S" for the measured window; a reply other than 200, a failed
// operation or a closed connection fails.
//
//   http_get_tavrin --port P [--connections C] [--seconds S] [--warmup S] [--engine port|apc]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../net/common/tavrin_server.h"
#include "tavrin/codes.h"
#include "tavrin/net_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace {

// Measures GETs per second through message sockets whose completions arrive at a sink object
// attached to a frame. main builds a TCP socket, an http socket over it and an operation for each
// link, gives them to the sink and posts kGo. OnMessage then starts the connects, and a completed
// connect or read leads to the next request and read on the same link. Meanwhile main sleeps,
// samples the reply counter around the window, and checks for a recorded failure before it closes
// the links.
constexpr uint32_t kGo = 9999;  // posted to the frame: the connects start on its thread
constexpr uint32_t kWholeReply = 1;
constexpr int32_t kConnectTimeoutMs = 5000;
constexpr std::string_view kOk = "200";

// One connection: its socket and the one operation that serves the connect and then each read in
// turn, so a link has a single operation in flight.
struct Link {
    CInterfacePtr<INet> net;
    CInterfacePtr<IVeskIoOperation> op;
};

class CGetBench final
    : public vesksdk::CComObject<CGetBench, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Takes no lock, so it has to run before kGo is posted; main does it in that order.
    void Setup(std::vector<Link> links, uint16_t port) {
        m_links = std::move(links);
        m_port = port;
    }
    // Relaxed order is enough here and in the increment, as the number stands alone and publishes
    // no other data.
    uint64_t Gets() const { return m_gets.load(std::memory_order_relaxed); }
    const char* Failed() const { return m_failed.load(); }
    void Stop() { m_stop.store(true); }
    // The links leave under the lock, so a completion still arriving finds none.
    std::vector<Link> Take() {
        std::lock_guard lock(m_linksLock);
        // The return value is built before the guard is destroyed, so the move happens under the
        // lock. It leaves m_links empty, and the index check in OnMessage then turns late
        // completions away.
        return std::move(m_links);
    }

    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        std::lock_guard lock(m_linksLock);
        if (message == kGo) {
            for (size_t i = 0; i < m_links.size(); ++i) {
                CInterfaceQIPtr<IVeskTcpSocket> tcp(m_links[i].net.get());
                const HRESULT hr = tcp ? tcp->Connect(vesksdk::MakeStringPair("127.0.0.1"), m_port, 0,
                                                      m_links[i].op.get(), kConnectTimeoutMs)
                                       : E_NOINTERFACE;
                // S_FALSE is accepted beside S_OK here and for Read. A link that fails is
                // recorded, and the loop still starts the others.
                if (hr != S_OK && hr != S_FALSE) Fail("connect refused");
            }
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE || object == nullptr || *object == nullptr) return E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(*object);
        if (!op) return E_NOTIMPL;
        uint64_t index = 0;
        // Gives back the index that main stored with SetOpParam1, which is how a completion finds
        // its link.
        op->GetOpParams(nullptr, &index, nullptr);
        if (index >= m_links.size()) return E_NOTIMPL;
        uint32_t error = 0;
        op->GetCompletedResult(&error, nullptr, nullptr);
        // The comma expression records the failure and still returns S_OK. No new request follows,
        // so this link goes idle while the others continue until main looks at Failed.
        if (error != 0) return Fail("an operation failed"), S_OK;
        if (lparam2 == IO_READ) {
            CInterfacePtr<INetmsg> reply;
            tagSTRING status{};
            if (op->GetCompletedObject(1, IID_INetmsg, vesksdk::PutVoid(reply)) != S_OK || !reply ||
                reply->GetStartLine(&status, nullptr, nullptr) != S_OK || vesksdk::ViewOf(status) != kOk)
                return Fail("a reply other than 200"), S_OK;
            m_gets.fetch_add(1, std::memory_order_relaxed);
        } else if (lparam2 != IO_CONNECT) {
            return Fail("an unexpected completion"), S_OK;
        }
        // Reached after a connect and after a good reply alike, so the first request and the later
        // ones take the same path. Once Stop was called, the link is left idle.
        if (!m_stop.load()) Next(m_links[index]);
        return S_OK;
    }

private:
    // Keeps only the pointer, so what must outlive the object; the callers pass string literals. A
    // later failure replaces an earlier one.
    void Fail(const char* what) { m_failed.store(what); }
    // Called by OnMessage with m_linksLock held. The request and the read size are set before
    // Read, whose completion returns to OnMessage as IO_READ and closes the cycle.
    void Next(Link& link) {
        if (link.net->Request(vesksdk::MakeStringPair("GET"), vesksdk::MakeStringPair("/"), nullptr,
                              nullptr) != S_OK ||
            link.op->SetIoBufferSize(kWholeReply) != S_OK) {
            Fail("the request was refused");
            return;
        }
        const HRESULT hr = link.net->Read(link.op.get());
        if (hr != S_OK && hr != S_FALSE) Fail("the read was refused");
    }

    std::recursive_mutex m_linksLock;  // a completion may come inside a call made from a callback
    std::vector<Link> m_links;
    uint16_t m_port = 0;
    std::atomic<uint64_t> m_gets{0};
    std::atomic<const char*> m_failed{nullptr};
    std::atomic<bool> m_stop{false};
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    size_t connections = 1;
    double seconds = 3;
    double warmup = 0.5;
    std::string engine = "port";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--port") port = std::atoi(argv[i + 1]);
        if (key == "--connections") connections = static_cast<size_t>(std::atoi(argv[i + 1]));
        if (key == "--seconds") seconds = std::atof(argv[i + 1]);
        if (key == "--warmup") warmup = std::atof(argv[i + 1]);
        if (key == "--engine") engine = argv[i + 1];
    }
    // The upper bound matters because the port is later cast to uint16_t: 65616 would silently
    // become 80.
    if (port <= 0 || port > 65535 || connections < 1) netbench::Fail("usage");
    {
        // Declared first in this block, so it is destroyed last, after the frame, the sink and the
        // thread that were made with it.
        netbench::TavrinServer server(engine);
        IVeskMessageEvents* made = nullptr;
        if (vesksdk::CreateObject<CGetBench>(&made) != 0) netbench::Fail("no sink");
        CInterfacePtr<CGetBench> bench(static_cast<CGetBench*>(made), false);
        auto thread = server.NewThread();
        CInterfacePtr<ITavrin> frame;
        if (thread.thread->CreateTavrin(made, 8, frame.put()) != 0) netbench::Fail("no frame");
        std::vector<Link> links(connections);
        for (size_t i = 0; i < connections; ++i) {
            CInterfacePtr<IVeskTcpSocket> lower;
            if (server.network()->CreateVeskTcpSocket(lower.put()) != 0) netbench::Fail("no TCP socket");
            IUnknown* lowerUnknown = lower.get();
            if (server.network()->CreateVeskPtlSocket(vesksdk::MakeStringPair("http"), &lowerUnknown,
                                                      vesksdk::MakeStringPair("tcp/1.1"),
                                                      vesksdk::PutVoid(links[i].net)) != 0 ||
                !links[i].net)
                netbench::Unavailable("no http message socket (program/http.so)");
            if (links[i].net->Open(thread.thread.get(), VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP) !=
                0)
                netbench::Fail("Open");
            if (server.network()->CreateVeskIoOperation(frame.get(), OP_TYPE_DEFAULT, 0,
                                                        vesksdk::IidOf(links[i].op),
                                                        vesksdk::PutVoid(links[i].op)) != 0)
                netbench::Fail("no operation");
            // i is also the link's position in the vector, and moving the vector into Setup keeps
            // that order.
            links[i].op->SetOpParam1(i);
        }
        bench->Setup(std::move(links), static_cast<uint16_t>(port));
        if (frame->PostMessage(kGo, 0, 0, nullptr) != 0) netbench::Fail("the frame took no message");
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
        const uint64_t before = bench->Gets();
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const uint64_t gets = bench->Gets() - before;
        const double window = Seconds(std::chrono::steady_clock::now() - from);
        (void)start;
        // Stopping comes before closing, so that a completion arriving in between starts no new
        // request.
        bench->Stop();
        // Read before the links are closed, so a completion with an error caused by Close can't
        // fail a good run.
        if (const char* failed = bench->Failed()) netbench::Fail(failed);
        if (gets == 0) netbench::Fail("no reply inside the window");
        std::printf("gets=%llu seconds=%.3f\n", static_cast<unsigned long long>(gets), window);
        // Take holds the lock only while it moves the vector out, so Close runs without it. The
        // returned vector lives until the loop ends, and the links are released after the last
        // Close.
        for (Link& link : bench->Take()) link.net->Close(0);
        frame->Shutdown();
        // The frame's reference is dropped before its thread is ended.
        frame = nullptr;
        thread.End();
    }
    return 0;
}
