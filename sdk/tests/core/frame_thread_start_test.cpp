// Helpers that need the real core, loaded from the library the build made as a host loads it.

#include "tavrin/sdk/frame_thread_start.h"

#include <dlfcn.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/log_line.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin_test/core_end_check.h"
#include "tavrin_test/host_core.h"

namespace {

// constinit makes the compiler refuse run-time initialisation, so the logger does not depend on
// the order in which static objects are built.
constinit vesksdk::CModuleLogger g_logger("CStartProbe");

inline constexpr uint32_t kEnginePort = ENGINE_COMPLETION_PORT;
inline constexpr uint32_t kEngineApc = ENGINE_APC;
inline constexpr uint32_t kProbeMessage = 9991;  // any number above the system's own

// The library is loaded on the first call and the same exports serve all tests afterwards. A
// failed load is noticed by the callers, which check initialize for null before using it.
const tavrin_test::CoreExports& Core() {
    static const tavrin_test::CoreExports exports = tavrin_test::LoadCore(CORE_LIBRARY);
    return exports;
}

// Counts what it is sent and notes whether each message ran on the frame thread it names.
class CSink final : public vesksdk::CComObject<CSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        // A state message counts as a start when lparam2 is non-zero and as a stop when it is
        // zero.
        if (message == MSG_STATE) ++(lparam2 != 0 ? starts : stops);
        if (message == kProbeMessage) {
            // The flag is written before the count is raised, so a thread that sees the new count
            // also sees the flag that belongs to it. Without a thread to compare with, the flag is
            // false.
            probeOnThread = thread != nullptr && thread->IsCurrentThread(0) == S_OK;
            ++probes;
        }
        if (message == MSG_EXECUTE) {
            executeOnThread = thread != nullptr && thread->IsCurrentThread(0) == S_OK;
            // The sum lets one value check both parameters: 11 and 2 give 13.
            executeParams = lparam1 + lparam2;
            ++executes;
        }
        return message == MSG_STATE || message == kProbeMessage || message == MSG_EXECUTE ? S_OK : E_NOTIMPL;
    }
    std::atomic<int> starts{0}, stops{0}, probes{0}, executes{0};
    std::atomic<uint64_t> executeParams{0};
    std::atomic<bool> probeOnThread{false}, executeOnThread{false};
    ITavrinThread* thread = nullptr;  // not counted; set before the thread can call
};

using tavrin_test::CCaptureTransmit;
using tavrin_test::Make;

// Starts the real core for each test in a fresh temporary directory and ends it afterwards. The
// order matters: the end check exists before the core starts, the SDK gets the manager only after
// initialize, and TearDown undoes this in reverse and looks for leftovers last.
class RealCore : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, but TearDown still runs, so TearDown has
        // to cope with a core that did not start.
        ASSERT_NE(Core().initialize, nullptr) << dlerror();
        // mkdtemp writes the chosen name over the X's, so the string must be writable.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-sdkcore-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_root = pattern;
        std::filesystem::create_directories(m_root / "sysroot/program");
        std::filesystem::create_directories(m_root / "appdata");
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (m_root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (m_root / "appdata").string());
        // Kept as a member so that the host sink is still there while TearDown destroys the core.
        m_host = Make<CSink, IVeskMessageEvents>();
        ASSERT_EQ(Core().initialize(m_host.get(), settings.get()), S_OK);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        m_end.Watch(manager);
        vesksdk::SetInstancesManager(manager);
    }
    void TearDown() override {
        // The SDK lets go of the manager first, so it does not hold a pointer to one that the core
        // is about to destroy.
        vesksdk::SetInstancesManager(nullptr);
        // manager is still null when SetUp stopped early, and then there is no core to destroy.
        if (manager != nullptr) Core().destroy();
        // With an error code remove_all reports a failure instead of throwing, so the end check
        // below still runs.
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
        m_end.Expect();
    }

    InstancesManager* manager = nullptr;

private:
    tavrin_test::CoreEndCheck m_end;  // first: counts the threads before anything starts
    std::filesystem::path m_root;
    CInterfacePtr<CSink> m_host;
};

// The parameter is the engine flag passed to StartFrameThread, so each of these tests runs once
// per engine.
class StartFrameThread : public RealCore, public ::testing::WithParamInterface<uint32_t> {};

