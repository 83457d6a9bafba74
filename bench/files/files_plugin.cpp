// The file plug-in end to end, on one frame thread of either engine: reads and writes through IVeskFile with
// file operations, and the directory watcher's latency. Prints one "result" line for bench/files/run:
//
//   contender_files_plugin --engine port|apc --file PATH --size BYTES --bs BYTES --depth N
//                          --mode randread|randwrite|read|write [--warmup S] [--seconds S] [--direct 0|1]
//   contender_files_plugin --engine port|apc --file PATH --size BYTES --depth N --verify
//   contender_files_plugin --engine port|apc|floor --dir DIR --mode watch [--warmup S] [--seconds S]
//   contender_files_plugin --engine port|apc|floor --dir DIR --mode creates [--seconds S]
//
// Depth 1 is one file with one file operation: random points set its position, sequential ones let the
// operation walk (the position the core carries back is checked). Depth N is N clones of that file, each with
// one operation in flight. --verify writes a pattern through the plug-in and reads it back (exit 1 on a wrong
// byte or a short count). --mode watch renames a file in DIR and times the watcher's completion at the host;
// "floor" is a plain inotify reader of the same folder, without the core. --mode creates creates files from 4
// threads at a paced rate that doubles each step of S seconds (1000/s, 2000/s, ...), each step in a fresh
// folder with a fresh watcher, until the watcher answers 1022 (or inotify overflows), the creating threads
// cannot reach the rate, or the ramp ends: the highest rate of a step whose every create was reported.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pal/ioport.h"
#include "tavrin/codes.h"
#include "tavrin/core.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/frame_thread_start.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"

namespace vesksdk {
// A const object at namespace scope has internal linkage by default. This extern declaration comes
// first so that the definition below is visible to other translation units.
extern const char kModuleTag[];
const char kModuleTag[] = "filesbench";
}  // namespace vesksdk

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kGo = 9999;         // posted to the frame: the run starts on its thread
constexpr uint32_t kFileName = 0x1;    // the watcher's filter: names created, removed, renamed
constexpr uint32_t kUtf8 = 65001;      // the watcher's records in UTF-8
constexpr uint32_t kRenamedTo = 5;     // a record's action: the new name of a rename
// Three 4-byte fields make the 12 bytes: the offset to the next record at 0, the action at 4, the
// name's length at 8.
constexpr uint32_t kRecordHead = 12;   // a record: next, action, length, then the name
constexpr uint32_t kCreated = 1;       // a record's action: a name created
constexpr uint32_t kEnumDir = 1022;    // the watcher's answer when changes were lost
// The walk in CountCreated ends here too: a record head may start no later than byte 2036, since
// 2036 + 12 = 2048.
constexpr uint32_t kWatchRoom = 2048;  // buffer 0 of a watcher's operation

// The parsed command line, with the defaults of a plain run: 64 MiB, 4 KiB blocks, one request in
// flight, unbuffered. main rejects a zero bs, a zero depth or a size below bs before the I/O
// points use them. The watcher points use dir and the times, and leave size, bs and depth alone.
struct Options {
    std::string engine;
    std::string file;
    std::string dir;
    uint64_t size = 64ull << 20;
    uint32_t bs = 4096;
    uint32_t depth = 1;
    std::string mode;
    double warmup = 1.0;
    double seconds = 5.0;
    bool direct = true;
    bool verify = false;
};

// Ends the process with status 2 from whatever thread calls it, so callers need no error path of
// their own and no destructor runs. It can therefore be called from noexcept message handlers and
// from the reader and creator threads.
[[noreturn]] void Fail(const std::string& what, long code = 0) {
    std::fprintf(stderr, "contender_files_plugin: %s (%ld)\n", what.c_str(), code);
    // The core may be up: no exit handler runs under its threads.
    std::_Exit(2);
}

// A xorshift step: the state is both the generator and its result. It must start nonzero, because
// zero maps to zero for good; a nonzero state never becomes zero.
uint64_t Next(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// User plus system time of the whole process, so a difference of two calls covers the core's
// threads and the main thread as well as the frame thread.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The byte expected at a file offset, computed from the offset alone so that the read pass needs
// no copy of what was written. The first term repeats every 256 bytes; the second shifts each 4
// KiB page by 7 more. Offset 0 gives 0 and offset 4096 gives 7, so neighbouring pages differ.
char Pattern(uint64_t at) { return static_cast<char>((at * 131 + (at >> 12) * 7) & 0xFF); }

// The command line gives fractional seconds, while steady_clock counts in integer ticks. The cast
// drops what is finer than a tick.
Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Sorted samples in ns -> the quantile in us.
double Quantile(const std::vector<uint32_t>& sorted, double q) {
    // With no samples there is no last element, and size() - 1 would wrap around to a huge index.
    if (sorted.empty()) return 0;
    // The index is q times the count, rounded down and held to the last sample. With 1000 samples,
    // q = 0.50 reads index 500 and q = 0.99 index 990. Dividing by 1000.0 turns nanoseconds into
    // microseconds without losing the fraction.
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())))] /
           1000.0;
}

// Nanoseconds in 32 bits keep a million samples at 4 MiB. Anything longer than about 4.29 s is
// stored as UINT32_MAX instead of wrapping to a small latency.
uint32_t Since(Clock::time_point from, Clock::time_point to) {
    return static_cast<uint32_t>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count(), UINT32_MAX));
}

// The host object: the benchmark answers no host event.
class CBenchHost final
    : public vesksdk::CComObject<CBenchHost, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
};

// The frame thread's own sink: it counts the thread's start and stop messages.
class CThreadSink final
    : public vesksdk::CComObject<CThreadSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Runs on a thread other than the one in WaitStopped, hence the atomic counter. The count goes
    // up before the notification, so a woken waiter sees the new value.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown**) noexcept override {
        if (message != MSG_STATE) return E_NOTIMPL;
        m_states.fetch_add(1);
        m_states.notify_all();
        return S_OK;
    }
    // Blocks until two state messages have come, the start and the stop. A wake after the first
    // finds the count at 1 and waits again; if both came earlier, it returns at once.
    void WaitStopped() {
        for (int seen; (seen = m_states.load()) < 2;) m_states.wait(seen);
    }

