// The framework's side of the pacing benchmark: the UDP service of the application-service library over a
// socket of the socket plug-in, fed through its built-in layer's Write (one peer, queue 0) with 64 writes in
// flight, each written again as it completes. The service's own thread paces them.
//
//   udp_pace_tavrin --engine port|apc --point 10|100|1000 [--seconds S] [--warmup S]

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../common/tavrin_server.h"
#include "tavrin/codes.h"
#include "tavrin/quarn_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/string_pair.h"
#include "udp_pace_receiver.h"

namespace {

// Keeps a fixed set of writes circulating through the service's UDP layer and measures what
// reaches the plain receiver. Main binds the socket through the frame, builds the service and its
// layer on it, and starts each operation once; from then on CSender::OnMessage reissues every
// write as it completes. The warmup and the measured window are plain sleeps in main. Shutdown
// depends on order: Stop ends the reissuing, Drained waits for the outstanding writes, and only
// then are the service, layer, operations, socket and frame taken down.
constexpr size_t kInFlight = 64;

// The frame's sink: the bind, then every write, which goes out again while the run lasts.
class CSender final
    : public vesksdk::CComObject<CSender, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Handles bind and write completions under m_mutex, which main also takes through Bound,
    // Drained and Stop. A write completion either goes out again or, once the run has stopped,
    // gives up its place in inFlight. State messages are accepted and ignored.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE || object == nullptr) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(*object);
        uint32_t error = 0;
        op->GetCompletedResult(&error, nullptr, nullptr);
        std::unique_lock lock(m_mutex);
        if (lparam2 == IO_BIND) {
            // 0 means still pending, 1 bound, 2 failed, so Bound can tell a failure from a bind
            // that has not finished.
            m_bound = error == 0 ? 1 : 2;
            m_changed.notify_all();
            return S_OK;
        }
        if (lparam2 != IO_WRITE) return E_NOTIMPL;
        // A failed write is not counted as sent, but it is reissued like the others while the run
        // lasts.
        if (error == 0) ++sent;
        if (!running || !layer) {
            --inFlight;
            m_changed.notify_all();
            return S_OK;
        }
        op->SetIoBuffer(0, UP_DATAGRAM, UINT32_MAX);
        // The local reference keeps the layer alive once the lock is gone. Unlocking first matters
        // because the mutex is not recursive: a completion delivered from inside Write would
        // otherwise block on it.
        CInterfacePtr<IVeskUdpSocket> target = layer;
        lock.unlock();
        target->Write(op.get(), 0);
        return S_OK;
    }
    bool Bound() {
        std::unique_lock lock(m_mutex);
        // The predicate is checked before sleeping, so a bind that completed earlier is not
        // missed. On timeout m_bound is still 0 and the result is false.
        m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_bound != 0; });
        return m_bound == 1;
    }
    // Call Stop first: while running is true, completed writes are reissued and inFlight does not
    // fall.
    bool Drained() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return inFlight == 0; });
    }
    void Stop() {
        std::scoped_lock lock(m_mutex);
        running = false;
    }

    CInterfacePtr<IVeskUdpSocket> layer;
    bool running = true;
    size_t inFlight = 0;
    // Changed under the lock by completions; main reads it after Drained, when no write is left to
    // change it.
    uint64_t sent = 0;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_bound = 0;
};

