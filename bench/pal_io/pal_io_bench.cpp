// The layer's completion port and overlapped sockets beside plain epoll programs (plain_peers.cpp): loopback
// ping-pong, one-way throughput and the cross-thread post rate. One run prints every pair, the ratios and the
// core count; --benchmark_out=<file> --benchmark_out_format=json keeps the figures.

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "../common/gbench_rows.h"
#include "bench_shared.h"
#include "pal/kernel.h"
#include "pal/winsock.h"

namespace {

// Measures the layer's completion port and overlapped sockets on loopback and prints how each rate
// compares with its plain twin. The two socket benchmarks take a connected pair, give each end its
// own port and run the far end on a second thread, which stops when the near end shuts down
// sending. The post-rate benchmark uses a port with no socket and several posting threads.
// RatioReporter stores the rates as runs are reported and, at the end, pairs names containing _Pal
// with the same names containing _Plain. main adds default repetition flags before the library
// reads its arguments, since the ratios are meant to rest on medians.
struct Pair {
    SOCKET a = INVALID_SOCKET;
    SOCKET b = INVALID_SOCKET;
};

// Builds both ends on one thread: the blocking connect completes against the listen backlog, so
// accept can come after it. The caller closes both sockets.
Pair Connect() {
    SOCKET l = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(l, 4);
    int len = sizeof addr;
    // The bind used port 0, so the system picked one; connect needs the real number read back into
    // addr.
    getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    Pair p;
    p.a = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    connect(p.a, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    p.b = accept(l, nullptr, nullptr);
    closesocket(l);
    // Without TCP_NODELAY, Nagle's algorithm could hold back small writes and the latency figures
    // would include that delay.
    const int one = 1;
    for (SOCKET s : {p.a, p.b})
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), 4);
    return p;
}

// The first call makes an empty port and the second ties the socket to it with key 1. Completions
// of overlapped calls on s then arrive at this port, which the caller closes.
HANDLE PortFor(SOCKET s) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), port, 1, 0);
    return port;
}

// Receives into buf until n bytes are there, through the port; false at the end of the stream.
bool ReceiveExactly(SOCKET s, HANDLE port, char* buf, size_t n, OVERLAPPED* rov) {
    size_t got = 0;
    while (got < n) {
        // Asks for just the missing tail: if 40 of 64 bytes came first, the next receive wants 24
        // at buf + 40.
        WSABUF b{static_cast<ULONG>(n - got), buf + got};
        DWORD flags = 0;
        *rov = OVERLAPPED{};
        WSARecv(s, &b, 1, nullptr, &flags, rov, nullptr);
        // One receive is outstanding at a time, so this loop drains packets until the one carrying
        // rov turns up, then either posts the next receive or returns.
        for (bool done = false; !done;) {
            OVERLAPPED_ENTRY e[16];
            ULONG k = 0;
            // The wait is alertable and can end without a packet; such a return just waits again.
            if (!GetQueuedCompletionStatusEx(port, e, 16, &k, INFINITE, TRUE)) continue;
            for (ULONG i = 0; i < k; ++i) {
                if (e[i].lpOverlapped != rov) continue;  // a send finished
                // Internal holds the completion status, and a successful receive of zero bytes
                // means the peer has shut down its sending side.
                if (e[i].Internal != 0 || e[i].dwNumberOfBytesTransferred == 0) return false;
                got += e[i].dwNumberOfBytesTransferred;
                done = true;
            }
        }
    }
    return true;
}

