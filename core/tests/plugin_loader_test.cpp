// Loading, starting, stopping and unloading frame plug-ins, with fixture plug-ins in a private system root.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>

#include "startup_test_support.h"

namespace {

using namespace startup_test;

// Tests stage fixture files, call Start and then Verify a plug-in by name. What the plug-ins did
// is read back from the events that host recorded, and what is still mapped from Loaded and
// FactoryCalls.
class PluginTest : public CoreTest {
protected:
    // Counts the factory calls inside the loaded copy without disturbing it. RTLD_NOLOAD yields a
    // handle only if the library is already mapped, so asking never loads it, and -1 means not
    // loaded. The dlclose gives back the reference dlopen took; without it the library would stay
    // mapped after the core lets go.
    int FactoryCalls(const std::string& relative) {
        void* handle = dlopen(Program(relative).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return -1;
        const int calls = reinterpret_cast<int (*)()>(dlsym(handle, "FixtureFactoryCalls"))();
        dlclose(handle);
        return calls;
    }
    HRESULT Verify(const std::string& name) { return manager->Verify(Str(name)); }
    // An object made by the code of plug-in name, handed to the caller.
    CInterfacePtr<IVeskMessageEvents> Ticket(const std::string& name) {
        constexpr uint32_t kMakeTicket = 9100;
        CInterfacePtr<IVeskMessageEvents> plugin;
        IUnknown* made = nullptr;
        // If the plug-in is not found, refuses the message or makes nothing, the result is an
        // empty pointer, which callers must test. The reference to the plug-in itself ends with
        // this function, so only the made object can outlive it.
        if (manager->GetInstance(Str(name), IID_IVeskMessageEvents, reinterpret_cast<void**>(plugin.put())) !=
                0 ||
            plugin->OnMessage(kMakeTicket, 0, 0, &made) != 0 || made == nullptr) {
            return {};
        }
        // The downcast asks no QueryInterface, so it holds only if the plug-in returns the
        // IUnknown that belongs to its IVeskMessageEvents base.
        return CInterfacePtr<IVeskMessageEvents>(static_cast<IVeskMessageEvents*>(made), false);
    }
    // Asks for IUnknown so that the kind of plug-in does not matter. The reference is dropped on
    // return, so the question does not keep the object alive.
    bool Registered(const std::string& name) {
        CInterfacePtr<IUnknown> object;
        return manager->GetInstance(Str(name), IID_IUnknown, reinterpret_cast<void**>(object.put())) == 0;
    }
};

// Both places hold a copy. The full name com.app.fx picks com.app.fx/fx.so, and the short name fx
// must then find the same running plug-in instead of loading the flat file.
TEST_F(PluginTest, SubFolderCopyComesFirst) {
    Stage("com.app.fx/fx.so");
    Stage("fx.so");
    Start();
    EXPECT_EQ(Verify("com.app.fx"), 0);
    EXPECT_EQ(Verify("com.app.fx"), 0);
    EXPECT_EQ(Verify("fx"), 0);
    // Started once, from the sub-folder, with the manager, the host and "sysargv"; verifying itself
    // from Startup finds it registered.
    EXPECT_EQ(host->Events("fixture/startup"), std::vector<std::string>{"fixture/startup fx:sub:args:0"});
    EXPECT_EQ(FactoryCalls("com.app.fx/fx.so"), 1);
    EXPECT_FALSE(Loaded("fx.so"));
    EXPECT_TRUE(Registered("com.app.fx"));
}

TEST_F(PluginTest, FlatCopyWhenNoSubFolder) {
    Stage("fx.so");
    Start();
    EXPECT_EQ(Verify("com.app.fx"), 0);
    EXPECT_EQ(host->Events("fixture/startup"), std::vector<std::string>{"fixture/startup fx:flat:args:0"});
}

// Covers three files that fail at different stages and one name with no file at all. The names mix
// the prefixed and the short form, and each must answer 1.
TEST_F(PluginTest, FailuresLeaveNothingBehind) {
    for (const char* file : {"noexport.so", "nullfactory.so", "failstart.so"}) Stage(file);
    Start();
    for (const char* name : {"com.app.noexport", "nullfactory", "failstart", "com.app.absent"}) {
        EXPECT_EQ(Verify(name), 1) << name;
        EXPECT_FALSE(Registered(name)) << name;
    }
    for (const char* file : {"noexport.so", "nullfactory.so", "failstart.so"})
        EXPECT_FALSE(Loaded(file)) << file;
    // Only failstart gets as far as its Startup; the other two fail before any plug-in code
    // reports a start.
    EXPECT_EQ(host->Events("fixture/startup"),
              std::vector<std::string>{"fixture/startup failstart:flat:args:0"});
    // failstart registered sinks on 7 and 9 before it failed; its code is gone, so they must be too.
    EXPECT_EQ(manager->Notify(Str(""), 7, 0, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(manager->Notify(Str(""), 9, 0, 0, nullptr), E_NOTIMPL);
    constexpr IID kOther{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    IUnknown* out = nullptr;
    EXPECT_EQ(manager->NewInstance(nullptr, 0, kOther, reinterpret_cast<void**>(&out)), E_NOTIMPL);
    // The two Notify calls above must not have reached a sink of the unloaded plug-in.
    EXPECT_TRUE(host->Events("fixture/sink").empty());
    // A failed plug-in can be tried again.
    EXPECT_EQ(Verify("failstart"), 1);
}

TEST_F(PluginTest, NamesThatAreNotPluginNamesLoadNothing) {
    // Where a loader that trusted the name would look: a plug-in waits at each such place.
    const std::string longName(129, 'n');
    // Each pair is a name and the file it would lead to under the usual rules. For example, a..b
    // has b after its last dot, which gives a..b/b.so just as com.app.fx gives com.app.fx/fx.so. A
    // backslash is an ordinary file name character here.
    const std::vector<std::pair<std::string, std::string>> cases = {{"a/b", "a/b.so"},
                                                                    {"..", "../.so"},
                                                                    {"a..b", "a..b/b.so"},
                                                                    {".a", ".a/a.so"},
                                                                    {"a\\b", "a\\b.so"},
                                                                    {"a b", "a b.so"},
                                                                    {longName, longName + ".so"},
                                                                    {"x./../../fx", "x./../../fx/fx.so"}};
    for (const auto& [name, path] : cases) {
        const auto to = std::filesystem::path(Program(path));
        // copy_file does not make folders, so they must exist first.
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(std::filesystem::path(CORE_FIXTURE_ROOT) / "program/fx.so", to,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    Start();
    // Capturing starts after Start, so warnings from start-up do not enter the count below.
    auto log = CaptureLog();
    for (const auto& [name, path] : cases) EXPECT_EQ(Verify(name), 1) << name;
    size_t warnings = 0;
    for (const auto& text : log->Texts()) warnings += text.find(" W ") != std::string::npos ? 1 : 0;
    // Exactly one warning for each of the eight names: a silent refusal or a doubled message fails
    // here.
    EXPECT_EQ(warnings, cases.size());
    EXPECT_TRUE(host->Events("fixture/startup").empty());
    // An empty name and a null pointer with a length are bad arguments, a different answer from
    // the 1 given to a malformed name.
    EXPECT_EQ(Verify(""), E_INVALIDARG);
    EXPECT_EQ(manager->Verify({3, nullptr}), E_INVALIDARG);
}

TEST_F(PluginTest, TwoVerifiersOfOneNewNameShareOneLoad) {
    Stage("slow.so");
    Start();
    // Starting at -1 makes a result that was never written fail the checks below.
    HRESULT results[2] = {-1, -1};
    // One thread uses the full name and the other the short one, so the two must be recognised as
    // the same plug-in even while its load is still running.
    std::thread first([&] { results[0] = Verify("com.app.slow"); });
    std::thread second([&] { results[1] = Verify("slow"); });
    first.join();
    second.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(host->Events("fixture/startup").size(), 1u);
    EXPECT_EQ(FactoryCalls("slow.so"), 1);
}

// The plug-in is verified as fx but erased as com.app.fx, so the refusal must hold for either form
// of the name.
TEST_F(PluginTest, StartedPluginsCannotBeErased) {
    Stage("fx.so");
    Start();
    ASSERT_EQ(Verify("fx"), 0);
    EXPECT_EQ(manager->SetInstance(Str("com.app.fx"), nullptr), 1);
    EXPECT_TRUE(Registered("fx"));
}

TEST_F(PluginTest, ShutdownStopsReleasesAndUnloadsInStartOrder) {
    Stage("fx.so");
    Stage("second.so");
    Stage("wrackle.so");
    Start();
    // The crash handler is loaded by start-up itself.
    EXPECT_EQ(host->Events("fixture/startup"),
              std::vector<std::string>{"fixture/startup wrackle:flat:args:0"});
    ASSERT_EQ(Verify("second"), 0);
    ASSERT_EQ(Verify("fx"), 0);
    EXPECT_EQ(mabrin::DestoryCore(), 0);
    // A second call finds no core to end and answers 1.
    EXPECT_EQ(mabrin::DestoryCore(), 1);

    const auto events = host->Events("fixture/");
    std::vector<std::string> shutdowns;
    std::vector<std::string> unloads;
    // The start values suit the search: firstUnload begins past the last index, so the minimum
    // settles on the earliest unload, while lastRelease is overwritten until the latest release
    // remains.
    size_t lastRelease = 0;
    size_t firstUnload = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
        // rfind with position 0 matches only at the start of the text, so this is a prefix test.
        if (events[i].rfind("fixture/shutdown", 0) == 0) shutdowns.push_back(events[i]);
        if (events[i].rfind("fixture/release", 0) == 0) lastRelease = i;
        if (events[i].rfind("fixture/unload", 0) == 0) {
            unloads.push_back(events[i]);
            firstUnload = std::min(firstUnload, i);
        }
    }
    // Each Shutdown still finds the logger factory (result 0).
    EXPECT_EQ(shutdowns, (std::vector<std::string>{"fixture/shutdown wrackle:0", "fixture/shutdown second:0",
                                                   "fixture/shutdown fx:0"}));
    EXPECT_EQ(unloads, (std::vector<std::string>{"fixture/unload wrackle:flat", "fixture/unload second:flat",
                                                 "fixture/unload fx:flat"}));
    // All releases come before the first unload, so no plug-in object is let go while the code of
    // any of them is already gone.
    EXPECT_LT(lastRelease, firstUnload);
    EXPECT_FALSE(Loaded("fx.so"));
}

// The code of a plug-in stays loaded past Destory while an object of it lives (and says which); with none
// alive it goes.
TEST_F(PluginTest, ModuleStaysLoadedWhileOneOfItsObjectsLives) {
    // Written before Start so that the core logs to core.log. TRACE lets all levels through, and
    // the pattern ends with the message and a line break, which the search for CTicket at a line
    // end relies on.
    WriteFile(dir / "prop.txt",
              "log4cplus.rootLogger=TRACE, F\n"
              "log4cplus.appender.F=log4cplus::FileAppender\n"
              "log4cplus.appender.F.File=" +
                  (dir / "core.log") +
                  "\n"
                  "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
                  "log4cplus.appender.F.layout.ConversionPattern=%p|%c|%m%n\n");
    Stage("fx.so");
    Stage("second.so");
    Start();
    ASSERT_EQ(Verify("fx"), 0);
    ASSERT_TRUE(Ticket("fx"));  // made and let go before Destory
    EXPECT_EQ(mabrin::DestoryCore(), 0);
    EXPECT_FALSE(Loaded("fx.so"));

    Start();
    ASSERT_EQ(Verify("second"), 0);
    CInterfacePtr<IVeskMessageEvents> kept = Ticket("second");
    ASSERT_TRUE(kept);
    EXPECT_EQ(mabrin::DestoryCore(), 0);
    // Checked before kept is used, since both a call and the release in its destructor would run
    // code of second.so.
    if (!Loaded("second.so")) {
        kept.Detach();  // its code is gone: calling it would crash the run
        FAIL() << "unloaded under a live object";
    }
    // The answer 42 to message 41 comes from the ticket's own code, which shows that it still runs
    // after the core has ended.
    EXPECT_EQ(kept->OnMessage(41, 0, 0, nullptr), 42);
    const std::string log = ReadFile(dir / "core.log");
    EXPECT_NE(log.find("second.so stays loaded, live objects: CTicket\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("fx.so stays loaded"), std::string::npos) << log;
    kept = nullptr;  // unregisters from the leaker of the ended core
}

}  // namespace
