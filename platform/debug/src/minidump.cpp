// Minidumps of this process in the Linux flavour that debuggers read: system, threads with their registers,
// the exception, modules with their build-ids, each stack, and the kernel's status, command line, auxiliary
// vector and maps; with MiniDumpWithFullMemory also the readable private mappings. Never the environment.
// Everything is built in buffers made by PrepareMiniDumpWriter; memory is read with ReadProcessMemory and the
// file written with WriteFile.

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pal/dbghelp.h"
#include "pal/errors.h"
#include "pal/handles.h"
#include "pal/ioport.h"
#include "pal/process.h"

namespace {

constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kMemory64ListStream = 9;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kLinuxProcStatus = 0x47670004;
constexpr uint32_t kLinuxCmdLine = 0x47670006;
constexpr uint32_t kLinuxAuxv = 0x47670008;
constexpr uint32_t kLinuxMaps = 0x47670009;
constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kCodeViewBuildId = 0x4270454C;  // "BpEL"
constexpr uint32_t kMiscProcessId = 1;

constexpr size_t kArenaSize = 8u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr size_t kMaxThreads = 512;
constexpr size_t kMaxModules = 512;
constexpr uint32_t kStreamCount = 11;
constexpr uint64_t kStackPerThread = 1u << 20;
constexpr uint64_t kStackInAll = 64u << 20;
constexpr uint64_t kRedZone = 128;
// Full memory: a mapping larger than this (a sanitizer's shadow, a reservation) is left out, and the largest
// of the others go until the rest fits the total.
constexpr size_t kMaxFullRanges = 4096;
constexpr uint64_t kFullMappingLimit = 256u << 20;
constexpr uint64_t kFullInAll = 512u << 20;
constexpr int kRoundMillis = 500;
constexpr int kRoundSignalOffset = 7;

#pragma pack(push, 4)
struct Header {
    uint32_t signature, version, streams, directoryRva, checksum, timeDateStamp;
    uint64_t flags;
};
struct Location {
    uint32_t size, rva;
};
struct Directory {
    uint32_t type;
    Location location;
};
struct MemoryDescriptor {
    uint64_t start;
    Location memory;
};
struct Thread {
    uint32_t id, suspendCount, priorityClass, priority;
    uint64_t teb;
    MemoryDescriptor stack;
    Location context;
};
struct Module {
    uint64_t base;
    uint32_t size, checksum, timeDateStamp, nameRva;
    uint32_t versionInfo[13];
    Location cvRecord, miscRecord;
    uint64_t reserved0, reserved1;
};
struct SystemInfo {
    uint16_t architecture, level, revision;
    uint8_t processors, productType;
    uint32_t major, minor, build, platform, csdVersionRva;
    uint16_t suiteMask, reserved;
    uint32_t cpu[6];
};
struct Exception {
    uint32_t threadId, alignment;
    uint32_t code, flags;
    uint64_t record, address;
    uint32_t parameters, unused;
    uint64_t information[15];
    Location context;
};
struct MiscInfo {
    uint32_t size, flags, processId, createTime, userTime, kernelTime;
};
struct Memory64Header {
    uint64_t count, baseRva;
};
#pragma pack(pop)
static_assert(sizeof(Header) == 32 && sizeof(Thread) == 48 && sizeof(Module) == 108 &&
              sizeof(SystemInfo) == 56 && sizeof(Exception) == 168 && sizeof(MemoryDescriptor) == 16);

struct RoundSlot {
    std::atomic<int> tid;
    std::atomic<int> done;
    CONTEXT context;
};

// Also the full memory's descriptor in the file.
struct Range {
    uint64_t start;
    uint64_t size;
};
static_assert(sizeof(Range) == 16);

// Everything the writer needs, made once: the writer itself allocates nothing.
struct Buffers {
    char arena[kArenaSize];  // streams, with the copy buffer at its end
    RoundSlot slots[kMaxThreads];
    pid_t tids[kMaxThreads];
    Range ranges[kMaxThreads];
    uint32_t rangeRva[kMaxThreads];
    uint32_t contextRva[kMaxThreads];
    Module modules[kMaxModules];
    MemoryDescriptor memory[kMaxThreads];
    Range full[kMaxFullRanges];
};

struct Writer {
    Buffers* buffers = nullptr;
    size_t used = 0;
    uint32_t base = 0;  // file offset of the arena's first byte
    bool failed = false;
    int roundSignal = 0;
    std::atomic<bool> ready{false};
};

Writer g_writer;

pid_t Tid() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }

