// Start-up and shut-down of the core: the entry points, the folders, the published names, the leak report.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>

#include "startup_test_support.h"
#include "tavrin/sdk/multilanguage.h"
#include "tavrin/wire_values.h"

namespace {

using namespace startup_test;

// A failed lookup gives the text "<missing>", so a test can tell it from a name that is published
// with an empty string. DefaultAppdataIsAPrivateFolderUnderXdgData relies on that difference when
// it expects "".
std::string StringInstance(InstancesManager* manager, const char* name) {
    CInterfacePtr<IStringSetter> setter;
    if (manager->GetInstance(Str(name), IID_IStringSetter, reinterpret_cast<void**>(setter.put())) != 0) {
        return "<missing>";
    }
    return TextOf(setter.get());
}

// Log4cplus properties that let all levels through to core.log in the test's folder. The pattern
// puts level, logger name and message on a line with bars between them, as in
// "INFO|CTavrinThreadFactory|...", and the tests below search for exactly that shape. A change of
// pattern must be matched in those searches.
std::string FileAppenderProps(const TempDir& dir) {
    return "log4cplus.rootLogger=TRACE, F\n"
           "log4cplus.appender.F=log4cplus::FileAppender\n"
           "log4cplus.appender.F.File=" +
           (dir / "core.log") +
           "\n"
           "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
           "log4cplus.appender.F.layout.ConversionPattern=%p|%c|%m%n\n";
}

using StartupTest = CoreTest;

// A repeated start or stop is answered with 1 (S_FALSE), not with a failure code, and changes
// nothing. The last start is left running on purpose, since TearDown shuts it down.
TEST_F(StartupTest, InitializeAndDestoryOnceEach) {
    ASSERT_NE(Start(), nullptr);
    auto settings = Settings();
    EXPECT_EQ(mabrin::InitializeCore(nullptr, settings.get()), 1);
    EXPECT_EQ(mabrin::CoreInstancesManager(), manager);
    EXPECT_EQ(mabrin::DestoryCore(), 0);
    EXPECT_EQ(mabrin::CoreInstancesManager(), nullptr);
    EXPECT_EQ(mabrin::DestoryCore(), 1);

    // A stopped core can be started again in the same process, with the same settings object.
    EXPECT_EQ(mabrin::InitializeCore(nullptr, settings.get()), 0);
    EXPECT_NE(mabrin::CoreInstancesManager(), nullptr);
}

// The first factory is held across the restart. Its memory therefore can't be reused for the
// second one, which makes the pointer comparison a real proof of two objects.
TEST_F(StartupTest, EveryStartMakesItsOwnThreadFactory) {
    Start();
    CInterfacePtr<ITavrinThreadFactory> first;
    ASSERT_EQ(manager->GetInstance(Str("com.app.threadfactory"), IID_ITavrinThreadFactory,
                                   reinterpret_cast<void**>(first.put())),
              0);
    mabrin::DestoryCore();
    Start();
    CInterfacePtr<ITavrinThreadFactory> second;
    // The short name is used here and the "com.app." name above; the manager takes both spellings.
    ASSERT_EQ(manager->GetInstance(Str("threadfactory"), IID_ITavrinThreadFactory,
                                   reinterpret_cast<void**>(second.put())),
              0);
    EXPECT_NE(first.get(), second.get());
    mabrin::DestoryCore();
    // A factory kept past its manager still makes threads (on the default engine).
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(first->CreateTavrinThread(nullptr, nullptr, ENGINE_FROM_SETTING, nullptr, thread.put()), 0);
    EXPECT_TRUE(thread);
}

// Both threads are held at once, so different pointers mean different objects. One request uses
// the short name and the other the prefixed one.
TEST_F(StartupTest, UniqueTavrinThreadIsANewFrameThreadOnEveryRequest) {
    Start();
    CInterfacePtr<ITavrinThread> a;
    CInterfacePtr<ITavrinThread> b;
    ASSERT_EQ(
        manager->GetInstance(Str("uniquetavrinthread"), IID_ITavrinThread, reinterpret_cast<void**>(a.put())),
        0);
    ASSERT_EQ(manager->GetInstance(Str("com.app.uniquetavrinthread"), IID_ITavrinThread,
                                   reinterpret_cast<void**>(b.put())),
              0);
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    // Each runs on a thread of its own, not on the caller's.
    EXPECT_NE(a->IsCurrentThread(0), 0);
    // Not stored: the caller holds the only reference.
    a->AddRef();
    // Release returns the count that is left. With the added reference given back, 1 stands for
    // the pointer a alone; a manager that had stored the thread would make it 2.
    EXPECT_EQ(a->Release(), 1u);
}

// Calls InitializeCore itself because Start() builds its own settings and has no place for an
// extra key. The folders are then found under their own names, while the remaining keys can be
// read from "sysargv".
TEST_F(StartupTest, FoldersFromTheSettingsAreTakenOut) {
    auto settings = Settings();
    // An ordinary key beside the two folder keys. It shows that the folders are taken out
    // selectively and that the rest of the settings gets through.
    vesksdk::SetKeyvalString(settings.get(), "mabrin_apc_val", "1");
    ASSERT_EQ(mabrin::InitializeCore(nullptr, settings.get()), 0);
    manager = mabrin::CoreInstancesManager();
    EXPECT_EQ(StringInstance(manager, "com.app.sysroot"), dir / "sysroot");
    EXPECT_EQ(StringInstance(manager, "sysroot_ansi"), dir / "sysroot");
    EXPECT_EQ(StringInstance(manager, "appdata"), dir / "appdata");
    EXPECT_EQ(StringInstance(manager, "appdata_ansi"), dir / "appdata");

    CInterfacePtr<IKeyvalSetter> sysargv;
    ASSERT_EQ(
        manager->GetInstance(Str("sysargv"), IID_IKeyvalSetter, reinterpret_cast<void**>(sysargv.put())), 0);
    std::string value;
    // GetKeyvalString gives 1 for a key that is absent and 0 for one that is found, so value is
    // compared only after the call that returns 0.
    EXPECT_EQ(vesksdk::GetKeyvalString(sysargv.get(), ";sysroot", &value), 1);
    EXPECT_EQ(vesksdk::GetKeyvalString(sysargv.get(), ";appdata", &value), 1);
    EXPECT_EQ(vesksdk::GetKeyvalString(sysargv.get(), "mabrin_apc_val", &value), 0);
    EXPECT_EQ(value, "1");
}

// Two starts with no ";appdata" in the settings: the first creates the default folder, the second
// finds a link in its place.
TEST_F(StartupTest, DefaultAppdataIsAPrivateFolderUnderXdgData) {
    // Must be set before InitializeCore, which settles the default folder during start-up. It also
    // keeps the test out of the user's real data folder.
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
    vesksdk::SetKeyvalString(settings.get(), ";sysroot", dir / "sysroot");
    ASSERT_EQ(mabrin::InitializeCore(nullptr, settings.get()), 0);
    manager = mabrin::CoreInstancesManager();
    const std::string expected = dir / "xdg/Selvane/core_tests";
    EXPECT_EQ(StringInstance(manager, "appdata"), expected);
    struct stat st {};
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions. 0700 means that
    // the owner alone can enter or list the folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    mabrin::DestoryCore();

    // A folder that is a link to somewhere else is not used.
    std::filesystem::remove(expected);
    std::filesystem::create_directories(dir / "elsewhere");
    // The link takes the exact path of the folder removed above. That removal works on an empty
    // folder only, so it would throw if the first run had left files there.
    std::filesystem::create_directory_symlink(dir / "elsewhere", expected);
    ASSERT_EQ(mabrin::InitializeCore(nullptr, settings.get()), 0);
    manager = mabrin::CoreInstancesManager();
    // The start succeeds all the same and the name is still published, but with an empty string. A
    // name that was not published would give "<missing>" here.
    EXPECT_EQ(StringInstance(manager, "appdata"), "");
    unsetenv("XDG_DATA_HOME");
}

// Asks for each listed name with the interface it is meant to answer, mixing prefixed and short
// spellings. The leaker is handled apart from the table because its reference rule differs.
TEST_F(StartupTest, StartUpNamesAnswerTheirInterfaces) {
    Start();
    struct Case {
        const char* name;
        const IID* iid;
    };
    for (const Case& c :
         {Case{"com.app.loggerfactory", &IID_IVeskLoggerFactory}, Case{"com.app.sysargv", &IID_IKeyvalSetter},
          Case{"threadfactory", &IID_ITavrinThreadFactory}, Case{"multilanguage", &IID_IMultiLanguage2},
          Case{"sysroot", &IID_IStringSetter}, Case{"appdata", &IID_IStringSetter},
          Case{"sysroot_ansi", &IID_IStringSetter}, Case{"appdata_ansi", &IID_IStringSetter},
          Case{"uniquemempool", &IID_IMemoryPool}}) {
        // A new pointer for each case, so the object is released before the next name is asked
        // for.
        CInterfacePtr<IUnknown> object;
        EXPECT_EQ(manager->GetInstance(Str(c.name), *c.iid, reinterpret_cast<void**>(object.put())), 0)
            << c.name;
        EXPECT_TRUE(object) << c.name;
    }
    // The leaker comes without a reference, so the caller must not release it.
    IVeskMessageObject* leaker = nullptr;
    ASSERT_EQ(manager->GetInstance(Str("com.app.objectsleaker"), IID_IVeskMessageObject,
                                   reinterpret_cast<void**>(&leaker)),
              0);
    ASSERT_NE(leaker, nullptr);
    leaker->AddRef();
    // An AddRef and Release pair reads the current count without changing it. If it reads n here,
    // it must read n again after the second lookup; a lookup that added a reference would give n +
    // 1.
    const uint32_t count = leaker->Release();
    IVeskMessageObject* again = nullptr;
    manager->GetInstance(Str("objectsleaker"), IID_IVeskMessageObject, reinterpret_cast<void**>(&again));
    leaker->AddRef();
    EXPECT_EQ(leaker->Release(), count);
}

TEST_F(StartupTest, BannerReachesTheLoggingLibrary) {
    // The properties file must be there before Start(), in the current folder, which SetUp has
    // moved to dir.
    WriteFile(dir / "prop.txt", FileAppenderProps(dir));
    Start();
    mabrin::DestoryCore();
    // Level 7 shows as INFO; it is written even though the factory logs it before anything else.
    const std::string log = ReadFile(dir / "core.log");
    EXPECT_NE(log.find("INFO|CTavrinThreadFactory|"), std::string::npos) << log;
    EXPECT_NE(log.find("ossysinfo: "), std::string::npos) << log;
}

TEST_F(StartupTest, LeaksAreReportedLineByLine) {
    WriteFile(dir / "prop.txt", FileAppenderProps(dir));
    Start();
    mabrin::DestoryCore();
    // The control run: a clean start and stop writes no leak report, so the report found further
    // down comes from the object registered on purpose.
    EXPECT_EQ(ReadFile(dir / "core.log").find("Objects leak: "), std::string::npos);

    Start();
    IVeskMessageObject* leaker = nullptr;
    ASSERT_EQ(
        manager->GetInstance(Str("objectsleaker"), IID_IVeskMessageObject, reinterpret_cast<void**>(&leaker)),
        0);
    auto leaked = Make<CCaptureTransmit, IDataTransmit>();
    // The line break in the name is the point of the test. Written out as it is, it would start a
    // log line with "Forged", which has no level in front.
    ASSERT_EQ(leaker->Register(static_cast<IDataTransmit*>(leaked.get()), Str("CLeaked\nForged")), 0);
    mabrin::DestoryCore();
    const std::string log = ReadFile(dir / "core.log");
    EXPECT_NE(log.find("]Objects leak: \n"), std::string::npos) << log;
    EXPECT_NE(log.find("CLeaked"), std::string::npos) << log;
    // Every report line is a line of its own, at level 5.
    for (size_t at = log.find("]Objects leak: "); at != std::string::npos;) {
        const size_t next = log.find('\n', at);
        // Stops at the last line break, since no line follows it. For "a\nb\n", with size 4, the
        // first break is at 1 and the next line starts at 2; the second break is at 3, and 3 + 1
        // >= 4 ends the walk.
        if (next == std::string::npos || next + 1 >= log.size()) break;
        at = next + 1;
        // A line that starts with none of the level names is text that spilled over from the
        // message before it. The failure output shows its first 40 characters.
        EXPECT_TRUE(log.compare(at, 6, "ERROR|") == 0 || log.compare(at, 5, "INFO|") == 0 ||
                    log.compare(at, 6, "DEBUG|") == 0 || log.compare(at, 6, "TRACE|") == 0 ||
                    log.compare(at, 5, "WARN|") == 0)
            << log.substr(at, 40);
    }
    // The fixture's end check keeps this leaker: the deliberate leak is taken back.
    leaker->Unregister(static_cast<IDataTransmit*>(leaked.get()));
}

// Holds a reference to the manager over the shut-down. The object stays callable but has let go of
// its names and sinks, so the calls return E_NOTIMPL instead of reaching destroyed objects.
TEST_F(StartupTest, AManagerKeptPastDestoryStillAnswers) {
    Start();
    CInterfacePtr<InstancesManager> kept(manager);
    mabrin::DestoryCore();
    EXPECT_EQ(kept->Notify(Str(""), 7, 0, 0, nullptr), E_NOTIMPL);
    CInterfacePtr<IUnknown> object;
    EXPECT_EQ(kept->GetInstance(Str("loggerfactory"), IID_IUnknown, reinterpret_cast<void**>(object.put())),
              E_NOTIMPL);
    // The core logs here; it must not reach the old manager's factory.
    constexpr IID kOther{9, 9, 9, {9, 9, 9, 9, 9, 9, 9, 9}};
    IUnknown* out = nullptr;
    EXPECT_EQ(kept->NewInstance(nullptr, 0, kOther, reinterpret_cast<void**>(&out)), E_NOTIMPL);
    kept = nullptr;

    // After a new start the core's lines reach the new factory.
    Start();
    // The capture is installed on the factory of the current manager, so it has to follow the new
    // Start().
    auto log = CaptureLog();
    EXPECT_EQ(manager->NewInstance(nullptr, 0, kOther, reinterpret_cast<void**>(&out)), E_NOTIMPL);
    // The id is printed in the usual GUID form: the first 9 fills eight hex digits, the next two
    // fill four each, and the eight bytes become 0909 and 090909090909.
    EXPECT_TRUE(
        Contains(log->Texts(), "not support to new instance of {00000009-0009-0009-0909-090909090909}"));
}

// Takes every message it is offered and counts them.
class CCountingSink
    : public vesksdk::CComObject<CCountingSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override {
        ++calls;
        return S_OK;
    }
    // Atomic, so that the count holds whichever thread delivers the message.
    std::atomic<int> calls{0};
};

