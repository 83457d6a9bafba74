#pragma once

// A host for the agent's tests: the core loaded from the build and started on a private system root that
// holds the socket plug-in and the agent, with the core's log captured.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/agent_interfaces.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin_test/core_end_check.h"
#include "tavrin_test/host_core.h"
#include "tavrin_test/wait_until.h"

namespace gavrel_test {

using tavrin_test::Str;
using tavrin_test::WaitUntil;

inline const tavrin_test::CoreExports& Core() {
    static const tavrin_test::CoreExports exports = tavrin_test::LoadCore(CORE_LIBRARY);
    return exports;
}

class AgentHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-gavrel-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "appdata");
        ASSERT_NE(Core().initialize, nullptr) << dlerror();
    }

    void TearDown() override {
        agent = nullptr;
        vesksdk::SetInstancesManager(nullptr);
        if (manager != nullptr) Core().destroy();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        end.Expect();
    }

    // Stages the plug-ins (the agent only when asked), starts the core with settings and captures its log.
    void StartCore(const std::vector<std::pair<std::string, std::string>>& settings = {},
                   bool withTelvor = true) {
        const auto program = root / "sysroot/program";
        std::filesystem::create_directories(program / "com.app.gavrel");
        std::filesystem::copy_file(GAVREL_MODULE, program / "com.app.gavrel/gavrel.so");
        if (withTelvor) {
            std::filesystem::create_directories(program / "com.app.telvor");
            std::filesystem::copy_file(TELVOR_MODULE, program / "com.app.telvor/telvor.so");
        }
        CInterfacePtr<IKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(set.get(), ";sysroot", (root / "sysroot").string());
        vesksdk::SetKeyvalString(set.get(), ";appdata", (root / "appdata").string());
        for (const auto& [key, value] : settings) vesksdk::AddKeyvalString(set.get(), key, value);
        host = tavrin_test::Make<tavrin_test::CHostSink, IVeskMessageEvents>();
        ASSERT_EQ(Core().initialize(host.get(), set.get()), 0);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        end.Watch(manager);
        log = tavrin_test::CaptureLog(manager);
        ASSERT_TRUE(log);
    }

    // Every line of the modules a session runs through, call traces included, goes to the captured log.
    void TraceEverything() {
        CInterfacePtr<IVeskLoggerFactory> factory;
        ASSERT_EQ(manager->GetInstance(Str("loggerfactory"), IID_IVeskLoggerFactory,
                                       reinterpret_cast<void**>(factory.put())),
                  0);
        for (const char* module : {"gavrel", "telvor", "mabrin"})
            ASSERT_EQ(factory->SetLevel(Str(module), 1), 0);
    }

    // Loads the agent; its IVeskNetAgent face in agent.
    void LoadAgent() {
        ASSERT_EQ(manager->Verify(Str("com.app.gavrel")), 0);
        ASSERT_EQ(
            manager->GetInstance(Str("gavrel"), IID_IVeskNetAgent, reinterpret_cast<void**>(agent.put())), 0);
    }

    tavrin_test::CoreEndCheck end;  // first: counts the threads before anything starts
    std::filesystem::path root;
    CInterfacePtr<tavrin_test::CHostSink> host;
    CInterfacePtr<tavrin_test::CCaptureTransmit> log;
    InstancesManager* manager = nullptr;
    CInterfacePtr<IVeskNetAgent> agent;
};

}  // namespace gavrel_test
