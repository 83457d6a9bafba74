// A host that starts the core (which loads the crash handler) and then does one bad thing, named by argv[1].
// Its sink prints each report and answers as argv[2] says ("0", "1", "notimpl", "fault": fault inside the
// callback, "nomalloc": notimpl, and from then on the reporting thread may not allocate). argv[3] is the data
// folder.

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pal/exceptions.h"
#include "tavrin/codes.h"
#include "tavrin/core.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/wrackle.h"

#ifdef CHILD_MALLOC_ABORTS
// This build's malloc stops the process when an armed thread asks for memory: the thread that writes the dump
// must take none. The memory itself still comes from the C library, or from the sanitizer that owns it.
extern "C" {
// The C library's own entry points, still reachable once malloc and its kin are replaced below.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
// Weak, so their addresses are null when no sanitizer is linked in; the replacements test for that
// to pick the allocator.
[[gnu::weak]] void* __interceptor_malloc(size_t size);
[[gnu::weak]] void* __interceptor_calloc(size_t count, size_t size);
[[gnu::weak]] void* __interceptor_realloc(void* block, size_t size);
}

// Not instrumented: the thread sanitizer's own start-up calls them before it can run instrumented code.
#define CHILD_ALLOCATOR __attribute__((no_sanitize("thread")))

namespace {
// Differs from the codes main and its helpers use, which are 0, 2 and 3.
constexpr int kMallocAbortExit = 97;
// Per thread, so the other threads can go on allocating while the armed one writes the dump.
thread_local bool t_mallocAborts = false;

// Uses write and _exit because printf or the exit handlers might allocate and come back here.
CHILD_ALLOCATOR void MallocAborts() {
    static const char kText[] = "malloc while the dump is written\n";
    [[maybe_unused]] const ssize_t n = write(1, kText, sizeof kText - 1);
    _exit(kMallocAbortExit);
}
}  // namespace

extern "C" CHILD_ALLOCATOR void* malloc(size_t size) {
    if (t_mallocAborts) MallocAborts();
    return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}
extern "C" CHILD_ALLOCATOR void* calloc(size_t count, size_t size) {
    if (t_mallocAborts) MallocAborts();
    return __interceptor_calloc != nullptr ? __interceptor_calloc(count, size) : __libc_calloc(count, size);
}
extern "C" CHILD_ALLOCATOR void* realloc(void* block, size_t size) {
    if (t_mallocAborts) MallocAborts();
    return __interceptor_realloc != nullptr ? __interceptor_realloc(block, size)
                                            : __libc_realloc(block, size);
}
// A sanitizer's own operator new would pass by malloc: these reach it.
void* operator new(size_t size) {
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte.
    if (void* p = malloc(size == 0 ? 1 : size)) return p;
    // Thrown at once: unlike the standard operator new, this one does not call the installed new
    // handler.
    throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return malloc(size == 0 ? 1 : size); }
// free is not replaced, since the blocks come from the allocator it belongs to. An armed thread
// may therefore still release memory.
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { free(p); }
// Arms the calling thread only, and nothing disarms it.
void ArmMallocAbort() { t_mallocAborts = true; }
#else
// Without the replaced allocator "nomalloc" behaves just like "notimpl".
void ArmMallocAbort() {}
#endif

// Outside the anonymous namespace: with other overrides possible, the call stays virtual.
namespace crash_child {
// While this constructor runs, the object's dynamic type is still Base, so a virtual call to Pure
// lands in the pure slot and the C++ runtime ends the program.
struct Base {
    Base();
    virtual ~Base() = default;
    virtual void Pure() = 0;
};
void CallPure(Base* b);
// Null until the "pure" case fills it, which must happen before a Derived is made, because the
// constructor calls through it.
void (*volatile g_callPure)(Base*) = nullptr;
// Through a pointer the compiler cannot see: the call really reaches the pure slot during construction.
Base::Base() { g_callPure(this); }
[[gnu::noinline]] void CallPure(Base* b) { b->Pure(); }
// Exists so that an object can be made at all; the call under test comes before this override
// takes effect.
struct Derived : Base {
    void Pure() override {}
};

}  // namespace crash_child

