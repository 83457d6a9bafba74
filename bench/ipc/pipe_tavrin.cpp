// The framework's side of the named-pipe benchmark, one process per end, each on one frame thread:
//   server: the IPC plug-in's named pipe, opened and accepting; it echoes (ping-pong) or reads and checks
//           (one-way) until the client's end of the stream;
//   client: the file plug-in's raw device opened on the pipe's name; it runs the point's window and prints
//   its
//           figures.
// Every byte is checked: the echo against what was sent, the one-way stream against its pattern.
//
//   ipc_pipe_tavrin --role server|client --engine port|apc --name <rest> --point pingpong|oneway
//                   [--seconds S] [--warmup S]
// The server prints "ready" once the pipe listens and, at the end, "served bytes=N cpu_us=N"; the client
// prints "result messages=N bytes=N seconds=S p50_us=X p99_us=X" over the measured window and "total
// messages=N bytes=N cpu_us=N" over its whole run (the floor, ipc_pipe_floor.c, prints the same lines).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ipc_pattern.h"
#include "pal/ioport.h"
#include "pal/pipes.h"
#include "tavrin/codes.h"
#include "tavrin/core.h"
#include "tavrin/ipc_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/frame_thread_start.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"

namespace vesksdk {
// Runs one end of a named pipe through an asynchronous I/O framework and measures round trips or
// throughput. main creates the CPipeEnd sink and a Core around it; Serve or Drive then opens the
// device, hands it and its operations to the sink and blocks in WaitDone. From there completions
// arrive in OnMessage on the frame thread, and the handlers issue the next read or write
// themselves. Setup and AddOp must come before the first Accept or kStart, since the handlers rely
// on what they store. Setting m_done hands the figures to the main thread, which then posts kClose
// before Core is torn down.
extern const char kModuleTag[];
// A const at namespace scope has internal linkage by default in C++; the extern declaration just
// before gives this definition external linkage.
const char kModuleTag[] = "ipcbench";
}  // namespace vesksdk

namespace {

constexpr uint32_t kPingSize = 64;
constexpr uint32_t kOneWaySize = 64 * 1024;
constexpr int kInFlight = 4;  // one-way writes kept in flight
// Read asks for up to this many bytes on the server, so the server's data operation must be
// allocated with at least this room.
constexpr uint32_t kRoom = 64 * 1024;

// Being noreturn, it lets callers such as DataOf go on as if the checked condition held. stderr is
// unbuffered, so the message gets out although _Exit runs no cleanup.
[[noreturn]] void Fail(const std::string& what, long code = 0) {
    std::fprintf(stderr, "FAILED: %s (%ld)\n", what.c_str(), code);
    std::_Exit(1);  // the core's threads may still run: no exit handler
}

// User plus system time of the whole process, framework threads included. The absolute value means
// little here; callers subtract an earlier reading.
uint64_t CpuMicros() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000u +
           static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

struct Options {
    std::string role, engine, name, point;
    double seconds = 5.0, warmup = 1.0;
};

Options Parse(int argc, char** argv) {
    Options o;
    // Arguments are taken as key and value pairs, hence the step of two.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--role")
            o.role = value;
        else if (key == "--engine")
            o.engine = value;
        else if (key == "--name")
            o.name = value;
        else if (key == "--point")
            o.point = value;
        else if (key == "--seconds")
            o.seconds = std::atof(value);
        else if (key == "--warmup")
            o.warmup = std::atof(value);
        else
            Fail("unknown option " + key);
    }
    // atof gives 0 for text that is no number, so a mistyped --seconds is caught here as well.
    // Later code relies on these checks and treats anything but "server", "pingpong" or "port" as
    // the other choice.
    if ((o.role != "server" && o.role != "client") || (o.engine != "port" && o.engine != "apc") ||
        o.name.empty() || (o.point != "pingpong" && o.point != "oneway") || o.seconds <= 0 || o.warmup < 0)
        Fail("usage: --role server|client --engine port|apc --name N --point pingpong|oneway");
    return o;
}

// The host object that Initialize is given; it declines every message.
class CQuietHost final
    : public vesksdk::CComObject<CQuietHost, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
};

// Returns the memory of buffer 0, the one NewOp allocates. The operation keeps ownership, so the
// pointer is good only while the operation lives.
void* DataOf(IVeskIoOperation* op) {
    void* data = nullptr;
    if (op->GetIoBufferObject(0, nullptr, &data) != 0 || data == nullptr)
        Fail("an operation without a buffer");
    return data;
}

