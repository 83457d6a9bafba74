/*
 * Follows a module's logging client from having no manager, through setting, replacing and
 * clearing one, to unloading the module. Fake managers count requests and live loggers, and the
 * tests compare those counts with values taken beforehand. The last test loads a separate module
 * with its own globals, so that racing first use and the release at unload can be observed from
 * outside.
 */
#include "tavrin/sdk/logger_client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "fake_manager.h"

namespace {

using vesksdk::CModuleLogger;
using vesksdk::SetInstancesManager;

// The test program's own module globals must not point at a dead manager after a test.
class LoggerClient : public ::testing::Test {
protected:
    void TearDown() override { SetInstancesManager(nullptr); }
    fake::Counters& counts = fake::counters();
};

TEST_F(LoggerClient, NoManagerMeansNoLoggingAndNoQuestions) {
    CModuleLogger record("CQuiet");
    // The counters are shared between tests, so changes are measured from a starting value.
    const int asked = counts.newInstanceCalls.load();
    EXPECT_FALSE(record.IsEnabled(6));
    vesksdk::SetLogsTransmit(nullptr);

    fake::Manager manager;
    EXPECT_EQ(SetInstancesManager(&manager), S_OK);
    EXPECT_EQ(vesksdk::GetObjectsLeaker(), &manager.leaker);
    EXPECT_TRUE(record.IsEnabled(3));
    EXPECT_FALSE(record.IsEnabled(2));

    // Clearing drops both globals and asks nothing more, so the core can go away.
    EXPECT_EQ(SetInstancesManager(nullptr), S_OK);
    EXPECT_EQ(vesksdk::GetModuleInstancesManager(), nullptr);
    EXPECT_EQ(vesksdk::GetObjectsLeaker(), nullptr);
    EXPECT_FALSE(record.IsEnabled(6));
    // One request covers the whole time the manager was set. The query at level 2 reused the
    // logger, and the queries without a manager asked for none.
    EXPECT_EQ(counts.newInstanceCalls.load(), asked + 1);
    // The transmit call made before there was a manager was dropped, not saved up for a later one.
    EXPECT_EQ(manager.factory.transmits, 0);
}

TEST_F(LoggerClient, ANewManagerGetsItsOwnLoggerAndTheOldOneStaysAlive) {
    CModuleLogger record("CMoving");
    fake::Manager first, second;
    SetInstancesManager(&first);
    ASSERT_TRUE(record.IsEnabled(4));
    // This count already includes the first manager's logger, so one more is expected after the
    // switch.
    const int live = counts.loggersLive.load();

    SetInstancesManager(&second);
    SetInstancesManager(&second);  // the same manager again changes nothing
    ASSERT_TRUE(record.IsEnabled(4));
    ASSERT_TRUE(record.IsEnabled(5));
    // One request each: the record notices the new manager on its next query, then reuses that
    // logger for level 5 and after the repeated set.
    EXPECT_EQ(first.loggerRequests.size(), 1u);
    EXPECT_EQ(second.loggerRequests.size(), 1u);
    // Another thread may still be writing through the replaced logger.
    EXPECT_EQ(counts.loggersLive.load(), live + 1);
}

TEST_F(LoggerClient, TraceAndFailureLines) {
    fake::Manager manager;
    SetInstancesManager(&manager);
    CModuleLogger record("CLines");
    int evaluated = 0;
    // The lambda returns how often it has run, which reveals whether a macro evaluated its stream
    // expression.
    auto count = [&] { return ++evaluated; };

    VESK_TRACE(record, "CreateTimer: lparam1=" << 7 << ", bcycle=" << count());
    ASSERT_EQ(manager.loggerRequests.size(), 1u);
    EXPECT_EQ(manager.loggerRequests[0].moduleText, vesksdk::kModuleTag);
    EXPECT_EQ(manager.loggerRequests[0].name, "CLines");
    fake::Logger* logger = manager.lastLogger.load();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->lastText, "CreateTimer: lparam1=7, bcycle=1");
    EXPECT_EQ(logger->lastFile, "logger_client_test.cpp");

    const void* object = reinterpret_cast<const void*>(uintptr_t{0x7F12AB340010});
    VESK_FAILURE(record, object, "call listen return -1", 98);
    EXPECT_EQ(logger->lastText, "[00007F12AB340010] call listen return -1, lErrorCode: 98");

    logger->minLevel = 4;  // level 3 off: the line is never built
    const int writes = counts.writes.load();
    VESK_TRACE(record, "Post: n=" << count());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(counts.writes.load(), writes);
}