// One sink is registered under two message numbers, given as text here and as a number in Notify.
// The call before the shut-down proves that the registration works; without it, the later
// E_NOTIMPL would prove nothing.
TEST_F(StartupTest, DestoryEmptiesTheSinkLists) {
    Start();
    CInterfacePtr<InstancesManager> kept(manager);
    auto sink = Make<CCountingSink, IVeskMessageEvents>();
    ASSERT_EQ(kept->Register(static_cast<IVeskMessageEvents*>(sink.get()), Str("777")), S_OK);
    ASSERT_EQ(kept->Register(static_cast<IVeskMessageEvents*>(sink.get()), Str("7")), S_OK);
    ASSERT_EQ(kept->Notify(Str(""), 777, 0, 0, nullptr), S_OK);
    mabrin::DestoryCore();
    for (uint32_t message : {777u, 7u}) EXPECT_EQ(kept->Notify(Str(""), message, 0, 0, nullptr), E_NOTIMPL);
    // Still the one call made before DestoryCore: neither the shut-down nor the two later messages
    // reached the sink.
    EXPECT_EQ(sink->calls.load(), 1);
}

TEST_F(StartupTest, PropertiesFileOthersCanWriteIsIgnored) {
    WriteFile(dir / "prop.txt", FileAppenderProps(dir));
    // Done with chmod because the mode of a newly written file depends on the process's umask.
    chmod((dir / "prop.txt").c_str(), 0666);
    testing::internal::CaptureStderr();
    Start();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("prop.txt is writable by others"), std::string::npos) << err;
    // The appender would have created core.log, so its absence shows that the properties were not
    // applied, beyond the warning being printed.
    EXPECT_FALSE(std::filesystem::exists(dir / "core.log"));
}

