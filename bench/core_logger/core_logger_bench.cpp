// The core's logger and registry beside log4cplus itself: a disabled-level test, lines through a transmit
// into a null sink against forcedLog through a file appender on /dev/null that lays out the same fields (date
// to the millisecond, thread id, level, file and line, text), and look-ups of a stored name.
#include <benchmark/benchmark.h>
#include <log4cplus/fileappender.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/initializer.h>
#include <log4cplus/layout.h>
#include <log4cplus/logger.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "../common/gbench_rows.h"
#include "log/vesk_logger_factory.h"
#include "manager/instances_manager.h"
#include "tavrin/sdk/interface_ptr.h"

namespace {

// The result borrows the text's pointer and counts its bytes without the terminator, so the text
// must outlive each use; the callers pass string literals.
tagSTRING Str(const char* text) { return {static_cast<uint32_t>(std::strlen(text)), text}; }

// A transmit that drops every line.
class CNullTransmit final
    : public vesksdk::CComObject<CNullTransmit, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    // Runs on up to eight benchmark threads at once. It keeps no state, so it needs no lock and
    // adds next to nothing to the cost of a line.
    HRESULT Transmit(IUnknown*, const void*, uint64_t) noexcept override { return 0; }
};

// One set-up shared by all the benchmarks here: the log4cplus side in peer, the core's side in the
// other members. Each benchmark asks for it ahead of its loop, so building it stays out of the
// timings.
struct World {
    World() {
        log4cplus::initialize();
        log4cplus::Logger root = log4cplus::Logger::getRoot();
        // Leaves the appender added below as the root's only one; another would be written to for
        // each line as well and raise log4cplus's figures.
        root.removeAllAppenders();
        // Buffered like the core's transmit: no flush per line.
        log4cplus::SharedAppenderPtr devNull(
            new log4cplus::FileAppender("/dev/null", std::ios_base::trunc, /*immediateFlush=*/false));
        devNull->setLayout(
            std::make_unique<log4cplus::PatternLayout>("%D{%Y/%m/%d %H:%M:%S,%q} %T %p %F[%L] %m%n"));
        root.addAppender(devNull);
        // The logger "Peer" gets no level of its own and inherits this one, so the DEBUG test in
        // the benchmark comes out false.
        root.setLogLevel(log4cplus::INFO_LOG_LEVEL);
        peer = log4cplus::Logger::getInstance("Peer");

        IVeskLoggerFactory* made = nullptr;
        vesksdk::CreateObject<mabrin::CVeskLoggerFactory>(&made);
        // CreateObject fills an interface pointer; the cast back is valid because the object was
        // created as this very class just before.
        factory.Attach(static_cast<mabrin::CVeskLoggerFactory*>(made));
        factory->CreateLogger(Str("bench"), Str("Bench"), logger.put());
        IDataTransmit* sink = nullptr;
        vesksdk::CreateObject<CNullTransmit>(&sink);
        transmit.Attach(sink);

        InstancesManager* manager = nullptr;
        vesksdk::CreateObject<mabrin::CInstancesManager>(&manager);
        registry.Attach(static_cast<mabrin::CInstancesManager*>(manager));
        // The raw sink pointer is still good here because transmit holds the object. The registry
        // thus stores the same object that the line benchmark writes into.
        registry->Publish("stored", static_cast<IDataTransmit*>(sink));
    }
    log4cplus::Logger peer;
    CInterfacePtr<mabrin::CVeskLoggerFactory> factory;
    CInterfacePtr<IVeskLogger> logger;
    CInterfacePtr<IDataTransmit> transmit;
    CInterfacePtr<mabrin::CInstancesManager> registry;
};

// Several benchmark threads may arrive here first; C++ lets one of them build the static while the
// others wait for it.
World& TheWorld() {
    static World* world = new World;  // lives to process exit: log4cplus keeps its threads
    return *world;
}

void BM_IsEnabledDisabled_Logger(benchmark::State& state) {
    IVeskLogger* logger = TheWorld().logger.get();
    // DoNotOptimize keeps the compiler from dropping a test whose result nobody reads.
    for (auto _ : state) benchmark::DoNotOptimize(logger->IsEnabled(2));
}

void BM_IsEnabledDisabled_Log4cplus(benchmark::State& state) {
    const log4cplus::Logger& peer = TheWorld().peer;
    for (auto _ : state) benchmark::DoNotOptimize(peer.isEnabledFor(log4cplus::DEBUG_LOG_LEVEL));
}

void BM_LinesThroughTransmit(benchmark::State& state) {
    World& world = TheWorld();
    // One thread installs the transmit for the others. Google Benchmark holds the threads at the
    // start of the loop until each has arrived, and again at its end, so no line is written before
    // this call or after the reset to nullptr below.
    if (state.thread_index() == 0) world.factory->SetTransmit(world.transmit.get());
    const tagSTRING file = Str("bench.cpp");
    const tagSTRING text = Str("CreateTimer: lparam1=1, lparam2=2, timeout=20, bcycle=0");
    for (auto _ : state) world.logger->Write(3, file, 42, text);
    // Each thread reports its own iterations and the library adds them up, so the rate is that of
    // the threads together.
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) world.factory->SetTransmit(nullptr);
}

void BM_LinesForcedLog_Log4cplus(benchmark::State& state) {
    const log4cplus::Logger& peer = TheWorld().peer;
    for (auto _ : state) {
        // forcedLog skips the level test, so this times laying out and appending the line alone.
        peer.forcedLog(log4cplus::INFO_LOG_LEVEL, "CreateTimer: lparam1=1, lparam2=2, timeout=20, bcycle=0",
                       "bench.cpp", 42);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_GetInstanceStored(benchmark::State& state) {
    mabrin::CInstancesManager* registry = TheWorld().registry.get();
    const tagSTRING name = Str("com.app.stored");
    for (auto _ : state) {
        IDataTransmit* out = nullptr;
        registry->GetInstance(name, IID_IDataTransmit, reinterpret_cast<void**>(&out));
        // A look-up hands out a counted reference. Giving it back is part of the timed loop;
        // without it the count would grow with each iteration.
        out->Release();
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_IsEnabledDisabled_Logger);
BENCHMARK(BM_IsEnabledDisabled_Log4cplus);
// Rates are taken from wall-clock time, so time that threads spend blocked on one another's locks
// counts too.
BENCHMARK(BM_LinesThroughTransmit)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_LinesForcedLog_Log4cplus)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_GetInstanceStored)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // The first string of an entry repeats the name of a benchmark function above, so the two have
    // to be renamed together.
    bench::RowReporter rows("core_logger",
                            {{"BM_IsEnabledDisabled_Logger", "level test, disabled", "tavrin", "-"},
                             {"BM_IsEnabledDisabled_Log4cplus", "level test, disabled", "log4cplus", "-"},
                             {"BM_LinesThroughTransmit", "line written", "tavrin", "-"},
                             {"BM_LinesForcedLog_Log4cplus", "line written", "log4cplus", "-"},
                             {"BM_GetInstanceStored", "GetInstance of a stored name", "tavrin", "-"}},
                            "log4cplus");
    return bench::RunWithRows(argc, argv, rows);
}
