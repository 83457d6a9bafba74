/*
 * Checks that commands and folder texts are requested from the manager under the right names,
 * using a fake that records requests and answers from a preset table. Failed lookups must come
 * back as a null pointer or an empty string.
 */
#include "tavrin/sdk/instance_lookups.h"

#include <gtest/gtest.h>

#include "fake_manager.h"

namespace {

TEST(InstanceLookups, CommandsAreAskedForByName) {
    fake::Manager manager;
    fake::Text object("x");
    struct Case {
        const char* name;
        const char* asked;
    };
    // A null name and an empty one both fall back to "cmd"; other names pass unchanged.
    for (const Case c : {Case{nullptr, "cmd"}, Case{"", "cmd"}, Case{"ping", "ping"}}) {
        CInterfacePtr<IOsCommand> command(vesksdk::NewOsCommand(&manager, c.name, &object, 0), false);
        EXPECT_TRUE(command);
        EXPECT_EQ(manager.commandName, c.asked);
        EXPECT_EQ(manager.commandObject, &object);
    }
    EXPECT_EQ(vesksdk::NewOsCommand(nullptr, "cmd", nullptr, 0), nullptr);
    // The fake makes no transmits: the failure comes back as null.
    EXPECT_EQ(vesksdk::NewDataTransmit(&manager, "file", nullptr, 0), nullptr);
}

TEST(InstanceLookups, FoldersInTheAskedCodePage) {
    fake::Manager manager;
    // The appdata_ansi text has one character more than appdata. The result for code page 936
    // holds both characters, so it must have been converted from the _ansi entry.
    manager.texts = {{"sysroot", "/opt/root"},
                     {"sysroot_ansi", "/opt/ansi"},
                     {"appdata", "/home/u/\xE4\xB8\xAD"},
                     {"appdata_ansi", "/home/u/\xE4\xB8\xAD\xE6\x96\x87"}};
    std::string out;
    EXPECT_EQ(*vesksdk::GetSysrootOrAppdata(&out, &manager, false, 65001), "/opt/root");
    EXPECT_EQ(*vesksdk::GetSysrootOrAppdata(&out, &manager, false, 0), "/opt/ansi");
    EXPECT_EQ(*vesksdk::GetSysrootOrAppdata(&out, &manager, true, 65001), "/home/u/\xE4\xB8\xAD");
    EXPECT_EQ(*vesksdk::GetSysrootOrAppdata(&out, &manager, true, 0), "/home/u/\xE4\xB8\xAD\xE6\x96\x87");
    // GBK holds these two characters as D6 D0 and CE C4.
    EXPECT_EQ(*vesksdk::GetSysrootOrAppdata(&out, &manager, true, 936), "/home/u/\xD6\xD0\xCE\xC4");
    manager.texts.clear();
    // The string still holds the previous result here, so a failed lookup has to overwrite it with
    // an empty text.
    EXPECT_EQ(*vesksdk::GetSysrootOrAppdata(&out, &manager, true, 65001), "");
    EXPECT_EQ(*vesksdk::GetSysrootOrAppdata(&out, nullptr, true, 65001), "");
}

}  // namespace