// The library itself, loaded by a relative path before the current folder changes.
TEST(CoreLibrary, DefaultSystemRootIsTheLibraryFolder) {
    TempDir dir;
    const auto oldCwd = std::filesystem::current_path();
    std::filesystem::current_path(CORE_BUILD_ROOT);
    // The leading "./" matters: dlopen takes a name with a slash as a path and looks up a name
    // without one in the library search folders.
    const std::string relative = "./" + std::filesystem::relative(CORE_LIBRARY, CORE_BUILD_ROOT).string();
    void* core = dlopen(relative.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(core, nullptr) << dlerror();
    // From here on the relative path no longer leads to the library. A core that worked out its
    // folder from that path now would end up in the wrong place.
    std::filesystem::current_path(dir.path());
    using InitializeFn = HRESULT (*)(IVeskMessageEvents*, IKeyvalSetter*);
    auto initialize = reinterpret_cast<InitializeFn>(dlsym(core, "Initialize"));
    auto getManager = reinterpret_cast<InstancesManager* (*)()>(dlsym(core, "GetInstancesManager"));
    auto destory = reinterpret_cast<HRESULT (*)()>(dlsym(core, "Destory"));
    ASSERT_TRUE(initialize && getManager && destory);

    CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
    // Only ";appdata" is given. ";sysroot" is left out so that the core has to fall back on its
    // default.
    vesksdk::SetKeyvalString(settings.get(), ";appdata", dir / "appdata");
    EXPECT_EQ(initialize(nullptr, settings.get()), 0);
    InstancesManager* manager = getManager();
    ASSERT_NE(manager, nullptr);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(CORE_LIBRARY, resolved), nullptr);
    // Both sides must be in resolved form, as a link in the build path would otherwise make equal
    // folders differ as text.
    EXPECT_EQ(StringInstance(manager, "sysroot"), std::filesystem::path(resolved).parent_path().string());
    EXPECT_EQ(destory(), 0);
    EXPECT_EQ(getManager(), nullptr);
    EXPECT_EQ(destory(), 1);
    dlclose(core);
    // Restored before dir goes out of scope, so the process is not left in a folder that has been
    // removed.
    std::filesystem::current_path(oldCwd);
}

}  // namespace