// Handed out registered: its start was delivered, an operation made on one of its frames already names it as
// owner, and a message dispatched to it runs on it.
TEST_P(StartFrameThread, ReturnsAThreadThatAlreadyRuns) {
    auto events = Make<CSink, IVeskMessageEvents>();
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(vesksdk::StartFrameThread(manager, GetParam(), events.get(), thread.put()), S_OK);
    ASSERT_TRUE(thread);
    // Read without any wait: the start message must have arrived before StartFrameThread returned.
    EXPECT_EQ(events->starts, 1);
    // The test's own thread asks here, so the answer is no.
    EXPECT_EQ(thread->IsCurrentThread(0), S_FALSE);

    auto sink = Make<CSink, IVeskMessageEvents>();
    // Set before the first message, because OnMessage reads it on the frame thread. A counted
    // reference here would keep the thread alive past the release at the end of the test.
    sink->thread = thread.get();
    CInterfacePtr<ITavrin> frame;
    ASSERT_EQ(thread->CreateTavrin(sink.get(), 8, frame.put()), S_OK);
    CInterfacePtr<IVeskIoOperation> op;
    ASSERT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, op.put()), S_OK);
    CInterfacePtr<ITavrinThread> owner;
    EXPECT_EQ(op->GetOwnerThread(vesksdk::PutVoid(owner)), S_OK);
    EXPECT_EQ(owner.get(), thread.get());

    // Delivered on the frame thread; a message record is closed by its delivery.
    EXPECT_EQ(thread->Dispatch(nullptr, sink.get(), kProbeMessage, 0, 0, nullptr), ERROR_CANCELLED);
    // Read without any wait, so Dispatch must return only after the message has been handled.
    EXPECT_EQ(sink->probes, 1);
    EXPECT_TRUE(sink->probeOnThread);

    // owner is a second reference to the thread. If it stayed, the release further down would not
    // be the last one and the stop count would still be 0.
    owner = nullptr;
    op = nullptr;
    frame->Shutdown();
    frame = nullptr;
    thread = nullptr;  // the last reference stops the thread and waits for it
    // Releasing the thread waited for its end, so the stop message has already been counted.
    EXPECT_EQ(events->stops, 1);
}

// The request runs on the frame thread with its parameters, and the call returns only once it ran.
TEST_P(StartFrameThread, RunOnThreadRunsTheRequestOnTheThread) {
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(vesksdk::StartFrameThread(manager, GetParam(), nullptr, thread.put()), S_OK);
    auto sink = Make<CSink, IVeskMessageEvents>();
    sink->thread = thread.get();
    // The count has to equal i right after each call, which fails if a call returns before its
    // request ran. The parameter sums are 12, 13 and 14, so a stale value shows too.
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(vesksdk::RunOnThread(thread.get(), sink.get(), 11, static_cast<uint64_t>(i)), S_OK);
        EXPECT_EQ(sink->executes, i);
        EXPECT_EQ(sink->executeParams, 11u + static_cast<uint64_t>(i));
        EXPECT_TRUE(sink->executeOnThread);
    }
    // Either missing object is refused before any request is made; executes stays at 3.
    EXPECT_EQ(vesksdk::RunOnThread(nullptr, sink.get(), 0, 0), E_POINTER);
    EXPECT_EQ(vesksdk::RunOnThread(thread.get(), nullptr, 0, 0), E_POINTER);
}

// The name generator gives the test names a readable suffix in place of an index. GoogleTest
// allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Engines, StartFrameThread, ::testing::Values(kEnginePort, kEngineApc),
                         [](const ::testing::TestParamInfo<uint32_t>& row) {
                             return std::string(row.param == kEnginePort ? "Port" : "Apc");
                         });

TEST_F(RealCore, StartFrameThreadRefusesMissingArguments) {
    CInterfacePtr<ITavrinThread> thread;
    EXPECT_EQ(vesksdk::StartFrameThread(manager, kEnginePort, nullptr, nullptr), E_POINTER);
    // A non-null start value shows that the refused call cleared the out pointer itself.
    ITavrinThread* raw = reinterpret_cast<ITavrinThread*>(uintptr_t{1});
    EXPECT_EQ(vesksdk::StartFrameThread(nullptr, kEnginePort, nullptr, &raw), E_POINTER);
    EXPECT_EQ(raw, nullptr);
    // Without a sink of the caller's the thread still starts.
    EXPECT_EQ(vesksdk::StartFrameThread(manager, kEngineApc, nullptr, thread.put()), S_OK);
    EXPECT_TRUE(thread);
}