// One end of the pipe, run by the completions of its frame thread. Every member is touched on that thread
// only, until done is set.
class CPipeEnd final
    : public vesksdk::CComObject<CPipeEnd, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Called on the main thread before any I/O is issued, so no completion can run beside it.
    // Times become nanoseconds to match ipc_now_ns: 0.5 s is stored as 500000000.
    void Setup(const Options& options, IVeskIoDevice* device) {
        m_server = options.role == "server";
        m_pingpong = options.point == "pingpong";
        m_device = device;
        m_warmupNs = static_cast<uint64_t>(options.warmup * 1e9);
        m_windowNs = static_cast<uint64_t>(options.seconds * 1e9);
        // Room for 1048576 samples up front, so that the vector does not reallocate in the middle
        // of timed round trips until that many are in.
        if (!m_server && m_pingpong) m_latencies.reserve(1 << 20);
    }
    // The operation carries its own index in m_ops, which OnMessage gets back as lparam1. The
    // parameter is set before push_back because size() is then still the index of the new entry: 0
    // for the first.
    void AddOp(CInterfacePtr<IVeskIoOperation> op) {
        op->SetOpParam1(m_ops.size());
        m_ops.push_back(std::move(op));
    }
    IVeskIoOperation* OpAt(size_t index) const { return m_ops.at(index).get(); }

    // Commands from the main thread come as MSG_EXECUTE, finished I/O as MSG_IOCOMPLETE. Role and
    // point, fixed in Setup, choose the handler, and lparam2 tells it which kind of I/O ended.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        if (message == MSG_EXECUTE) {
            if (lparam1 == kStart) Start();
            if (lparam1 == kClose) {
                // The operations hold the frame, which holds this sink: they go on its thread.
                if (m_device) m_device->Close(0);
                m_device = nullptr;
                m_ops.clear();
            }
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        // Once kClose has emptied m_ops this turns away any late completion, which would otherwise
        // index an empty vector.
        if (lparam1 >= m_ops.size()) return E_NOTIMPL;
        IVeskIoOperation* op = m_ops[lparam1].get();
        uint32_t error = 0;
        uint32_t transferred = 0;
        op->GetCompletedResult(&error, &transferred, nullptr);
        if (lparam2 == IO_ACCEPT) {
            if (error != 0) Fail("accept", error);
            // Counting CPU time from the accepted connection leaves out start-up and the wait for
            // a client.
            m_cpuStart = CpuMicros();
            // Operation 0 served the accept; operation 1 carries all the data from here on.
            Read(m_ops[1].get(), 0);
        } else if (m_server) {
            Served(op, lparam2, error, transferred);
        } else if (m_pingpong) {
            Pinged(op, lparam2, error, transferred);
        } else {
            Written(op, lparam2, error, transferred);
        }
        return S_OK;
    }

    // atomic wait may be woken without a change that matters, so the value is loaded again each
    // time round. Seeing true also makes the plain figures written before the store visible to
    // this thread.
    void WaitDone() {
        for (bool seen = false; !(seen = m_done.load());) m_done.wait(seen);
    }

    // Values of lparam1 that the main thread sends through RunOnThread.
    static constexpr uint64_t kStart = 1;
    static constexpr uint64_t kClose = 2;

    // Figures, read once done is set.
    uint64_t m_bytes = 0;  // all of the run
    // Counted by the client's handlers only; the server keeps just m_bytes.
    uint64_t m_messages = 0;
    uint64_t m_windowBytes = 0;
    uint64_t m_windowMessages = 0;
    uint64_t m_cpuStart = 0;
    std::vector<uint64_t> m_latencies;  // ns, ping-pong in the window

