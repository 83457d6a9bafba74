#pragma once

// A host for the plug-in's tests: the core library loaded from the build, started on a private system root
// into which the socket plug-in (and any fixture module) is staged, with the core's log captured.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin_test/core_end_check.h"
#include "tavrin_test/host_core.h"
#include "tavrin_test/wait_until.h"

namespace telvor_test {

using tavrin_test::CCaptureTransmit;
using tavrin_test::CHostSink;
using tavrin_test::Make;
using tavrin_test::Str;
using tavrin_test::TextOf;
using tavrin_test::WaitUntil;

// The core's exports, from the library the build made.
inline const tavrin_test::CoreExports& Core() {
    static const tavrin_test::CoreExports exports = tavrin_test::LoadCore(CORE_LIBRARY);
    return exports;
}

class TelvorHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-telvor-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(root);
        std::filesystem::create_directories(root / "sysroot/program/com.app.telvor");
        std::filesystem::create_directories(root / "appdata");
        std::filesystem::copy_file(TELVOR_MODULE, root / "sysroot/program/com.app.telvor/telvor.so");
        ASSERT_NE(Core().initialize, nullptr) << dlerror();
    }

    void TearDown() override {
        network = CInterfacePtr<IVeskNetwork>();
        // This program's own copy of the plug-in's classes logs through the manager it was given.
        vesksdk::SetInstancesManager(nullptr);
        if (manager != nullptr) Core().destroy();
        std::filesystem::current_path(m_oldCwd);
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        end.Expect();
    }

    // Copies a built fixture module (its path below the fixtures' program folder) into the system root.
    void Stage(const std::string& relative, const std::string& as = {}) {
        const auto to = root / "sysroot/program" / (as.empty() ? relative : as);
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(std::filesystem::path(TELVOR_FIXTURE_ROOT) / "program" / relative, to,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // Starts the core with the given extra settings and captures its log.
    void StartCore(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (root / "appdata").string());
        for (const auto& [key, value] : extra) vesksdk::SetKeyvalString(settings.get(), key, value);
        host = Make<CHostSink, IVeskMessageEvents>();
        ASSERT_EQ(Core().initialize(host.get(), settings.get()), 0);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        end.Watch(manager);
        log = tavrin_test::CaptureLog(manager);
        ASSERT_TRUE(log);
    }

    // Starts the core and verifies the plug-in from the system root.
    void Start(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
        ASSERT_NO_FATAL_FAILURE(StartCore(extra));
        ASSERT_EQ(manager->Verify(Str("com.app.telvor")), 0);
        ASSERT_EQ(
            manager->GetInstance(Str("telvor"), IID_IVeskNetwork, reinterpret_cast<void**>(network.put())),
            0);
    }

    std::string Program(const std::string& relative) const {
        return (root / "sysroot/program" / relative).string();
    }

    tavrin_test::CoreEndCheck end;  // first: counts the threads before anything starts
    std::filesystem::path root;
    CInterfacePtr<CHostSink> host;
    CInterfacePtr<CCaptureTransmit> log;
    InstancesManager* manager = nullptr;
    CInterfacePtr<IVeskNetwork> network;

private:
    std::filesystem::path m_oldCwd;
};

}  // namespace telvor_test