namespace {

// Set in main before the core starts and only read afterwards, so the sink may read it on any
// thread without a lock.
std::string g_answer;
InstancesManager* g_manager = nullptr;
// Volatile, so the compiler cannot work out the division in advance.
volatile int g_zero = 0;
volatile int g_seven = 7;

// A write to an unmapped page and a division by zero the sanitizers cannot see coming: under UBSan a plain
// null write or "/ 0" would stop the child before the signal is raised.
volatile uintptr_t g_unmapped = 16;  // read at run time: the compiler sees no address to reason about
// Atomic, so threads faulting together are no data race to TSan.
void WriteUnmapped() { __atomic_store_n(reinterpret_cast<int*>(g_unmapped), 1, __ATOMIC_RELAXED); }
// cltd extends the sign of eax into edx, because idivl divides the 64-bit pair. With 7 and 0 the
// pair holds 7 and the division raises SIGFPE.
int DivideByMachine(int a, int b) {
    int quotient;
    asm volatile("cltd\n\tidivl %2" : "=a"(quotient) : "a"(a), "r"(b) : "edx", "cc");
    return quotient;
}

// Sends text and newline in a single unbuffered write, so nothing is lost if the process dies
// next. It builds a string and so must not be called on a thread that ArmMallocAbort has armed.
void Say(const std::string& text) {
    const std::string line = text + "\n";
    [[maybe_unused]] const ssize_t n = write(1, line.data(), line.size());
}

int Tid() { return static_cast<int>(gettid()); }

class CSink final : public vesksdk::CComObject<CSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Prints what the report carried before acting on the chosen answer, so the line is out even
    // if the callback then faults or hangs. Messages other than a wrackle/exception request are
    // declined.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message != MSG_REQUEST || object == nullptr) return E_NOTIMPL;
        CInterfaceQIPtr<IKeyvalSetter> set(*object);
        std::string type;
        std::string context;
        vesksdk::GetKeyvalString(set.get(), ";dattype", &type);
        vesksdk::GetKeyvalString(set.get(), ";context", &context);
        if (type != "wrackle/exception") return E_NOTIMPL;
        const auto* record = reinterpret_cast<const WrackleExceptionInfo*>(lparam2);
        // Checks that the bytes under ";context" match the record whose address came with the
        // message.
        const bool same =
            context.size() == sizeof *record && std::memcmp(context.data(), record, sizeof *record) == 0;
        // Stays 0 when the record carries no exception record.
        const uint32_t code = record->pointers != nullptr && record->pointers->ExceptionRecord != nullptr
                                  ? record->pointers->ExceptionRecord->ExceptionCode
                                  : 0;
        char text[200];
        std::snprintf(text, sizeof text, "report kind=%u tid=%u pid=%u value=%u code=%08X context=%d on=%d",
                      record->kind, record->tid, record->pid, record->value, code, same ? 1 : 0, Tid());
        Say(text);
        // The fault comes while this thread still owns the report, so a second report from it
        // meets its own id in ReportOwnership and ends the process.
        if (g_answer == "fault") WriteUnmapped();
        while (g_answer == "hang") pause();
        if (g_answer == "0") return S_OK;
        if (g_answer == "1") return 1;
        // Must come last: the strings and Say above allocate. From here the thread returns into
        // the dump path.
        if (g_answer == "nomalloc") ArmMallocAbort();
        return E_NOTIMPL;
    }
};

struct Core {
    InitializeProc initialize = nullptr;
    GetInstancesManagerProc manager = nullptr;
    DestoryProc destroy = nullptr;
};

Core LoadCore() {
    Core core;
    void* library = dlopen(CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        Say(std::string("no core: ") + dlerror());
        std::exit(3);
    }
    core.initialize = reinterpret_cast<InitializeProc>(dlsym(library, "Initialize"));
    core.manager = reinterpret_cast<GetInstancesManagerProc>(dlsym(library, "GetInstancesManager"));
    // The lookup needs the exported name exactly as spelled here.
    core.destroy = reinterpret_cast<DestoryProc>(dlsym(library, "Destory"));
    return core;
}

void Start(const Core& core, const char* appdata) {
    CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
    if (appdata != nullptr) vesksdk::SetKeyvalString(settings.get(), ";appdata", appdata);
    // With the variable unset the key is left out, and the crash handler then keeps its own limit.
    if (const char* limit = std::getenv("CHILD_REPORT_TIMEOUT"); limit != nullptr)
        vesksdk::SetKeyvalString(settings.get(), "wrackle_report_timeout", limit);
    // Static and never released, so the sink outlives every thread that might still report. The
    // answer "nosink" leaves it null and the core starts without a host.
    static IVeskMessageEvents* sink = nullptr;
    if (g_answer != "nosink") vesksdk::CreateObject<CSink>(&sink);
    if (core.initialize(sink, settings.get()) != 0) {
        Say("initialize failed");
        std::exit(3);
    }
    g_manager = core.manager();
}

// Needs Start to have set g_manager. The 7 is the length of "wrackle". The callers test the
// result, since the lookup may leave it empty.
CInterfacePtr<IWrackle> Wrackle() {
    CInterfacePtr<IWrackle> wrackle;
    tagSTRING name{7, "wrackle"};
    g_manager->GetInstance(name, IID_IWrackle, reinterpret_cast<void**>(wrackle.put()));
    return wrackle;
}

// Prints the thread id first, so it can be compared with the tid in the report that follows.
[[gnu::noinline]] void CrashHere() {
    Say("fault tid=" + std::to_string(Tid()));
    WriteUnmapped();
}

volatile int g_forever = 1;
// The volatile condition hides that the recursion has no end, and the addition after the call
// keeps it from becoming a loop. Each frame holds at least 256 bytes, so a 256 KiB stack is gone
// within 1024 calls.
[[gnu::noinline]] int Recurse(int depth) {
    volatile char pad[256];
    pad[0] = static_cast<char>(depth);
    return g_forever != 0 ? Recurse(depth + 1) + pad[0] : 0;
}