// Times one 64-byte message out and back per iteration. Sends and receives of one end share a
// port, so send completions are picked up and skipped inside ReceiveExactly.
void BM_PingPong_Pal(benchmark::State& state) {
    Pair p = Connect();
    std::thread echo([s = p.b] {
        HANDLE port = PortFor(s);
        char buf[bench::kPingBytes];
        OVERLAPPED rov{}, sov{};
        while (ReceiveExactly(s, port, buf, sizeof buf, &rov)) {
            WSABUF b{sizeof buf, buf};
            sov = OVERLAPPED{};
            WSASend(s, &b, 1, nullptr, 0, &sov, nullptr);
        }
        CloseHandle(port);
    });
    HANDLE port = PortFor(p.a);
    char buf[bench::kPingBytes] = {};
    OVERLAPPED rov{}, sov{};
    std::vector<uint64_t> lat;
    // Room for 65536 samples is taken up front, and the loop stops recording once that is full, so
    // the vector does not reallocate while timing runs.
    lat.reserve(1 << 16);
    for (auto _ : state) {
        const uint64_t t0 = bench::NowNs();
        WSABUF b{sizeof buf, buf};
        sov = OVERLAPPED{};
        WSASend(p.a, &b, 1, nullptr, 0, &sov, nullptr);
        ReceiveExactly(p.a, port, buf, sizeof buf, &rov);
        if (lat.size() < lat.capacity()) lat.push_back(bench::NowNs() - t0);
    }
    // Ends the echo thread: its pending receive completes with zero bytes, ReceiveExactly returns
    // false and the loop exits. The join comes before the sockets are closed because the thread
    // still uses p.b.
    shutdown(p.a, SD_SEND);
    echo.join();
    closesocket(p.a);
    closesocket(p.b);
    CloseHandle(port);
    state.SetItemsProcessed(state.iterations());
    bench::ReportLatency(state, lat);
}

// Streams 64 MiB per iteration in 64 KiB sends while a second thread receives and discards the
// data.
void BM_Throughput_Pal(benchmark::State& state) {
    Pair p = Connect();
    std::thread sink([s = p.b] {
        HANDLE port = PortFor(s);
        std::vector<char> buf(bench::kChunk);
        OVERLAPPED rov{};
        for (;;) {
            WSABUF b{bench::kChunk, buf.data()};
            DWORD flags = 0;
            rov = OVERLAPPED{};
            WSARecv(s, &b, 1, nullptr, &flags, &rov, nullptr);
            // This port sees nothing but the sink's own receives, one at a time, so a single entry
            // is enough and no pointer check is needed.
            OVERLAPPED_ENTRY e{};
            ULONG k = 0;
            while (!GetQueuedCompletionStatusEx(port, &e, 1, &k, INFINITE, TRUE)) {
            }
            if (e.Internal != 0 || e.dwNumberOfBytesTransferred == 0) break;
        }
        CloseHandle(port);
    });
    HANDLE port = PortFor(p.a);
    // Four sends stay outstanding, so the socket has more data queued while a finished one is
    // being replaced.
    constexpr int kInFlight = 4;
    std::vector<std::vector<char>> chunks(kInFlight, std::vector<char>(bench::kChunk, 'p'));
    // Each send in flight needs its own OVERLAPPED, which must stay in place until its completion
    // is dequeued; slot i pairs ovs[i] with chunks[i].
    OVERLAPPED ovs[kInFlight];
    for (auto _ : state) {
        size_t issued = 0;
        size_t finished = 0;
        const size_t total = bench::kStreamBytes / bench::kChunk;
        // Starts a send from a slot that is idle, either at the beginning or after its completion
        // was dequeued. Here total is 64 MiB / 64 KiB = 1024.
        const auto issue = [&](int slot) {
            WSABUF b{bench::kChunk, chunks[slot].data()};
            ovs[slot] = OVERLAPPED{};
            WSASend(p.a, &b, 1, nullptr, 0, &ovs[slot], nullptr);
            ++issued;
        };
        for (int i = 0; i < kInFlight; ++i) issue(i);
        // Runs until all 1024 completions are dequeued, so no send is left in flight when the next
        // iteration resets the slots.
        while (finished < total) {
            OVERLAPPED_ENTRY e[16];
            ULONG k = 0;
            if (!GetQueuedCompletionStatusEx(port, e, 16, &k, INFINITE, TRUE)) continue;
            for (ULONG i = 0; i < k; ++i) {
                ++finished;
                // The distance from the start of ovs gives the slot: a completion for &ovs[2]
                // yields 2, and that slot is refilled while sends remain to be issued.
                if (issued < total) issue(static_cast<int>(e[i].lpOverlapped - ovs));
            }
        }
    }
    shutdown(p.a, SD_SEND);
    sink.join();
    closesocket(p.a);
    closesocket(p.b);
    CloseHandle(port);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bench::kStreamBytes));
}