void OnRound(int, siginfo_t*, void* uc) noexcept {
    const pid_t tid = Tid();
    for (RoundSlot& slot : g_writer.buffers->slots) {
        if (slot.tid.load(std::memory_order_acquire) != tid) continue;
        pal::ContextFromSignal(uc, &slot.context);
        slot.done.store(1, std::memory_order_release);
        return;
    }
}

// ---- arena ----

uint32_t Rva() noexcept { return g_writer.base + static_cast<uint32_t>(g_writer.used); }

void* Take(size_t size) noexcept {
    size = (size + 7) & ~size_t{7};
    if (g_writer.used + size > kArenaSize - kChunk) {
        g_writer.failed = true;
        return nullptr;
    }
    void* p = g_writer.buffers->arena + g_writer.used;
    std::memset(p, 0, size);
    g_writer.used += size;
    return p;
}

Location Append(const void* data, size_t size) noexcept {
    const uint32_t rva = Rva();
    void* p = Take(size);
    if (p == nullptr) return {0, 0};
    std::memcpy(p, data, size);
    return {static_cast<uint32_t>(size), rva};
}

// A list stream: a 32-bit count, then the entries right after it.
Location AppendList(uint32_t count, const void* entries, size_t entrySize) noexcept {
    const size_t size = 4 + count * entrySize;
    const uint32_t rva = Rva();
    auto* p = static_cast<char*>(Take(size));
    if (p == nullptr) return {0, 0};
    std::memcpy(p, &count, 4);
    std::memcpy(p + 4, entries, count * entrySize);
    return {static_cast<uint32_t>(size), rva};
}

// A MINIDUMP_STRING of an ASCII text.
uint32_t AppendString(const char* text) noexcept {
    const size_t length = std::strlen(text);
    const uint32_t rva = Rva();
    auto* p = static_cast<uint8_t*>(Take(4 + 2 * length + 2));
    if (p == nullptr) return 0;
    const auto bytes = static_cast<uint32_t>(2 * length);
    std::memcpy(p, &bytes, 4);
    for (size_t i = 0; i < length; ++i) p[4 + 2 * i] = static_cast<uint8_t>(text[i]);
    return rva;
}

// A whole /proc file into the arena.
Location AppendFile(const char* path) noexcept {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, 0};
    const uint32_t rva = Rva();
    const size_t start = g_writer.used;
    for (;;) {
        const size_t room = kArenaSize - kChunk - g_writer.used;
        if (room == 0) break;
        const ssize_t n = read(fd, g_writer.buffers->arena + g_writer.used, room);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        g_writer.used += static_cast<size_t>(n);
    }
    close(fd);
    const auto size = static_cast<uint32_t>(g_writer.used - start);
    g_writer.used = (g_writer.used + 7) & ~size_t{7};
    return {size, rva};
}

// ---- what the process holds ----

struct Mapping {
    uint64_t start, end;
};

// The mapping that holds address, from the maps text; {0,0} when none.
Mapping MappingOf(const char* maps, size_t size, uint64_t address) noexcept {
    const char* p = maps;
    const char* end = maps + size;
    while (p < end) {
        char* next = nullptr;
        const uint64_t start = strtoull(p, &next, 16);
        const uint64_t stop = strtoull(next + 1, &next, 16);
        if (address >= start && address < stop) return {start, stop};
        const char* line = static_cast<const char*>(memchr(next, '\n', static_cast<size_t>(end - next)));
        if (line == nullptr) break;
        p = line + 1;
    }
    return {0, 0};
}

