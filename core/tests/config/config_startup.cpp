// Start-up without settings: config.ini beside this program (which has a folder of its own) is the
// settings set.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../startup_test_support.h"

namespace {

using namespace startup_test;

TEST(ConfigStartup, ConfigBesideTheExecutableBecomesSysargv) {
    tavrin_test::CoreEndCheck end;
    TempDir dir;
    const auto oldCwd = std::filesystem::current_path();
    // The working folder becomes a temporary one, so a config.ini found there by chance cannot
    // stand in for the one beside the program.
    std::filesystem::current_path(dir.path());
    setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
    ASSERT_EQ(mabrin::InitializeCore(nullptr, nullptr), 0);
    InstancesManager* manager = mabrin::CoreInstancesManager();
    end.Watch(manager);
    CInterfacePtr<IKeyvalSetter> sysargv;
    ASSERT_EQ(
        manager->GetInstance(Str("sysargv"), IID_IKeyvalSetter, reinterpret_cast<void**>(sysargv.put())), 0);
    std::string value;
    EXPECT_EQ(vesksdk::GetKeyvalString(sysargv.get(), "a", &value), 0);
    EXPECT_EQ(value, "1");
    EXPECT_EQ(vesksdk::GetKeyvalString(sysargv.get(), "net_iaf", &value), 0);
    EXPECT_EQ(value, "2");
    // The setting answers to its full key net_iaf only; asking for the short form must give 1
    // instead of 0.
    EXPECT_EQ(vesksdk::GetKeyvalString(sysargv.get(), "iaf", &value), 1);
    // Dropped before the core shuts down, so that the test itself keeps none of the settings alive
    // past that point.
    sysargv = nullptr;
    EXPECT_EQ(mabrin::DestoryCore(), 0);
    unsetenv("XDG_DATA_HOME");
    std::filesystem::current_path(oldCwd);
    end.Expect();
}

}  // namespace