private:
    std::atomic<int> m_states{0};
};

// The core of the build with the file plug-in verified, and one frame thread of the engine.
class Host {
public:
    // Brings everything up in dependency order: host object, settings, core, instances manager,
    // plug-in, then the frame thread. Each step uses what the one before made, and a failure ends
    // the process, so no half-built Host has to be undone.
    explicit Host(const std::string& engine) {
        uint32_t code = 0;
        if (engine == "port") {
            code = ENGINE_COMPLETION_PORT;
        } else if (engine == "apc") {
            code = ENGINE_APC;
        } else {
            Fail("--engine port|apc is required");
        }
        IVeskMessageEvents* host = nullptr;
        if (vesksdk::CreateObject<CBenchHost>(&host) != 0) Fail("no host object");
        m_host.Attach(host);
        // The core gets a folder of its own under the system's temporary directory as its
        // application data, apart from the folder or file being measured.
        const auto appdata = std::filesystem::temp_directory_path() / "tavrin-filesbench";
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";appdata", appdata.string());
        if (const HRESULT hr = Initialize(m_host.get(), settings.get()); hr != 0) Fail("Initialize", hr);
        InstancesManager* manager = GetInstancesManager();
        if (manager == nullptr) Fail("no instances manager");
        vesksdk::SetInstancesManager(manager);
        // The package is verified before an object is asked of it. The name verified and the name
        // of the object, "lorvit", are two different strings.
        if (const HRESULT hr = manager->Verify(vesksdk::MakeStringPair("com.app.lorvit")); hr != 0)
            Fail("Verify com.app.lorvit", hr);
        if (const HRESULT hr = vesksdk::GetInstanceInto(manager, "lorvit", &m_fs); hr != 0)
            Fail("no file plug-in object", hr);
        IVeskMessageEvents* sink = nullptr;
        if (vesksdk::CreateObject<CThreadSink>(&sink) != 0) Fail("no thread sink");
        m_threadSink.Attach(sink);
        if (const HRESULT hr = vesksdk::StartFrameThread(manager, code, sink, m_thread.put()); hr != S_OK)
            Fail("StartFrameThread", hr);
    }
    // Every object of the run must be released by then.
    ~Host() {
        // Releasing the thread comes first and the wait second: the sink has to outlive the
        // thread, which still sends its stop message to it. Only then are the sink and the plug-in
        // object let go, and the core goes down last. m_host is a member, so it is still held
        // while Destory runs.
        m_thread = nullptr;
        static_cast<CThreadSink*>(m_threadSink.get())->WaitStopped();
        m_threadSink = nullptr;
        m_fs = nullptr;
        vesksdk::SetInstancesManager(nullptr);
        Destory();
    }
    // The destructor takes down the process-wide core, so a copy would do that twice.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    IVeskFileSystem* fs() const { return m_fs.get(); }
    ITavrinThread* thread() const { return m_thread.get(); }

private:
    CInterfacePtr<IVeskMessageEvents> m_host;
    CInterfacePtr<IVeskMessageEvents> m_threadSink;
    CInterfacePtr<IVeskFileSystem> m_fs;
    CInterfacePtr<ITavrinThread> m_thread;
};

// One request's worth of state. The slot's index is stored in its operation as parameter 1, which
// is how a completion finds its way back here. The buffer is plain malloc-family memory that RunIo
// allocates and frees; the smart pointers release the rest.
struct Slot {
    CInterfacePtr<IVeskFile> file;
    CInterfacePtr<IVeskFileIoOperation> op;
    char* buffer = nullptr;
    uint64_t at = 0;  // where the request in flight started
    Clock::time_point issued;
};