// arg_start of /proc/self/stat (field 48): the main thread's stack range ends below the argument and
// environment texts.
uint64_t ArgumentsStart() noexcept {
    char text[1024];
    const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* p = strrchr(text, ')');
    if (p == nullptr) return 0;
    int field = 2;
    while (*p != '\0' && field < 48) {
        if (*p == ' ') ++field;
        ++p;
    }
    return strtoull(p, nullptr, 10);
}

// The readable private mappings for a full-memory dump, in address order: the main stack ends below the
// argument and environment texts; the writer's own buffers, devices and the kernel's pages are left out.
size_t FullMemoryRanges(const char* maps, size_t size, uint64_t argumentsStart, Range* out,
                        size_t max) noexcept {
    const auto own = reinterpret_cast<uint64_t>(g_writer.buffers);
    const char* p = maps;
    const char* end = maps + size;
    size_t count = 0;
    uint64_t inAll = 0;
    while (p < end && count < max) {
        const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (eol == nullptr) eol = end;
        char* next = nullptr;
        const uint64_t start = strtoull(p, &next, 16);
        uint64_t stop = strtoull(next + 1, &next, 16);
        const char* perms = next + 1;
        // The path is the sixth field, after offset, device and inode.
        const char* path = perms;
        for (int field = 0; field < 4 && path < eol; ++field) {
            path = static_cast<const char*>(memchr(path, ' ', static_cast<size_t>(eol - path)));
            if (path == nullptr) path = eol;
            while (path < eol && *path == ' ') ++path;
        }
        p = eol + 1;
        if (perms + 4 > eol || perms[0] != 'r' || perms[3] != 'p') continue;
        if (path < eol && (std::strncmp(path, "/dev/", 5) == 0 || std::strncmp(path, "[vvar]", 6) == 0 ||
                           std::strncmp(path, "[vsyscall]", 10) == 0))
            continue;
        if (own >= start && own < stop) continue;
        if (argumentsStart > start && argumentsStart < stop) stop = argumentsStart & ~uint64_t{7};
        const uint64_t length = stop - start;
        if (length == 0 || length > kFullMappingLimit) continue;
        inAll += length;
        out[count++] = {start, length};
    }
    // Over the total: the largest go first, the order of the rest stays.
    while (inAll > kFullInAll && count > 0) {
        size_t largest = 0;
        for (size_t i = 1; i < count; ++i) largest = out[i].size > out[largest].size ? i : largest;
        inAll -= out[largest].size;
        std::memmove(out + largest, out + largest + 1, (count - largest - 1) * sizeof *out);
        --count;
    }
    return count;
}

size_t ListThreads(pid_t* tids, size_t max) noexcept {
    const int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t count = 0;
    alignas(8) char buffer[4096];
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* entry = reinterpret_cast<dirent64*>(buffer + off);
            off += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9' || count == max) continue;
            tids[count++] = static_cast<pid_t>(strtol(entry->d_name, nullptr, 10));
        }
    }
    close(fd);
    return count;
}

struct ModuleWalk {
    Module* modules;
    uint32_t count;
};

int OnModule(dl_phdr_info* info, size_t, void* raw) noexcept {
    auto* walk = static_cast<ModuleWalk*>(raw);
    if (walk->count == kMaxModules) return 1;
    uint64_t low = UINT64_MAX;
    uint64_t high = 0;
    const uint8_t* buildId = nullptr;
    uint32_t buildIdSize = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            low = ph.p_vaddr < low ? ph.p_vaddr : low;
            high = ph.p_vaddr + ph.p_memsz > high ? ph.p_vaddr + ph.p_memsz : high;
        } else if (ph.p_type == PT_NOTE && buildId == nullptr) {
            auto* p = reinterpret_cast<const uint8_t*>(info->dlpi_addr + ph.p_vaddr);
            const uint8_t* end = p + ph.p_memsz;
            while (p + sizeof(ElfW(Nhdr)) <= end) {
                const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
                const uint8_t* name = p + sizeof *note;
                const uint8_t* desc = name + ((note->n_namesz + 3) & ~3u);
                if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                    std::memcmp(name, "GNU", 4) == 0) {
                    buildId = desc;
                    buildIdSize = note->n_descsz;
                    break;
                }
                p = desc + ((note->n_descsz + 3) & ~3u);
            }
        }
    }
    if (high == 0) return 0;
    char path[4096];
    const char* name = info->dlpi_name;
    if (name == nullptr || *name == '\0') {
        if (walk->count != 0) return 0;  // only the program itself comes without a name
        const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
        path[n > 0 ? n : 0] = '\0';
        name = path;
    }
    Module& module = walk->modules[walk->count++];
    std::memset(&module, 0, sizeof module);
    const uint64_t first = low & ~uint64_t{0xFFF};
    module.base = info->dlpi_addr + first;
    module.size = static_cast<uint32_t>(high - first);
    module.nameRva = AppendString(name);
    if (buildId != nullptr) {
        const uint32_t rva = Rva();
        auto* cv = static_cast<uint8_t*>(Take(4 + buildIdSize));
        if (cv != nullptr) {
            std::memcpy(cv, &kCodeViewBuildId, 4);
            std::memcpy(cv + 4, buildId, buildIdSize);
            module.cvRecord = {4 + buildIdSize, rva};
        }
    }
    return 0;
}