// Counts how fast packets cross from the producer threads to this one. Starting and joining the
// producers is part of the timed iteration.
void BM_PostRate_Pal(benchmark::State& state) {
    const int producers = static_cast<int>(state.range(0));
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    // Read before the loop so that the later subtraction leaves just the wake writes made during
    // this run.
    const uint64_t before = pal::GetIoCounters().portWakeWrites;
    uint64_t total = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            threads.emplace_back([port] {
                for (int i = 0; i < bench::kPostsPerProducer; ++i)
                    PostQueuedCompletionStatus(port, 0, 1, nullptr);
            });
        }
        OVERLAPPED_ENTRY e[16];
        // Counts down the packets still owed, 20000 per producer, so 4 producers give 80000. A
        // call takes up to 16 and subtracts what it got; the port is empty when the loop ends.
        for (long left = long{producers} * bench::kPostsPerProducer; left > 0;) {
            ULONG k = 0;
            if (GetQueuedCompletionStatusEx(port, e, 16, &k, INFINITE, FALSE)) left -= static_cast<long>(k);
        }
        for (auto& t : threads) t.join();
        total += static_cast<uint64_t>(producers) * bench::kPostsPerProducer;
    }
    CloseHandle(port);
    state.SetItemsProcessed(static_cast<int64_t>(total));
    const uint64_t writes = pal::GetIoCounters().portWakeWrites - before;
    state.counters["writes_per_packet"] =
        total != 0 ? static_cast<double>(writes) / static_cast<double>(total) : 0;
}

// Rows of every run, and the median (or the only run) of every benchmark for the layer/plain ratios at the
// end.
class RatioReporter : public bench::RowReporter {
public:
    RatioReporter()
        : RowReporter("pal_io",
                      {{"BM_PingPong_Pal", "ping-pong 64 B", "tavrin", "port"},
                       {"BM_PingPong_Plain", "ping-pong 64 B", "floor", "-"},
                       {"BM_Throughput_Pal", "one-way 64 KiB writes", "tavrin", "port"},
                       {"BM_Throughput_Plain", "one-way 64 KiB writes", "floor", "-"},
                       {"BM_PostRate_Pal", "post rate", "tavrin", "port"},
                       {"BM_PostRate_Plain", "post rate", "floor", "-"}},
                      "floor") {}

    void ReportRuns(const std::vector<Run>& runs) override {
        RowReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            // Skips mean, deviation and other aggregates. Plain runs pass too, so a single
            // repetition still leaves a rate; a median reported after them overwrites the entry.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            std::string name = r.run_name.function_name;
            // The argument keeps the producer counts apart, as in BM_PostRate_Pal/4.
            if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
            for (const char* rate : {"items_per_second", "bytes_per_second"}) {
                auto it = r.counters.find(rate);
                if (it != r.counters.end()) m_rates[name] = it->second.value;
            }
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        cpu_set_t set;
        CPU_ZERO(&set);
        // Reads the CPUs this process may run on, which can be fewer than the number online.
        sched_getaffinity(0, sizeof set, &set);
        std::printf("cores: nproc %ld, affinity %d (threads not pinned; both sides alike)\n",
                    sysconf(_SC_NPROCESSORS_ONLN), CPU_COUNT(&set));
        for (const auto& [name, rate] : m_rates) {
            const auto at = name.find("_Pal");
            if (at == std::string::npos) continue;
            std::string plain = name;
            // Swaps the four characters of _Pal, so BM_PostRate_Pal/4 looks up
            // BM_PostRate_Plain/4. A missing or zero partner, for instance when a filter left it
            // out, prints no ratio.
            plain.replace(at, 4, "_Plain");
            auto it = m_rates.find(plain);
            if (it == m_rates.end() || it->second == 0) continue;
            std::printf("ratio %-28s %.3f\n", name.c_str(), rate / it->second);
        }
    }

private:
    std::map<std::string, double> m_rates;
};

}  // namespace

BENCHMARK(BM_PingPong_Pal)->UseRealTime();
BENCHMARK(BM_Throughput_Pal)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostRate_Pal)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    WSADATA data;
    WSAStartup(0x0202, &data);
    std::vector<char*> args(argv, argv + argc);
    bool repetitions = false;
    // Matches the flag as a prefix, so any value given by the user keeps both defaults below from
    // being added.
    for (int i = 1; i < argc; ++i)
        repetitions = repetitions || std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
    // Writable static arrays, because the argument vector holds char pointers and the strings must
    // outlive the call to Initialize.
    static char reps[] = "--benchmark_repetitions=5";
    static char aggregates[] = "--benchmark_report_aggregates_only=true";
    if (!repetitions) {
        args.push_back(reps);
        args.push_back(aggregates);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