TEST_F(LoggerClient, LeakerEntryAndTransmitGoThroughTheManager) {
    int object = 0;
    { vesksdk::ObjectsLeakerEntry before(&object, "CThing"); }  // no leaker yet: nothing happens
    fake::Manager manager;
    SetInstancesManager(&manager);
    {
        // The entry registers the object for the length of this scope, so the count goes to 1 here
        // and back to 0 at the closing brace.
        vesksdk::ObjectsLeakerEntry entry(&object, "CThing");
        EXPECT_EQ(counts.leakerRegistered.load(), 1);
    }
    EXPECT_EQ(counts.leakerRegistered.load(), 0);

    fake::Text transmit("t");
    vesksdk::SetLogsTransmit(&transmit);
    EXPECT_EQ(manager.factory.transmit, &transmit);
    vesksdk::SetLogsTransmit(nullptr);
    EXPECT_EQ(manager.factory.transmit, nullptr);
    // Neither registering nor switching managers may touch the leaker's reference count, because
    // the client only borrows it.
    EXPECT_EQ(counts.leakerRefChanges.load(), 0);
}

// Owns one handle to the fixture module. RTLD_LOCAL keeps the module's symbols out of global
// lookup, and Unload clears the handle so that the destructor does not close it a second time.
struct FixtureModule {
    FixtureModule() : handle(dlopen(SDK_FIXTURE_MODULE, RTLD_NOW | RTLD_LOCAL)) {}
    ~FixtureModule() { Unload(); }
    void Unload() {
        if (handle != nullptr) dlclose(handle);
        handle = nullptr;
    }
    template <class F>
    F* Get(const char* name) const {
        // A missing symbol gives a null pointer, so callers check the result before calling. The
        // pointers are valid only until Unload.
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
    void* handle;
};

TEST_F(LoggerClient, RacingFirstUseKeepsOneLoggerAndUnloadReleasesIt) {
    fake::Manager manager;
    const int live = counts.loggersLive.load();
    {
        // The module sits in an inner scope so that it is gone before the manager: unloading
        // releases loggers that came from that manager.
        FixtureModule module;
        ASSERT_NE(module.handle, nullptr) << dlerror();
        auto* setManager = module.Get<HRESULT(InstancesManager*)>("FixtureSetManager");
        auto* isEnabled = module.Get<bool(int, uint32_t)>("FixtureIsEnabled");
        auto* tag = module.Get<const char*()>("FixtureModuleTag");
        ASSERT_TRUE(setManager && isEnabled && tag);

        const int asked = counts.newInstanceCalls.load();
        EXPECT_FALSE(isEnabled(0, 6));
        EXPECT_EQ(counts.newInstanceCalls.load(), asked);
        ASSERT_EQ(setManager(&manager), S_OK);
        // The manager of the test program is not the module's.
        EXPECT_EQ(vesksdk::GetModuleInstancesManager(), nullptr);

        constexpr int kThreads = 16;
        // The barrier lets the 16 threads go together, so that several of them can find the logger
        // still missing.
        std::barrier start(kThreads);
        std::atomic<int> enabled{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                if (isEnabled(0, 3)) enabled.fetch_add(1);
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(enabled.load(), kThreads);
        // Racing threads may each request a logger, but only one may stay alive and the rest must
        // be released. That is why the request count below has only a lower bound, while the live
        // count is exact.
        EXPECT_EQ(counts.loggersLive.load(), live + 1);

        EXPECT_TRUE(isEnabled(1, 5));
        EXPECT_EQ(counts.loggersLive.load(), live + 2);
        ASSERT_GE(manager.loggerRequests.size(), 2u);
        for (const auto& request : manager.loggerRequests) {
            EXPECT_EQ(request.moduleText, tag());  // one tag address per module
            EXPECT_EQ(request.module, "sdkfixture");
        }
        EXPECT_EQ(manager.loggerRequests.back().name, "CFixtureSecond");
        EXPECT_NE(tag(), vesksdk::kModuleTag);

        module.Unload();
        // RTLD_NOLOAD returns a handle only if the module is still resident. Null proves that the
        // unload really happened, so the live count afterwards shows what unloading released.
        EXPECT_EQ(dlopen(SDK_FIXTURE_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
    }
    EXPECT_EQ(counts.loggersLive.load(), live);
    // The leaker was borrowed: never added to, never released.
    EXPECT_EQ(counts.leakerRefChanges.load(), 0);
}

}  // namespace