bool WriteAll(HANDLE file, const void* data, size_t size) noexcept {
    while (size > 0) {
        const DWORD part = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, data, part, &written, nullptr)) return false;
        data = static_cast<const char*>(data) + written;
        size -= written;
    }
    return true;
}

// Our own memory into the file through the copy buffer; what cannot be read is written as zeros.
bool WriteMemory(HANDLE file, const Range& range) noexcept {
    char* chunk = g_writer.buffers->arena + kArenaSize - kChunk;
    for (uint64_t done = 0; done < range.size; done += kChunk) {
        const size_t part = range.size - done < kChunk ? range.size - done : kChunk;
        size_t read = 0;
        if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<void*>(range.start + done), chunk, part,
                               &read))
            std::memset(chunk + read, 0, part - read);
        if (!WriteAll(file, chunk, part)) return false;
    }
    return true;
}

// Registers of every thread: the crashed one from the exception, the caller's captured, the others from one
// signal round; a thread that misses the round has none.
size_t GatherThreads(const MINIDUMP_EXCEPTION_INFORMATION* exception) noexcept {
    Buffers& b = *g_writer.buffers;
    const pid_t self = Tid();
    const size_t count = ListThreads(b.tids, kMaxThreads);
    for (size_t i = 0; i < count; ++i) {
        b.slots[i].done.store(0, std::memory_order_relaxed);
        b.slots[i].tid.store(b.tids[i], std::memory_order_release);
    }
    for (size_t i = count; i < kMaxThreads; ++i) b.slots[i].tid.store(0, std::memory_order_release);
    for (size_t i = 0; i < count; ++i) {
        if (b.tids[i] == self) {
            RtlCaptureContext(&b.slots[i].context);
            b.slots[i].done.store(1, std::memory_order_release);
        } else if (exception != nullptr && exception->ExceptionPointers != nullptr &&
                   exception->ExceptionPointers->ContextRecord != nullptr &&
                   static_cast<DWORD>(b.tids[i]) == exception->ThreadId) {
            b.slots[i].context = *exception->ExceptionPointers->ContextRecord;
            b.slots[i].done.store(1, std::memory_order_release);
        } else {
            syscall(SYS_tgkill, getpid(), b.tids[i], g_writer.roundSignal);
        }
    }
    for (int waited = 0; waited < kRoundMillis; ++waited) {
        bool all = true;
        for (size_t i = 0; i < count; ++i) all = all && b.slots[i].done.load(std::memory_order_acquire) != 0;
        if (all) break;
        timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    return count;
}

}  // namespace