// CPU seconds of the service's send thread, from its name.
double SendThreadCpu() {
    double seconds = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            // Skips the "." and ".." entries; the rest are thread ids.
            if (entry->d_name[0] == '.') continue;
            const std::string task = std::string("/proc/self/task/") + entry->d_name;
            std::string name;
            std::getline(std::ifstream(task + "/comm"), name);
            // A prefix match, so the times of several threads whose names begin this way are added
            // together.
            if (name.rfind("quarn-send", 0) != 0) continue;
            std::string stat;
            std::getline(std::ifstream(task + "/stat"), stat);
            // The name sits in parentheses and may itself hold spaces or parentheses, so parsing
            // starts after the last one.
            const size_t close = stat.rfind(')');
            std::vector<std::string> fields;
            std::string field;
            // Starting two past the parenthesis skips the space, and running up to size() itself
            // flushes the last field. The first token is the state, field 3 of the line, at index
            // 0; field 14 is therefore index 11. With 100 ticks a second, 200 user and 50 system
            // ticks add 2.5 s.
            for (size_t i = close + 2; i <= stat.size(); ++i) {
                if (i == stat.size() || stat[i] == ' ') {
                    fields.push_back(field);
                    field.clear();
                } else {
                    field += stat[i];
                }
            }
            // utime and stime: fields 14 and 15 of the line, 12 and 13 after the name.
            if (fields.size() > 12)
                seconds += (std::stod(fields[11]) + std::stod(fields[12])) / sysconf(_SC_CLK_TCK);
        }
        closedir(dir);
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const sb_options o = sb_start(argc, argv);
    const unsigned obw = up_point(o.point);
    up_receiver receiver;
    up_receiver_start(&receiver);
    // Declared outside the block because the rows are printed after the server and its thread are
    // gone.
    uint64_t sent = 0;
    double p50 = 0, p99 = 0, cpu = 0;
    uint64_t arrivals = 0;
    {
        netbench::TavrinServer server(o.engine);
        netbench::TavrinServer::FrameThread ft = server.NewThread();
        IVeskNetwork* network = server.network();
        CInterfacePtr<CSender> sender(new CSender());
        CInterfacePtr<ITavrin> frame;
        if (ft.thread->CreateTavrin(sender.get(), 8, frame.put()) != 0) sb_fail("no frame");
        CInterfacePtr<IVeskUdpSocket> socket;
        if (network->CreateVeskUdpSocket(socket.put()) != 0 ||
            socket->Open(ft.thread.get(), VESK_AF_INET, VESK_SOCK_DGRAM, VESK_IPPROTO_UDP) != 0)
            sb_fail("no UDP socket");
        CInterfacePtr<IVeskIoOperation> bind;
        frame->CreateVeskIoOperation(0, 0, bind.put());
        // The bind completes through the sink, so main waits in Bound before it builds the service
        // on this socket.
        if (!bind || socket->Bind(vesksdk::MakeStringPair("127.0.0.1"), 0, 0, bind.get()) != 0 ||
            !sender->Bound())
            sb_fail("the UDP socket cannot bind");
        bind = CInterfacePtr<IVeskIoOperation>();
        const std::string options = "obw=" + std::to_string(obw);
        IVeskRawSocket* raw = socket.get();
        CInterfacePtr<IQuarn> service;
        if (network->CreateAppService(vesksdk::MakeStringPair("com.app.quarn"), &raw,
                                      vesksdk::MakeStringPair(options), nullptr,
                                      reinterpret_cast<void**>(service.put())) != 0)
            netbench::Unavailable("no application service");
        CInterfacePtr<IVeskMessageEvents> made;
        if (service->CreateVeskQuarnSocketLayer(vesksdk::MakeStringPair(""), nullptr,
                                                vesksdk::MakeStringPair("udp"), made.put()) != 0 ||
            made->QueryInterface(IID_IVeskUdpSocket, reinterpret_cast<void**>(sender->layer.put())) != 0 ||
            sender->layer->Open(ft.thread.get(), 0, 0, 0) != 0 || service->Invoke(kQuarnStart) != 0)
            sb_fail("no UDP layer");
        std::vector<CInterfacePtr<IVeskNetIoOperation>> ops(kInFlight);
        std::string payload(UP_DATAGRAM, 't');
        for (auto& op : ops) {
            if (network->CreateVeskIoOperation(frame.get(), 0, 0, IID_IVeskNetIoOperation,
                                               reinterpret_cast<void**>(op.put())) != 0 ||
                op->AllocIoBuffer(0, payload.data(), 0, UP_DATAGRAM, UP_DATAGRAM, nullptr) != 0 ||
                op->SetIoBuffer(0, UP_DATAGRAM, UINT32_MAX) != 0 ||
                op->SetPeerAddress(0, vesksdk::MakeStringPair("127.0.0.1"), nullptr, receiver.port,
                                   VESK_AF_INET) != 0)
                sb_fail("no write operation");
        }
        // Set before the first write is issued. Each operation holds its place through all its
        // reissues, so the count stays at 64 until Stop.
        sender->inFlight = kInFlight;
        for (auto& op : ops) sender->layer->Write(op.get(), 0);
        // Splits fractional seconds for nanosleep: 1.5 becomes 1 s and 500,000,000 ns.
        struct timespec w = {
            static_cast<time_t>(o.warmup),
            static_cast<long>((o.warmup - static_cast<double>(static_cast<time_t>(o.warmup))) * 1e9)};
        nanosleep(&w, nullptr);
        const uint64_t from = up_realtime();
        const double cpuFrom = SendThreadCpu();
        struct timespec s = {
            static_cast<time_t>(o.seconds),
            static_cast<long>((o.seconds - static_cast<double>(static_cast<time_t>(o.seconds))) * 1e9)};
        nanosleep(&s, nullptr);
        const uint64_t until = up_realtime();
        // CPU time is cumulative, so the earlier reading is subtracted: 0.5 s used over a 10 s
        // window gives 5 percent.
        cpu = (SendThreadCpu() - cpuFrom) * 100.0 / o.seconds;
        sender->Stop();
        // Drained returns false after 30 seconds, and the run then fails instead of tearing down
        // objects with writes outstanding.
        if (!sender->Drained()) sb_fail("writes did not complete");
        sent = sender->sent;
        service->Invoke(kQuarnStop);
        service = CInterfacePtr<IQuarn>();
        made = CInterfacePtr<IVeskMessageEvents>();
        sender->layer->Close(0);
        sender->layer = CInterfacePtr<IVeskUdpSocket>();
        ops.clear();
        socket->Close(0);
        socket = CInterfacePtr<IVeskUdpSocket>();
        frame->Shutdown();
        frame = CInterfacePtr<ITavrin>();
        // The receiver must be stopped before up_window, which reads its stamps and count without
        // a lock.
        up_receiver_stop(&receiver);
        arrivals = up_window(&receiver, from, until, &p50, &p99);
        ft.End();
    }
    if (receiver.wrong != 0) sb_fail("a datagram of another size arrived");
    if (receiver.count == 0) sb_fail("nothing arrived");
    // Both totals cover the whole run, warmup included, so the loss is not limited to the window.
    // 1000 sent and 998 received gives 2; if more arrived than were counted as sent, the result is
    // 0 and the unsigned subtraction cannot wrap.
    up_rows(o.point, "tavrin", o.engine, obw, arrivals, o.seconds, p50, p99, cpu,
            sent > receiver.count ? sent - receiver.count : 0);
    free(receiver.stamps);
    return 0;
}