// The I/O points and the verify pass: the frame's sink, which reissues every slot as it completes until the
// window has ended. Everything but Wait runs on the frame thread.
class CFileBench final
    : public vesksdk::CComObject<CFileBench, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Called before the first message is posted, while the frame is idle. The slots stay the
    // caller's and must not move or go away until Wait has returned.
    void Setup(const Options& o, std::vector<Slot>* slots) {
        m_o = o;
        m_slots = slots;
        // Two flags carry the four modes: randwrite sets both, write just the first, randread just
        // the second, and read neither.
        m_write = o.mode == "randwrite" || o.mode == "write";
        m_random = o.mode == "randread" || o.mode == "randwrite";
        // Whole blocks only: a tail shorter than bs is left out of the run. main's check that size
        // is at least bs keeps this at 1 or more, which the modulo in Issue depends on.
        m_blocks = o.size / o.bs;
        // Space for about a million samples is set aside up front, so that growing the vector does
        // not disturb the first million measured requests.
        m_latencies.reserve(1 << 20);
    }
    // The verify pass: one sequential walk over the file, writing the pattern or checking it.
    void SetupPass(bool write) {
        m_verify = true;
        m_write = write;
        m_random = false;
        m_sequential = 0;
        m_active = 0;
        m_bytes = 0;
        m_finished = false;
    }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t, IUnknown** object) noexcept override {
        if (message == kGo) {
            const auto now = Clock::now();
            // The warm-up is counted from the moment the frame takes the message, so the time
            // spent opening files is not part of it.
            m_measureFrom = now + Seconds(m_o.warmup);
            m_end = m_measureFrom + Seconds(m_o.seconds);
            // Fills the queue: each slot that starts a request is counted in m_active. In a verify
            // pass with fewer blocks than slots, Issue returns false early; 3 blocks at depth 8
            // leave 3 slots active and the other 5 unused.
            for (Slot& s : *m_slots) {
                if (!Issue(s)) break;
                ++m_active;
            }
            if (m_active == 0) Finish();
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        // The parameter is checked against the slot count before it is used as an index. The
        // operation is cast to IUnknown by way of IVeskIoOperation, because with COM-style
        // interfaces the two pointers compare equal only when taken along the same base.
        if (object == nullptr || lparam1 >= m_slots->size() ||
            static_cast<IUnknown*>(static_cast<IVeskIoOperation*>((*m_slots)[lparam1].op.get())) != *object)
            Fail("a completion of an operation that is not the benchmark's");
        Slot& s = (*m_slots)[lparam1];
        // Taken before the result is read and checked, so the benchmark's own checks do not count
        // towards the latency.
        const auto now = Clock::now();
        uint32_t error = 0, transferred = 0;
        s.op->GetCompletedResult(&error, &transferred, nullptr);
        // Each request lies within the whole blocks of the given size, so a short transfer means
        // the file is smaller than --size or the transfer went wrong. Either would spoil the
        // figures, and the run ends.
        if (error != 0 || transferred != m_o.bs) {
            Fail("a transfer at " + std::to_string(s.at) + " moved " + std::to_string(transferred) + " bytes",
                 error);
        }
        uint64_t position = 0;
        // A request of 4096 bytes that started at 8192 must leave the position at 12288. Issue
        // relies on this when it skips SetPosition for a request that follows on.
        if (s.op->GetPosition(&position) != S_OK || position != s.at + m_o.bs) {
            Fail("the operation's position did not walk past " + std::to_string(s.at));
        }
        if (m_verify) {
            // The read pass compares against the pattern of the offset the request started at. It
            // must happen before the slot is issued again, which reuses the buffer.
            if (!m_write) {
                for (uint32_t i = 0; i < m_o.bs; ++i) {
                    if (s.buffer[i] != Pattern(s.at + i)) Fail("wrong byte at " + std::to_string(s.at + i));
                }
            }
            m_bytes += transferred;
        } else {
            // The window opens at the first completion after the warm-up, not at m_measureFrom
            // itself, so CPU time and wall time start at the same event. That completion is
            // counted, although its request was issued during the warm-up.
            if (!m_measuring && now >= m_measureFrom) {
                m_measuring = true;
                m_cpuStart = CpuSeconds();
                m_windowStart = now;
            }
            // The first completion at or past the end closes the window and is not counted. The
            // CPU time is taken here, so draining the other slots is not charged to the run.
            if (now >= m_end && !m_stopping) {
                m_stopping = true;
                m_cpuEnd = CpuSeconds();
                m_windowEnd = now;
            }
            if (m_measuring && !m_stopping) {
                ++m_ios;
                m_latencies.push_back(Since(s.issued, now));
            }
        }
        // A slot that is not issued again leaves the count, and the last one to leave wakes the
        // main thread. At depth 4 the closing completion and the three still in flight bring
        // m_active from 4 to 0, so no request is outstanding when Wait returns.
        if (m_stopping || !Issue(s)) {
            if (--m_active == 0) Finish();
        }
        return S_OK;
    }

    // Blocks the main thread until Finish. The atomic also publishes the plain fields written on
    // the frame thread, so Bytes and Print may read them without a lock, but only after this
    // returns.
    void Wait() {
        for (bool seen; !(seen = m_finished.load());) m_finished.wait(seen);
    }
    uint64_t Bytes() const { return m_bytes; }

    // Sorts the samples in place, as Quantile needs them in order. If no window was measured, the
    // divisions are skipped and zeros are printed.
    void Print() {
        std::sort(m_latencies.begin(), m_latencies.end());
        const double window = std::chrono::duration<double>(m_windowEnd - m_windowStart).count();
        const double iops = window > 0 ? static_cast<double>(m_ios) / window : 0;
        std::printf("result ios=%llu iops=%.1f mbps=%.2f p50_us=%.2f p99_us=%.2f cpu_us_per_io=%.3f\n",
                    static_cast<unsigned long long>(m_ios), iops, iops * m_o.bs / 1e6,
                    Quantile(m_latencies, 0.50), Quantile(m_latencies, 0.99),
                    m_ios > 0 ? (m_cpuEnd - m_cpuStart) * 1e6 / static_cast<double>(m_ios) : 0.0);
    }

private:
    // Starts the slot's next request; false when the verify pass has covered the file.
    bool Issue(Slot& s) {
        uint64_t at;
        if (m_random) {
            // The offset is a multiple of the block size, which unbuffered I/O needs. With 16384
            // blocks of 4096 bytes, a draw that leaves remainder 3 gives offset 12288.
            at = (Next(m_rng) % m_blocks) * m_o.bs;
        } else {
            if (m_verify && m_sequential >= m_blocks) return false;
            // The counter is shared by the slots, so at depth 4 they start at blocks 0 to 3 and
            // the first to complete takes block 4. Outside a verify pass the modulo wraps the walk
            // to the start of the file, and it runs until time is up.
            at = (m_sequential % m_blocks) * m_o.bs;
            ++m_sequential;
        }
        uint64_t position = 0;
        s.op->GetPosition(&position);
        // One file operation walks by itself; only a jump (random, a wrap, another slot's turn) is set.
        if (position != at && s.op->SetPosition(at) != S_OK) Fail("SetPosition");
        // The buffer is filled for each block of a verify write because the pattern depends on the
        // offset. Timed writes send whatever the buffer holds, so generating data costs them
        // nothing.
        if (m_verify && m_write) {
            for (uint32_t i = 0; i < m_o.bs; ++i) s.buffer[i] = Pattern(at + i);
        }
        const IoBufferEntry entry{m_o.bs, s.buffer};
        if (s.op->SetIoBuffers(&entry, 1, m_o.bs) != S_OK) Fail("SetIoBuffers");
        // Both are set before the request starts, because its completion checks s.at and measures
        // from s.issued. The time of the Read or Write call itself is therefore part of the
        // latency.
        s.at = at;
        s.issued = Clock::now();
        const HRESULT hr = m_write ? s.file->Write(s.op.get(), 0) : s.file->Read(s.op.get());
        // S_FALSE is accepted as well as S_OK; either way the slot counts as in flight and its
        // result is taken from the completion message.
        if (hr != S_OK && hr != S_FALSE) Fail(m_write ? "Write refused" : "Read refused", hr);
        return true;
    }

    void Finish() {
        // The store comes before the notification: a waiter that wakes reads the flag again and
        // would go back to sleep on a stale false.
        m_finished = true;
        m_finished.notify_all();
    }

    Options m_o;
    std::vector<Slot>* m_slots = nullptr;
    bool m_write = false;
    bool m_random = false;
    bool m_verify = false;
    uint64_t m_blocks = 1;
    // A fixed nonzero start, so each run draws the same sequence of random offsets and runs can be
    // compared.
    uint64_t m_rng = 0x9E3779B97F4A7C15ull;
    // Blocks handed out so far over all slots, not a position. It keeps growing past m_blocks in a
    // timed run.
    uint64_t m_sequential = 0;
    // Slots with a request in flight. It is a plain integer because the frame thread alone changes
    // it once a run has started.
    size_t m_active = 0;
    uint64_t m_bytes = 0;
    Clock::time_point m_measureFrom, m_end, m_windowStart, m_windowEnd;
    bool m_measuring = false;
    bool m_stopping = false;
    double m_cpuStart = 0, m_cpuEnd = 0;
    uint64_t m_ios = 0;
    std::vector<uint32_t> m_latencies;  // ns
    std::atomic<bool> m_finished{false};
};