// The exception leaves this function and meets the noexcept of NoThrow, where the language calls
// std::terminate.
[[gnu::noinline]] void Throws() { throw 1; }
void NoThrow() noexcept { Throws(); }

// Registers the thread first: that also gives it the alternate stack on which a handler can run
// once Recurse has used up its own.
void* OverflowThread(void*) {
    CInterfacePtr<IWrackle> wrackle = Wrackle();
    if (wrackle) wrackle->SetupThreadExceptTrapper();
    Say("fault tid=" + std::to_string(Tid()));
    Recurse(0);
    return nullptr;
}

// Compares the handler alone; flags and mask are not looked at.
bool SameAction(int signal, const struct sigaction& before) {
    struct sigaction now {};
    sigaction(signal, nullptr, &now);
    return now.sa_handler == before.sa_handler;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string what = argv[1];
    g_answer = argv[2];
    const char* appdata = argv[3];
    setvbuf(stdout, nullptr, _IONBF, 0);
    Core core = LoadCore();

    // The core is loaded but not started, so this fault happens with no traps installed.
    if (what == "before") CrashHere();

    constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT, SIGINT, SIGTERM};
    // Taken before Start, as the state the "twice" case must find again after the core is
    // destroyed. The 8 must match the number of entries in kSignals.
    struct sigaction before[8] = {};
    for (int i = 0; i < 8; ++i) sigaction(kSignals[i], nullptr, &before[i]);
    const std::terminate_handler terminateBefore = std::get_terminate();
    const std::new_handler newBefore = std::get_new_handler();

    Start(core, appdata);
    Say("started");

    if (what == "segv") {
        CrashHere();
    } else if (what == "segv-thread") {
        // This thread never calls SetupThreadExceptTrapper, unlike the one in "overflow-thread".
        std::thread([] { CrashHere(); }).join();
    } else if (what == "fpe") {
        Say("fault tid=" + std::to_string(Tid()));
        Say(std::to_string(DivideByMachine(g_seven, g_zero)));
    } else if (what == "trap") {
        __builtin_trap();
    } else if (what == "abort") {
        std::abort();
    } else if (what == "sigint") {
        // Sent to the process and not to a thread: the kernel may deliver it on any thread that
        // does not block it.
        kill(getpid(), SIGINT);
    } else if (what == "sigterm") {
        kill(getpid(), SIGTERM);
    } else if (what == "noexcept") {
        NoThrow();
    } else if (what == "pure") {
        crash_child::g_callPure = crash_child::CallPure;
        crash_child::Derived d;
    } else if (what == "new") {
        try {
            std::vector<char*> blocks;
            // Each block is 2^46 bytes, 64 TiB. A 47-bit user address space has room for fewer
            // than two beside what is already mapped, so the loop fails early even where the
            // system overcommits memory.
            for (int i = 0; i < 64; ++i) blocks.push_back(new char[size_t{1} << 46]);
        } catch (const std::bad_alloc&) {
            Say("caught bad_alloc");
        }
    } else if (what == "overflow") {
        Say("fault tid=" + std::to_string(Tid()));
        Recurse(0);
    } else if (what == "overflow-thread") {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        // A small stack of fixed size makes the overflow quick and independent of the system's
        // default.
        pthread_attr_setstacksize(&attr, 256 * 1024);
        pthread_t thread;
        pthread_create(&thread, &attr, OverflowThread, nullptr);
        pthread_join(thread, nullptr);
    } else if (what == "four") {
        std::vector<std::thread> threads;
        std::atomic<int> ready{0};
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                ready.fetch_add(1);
                // Holds the threads until all four have started, so their faults fall close
                // together and compete for the one report.
                while (ready.load() < 4) {
                }
                WriteUnmapped();
            });
        }
        for (auto& t : threads) t.join();
    } else if (what == "twice") {
        CInterfacePtr<IWrackle> wrackle = Wrackle();
        // Startup has already covered the thread it ran on, so on that thread the answer is 1. The
        // -1 means the handler was not found.
        Say("second=" + std::to_string(wrackle ? wrackle->SetupThreadExceptTrapper() : -1));
        // The reference is given up before the core it came from is destroyed.
        wrackle = nullptr;
        core.destroy();
        bool same = std::get_terminate() == terminateBefore && std::get_new_handler() == newBefore;
        for (int i = 0; i < 8; ++i) same = same && SameAction(kSignals[i], before[i]);
        Say(std::string("restored=") + (same ? "1" : "0"));
        return 0;
    } else if (what == "after") {
        // The fault comes after Shutdown has had its turn, so it should meet the handlers from
        // before the start.
        core.destroy();
        CrashHere();
    }
    // Printed when the chosen event let the process go on, and also for a name that matches no
    // case.
    Say("alive");
    return 0;
}
