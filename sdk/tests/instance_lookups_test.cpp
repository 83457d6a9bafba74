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

}  // namespace