// Opens one file per slot, runs the verify passes or the timed run, and takes everything down
// again. The host is declared first, so it is destroyed last, after the frame, the sink and the
// slots.
int RunIo(const Options& o) {
    Host host(o.engine);
    IVeskMessageEvents* made = nullptr;
    if (vesksdk::CreateObject<CFileBench>(&made) != 0) Fail("no sink");
    CInterfacePtr<CFileBench> bench(static_cast<CFileBench*>(made), false);
    CInterfacePtr<ITavrin> frame;
    if (const HRESULT hr = host.thread()->CreateTavrin(made, 8, frame.put()); hr != 0) Fail("no frame", hr);

    // Both rights are asked for in every mode, so even a read run needs a file it may write to.
    const uint32_t access = GENERIC_READ | GENERIC_WRITE;
    const uint32_t flags = o.direct ? FILE_FLAG_NO_BUFFERING : 0;
    // The verify run creates the file if it is missing, since its first pass fills it. The timed
    // modes need a file that is already there.
    const uint32_t create = o.verify ? OPEN_ALWAYS : OPEN_EXISTING;
    std::vector<Slot> slots(o.depth);
    for (size_t i = 0; i < slots.size(); ++i) {
        Slot& s = slots[i];
        HRESULT hr;
        if (i == 0) {
            hr = host.fs()->CreateVeskFile(s.file.put());
            if (hr == 0) {
                hr = s.file->Open(host.thread(), vesksdk::MakeStringPair(o.file), access, 0, nullptr, create,
                                  flags);
            }
        } else {
            // A clone keeps the path and opens without one.
            hr = slots[0].file->Clone(nullptr, IID_IVeskFile, vesksdk::PutVoid(s.file));
            // Cloning copies no open handle that this code could rely on: each clone is opened on
            // its own, with the same access and flags as the first file.
            if (hr == 0)
                hr = s.file->Open(host.thread(), tagSTRING{0, nullptr}, access, 0, nullptr, create, flags);
        }
        if (hr != 0) Fail("cannot open the file", hr);
        if (const HRESULT made2 = host.fs()->CreateVeskIoOperation(
                frame.get(), OP_TYPE_DEFAULT, 0, IID_IVeskFileIoOperation, vesksdk::PutVoid(s.op));
            made2 != 0)
            Fail("no file operation", made2);
        // Ties the operation to its slot. OnMessage takes the value as its first parameter and
        // uses it as the index, so it must equal the slot's place in the vector.
        s.op->SetOpParam1(i);
        // Page-aligned memory, because unbuffered transfers generally need the buffer's address
        // aligned as well as the offset and the length.
        if (posix_memalign(reinterpret_cast<void**>(&s.buffer), 4096, o.bs) != 0) Fail("no memory");
        std::memset(s.buffer, 0x5A, o.bs);
    }
    bench->Setup(o, &slots);
    int status = 0;
    if (o.verify) {
        // The write pass has to finish before the read pass starts, as the second checks what the
        // first put in the file. Both go through the same files and operations.
        for (bool write : {true, false}) {
            bench->SetupPass(write);
            if (frame->PostMessage(kGo, 0, 0, nullptr) != 0) Fail("the frame took no message");
            bench->Wait();
            // Compares against whole blocks, not against the size given. A size of 2.5 MiB with 1
            // MiB blocks expects 2097152 bytes, and the half block at the end is neither written
            // nor checked.
            if (bench->Bytes() != (o.size / o.bs) * o.bs) {
                std::fprintf(stderr, "contender_files_plugin: %llu bytes of %llu\n",
                             static_cast<unsigned long long>(bench->Bytes()),
                             static_cast<unsigned long long>(o.size));
                status = 1;
                break;
            }
        }
        if (status == 0)
            std::printf("result verified_bytes=%llu\n", static_cast<unsigned long long>(bench->Bytes()));
    } else {
        if (frame->PostMessage(kGo, 0, 0, nullptr) != 0) Fail("the frame took no message");
        bench->Wait();
        bench->Print();
    }
    // Wait has returned, so no slot has a request in flight. Each file is closed and its operation
    // released before the buffer that operation pointed to is freed, and the frame is shut down
    // after all of them.
    for (Slot& s : slots) {
        s.file->Close(0);
        s.file = nullptr;
        s.op = nullptr;
        free(s.buffer);
    }
    frame->Shutdown();
    frame = nullptr;
    return status;
}

