// Children started and seen to end per second: the process runner's Execute of /bin/true up to the
// operation's completion on its frame thread, beside a plain posix_spawn + waitid loop (the floor).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../common/gbench_rows.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "process/os_process.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_pair.h"

// POSIX leaves this declaration to the program. posix_spawn gets it below, so the child runs with
// this process's environment.
extern char** environ;

namespace {

using namespace mabrin;

constexpr uint32_t kPort = ENGINE_COMPLETION_PORT;

class CompletionSink final
    : public vesksdk::CComObject<CompletionSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown**) noexcept override {
        // Other messages are answered but not counted, so they can't end the wait in ExecuteTrue
        // early. The release pairs with the acquire load there.
        if (message == MSG_IOCOMPLETE) done.fetch_add(1, std::memory_order_release);
        return S_OK;
    }
    std::atomic<uint64_t> done{0};
};

// Child start-up depends on the machine, so the count of hardware threads goes beside the result;
// the standard library gives 0 when it can't tell.
void Cores(benchmark::State& state) {
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

// Builds the chain once, outside the loop: the thread reports to the sink and the runner works on
// the thread. The pointers are destroyed in reverse order of declaration, so the runner goes
// before the thread and the thread before the sink.
void ExecuteTrue(benchmark::State& state) {
    CInterfacePtr<ITavrinThreadFactory> factory;
    CInterfacePtr<CompletionSink> sink;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<IOsCommand> runner;
    vesksdk::CreateObject<CTavrinThreadFactory>(factory.put(), nullptr);
    vesksdk::CreateObject<CompletionSink>(sink.put());
    factory->CreateTavrinThread(nullptr, nullptr, kPort, sink.get(), thread.put());
    vesksdk::CreateObject<COsProcess>(runner.put(), thread.get());
    // A plain pointer into the thread's pump, usable only while thread holds the object.
    CBaseMessagePump* engine = static_cast<CTavrinThread*>(thread.get())->Pump()->Engine();
    uint64_t started = 0;
    for (auto _ : state) {
        CInterfacePtr<IVeskIoOperation> op;
        NewVeskIoOperation(engine, sink.get(), 0, nullptr, op.put());
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, 0);  // the owner's message for the completion
        // The one accepted answer is S_FALSE. It is a success code, so a plain FAILED() test would
        // not tell it from S_OK, which counts as a failure here.
        if (runner->Execute(nullptr, vesksdk::MakeStringPair("/bin/true"), nullptr, 0, nullptr, op.get()) !=
            S_FALSE) {
            state.SkipWithError("Execute failed");
            break;
        }
        // Counted only after a successful start, so the wait has a target it can reach: the third
        // child sets it to 3 and the loop goes on at the third completion. One child runs at a
        // time.
        ++started;
        while (sink->done.load(std::memory_order_acquire) < started) std::this_thread::yield();
        // The operation and its record let go of each other.
        COverlappedex* record = RecordOfOperation(op.get());
        // Done only after the completion was counted and while op still holds the operation, since
        // record was obtained from it.
        record->Close();
        record->ReleaseContents();
    }
    state.SetItemsProcessed(static_cast<int64_t>(started));
    Cores(state);
}

void SpawnAndWaitid(benchmark::State& state) {
    // posix_spawn takes an array of char* ended by a null pointer, so the path sits in a writable
    // array instead of a literal.
    char program[] = "/bin/true";
    char* argv[] = {program, nullptr};
    uint64_t started = 0;
    for (auto _ : state) {
        pid_t pid = 0;
        // The error comes back as the return value, not in errno; 0 means the child was started.
        if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            break;
        }
        siginfo_t info{};
        // Blocks until this child has ended and also reaps it, so no zombies pile up over the
        // iterations.
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
        ++started;
    }
    state.SetItemsProcessed(static_cast<int64_t>(started));
    Cores(state);
}

// Wall-clock time is needed because the benchmark's thread mostly waits; its own CPU time would
// leave out the child's.
BENCHMARK(ExecuteTrue)->UseRealTime();
BENCHMARK(SpawnAndWaitid)->UseRealTime();

}  // namespace

// Google Benchmark's console output with the rows of bench/README.md beside it.
int main(int argc, char** argv) {
    bench::RowReporter rows("core_process",
                            {{"ExecuteTrue", "child start to end", "tavrin", "-"},
                             {"SpawnAndWaitid", "child start to end", "plain", "-"}},
                            "plain");
    return bench::RunWithRows(argc, argv, rows);
}