namespace pal {

PAL_API BOOL PrepareMiniDumpWriter() noexcept {
    if (g_writer.ready.load(std::memory_order_acquire)) return 1;
    void* buffers =
        mmap(nullptr, sizeof(Buffers), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (buffers == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    g_writer.buffers = static_cast<Buffers*>(buffers);
    g_writer.roundSignal = SIGRTMIN + kRoundSignalOffset;
    struct sigaction action {};
    action.sa_sigaction = OnRound;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(g_writer.roundSignal, &action, nullptr);
    g_writer.ready.store(true, std::memory_order_release);
    return 1;
}

}  // namespace pal

extern "C" {

PAL_API BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, DWORD type,
                               const MINIDUMP_EXCEPTION_INFORMATION* exception, const void* userStreams,
                               const void* callback) noexcept {
    if (process != GetCurrentProcess() || processId != GetCurrentProcessId() || userStreams != nullptr ||
        callback != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!pal::PrepareMiniDumpWriter()) return 0;
    DWORD probe = 0;
    if (!WriteFile(file, "", 0, &probe, nullptr)) return 0;  // a stale handle fails before any work

    Writer& w = g_writer;
    Buffers& b = *w.buffers;
    w.used = 0;
    w.base = 0;
    w.failed = false;
    const size_t threadCount = GatherThreads(exception);

    // Stack ranges first, so that the file offsets of everything after them are known.
    const Location maps = AppendFile("/proc/self/maps");
    const char* mapsText = b.arena + maps.rva;
    const uint64_t argumentsStart = ArgumentsStart();
    uint64_t inAll = 0;
    for (size_t i = 0; i < threadCount; ++i) {
        b.ranges[i] = {0, 0};
        if (b.slots[i].done.load(std::memory_order_acquire) == 0) continue;
        const uint64_t sp = b.slots[i].context.Rsp;
        const Mapping m = MappingOf(mapsText, maps.size, sp);
        if (m.end == 0) continue;
        const uint64_t start = sp - kRedZone >= m.start ? sp - kRedZone : m.start;
        uint64_t end = m.end;
        if (argumentsStart > start && argumentsStart < end) end = argumentsStart & ~uint64_t{7};
        if (end - start > kStackPerThread) end = start + kStackPerThread;
        if (inAll + (end - start) > kStackInAll) continue;
        inAll += end - start;
        b.ranges[i] = {start, end - start};
    }
    // Layout: header, directory, stack memory, then the arena (which starts with the maps text).
    const uint32_t memoryRva = static_cast<uint32_t>(sizeof(Header) + kStreamCount * sizeof(Directory));
    w.base = memoryRva + static_cast<uint32_t>(inAll);
    uint32_t memoryAt = memoryRva;
    for (size_t i = 0; i < threadCount; ++i) {
        b.rangeRva[i] = memoryAt;
        memoryAt += static_cast<uint32_t>(b.ranges[i].size);
    }
    Directory directory[kStreamCount] = {};
    uint32_t streams = 0;

    SystemInfo system{};
    system.architecture = kArchitectureAmd64;
    system.processors = static_cast<uint8_t>(sysconf(_SC_NPROCESSORS_ONLN));
    system.platform = kPlatformLinux;
    system.csdVersionRva = AppendString("");
    directory[streams++] = {kSystemInfoStream, Append(&system, sizeof system)};

    for (size_t i = 0; i < threadCount; ++i) {
        CONTEXT none{};
        none.ContextFlags = CONTEXT_FULL;
        const bool known = b.slots[i].done.load(std::memory_order_acquire) != 0;
        b.contextRva[i] = Append(known ? &b.slots[i].context : &none, sizeof(CONTEXT)).rva;
    }
    {
        const uint32_t rva = Rva();
        const auto size = static_cast<uint32_t>(4 + threadCount * sizeof(Thread));
        if (auto* list = static_cast<char*>(Take(size)); list != nullptr) {
            const auto count = static_cast<uint32_t>(threadCount);
            std::memcpy(list, &count, 4);
            for (size_t i = 0; i < threadCount; ++i) {
                Thread thread{};
                thread.id = static_cast<uint32_t>(b.tids[i]);
                thread.stack = {b.ranges[i].start, {static_cast<uint32_t>(b.ranges[i].size), b.rangeRva[i]}};
                thread.context = {sizeof(CONTEXT), b.contextRva[i]};
                std::memcpy(list + 4 + i * sizeof(Thread), &thread, sizeof thread);
            }
        }
        directory[streams++] = {kThreadListStream, {size, rva}};
    }

    if (exception != nullptr && exception->ExceptionPointers != nullptr) {
        Exception stream{};
        const EXCEPTION_RECORD* record = exception->ExceptionPointers->ExceptionRecord;
        stream.threadId = exception->ThreadId;
        stream.code = SIGABRT;  // a report that no signal brought reads as an abort
        if (record != nullptr) {
            stream.address = reinterpret_cast<uint64_t>(record->ExceptionAddress);
            if (record->NumberParameters >= 4) {
                stream.code = static_cast<uint32_t>(record->ExceptionInformation[2]);
                stream.flags = static_cast<uint32_t>(record->ExceptionInformation[3]);
                const auto signal = static_cast<int>(record->ExceptionInformation[2]);
                if (signal == SIGSEGV || signal == SIGBUS) stream.address = record->ExceptionInformation[1];
            }
        }
        for (size_t i = 0; i < threadCount; ++i) {
            if (static_cast<DWORD>(b.tids[i]) == exception->ThreadId)
                stream.context = {sizeof(CONTEXT), b.contextRva[i]};
        }
        directory[streams++] = {kExceptionStream, Append(&stream, sizeof stream)};
    }

    {
        ModuleWalk walk{b.modules, 0};
        dl_iterate_phdr(OnModule, &walk);
        directory[streams++] = {kModuleListStream, AppendList(walk.count, b.modules, sizeof(Module))};
    }
    {
        uint32_t withStack = 0;
        for (size_t i = 0; i < threadCount; ++i) {
            if (b.ranges[i].size == 0) continue;
            b.memory[withStack++] = {b.ranges[i].start,
                                     {static_cast<uint32_t>(b.ranges[i].size), b.rangeRva[i]}};
        }
        directory[streams++] = {kMemoryListStream, AppendList(withStack, b.memory, sizeof(MemoryDescriptor))};
    }
    // The full memory goes after everything else; its first byte's offset is known once the arena is.
    size_t fullCount = 0;
    char* fullList = nullptr;
    if ((type & MiniDumpWithFullMemory) != 0) {
        fullCount = FullMemoryRanges(mapsText, maps.size, argumentsStart, b.full, kMaxFullRanges);
        const uint32_t rva = Rva();
        const size_t size = sizeof(Memory64Header) + fullCount * sizeof(Range);
        fullList = static_cast<char*>(Take(size));
        if (fullList != nullptr) {
            std::memcpy(fullList + sizeof(Memory64Header), b.full, fullCount * sizeof(Range));
            directory[streams++] = {kMemory64ListStream, {static_cast<uint32_t>(size), rva}};
        }
    }

    MiscInfo misc{sizeof(MiscInfo), kMiscProcessId, static_cast<uint32_t>(getpid()), 0, 0, 0};
    directory[streams++] = {kMiscInfoStream, Append(&misc, sizeof misc)};
    directory[streams++] = {kLinuxProcStatus, AppendFile("/proc/self/status")};
    directory[streams++] = {kLinuxCmdLine, AppendFile("/proc/self/cmdline")};
    directory[streams++] = {kLinuxAuxv, AppendFile("/proc/self/auxv")};
    directory[streams++] = {kLinuxMaps, {maps.size, w.base + maps.rva}};  // appended while the base was 0

    if (w.failed) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    if (fullList != nullptr) {
        const Memory64Header full{fullCount, uint64_t{w.base} + w.used};
        std::memcpy(fullList, &full, sizeof full);
    }
    Header header{kSignature, kVersion, streams, sizeof(Header), 0, static_cast<uint32_t>(time(nullptr)), 0};
    if (!WriteAll(file, &header, sizeof header) || !WriteAll(file, directory, sizeof directory)) return 0;
    for (size_t i = 0; i < threadCount; ++i) {
        if (!WriteMemory(file, b.ranges[i])) return 0;
    }
    if (!WriteAll(file, b.arena, w.used)) return 0;
    for (size_t i = 0; i < fullCount; ++i) {
        if (!WriteMemory(file, b.full[i])) return 0;
    }
    return 1;
}

}  // extern "C"