// The watcher point: the sink records each completion's arrival and arms the next request at once, on the
// frame thread, before it tells the renaming thread.
class CWatchBench final
    : public vesksdk::CComObject<CWatchBench, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // The sink keeps borrowed pointers. This must run before the first Commit, whose completion
    // uses both, and the caller must keep both objects until the frame has been shut down.
    void Setup(IVeskFileWatcher* watcher, IVeskIoOperation* op) {
        m_watcher = watcher;
        m_op = op;
    }
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        // The arrival is stamped before the buffer is parsed and before the lock is taken, so
        // neither adds to the latency.
        const auto now = Clock::now();
        if (object == nullptr || *object != static_cast<IUnknown*>(m_op))
            Fail("a completion of another operation");
        uint32_t error = 0;
        m_op->GetCompletedResult(&error, nullptr, nullptr);
        if (error != 0) Fail("a change request failed", error);
        // The records are read before the operation is committed again, because the next request
        // uses the same buffer.
        const bool renamed = HasRename();
        {
            std::scoped_lock lock(m_mutex);
            // Completions without a rename, such as those of the probe files, raise the total
            // only. That keeps them from ending a wait in WaitRename or replacing its arrival
            // time.
            if (renamed) {
                m_arrived = now;
                ++m_renames;
            }
            ++m_completions;
        }
        if (m_open.load() && m_watcher->Commit(m_op, kUtf8) > 1) Fail("Commit refused");
        m_changed.notify_all();
        return S_OK;
    }
    // The renames reported so far.
    uint64_t Renames() {
        std::scoped_lock lock(m_mutex);
        return m_renames;
    }
    // Waits until more than `renames` were reported; the arrival of the last one.
    bool WaitRename(uint64_t renames, Clock::time_point* arrived) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_renames > renames; }))
            return false;
        *arrived = m_arrived;
        return true;
    }
    uint64_t Completions() {
        std::scoped_lock lock(m_mutex);
        return m_completions;
    }
    void Close() { m_open = false; }

private:
    // Whether buffer 0 holds the new name of a rename.
    bool HasRename() {
        void* data = nullptr;
        if (m_op->GetIoBufferObject(0, nullptr, &data) != 0 || data == nullptr) return false;
        const auto* p = static_cast<const unsigned char*>(data);
        // Walks the records by their relative offsets; an offset of 0 marks the last. If the first
        // record has next = 16 and another action, the second is read at byte 16, and an action of
        // 5 there ends the search. The head must fit in the 2048 bytes, and 64 records is the
        // limit.
        for (size_t at = 0, n = 0; n < 64 && at + kRecordHead <= 2048; ++n) {
            uint32_t next = 0, action = 0;
            // Copied out byte by byte, so the walk does not depend on how the buffer or a record
            // is aligned.
            std::memcpy(&next, p + at, 4);
            std::memcpy(&action, p + at + 4, 4);
            if (action == kRenamedTo) return true;
            if (next == 0) break;
            at += next;
        }
        return false;
    }

    IVeskFileWatcher* m_watcher = nullptr;
    IVeskIoOperation* m_op = nullptr;
    // Read on the frame thread and cleared from the main thread. Once it is false, a completion no
    // longer arms another request.
    std::atomic<bool> m_open{true};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    Clock::time_point m_arrived;
    uint64_t m_completions = 0;
    uint64_t m_renames = 0;
};

// Sorts the caller's vector in place. The rate covers the renames after the warm-up, while the
// window also includes the time between them.
void PrintWatch(std::vector<uint32_t>& latencies, uint64_t renames, double window) {
    std::sort(latencies.begin(), latencies.end());
    std::printf("result renames=%llu per_s=%.1f p50_us=%.2f p99_us=%.2f\n",
                static_cast<unsigned long long>(renames),
                window > 0 ? static_cast<double>(renames) / window : 0.0, Quantile(latencies, 0.50),
                Quantile(latencies, 0.99));
}

// Append mode creates a missing file and leaves the content of an existing one alone. Closing at
// once matters just for the name, which is what the watcher reports.
std::string Touch(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) Fail("cannot make " + path, errno);
    std::fclose(f);
    return path;
}