private:
    // Has to be the last step of a run: the main thread may read the figures as soon as the store
    // is seen.
    void Finish() {
        m_done.store(true);
        m_done.notify_all();
    }
    void Read(IVeskIoOperation* op, uint32_t offset) {
        // The offset lets a partial echo be continued in place: with 40 of 64 bytes in, the client
        // reads 24 more at offset 40. The server and the one-way point use kRoom.
        op->SetIoBuffer(offset, (m_pingpong && !m_server ? kPingSize : kRoom) - offset, 1);
        const HRESULT hr = m_device->Read(op);
        // Both S_OK and S_FALSE mean the request was taken; the outcome is handled in OnMessage in
        // either case.
        if (hr != S_OK && hr != S_FALSE) Fail("read refused", hr);
    }
    void Write(IVeskIoOperation* op, uint32_t size) {
        op->SetIoBuffer(0, size, size);
        const HRESULT hr = m_device->Write(op, 0);
        if (hr != S_OK && hr != S_FALSE) Fail("write refused", hr);
    }
    // The window is half open and judged by completion time. With a warm-up of 1 s and 5 s of
    // measuring, it holds completions from 1 s up to, but not including, 6 s after m_start.
    bool InWindow(uint64_t at) const {
        return at >= m_start + m_warmupNs && at < m_start + m_warmupNs + m_windowNs;
    }
    bool Over(uint64_t at) const { return at >= m_start + m_warmupNs + m_windowNs; }

    // The server: echoes, or checks the stream against its pattern, until the client's end.
    void Served(IVeskIoOperation* op, uint64_t action, uint32_t error, uint32_t transferred) {
        // The one data operation alternates between read and write, so the buffer is not read into
        // again until its echo has left.
        if (action == IO_WRITE) {
            if (error != 0) Fail("echo write", error);
            Read(op, 0);
            return;
        }
        if (error != 0 || transferred == 0) {  // the client's end of the stream
            Finish();
            return;
        }
        if (m_pingpong) {
            m_bytes += transferred;
            // Echoes exactly what this read brought, from the same buffer. A ping that arrives in
            // pieces goes back in pieces, and the client puts it together.
            Write(op, transferred);
            return;
        }
        // m_bytes is still the stream offset of this read's first byte, so the check must come
        // before the addition. Reads need not line up with the client's writes: 100 bytes read
        // after 65536 are checked as bytes 65536 to 65635.
        if (!ipc_matches(DataOf(op), transferred, m_bytes)) Fail("a wrong byte in the stream");
        m_bytes += transferred;
        Read(op, 0);
    }

    // Runs on the frame thread through kStart. m_start is the origin of both warm-up and window,
    // so it is set before the first write.
    void Start() {
        m_start = ipc_now_ns();
        m_cpuStart = CpuMicros();
        if (m_pingpong) {
            Ping(m_ops[0].get());
            return;
        }
        // Puts all one-way operations in flight at once; Written keeps them going.
        for (auto& op : m_ops) Send(op.get());
    }

    void Ping(IVeskIoOperation* op) {
        // m_bytes moves on only after a verified echo, so the same offset fills the ping here and
        // checks its echo in Pinged.
        ipc_fill(DataOf(op), kPingSize, m_bytes);
        m_received = 0;
        // Taken after the fill, so that preparing the data is not part of the latency.
        m_sentAt = ipc_now_ns();
        Write(op, kPingSize);
    }
    // The client's ping-pong: a write, then reads until the whole echo came back.
    void Pinged(IVeskIoOperation* op, uint64_t action, uint32_t error, uint32_t transferred) {
        if (action == IO_WRITE) {
            if (error != 0 || transferred != kPingSize) Fail("ping write", error);
            // The echo is read over the ping just sent; the check needs no copy because the
            // pattern can be produced again from the offset.
            Read(op, 0);
            return;
        }
        if (error != 0 || transferred == 0) Fail("the server ended the stream", error);
        // Collects a split echo: 40 bytes and then 24 make one message, and only the last piece
        // goes on to the check.
        m_received += transferred;
        if (m_received < kPingSize) {
            Read(op, m_received);
            return;
        }
        if (!ipc_matches(DataOf(op), kPingSize, m_bytes)) Fail("a wrong byte in the echo");
        const uint64_t now = ipc_now_ns();
        m_bytes += kPingSize;
        ++m_messages;
        if (InWindow(now)) {
            m_latencies.push_back(now - m_sentAt);
            m_windowBytes += kPingSize;
            ++m_windowMessages;
        }
        // A round trip that ends past the window has already been added to the totals, but not to
        // the window figures.
        if (Over(now)) {
            Finish();
            return;
        }
        Ping(op);
    }

    void Send(IVeskIoOperation* op) {
        ipc_fill(DataOf(op), kOneWaySize, m_sent);
        // Advances when a write is issued, not when it completes, because several are in flight:
        // the first four take offsets 0, 65536, 131072 and 196608.
        m_sent += kOneWaySize;
        ++m_inFlight;
        Write(op, kOneWaySize);
    }
    // The client's one-way writes: each completed one goes again until the window is over.
    void Written(IVeskIoOperation* op, uint64_t action, uint32_t error, uint32_t transferred) {
        // A short write is fatal too: the offsets of later writes assume that each one went out
        // whole.
        if (action != IO_WRITE || error != 0 || transferred != kOneWaySize) Fail("one-way write", error);
        --m_inFlight;
        const uint64_t now = ipc_now_ns();
        m_bytes += kOneWaySize;
        ++m_messages;
        if (InWindow(now)) {
            m_windowBytes += kOneWaySize;
            ++m_windowMessages;
        }
        if (!Over(now)) {
            // Past the window nothing is sent again, so m_inFlight drains from 4 to 0 and the last
            // completion finishes the run with no write outstanding.
            Send(op);
        } else if (m_inFlight == 0) {
            Finish();
        }
    }

    bool m_server = false;
    bool m_pingpong = true;
    CInterfacePtr<IVeskIoDevice> m_device;
    std::vector<CInterfacePtr<IVeskIoOperation>> m_ops;
    uint64_t m_warmupNs = 0;
    uint64_t m_windowNs = 0;
    uint64_t m_start = 0;
    uint64_t m_sentAt = 0;
    uint32_t m_received = 0;
    uint64_t m_sent = 0;  // one-way: the stream offset of the next write
    int m_inFlight = 0;
    // The signal between the two threads; the plain members rely on it for their visibility.
    std::atomic<bool> m_done{false};
};