// A line of VESK_LOG reaches the core's logger transmit in the layout of the core's own lines.
TEST_F(RealCore, LogLineHasTheCoreLinesLayout) {
    CInterfacePtr<IVeskLoggerFactory> factory;
    ASSERT_EQ(vesksdk::GetInstanceInto(manager, "loggerfactory", &factory), S_OK);
    // The level is set for two tags because lines from two modules, the SDK and the core, are
    // expected below.
    ASSERT_EQ(factory->SetLevel(vesksdk::MakeStringPair(vesksdk::kModuleTag), 1), S_OK);
    ASSERT_EQ(factory->SetLevel(vesksdk::MakeStringPair("mabrin"), 1), S_OK);
    auto capture = Make<CCaptureTransmit, IDataTransmit>();
    ASSERT_EQ(factory->SetTransmit(static_cast<IDataTransmit*>(capture.get())), S_OK);

    // The address has 12 hex digits, so the expected 16-digit form starts with four zeros.
    const void* object = reinterpret_cast<const void*>(uintptr_t{0x7f12ab340010});
    // The expected line number is that of the log statement, so the statement must stay directly
    // below this line and start there.
    const int line = __LINE__ + 1;
    VESK_LOG(g_logger, 3, "Probe: object=" << vesksdk::Ptr(object) << ", none=" << vesksdk::Ptr(nullptr));
    CInterfacePtr<ITavrinThreadFactory> threads;
    ASSERT_EQ(vesksdk::GetInstanceInto(manager, "threadfactory", &threads), S_OK);
    CInterfacePtr<ITavrinThread> current;
    threads->GetCurrentThread(current.put());  // the core traces its argument
    // The capture is detached before its texts are read, so later log lines do not reach it.
    factory->SetTransmit(nullptr);

    // Both patterns share this head: date, time with milliseconds, the number of the calling
    // thread and the letter for the level. Both lines are logged on the test's own thread, so
    // gettid gives the number to expect.
    const std::string head = R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d,\d{3} )" + std::to_string(gettid()) + " I ";
    const std::regex ours(head + R"(frame_thread_start_test\.cpp\[ *)" + std::to_string(line) +
                          R"(\] Probe: object=00007F12AB340010, none=0000000000000000\n$)");
    // The file name and line number are left open, since they belong to the core's own source;
    // only the layout and the traced argument are fixed.
    const std::regex core(head + R"([a-z_]+\.cpp\[ *\d+\] GetCurrentThread: ppObject=[0-9A-F]{16}\n$)");
    int oursSeen = 0, coreSeen = 0;
    for (const std::string& text : capture->Texts()) {
        oursSeen += std::regex_match(text, ours) ? 1 : 0;
        coreSeen += std::regex_match(text, core) ? 1 : 0;
    }
    EXPECT_EQ(oursSeen, 1);
    EXPECT_EQ(coreSeen, 1);
    // On a mismatch the captured lines are printed, since the counts alone would not show which
    // part of the layout differs.
    if (oursSeen != 1 || coreSeen != 1) {
        for (const std::string& text : capture->Texts()) std::cerr << text;
    }
}

// The fixtures' end check sees what a test leaves behind: a frame thread kept past Destory, and an object the
// leaker still lists.
TEST(CoreEndCheck, ReportsAKeptThreadAndALiveObject) {
    // Starts the core without the fixture, whose own end check would fail on the leftovers that
    // this test makes on purpose.
    ASSERT_NE(Core().initialize, nullptr) << dlerror();
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-endcheck-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "sysroot/program");
    CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
    vesksdk::SetKeyvalString(settings.get(), ";sysroot", (root / "sysroot").string());
    vesksdk::SetKeyvalString(settings.get(), ";appdata", (root / "appdata").string());

    // Created before initialize, so that the core's threads are not part of its starting count.
    tavrin_test::CoreEndCheck end;
    ASSERT_EQ(Core().initialize(nullptr, settings.get()), S_OK);
    InstancesManager* manager = Core().manager();
    end.Watch(manager);
    // Held past destroy, so that the frame thread is still running when the end check looks.
    CInterfacePtr<ITavrinThread> kept;
    ASSERT_EQ(vesksdk::StartFrameThread(manager, kEnginePort, nullptr, kept.put()), S_OK);
    IUnknown* stored = nullptr;
    ASSERT_EQ(manager->GetInstance(vesksdk::MakeStringPair("objectsleaker"), IID_IVeskMessageObject,
                                   reinterpret_cast<void**>(&stored)),
              S_OK);
    // The manager hands the leaker out without a reference, so the pointer takes its own here.
    // That keeps the leaker usable after destroy, when live has to be unregistered.
    CInterfacePtr<IVeskMessageObject> leaker(static_cast<IVeskMessageObject*>(stored));
    auto live = Make<CSink, IVeskMessageEvents>();
    ASSERT_EQ(
        leaker->Register(static_cast<IVeskMessageEvents*>(live.get()), vesksdk::MakeStringPair("CKept")),
        S_OK);
    Core().destroy();

    ::testing::TestPartResultArray failures;
    {
        ::testing::ScopedFakeTestPartResultReporter capture(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        // The reporter in this block collects the failures raised on this thread instead of
        // failing the test. The block ends right after the call, so the checks below are reported
        // normally again.
        end.Expect(std::chrono::milliseconds(200));
    }
    std::string reported;
    for (int i = 0; i < failures.size(); ++i) reported += failures.GetTestPartResult(i).message();
    // One failure is for the object still listed and one for the thread still running; the texts
    // are then searched for each.
    EXPECT_EQ(failures.size(), 2) << reported;
    EXPECT_NE(reported.find("live objects at the end:"), std::string::npos) << reported;
    EXPECT_NE(reported.find("CKept"), std::string::npos) << reported;
    EXPECT_NE(reported.find("framework threads left: FrameMess"), std::string::npos) << reported;

    // Both leftovers are now removed, the list entry first and then the thread, so the second end
    // check must pass. It runs outside the capturing block, so a failure there would fail this
    // test.
    leaker->Unregister(static_cast<IVeskMessageEvents*>(live.get()));
    kept = nullptr;  // the last reference stops the thread and waits for it
    end.Expect();    // nothing left now
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

}  // namespace
