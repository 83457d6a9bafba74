// The layer's overlapped ReadFile/WriteFile on one handle and one completion port, with depth requests in
// flight; one thread dequeues and reissues. Prints one "result" line for bench/files/run:
//
//   contender_files --file PATH --size BYTES --bs BYTES --depth N --mode randread|randwrite|read|write
//                   [--warmup S] [--seconds S] [--direct 0|1] [--verify]
//
// --verify writes a pattern over the whole file through the layer, reads it back and checks every byte
// (exit 1 on a mismatch or a short count); it also lays the file out for the measured points.

#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "pal/handles.h"
#include "pal/ioport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sizes are in bytes, times in seconds; the default size is 64 MiB. With direct set, bs has to
// suit unbuffered I/O, which works in whole sectors.
struct Options {
    std::string file;
    uint64_t size = 64ull << 20;
    uint32_t bs = 4096;
    uint32_t depth = 1;
    std::string mode = "randread";
    double warmup = 1.0;
    double seconds = 5.0;
    bool direct = true;
    bool verify = false;
};

// One request in flight. The system holds the address of ov until the completion arrives, so a
// slot must not move or be reused before then; the vectors of slots are sized once and not grown.
struct Slot {
    OVERLAPPED ov{};
    char* buffer = nullptr;
    Clock::time_point issued;
};