// The core of the build with the IPC and file plug-ins, one frame thread and its frame.
class Core {
public:
    // Builds in order of dependence: the core, its instances manager, the two plug-in objects, the
    // frame thread, then the frame that ties the sink to that thread. Any failure ends the
    // process, so a constructed Core is complete.
    Core(const std::string& engine, IVeskMessageEvents* sink) {
        IVeskMessageEvents* host = nullptr;
        if (vesksdk::CreateObject<CQuietHost>(&host) != 0) Fail("no host object");
        m_host.Attach(host);
        const auto appdata = std::filesystem::temp_directory_path() / "tavrin-ipcbench";
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";appdata", appdata.string());
        if (const HRESULT hr = Initialize(m_host.get(), settings.get()); hr != 0) Fail("Initialize", hr);
        InstancesManager* manager = GetInstancesManager();
        vesksdk::SetInstancesManager(manager);
        if (const HRESULT hr = manager->Verify(vesksdk::MakeStringPair("com.app.pindle")); hr != 0)
            Fail("Verify com.app.pindle", hr);
        if (vesksdk::GetInstanceInto(manager, "com.app.pindle", &channel) != 0 ||
            vesksdk::GetInstanceInto(manager, "com.app.lorvit", &files) != 0)
            Fail("no IPC channel or file system");
        const uint32_t kind = engine == "port" ? ENGINE_COMPLETION_PORT : ENGINE_APC;
        if (const HRESULT hr = vesksdk::StartFrameThread(manager, kind, nullptr, thread.put()); hr != 0)
            Fail("StartFrameThread", hr);
        if (const HRESULT hr = thread->CreateTavrin(sink, 8, frame.put()); hr != 0) Fail("CreateTavrin", hr);
    }
    // Members are released by hand because their own destructors run only after this body, and so
    // after Destory. The frame goes before its thread, and m_host alone is kept until afterwards.
    ~Core() {
        if (frame) frame->Shutdown();
        frame = nullptr;
        thread = nullptr;
        channel = nullptr;
        files = nullptr;
        vesksdk::SetInstancesManager(nullptr);
        Destory();
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Makes an operation bound to the frame, with one buffer of the given room. Reads and writes
    // set on it must stay within that room.
    CInterfacePtr<IVeskIoOperation> NewOp(uint32_t room) {
        CInterfacePtr<IVeskIoOperation> op;
        if (channel->CreateVeskIoOperation(frame.get(), 0, 0, vesksdk::IidOf(op), vesksdk::PutVoid(op)) !=
                0 ||
            op->AllocIoBuffer(0, nullptr, 0, 0, room, nullptr) != 0)
            Fail("no operation");
        return op;
    }

    CInterfacePtr<IVeskMessageEvents> m_host;
    CInterfacePtr<IVeskIpcChannel> channel;
    CInterfacePtr<IVeskFileSystem> files;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
};

// Unescaped, the prefix is \\.\pipe\, so the rest "bench" gives \\.\pipe\bench.
std::string PipeName(const std::string& rest) { return "\\\\.\\pipe\\" + rest; }

