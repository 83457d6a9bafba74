#include "tavrin/sdk/plugin_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tavrin/sdk/file_utils.h"

namespace {

using vesksdk::GetPluginPath;

TEST(PluginPath, SubFolderFirstThenTheProgramFolder) {
    char pattern[] = "/tmp/sdk-plugins.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    std::string out;
    EXPECT_EQ(*GetPluginPath(&out, folder, "com.app.telvor", "telvor"), folder + "/telvor.so");

    // A folder of that name is not a library.
    ASSERT_EQ(::mkdir((folder + "/com.app.telvor").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder + "/com.app.telvor/telvor.so").c_str(), 0700), 0);
    EXPECT_EQ(*GetPluginPath(&out, folder, "com.app.telvor", "telvor"), folder + "/telvor.so");
    ASSERT_TRUE(vesksdk::DeletePath(folder + "/com.app.telvor/telvor.so", false));

    std::ofstream(folder + "/com.app.telvor/telvor.so") << "elf";
    EXPECT_EQ(*GetPluginPath(&out, folder, "com.app.telvor", "telvor"), folder + "/com.app.telvor/telvor.so");
    vesksdk::DeletePath(folder, true);
}

TEST(PluginPath, UnsafeNamesGiveNothing) {
    const std::string longest(128, 'a');
    const std::string tooLong(129, 'a');
    for (const std::string& name :
         {std::string(".."), std::string("a/b"), std::string("x."), std::string(".x"), std::string("a..b"),
          std::string(""), std::string("a\\b"), std::string("a b"), std::string("a./../../x/evil"),
          tooLong}) {
        std::string out = "stale";
        EXPECT_EQ(*GetPluginPath(&out, "/opt/program", name, "telvor"), "") << name;
        EXPECT_EQ(*GetPluginPath(&out, "/opt/program", "com.app.telvor", name), "") << name;
        EXPECT_FALSE(vesksdk::IsSafeModuleName(name)) << name;
    }
    for (const std::string& name :
         {std::string("telvor"), std::string("com.app.telvor"), std::string("a-b_c.9"), longest}) {
        EXPECT_TRUE(vesksdk::IsSafeModuleName(name)) << name;
    }
}

}  // namespace