// Times one rename after another: the file goes back and forth between two names, and the next
// rename waits for the report of the last. Starting the file before the watcher exists keeps its
// creation out of the reports.
int RunWatch(const Options& o) {
    const std::string names[2] = {o.dir + "/a", o.dir + "/b"};
    Touch(names[0]);
    Host host(o.engine);
    IVeskMessageEvents* made = nullptr;
    if (vesksdk::CreateObject<CWatchBench>(&made) != 0) Fail("no sink");
    CInterfacePtr<CWatchBench> bench(static_cast<CWatchBench*>(made), false);
    CInterfacePtr<ITavrin> frame;
    if (const HRESULT hr = host.thread()->CreateTavrin(made, 8, frame.put()); hr != 0) Fail("no frame", hr);
    CInterfacePtr<IVeskFileWatcher> watcher;
    if (const HRESULT hr = host.fs()->CreateVeskFileWatcher(host.thread(), vesksdk::MakeStringPair(o.dir), 0,
                                                            kFileName, watcher.put());
        hr != 0)
        Fail("no watcher", hr);
    CInterfacePtr<IVeskIoOperation> op;
    if (const HRESULT hr = host.fs()->CreateVeskIoOperation(frame.get(), OP_TYPE_DEFAULT, 0,
                                                            IID_IVeskIoOperation, vesksdk::PutVoid(op));
        hr != 0)
        Fail("no operation", hr);
    bench->Setup(watcher.get(), op.get());
    if (watcher->Commit(op.get(), kUtf8) > 1) Fail("Commit refused");
    // The watch exists once the first request went out: probe files until one is reported.
    Clock::time_point arrived;
    // Each turn creates a new name, since touching an existing one would not be a name change.
    // After 600 turns of 50 ms, about 30 s, the run gives up. Late reports of probes do no harm,
    // as they are not renames.
    for (int i = 0; bench->Completions() == 0; ++i) {
        if (i == 600) Fail("the watcher never reported");
        Touch(o.dir + "/probe-" + std::to_string(i));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<uint32_t> latencies;
    latencies.reserve(1 << 20);
    const auto begin = Clock::now();
    const auto measureFrom = begin + Seconds(o.warmup);
    const auto end = measureFrom + Seconds(o.seconds);
    uint64_t counted = 0;
    Clock::time_point windowStart{};
    // Between completions a request is armed: the sink commits the next one before it tells this thread.
    for (int turn = 0;; ++turn) {
        // The count is read before the rename. Read afterwards, it could already include the
        // report, and WaitRename would then wait for one that does not come.
        const uint64_t before = bench->Renames();
        const auto renamed = Clock::now();
        if (renamed >= end) break;
        // Turn 0 renames a to b, turn 1 renames b to a, and so on, so one file is enough and the
        // folder does not grow.
        if (std::rename(names[turn & 1].c_str(), names[(turn + 1) & 1].c_str()) != 0) Fail("rename", errno);
        if (!bench->WaitRename(before, &arrived)) Fail("no completion for a rename");
        if (renamed >= measureFrom) {
            // The window starts at the first counted rename, not at the planned end of the
            // warm-up.
            if (counted == 0) windowStart = renamed;
            ++counted;
            latencies.push_back(Since(renamed, arrived));
        }
    }
    // Rearming is switched off before the watcher is released. The operation goes last, after the
    // frame that delivers its completions has been shut down.
    bench->Close();
    PrintWatch(latencies, counted, std::chrono::duration<double>(Clock::now() - windowStart).count());
    watcher = nullptr;
    frame->Shutdown();
    frame = nullptr;
    op = nullptr;
    return counted > 0 ? 0 : 1;
}

// The floor: a plain inotify reader on a thread of its own, timing the same renames.
int RunWatchFloor(const Options& o) {
    const std::string names[2] = {o.dir + "/a", o.dir + "/b"};
    Touch(names[0]);
    const int in = inotify_init1(IN_CLOEXEC);
    if (in < 0 ||
        inotify_add_watch(in, o.dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0)
        Fail("inotify", errno);
    // Wakes the reader out of a poll without a timeout. Its value is not read back, so it stays
    // readable until it is closed.
    const int stop = eventfd(0, EFD_CLOEXEC);
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t renames = 0;
    Clock::time_point arrived;
    std::thread reader([&] {
        alignas(inotify_event) char buffer[4096];
        pollfd fds[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
        for (;;) {
            if (poll(fds, 2, -1) < 0) Fail("poll", errno);
            if (fds[1].revents != 0) return;
            const ssize_t n = read(in, buffer, sizeof buffer);
            // Stamped right after the read and before the lock, so waiting for the mutex does not
            // count as latency. The events of one read share this time.
            const auto now = Clock::now();
            if (n <= 0) Fail("inotify read", errno);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if ((e->mask & IN_MOVED_TO) != 0) {
                    std::scoped_lock lock(mutex);
                    ++renames;
                    arrived = now;
                    changed.notify_all();
                }
                // The step includes e->len, the name's bytes with the padding, so it lands on the
                // next event. Adding the fixed head alone would read the name as an event.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    });
    std::vector<uint32_t> latencies;
    latencies.reserve(1 << 20);
    const auto measureFrom = Clock::now() + Seconds(o.warmup);
    const auto end = measureFrom + Seconds(o.seconds);
    uint64_t counted = 0;
    Clock::time_point windowStart{};
    for (int turn = 0;; ++turn) {
        const auto renamed = Clock::now();
        if (renamed >= end) break;
        // The lock is held across the rename, so the reader cannot count the event before the wait
        // begins. wait_for releases it while it sleeps.
        std::unique_lock lock(mutex);
        const uint64_t before = renames;
        if (std::rename(names[turn & 1].c_str(), names[(turn + 1) & 1].c_str()) != 0) Fail("rename", errno);
        if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return renames > before; }))
            Fail("no event for a rename");
        if (renamed >= measureFrom) {
            if (counted == 0) windowStart = renamed;
            ++counted;
            latencies.push_back(Since(renamed, arrived));
        }
    }
    const uint64_t one = 1;
    // The reader is joined before the descriptors are closed, because it polls both until it
    // returns. The mutex and the counters it uses are locals of this function.
    if (write(stop, &one, sizeof one) != sizeof one) Fail("cannot stop the reader");
    reader.join();
    close(in);
    close(stop);
    PrintWatch(latencies, counted, std::chrono::duration<double>(Clock::now() - windowStart).count());
    return counted > 0 ? 0 : 1;
}

// --- creates per second before the first lost change ---

// What a step's watcher saw: the creates reported and whether it lost changes.
class CreateWatch {
public:
    virtual ~CreateWatch() = default;
    virtual uint64_t Reported() = 0;
    virtual bool Overflowed() = 0;
};

// The watcher's sink: counts the created names of each completion and arms the next request at once.
class CCreateSink final
    : public vesksdk::CComObject<CCreateSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    void Setup(IVeskFileWatcher* watcher, IVeskIoOperation* op) {
        m_watcher = watcher;
        m_op = op;
    }
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        // Completions of another operation, and those that arrive once Close was called, are
        // dropped here without being counted or rearmed.
        if (object == nullptr || *object != static_cast<IUnknown*>(m_op) || !m_open.load()) return S_OK;
        uint32_t error = 0;
        m_op->GetCompletedResult(&error, nullptr, nullptr);
        // An overflow is an expected outcome of the ramp, not an error. The flag stays set for
        // this watcher's life, and no records are counted for that completion; the request is
        // still armed again.
        if (error == kEnumDir) {
            m_overflowed = true;
        } else if (error != 0) {
            Fail("a change request failed", error);
        } else {
            // Counting comes before the Commit below, as the next request uses the same buffer.
            m_reported.fetch_add(CountCreated());
        }
        if (m_watcher->Commit(m_op, kUtf8) > 1) Fail("Commit refused");
        return S_OK;
    }
    uint64_t Reported() const { return m_reported.load(); }
    bool Overflowed() const { return m_overflowed.load(); }
    void Close() { m_open = false; }

private:
    // Adds up the records of one completion, which may hold many when creates come fast. Removals
    // and renames are passed over. A next offset of 0 ends the list; otherwise the walk stops when
    // a record head would run past the buffer.
    uint64_t CountCreated() {
        void* data = nullptr;
        if (m_op->GetIoBufferObject(0, nullptr, &data) != 0 || data == nullptr) return 0;
        const auto* p = static_cast<const unsigned char*>(data);
        uint64_t created = 0;
        for (size_t at = 0; at + kRecordHead <= kWatchRoom;) {
            uint32_t next = 0, action = 0;
            std::memcpy(&next, p + at, 4);
            std::memcpy(&action, p + at + 4, 4);
            if (action == kCreated) ++created;
            if (next == 0) break;
            at += next;
        }
        return created;
    }

    IVeskFileWatcher* m_watcher = nullptr;
    IVeskIoOperation* m_op = nullptr;
    std::atomic<bool> m_open{true};
    std::atomic<bool> m_overflowed{false};
    std::atomic<uint64_t> m_reported{0};
};

class PluginCreateWatch final : public CreateWatch {
public:
    // Builds sink, frame, watcher and operation, then arms the first request. Setup has to come
    // before Commit, because the completion may run on the frame thread while the constructor is
    // still going on.
    PluginCreateWatch(Host& host, const std::string& dir) {
        IVeskMessageEvents* made = nullptr;
        if (vesksdk::CreateObject<CCreateSink>(&made) != 0) Fail("no sink");
        m_sink = CInterfacePtr<CCreateSink>(static_cast<CCreateSink*>(made), false);
        if (const HRESULT hr = host.thread()->CreateTavrin(made, 8, m_frame.put()); hr != 0)
            Fail("no frame", hr);
        if (const HRESULT hr = host.fs()->CreateVeskFileWatcher(host.thread(), vesksdk::MakeStringPair(dir),
                                                                0, kFileName, m_watcher.put());
            hr != 0)
            Fail("no watcher", hr);
        if (const HRESULT hr = host.fs()->CreateVeskIoOperation(m_frame.get(), OP_TYPE_DEFAULT, 0,
                                                                IID_IVeskIoOperation, vesksdk::PutVoid(m_op));
            hr != 0)
            Fail("no operation", hr);
        m_sink->Setup(m_watcher.get(), m_op.get());
        if (m_watcher->Commit(m_op.get(), kUtf8) > 1) Fail("Commit refused");
    }
    // Close keeps the sink from arming a request on the watcher that is about to be released. The
    // operation outlives the frame, so no completion message can refer to a released one.
    ~PluginCreateWatch() override {
        m_sink->Close();
        m_watcher = nullptr;
        m_frame->Shutdown();
        m_frame = nullptr;
        m_op = nullptr;
    }
    uint64_t Reported() override { return m_sink->Reported(); }
    bool Overflowed() override { return m_sink->Overflowed(); }

private:
    CInterfacePtr<CCreateSink> m_sink;
    CInterfacePtr<ITavrin> m_frame;
    CInterfacePtr<IVeskFileWatcher> m_watcher;
    CInterfacePtr<IVeskIoOperation> m_op;
};

// The floor: a plain inotify reader on a thread of its own.
class InotifyCreateWatch final : public CreateWatch {
public:
    explicit InotifyCreateWatch(const std::string& dir) {
        m_in = inotify_init1(IN_CLOEXEC);
        m_stop = eventfd(0, EFD_CLOEXEC);
        if (m_in < 0 || m_stop < 0 ||
            inotify_add_watch(m_in, dir.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0)
            Fail("inotify", errno);
        // Started once the descriptors are ready and the folder is watched, because the thread
        // reads them through this. The folder's events queue in the kernel from inotify_add_watch
        // on.
        m_reader = std::thread([this] {
            alignas(inotify_event) char buffer[4096];
            pollfd fds[2] = {{m_in, POLLIN, 0}, {m_stop, POLLIN, 0}};
            for (;;) {
                if (poll(fds, 2, -1) < 0) Fail("poll", errno);
                if (fds[1].revents != 0) return;
                const ssize_t n = read(m_in, buffer, sizeof buffer);
                if (n <= 0) Fail("inotify read", errno);
                uint64_t created = 0;
                for (ssize_t at = 0; at < n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                    // The kernel queues this event on its own when it had to drop others, so it is
                    // not in the mask passed to inotify_add_watch. It carries no name, and the
                    // step below still holds for it.
                    if ((e->mask & IN_Q_OVERFLOW) != 0) m_overflowed = true;
                    if ((e->mask & IN_CREATE) != 0) ++created;
                    at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                }
                m_reported.fetch_add(created);
            }
        });
    }
    // The order matters: signal, join, then close. Closing first would pull the descriptors from
    // under the reader's poll.
    ~InotifyCreateWatch() override {
        const uint64_t one = 1;
        if (write(m_stop, &one, sizeof one) != sizeof one) Fail("cannot stop the reader");
        m_reader.join();
        close(m_in);
        close(m_stop);
    }
    uint64_t Reported() override { return m_reported.load(); }
    bool Overflowed() override { return m_overflowed.load(); }

private:
    int m_in = -1;
    int m_stop = -1;
    std::atomic<bool> m_overflowed{false};
    std::atomic<uint64_t> m_reported{0};
    std::thread m_reader;
};

// Waits up to 30 s until the watcher reported want creates or lost changes.
bool Drained(CreateWatch& watch, uint64_t want) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (watch.Reported() < want && !watch.Overflowed()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs the ramp and prints one summary. One Host serves all steps, while the watcher and the
// folder are new each time, so a backlog or an overflow of one step does not carry over to the
// next.
int RunCreates(const Options& o) {
    constexpr double kFirstRate = 1000;
    constexpr double kLastRate = 1024000;
    constexpr unsigned kCreators = 4;
    std::unique_ptr<Host> host;
    if (o.engine != "floor") host = std::make_unique<Host>(o.engine);
    double kept = 0;
    uint64_t created = 0, reported = 0;
    bool overflowed = false, creatorLimited = false;
    int steps = 0;
    // The rate doubles from 1000 to 1024000, at most 11 steps. The increment also runs after the
    // step that ends the ramp, so steps counts the steps actually run.
    for (double rate = kFirstRate; rate <= kLastRate && !overflowed && !creatorLimited; rate *= 2, ++steps) {
        const std::string dir = o.dir + "/step" + std::to_string(steps);
        std::filesystem::create_directories(dir);
        {
            std::unique_ptr<CreateWatch> watch;
            if (host) {
                watch = std::make_unique<PluginCreateWatch>(*host, dir);
            } else {
                watch = std::make_unique<InotifyCreateWatch>(dir);
            }
            // The watch exists once its first request went out: probe until one create is reported.
            for (int i = 0; watch->Reported() == 0; ++i) {
                if (i == 600) Fail("the watcher never reported");
                Touch(dir + "/probe-" + std::to_string(i));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last probes' reports in too
            // The baseline takes the probes out of the step's numbers: with 2 probes and 5000
            // creates, Drained waits for 5002 and reported grows by 5000.
            const uint64_t start = watch->Reported();
            // kCreators threads, each creating its own names at its share of the rate.
            const auto begin = Clock::now();
            const auto end = begin + Seconds(o.seconds);
            std::atomic<uint64_t> total{0};
            std::vector<std::thread> creators;
            for (unsigned c = 0; c < kCreators; ++c) {
                creators.emplace_back([&, c] {
                    const double share = rate / kCreators;
                    uint64_t n = 0;
                    // Paces by schedule, not by a fixed pause: file n is due n / share seconds
                    // after the start. At 1000/s each thread has a share of 250/s, so its file 5
                    // is due at 20 ms. A thread that falls behind creates without waiting until it
                    // has caught up.
                    for (auto now = begin; now < end; now = Clock::now()) {
                        const auto due = begin + Seconds(static_cast<double>(n) / share);
                        if (now < due) {
                            // Sleeps just for gaps above 200 microseconds and spins through
                            // shorter ones, as a wake-up can easily come later than that.
                            if (due - now > std::chrono::microseconds(200))
                                std::this_thread::sleep_until(due);
                            continue;
                        }
                        // The creator's number is part of the name, so no two threads make the
                        // same file and each open produces one create event.
                        const std::string name = dir + "/f" + std::to_string(c) + "-" + std::to_string(n);
                        const int fd = open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                        if (fd < 0) Fail("create", errno);
                        close(fd);
                        ++n;
                    }
                    total.fetch_add(n);
                });
            }
            for (auto& creator : creators) creator.join();
            const uint64_t n = total.load();
            // Measured up to the last join, so a create that runs past the planned end lowers the
            // rate instead of inflating it.
            const double achieved =
                static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - begin).count();
            if (!Drained(*watch, start + n)) Fail("creates never reported", static_cast<long>(n));
            overflowed = watch->Overflowed();
            created += n;
            reported += watch->Reported() - start;
            // The rate reached is kept, not the rate asked for. An overflowing step leaves the
            // previous step's value, and if the first step overflows it stays 0 and the exit
            // status is 1.
            if (!overflowed) kept = achieved;
            // At 64000/s the limit is 51200: creators that reach 45000/s end the ramp, and those
            // 45000/s are the result if nothing was lost.
            creatorLimited = achieved < 0.8 * rate;
        }
        std::filesystem::remove_all(dir);
    }
    std::printf(
        "result creates_per_s=%.0f overflowed=%d creator_limited=%d steps=%d created=%llu reported=%llu\n",
        kept, overflowed ? 1 : 0, creatorLimited ? 1 : 0, steps, static_cast<unsigned long long>(created),
        static_cast<unsigned long long>(reported));
    return kept > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the argument after the current one and moves i on, so the loop does not read the
        // value as an option. It refers to i and must be called once per option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail("missing value of " + a);
            return argv[++i];
        };
        if (a == "--engine")
            o.engine = value();
        else if (a == "--file")
            o.file = value();
        else if (a == "--dir")
            o.dir = value();
        else if (a == "--size")
            o.size = std::stoull(value());
        else if (a == "--bs")
            o.bs = static_cast<uint32_t>(std::stoul(value()));
        else if (a == "--depth")
            o.depth = static_cast<uint32_t>(std::stoul(value()));
        else if (a == "--mode")
            o.mode = value();
        else if (a == "--warmup")
            o.warmup = std::stod(value());
        else if (a == "--seconds")
            o.seconds = std::stod(value());
        else if (a == "--direct")
            o.direct = value() != "0";
        else if (a == "--verify")
            o.verify = true;
        else
            Fail("unknown argument " + a);
    }
    // The watcher modes are handled first, as they need a folder and none of the file options
    // checked below. The floor engine of the watch mode goes to a function that starts no core.
    if (o.mode == "watch") {
        if (o.dir.empty()) Fail("--dir is required");
        return o.engine == "floor" ? RunWatchFloor(o) : RunWatch(o);
    }
    if (o.mode == "creates") {
        if (o.dir.empty()) Fail("--dir is required");
        return RunCreates(o);
    }
    // Overrides --bs and --mode wherever they stood on the command line. It comes before the check
    // below, so a size under 1 MiB is refused for a verify run.
    if (o.verify) {
        o.bs = 1u << 20;
        o.mode = "write";
    }
    // These checks keep the I/O code's arithmetic valid: bs divides the size, the block count it
    // gives is the modulus in Issue, and at least one slot must exist to start the run.
    if (o.file.empty() || o.bs == 0 || o.depth == 0 || o.size < o.bs) Fail("bad arguments");
    return RunIo(o);
}