// Takes the element at the truncated rank, without interpolation: for 200 values and a share of
// 0.99, 0.99 * 199 is 197.01, so index 197. It reorders the vector, which does no harm to a second
// call on it.
uint64_t Percentile(std::vector<uint64_t>& values, double share) {
    if (values.empty()) return 0;
    const auto at = static_cast<size_t>(share * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

int Serve(const Options& options, CPipeEnd* end, Core& core) {
    CInterfacePtr<IVeskNamedPipe> pipe;
    if (core.channel->CreateVeskNamedPipe(vesksdk::PutVoid(pipe)) != 0) Fail("no named pipe");
    const std::string name = PipeName(options.name);
    if (const HRESULT hr = pipe->Open(core.thread.get(), vesksdk::MakeStringPair(name), PIPE_ACCESS_DUPLEX, 1,
                                      1, 0, 0, 0, nullptr);
        hr != 0)
        Fail("Open " + name, hr);
    // The accept's completion uses m_ops[1] and the role at once, so the sink is fully set up
    // before Accept is called.
    end->Setup(options, pipe.get());
    end->AddOp(core.NewOp(kRoom));  // the accept
    end->AddOp(core.NewOp(kRoom));  // the data
    if (const HRESULT hr = pipe->Accept(end->OpAt(0)); hr != S_OK && hr != S_FALSE) Fail("Accept", hr);
    std::printf("ready\n");
    // stdout is fully buffered when it is not a terminal; without the flush a waiting driver would
    // not see the line.
    std::fflush(stdout);
    end->WaitDone();
    std::printf("served bytes=%llu cpu_us=%llu\n", static_cast<unsigned long long>(end->m_bytes),
                static_cast<unsigned long long>(CpuMicros() - end->m_cpuStart));
    vesksdk::RunOnThread(core.thread.get(), end, CPipeEnd::kClose, 0);
    return 0;
}

int Drive(const Options& options, CPipeEnd* end, Core& core) {
    CInterfacePtr<IVeskRawDevice> device;
    if (core.files->CreateVeskRawDevice(device.put()) != 0) Fail("no raw device");
    const std::string name = PipeName(options.name);
    // OPEN_EXISTING makes this fail when there is no such pipe, so the server has to be listening
    // first.
    if (const HRESULT hr = device->Open(core.thread.get(), vesksdk::MakeStringPair(name),
                                        GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0);
        hr != 0)
        Fail("Open " + name, hr);
    end->Setup(options, device.get());
    const bool pingpong = options.point == "pingpong";
    for (int i = 0; i < (pingpong ? 1 : kInFlight); ++i)
        end->AddOp(core.NewOp(pingpong ? kPingSize : kOneWaySize));
    // Start is sent to the frame thread instead of being called here, so that the first writes run
    // on the same thread as the completions.
    vesksdk::RunOnThread(core.thread.get(), end, CPipeEnd::kStart, 0);
    end->WaitDone();
    // Read before the percentiles and the printing, to keep their cost out of the figure.
    const uint64_t cpu = CpuMicros() - end->m_cpuStart;
    // The seconds printed are the requested window. The one-way point collects no latencies, so
    // both percentiles come out as 0.
    std::printf("result messages=%llu bytes=%llu seconds=%.6f p50_us=%.3f p99_us=%.3f\n",
                static_cast<unsigned long long>(end->m_windowMessages),
                static_cast<unsigned long long>(end->m_windowBytes), options.seconds,
                static_cast<double>(Percentile(end->m_latencies, 0.50)) / 1000.0,
                static_cast<double>(Percentile(end->m_latencies, 0.99)) / 1000.0);
    std::printf("total messages=%llu bytes=%llu cpu_us=%llu\n",
                static_cast<unsigned long long>(end->m_messages),
                static_cast<unsigned long long>(end->m_bytes), static_cast<unsigned long long>(cpu));
    std::fflush(stdout);
    vesksdk::RunOnThread(core.thread.get(), end, CPipeEnd::kClose, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = Parse(argc, argv);
    IVeskMessageEvents* made = nullptr;
    if (vesksdk::CreateObject<CPipeEnd>(&made) != 0) Fail("no sink");
    CInterfacePtr<CPipeEnd> end(static_cast<CPipeEnd*>(made), false);
    int status = 0;
    {
        // The inner scope destroys Core, and with it the frame that was given the raw sink
        // pointer, while end still holds the sink.
        Core core(options.engine, made);
        status = options.role == "server" ? Serve(options, end.get(), core) : Drive(options, end.get(), core);
    }
    return status;
}