// A xorshift generator that advances the caller's state. The state must not be zero, since zero
// would yield zero forever.
uint64_t Next(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// User plus system time of the whole process, so work done on helper threads is included.
double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void Fail(const char* what) {
    std::fprintf(stderr, "contender_files: %s (error %u)\n", what, GetLastError());
    std::exit(2);
}

HANDLE OpenFile(const Options& o, DWORD disposition) {
    // FILE_FLAG_NO_BUFFERING demands aligned buffers, offsets and lengths, which is why both
    // passes allocate on 4096-byte boundaries.
    const DWORD flags = FILE_FLAG_OVERLAPPED | (o.direct ? FILE_FLAG_NO_BUFFERING : 0);
    HANDLE h =
        CreateFileA(o.file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) Fail("cannot open the file");
    return h;
}

// The byte depends on its absolute offset. 4096 * 131 is a multiple of 256, so without the second
// term each 4 KiB block would look alike; with it, offset 0 gives 0 and offset 4096 gives 7.
char Pattern(uint64_t at) { return static_cast<char>((at * 131 + (at >> 12) * 7) & 0xFF); }

bool Issue(HANDLE h, Slot& s, uint64_t offset, bool write, uint32_t bs) {
    // The structure still holds the status of the slot's previous request and must start out
    // clear. The offset is then split in two: 5 GiB becomes OffsetHigh 1 and Offset 0x40000000.
    std::memset(&s.ov, 0, sizeof s.ov);
    s.ov.Offset = static_cast<DWORD>(offset);
    s.ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    s.issued = Clock::now();
    const BOOL done =
        write ? WriteFile(h, s.buffer, bs, nullptr, &s.ov) : ReadFile(h, s.buffer, bs, nullptr, &s.ov);
    // A request that finishes at once still queues its completion to the port, just like a pending
    // one. Callers therefore treat both alike and count only what they dequeue.
    return done || GetLastError() == ERROR_IO_PENDING;
}

// One sequential pass over the file through the port, writing the pattern or checking it.
int VerifyPass(const Options& o) {
    HANDLE h = OpenFile(o, OPEN_ALWAYS);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    // Given an existing port, the call ties the file to it and returns that same port; another
    // value means failure.
    if (CreateIoCompletionPort(h, port, 1, 0) != port) Fail("cannot associate");
    // Uses requests of at least 1 MiB whatever bs says, so 64 MiB takes 64 of them. The file size
    // has to be a multiple of this, or the total checked after the pass won't match and the result
    // is 1.
    const uint32_t bs = std::max<uint32_t>(o.bs, 1u << 20);
    std::vector<Slot> slots(std::max<uint32_t>(o.depth, 1));
    for (auto& s : slots) {
        if (posix_memalign(reinterpret_cast<void**>(&s.buffer), 4096, bs) != 0) Fail("no memory");
    }
    // The inner loop runs until nothing is in flight, so the last write has completed before the
    // first read is issued.
    for (bool write : {true, false}) {
        uint64_t next = 0;
        uint64_t done = 0;
        size_t inFlight = 0;
        const auto start = [&](Slot& s) {
            // At the end of the file the slot is simply not reissued; inFlight then drains to zero
            // and ends the pass.
            if (next >= o.size) return;
            if (write) {
                for (uint32_t i = 0; i < bs; ++i) s.buffer[i] = Pattern(next + i);
            }
            if (!Issue(h, s, next, write, bs)) Fail("cannot issue");
            next += bs;
            ++inFlight;
        };
        for (auto& s : slots) start(s);
        while (inFlight > 0) {
            OVERLAPPED_ENTRY e[64];
            ULONG n = 0;
            if (!GetQueuedCompletionStatusEx(port, e, 64, &n, 60000, FALSE)) Fail("no completion");
            for (ULONG k = 0; k < n; ++k) {
                --inFlight;
                auto* s = reinterpret_cast<Slot*>(e[k].lpOverlapped);  // ov is the first member
                // Completions can arrive out of order, so the offset is rebuilt from the request
                // itself instead of being counted along.
                const uint64_t at = (uint64_t{s->ov.OffsetHigh} << 32) | s->ov.Offset;
                if (e[k].Internal != 0 || e[k].dwNumberOfBytesTransferred != bs) {
                    std::fprintf(stderr, "contender_files: short transfer at %llu\n",
                                 static_cast<unsigned long long>(at));
                    return 1;
                }
                if (!write) {
                    for (uint32_t i = 0; i < bs; ++i) {
                        if (s->buffer[i] != Pattern(at + i)) {
                            std::fprintf(stderr, "contender_files: wrong byte at %llu\n",
                                         static_cast<unsigned long long>(at + i));
                            return 1;
                        }
                    }
                }
                done += bs;
                // Only now may the slot be reused: start overwrites its offset, and on the write
                // pass its buffer.
                start(*s);
            }
        }
        if (done != o.size) return 1;
    }
    for (auto& s : slots) free(s.buffer);
    CloseHandle(h);
    CloseHandle(port);
    std::printf("verified bytes=%llu\n", static_cast<unsigned long long>(o.size));
    return 0;
}

int Measure(const Options& o) {
    const bool write = o.mode == "randwrite" || o.mode == "write";
    const bool random = o.mode == "randread" || o.mode == "randwrite";
    HANDLE h = OpenFile(o, OPEN_EXISTING);
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (CreateIoCompletionPort(h, port, 1, 0) != port) Fail("cannot associate");
    std::vector<Slot> slots(o.depth);
    for (auto& s : slots) {
        if (posix_memalign(reinterpret_cast<void**>(&s.buffer), 4096, o.bs) != 0) Fail("no memory");
        // Gives write modes defined contents and touches the pages before the clock starts.
        std::memset(s.buffer, 0x5A, o.bs);
    }
    // Rounds down, so a tail shorter than bs is left alone: 10000 bytes at 4096 give 2 blocks, at
    // offsets 0 and 4096. main refuses a size below bs, so the modulo below has no zero divisor.
    const uint64_t blocks = o.size / o.bs;
    // A fixed seed makes each run visit the same sequence of offsets.
    uint64_t rng = 0x9E3779B97F4A7C15ull;
    uint64_t sequential = 0;
    const auto nextOffset = [&]() -> uint64_t {
        if (random) return (Next(rng) % blocks) * o.bs;
        const uint64_t at = sequential;
        sequential = (sequential + 1) % blocks;
        return at * o.bs;
    };
    for (auto& s : slots) {
        if (!Issue(h, s, nextOffset(), write, o.bs)) Fail("cannot issue");
    }
    const auto begin = Clock::now();
    const auto measureFrom =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.warmup));
    const auto end =
        measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    std::vector<uint32_t> latencies;  // ns
    // Room for about a million samples, so the vector doesn't reallocate during the run before
    // that.
    latencies.reserve(1 << 20);
    uint64_t ios = 0;
    bool measuring = false;
    double cpuStart = 0;
    Clock::time_point windowStart;
    size_t inFlight = slots.size();
    bool stopping = false;
    while (inFlight > 0) {
        OVERLAPPED_ENTRY e[64];
        ULONG n = 0;
        if (!GetQueuedCompletionStatusEx(port, e, 64, &n, 60000, FALSE)) Fail("no completion");
        const auto now = Clock::now();
        // The window opens with the first batch dequeued after the warm-up, so its start is that
        // batch's time and not the planned one.
        if (!measuring && now >= measureFrom) {
            measuring = true;
            cpuStart = CpuSeconds();
            windowStart = now;
        }
        // Set before the batch is walked, so completions dequeued at or after the end are not
        // counted.
        if (now >= end) stopping = true;
        for (ULONG k = 0; k < n; ++k) {
            auto* s = reinterpret_cast<Slot*>(e[k].lpOverlapped);
            if (e[k].Internal != 0 || e[k].dwNumberOfBytesTransferred != o.bs) {
                std::fprintf(stderr, "contender_files: transfer failed with %llu\n",
                             static_cast<unsigned long long>(e[k].Internal));
                return 1;
            }
            if (measuring && !stopping) {
                ++ios;
                // The whole batch shares one time stamp. Values are capped to fit 32 bits, about
                // 4.29 s in nanoseconds.
                latencies.push_back(static_cast<uint32_t>(std::min<int64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now - s->issued).count(),
                    UINT32_MAX)));
            }
            if (stopping) {
                // Once stopping, finished slots are retired and not reissued. The loop ends when
                // the last one is back, and only then may the buffers be freed.
                --inFlight;
            } else if (!Issue(h, *s, nextOffset(), write, o.bs)) {
                Fail("cannot issue");
            }
        }
    }
    const double window = std::chrono::duration<double>(Clock::now() - windowStart).count();
    const double cpu = CpuSeconds() - cpuStart;
    std::sort(latencies.begin(), latencies.end());
    // Picks the sample at position q times the count, capped at the last: of 200 sorted samples,
    // 0.50 reads index 100 and 0.99 index 198. The division turns nanoseconds into microseconds.
    const auto at = [&](double q) -> double {
        if (latencies.empty()) return 0;
        return latencies[std::min(latencies.size() - 1,
                                  static_cast<size_t>(q * static_cast<double>(latencies.size())))] /
               1000.0;
    };
    const double iops = static_cast<double>(ios) / window;
    std::printf("result ios=%llu iops=%.1f mbps=%.2f p50_us=%.2f p99_us=%.2f cpu_us_per_io=%.3f\n",
                static_cast<unsigned long long>(ios), iops, iops * o.bs / 1e6, at(0.50), at(0.99),
                ios > 0 ? cpu * 1e6 / static_cast<double>(ios) : 0.0);
    for (auto& s : slots) free(s.buffer);
    CloseHandle(h);
    CloseHandle(port);
    return ios > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value it returns, so the loop's own step then lands on the next
        // option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) Fail("missing value");
            return argv[++i];
        };
        if (a == "--file")
            o.file = value();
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
            Fail("unknown argument");
    }
    // Rules out a zero divisor in Measure, where the file size is divided by bs and offsets are
    // taken modulo the number of blocks.
    if (o.file.empty() || o.bs == 0 || o.depth == 0 || o.size < o.bs) Fail("bad arguments");
    return o.verify ? VerifyPass(o) : Measure(o);
}
