#pragma once

// Helpers shared by the tests of start-up, the instances manager and the logger.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin_test/core_end_check.h"
#include "tavrin_test/host_core.h"

namespace startup_test {

using tavrin_test::CCaptureTransmit;
using tavrin_test::CHostSink;
using tavrin_test::Make;
using tavrin_test::Str;
using tavrin_test::TextOf;

// A private folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-core-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace startup_test

#include <dlfcn.h>
#include <unistd.h>

#include "manager/core_entry.h"
#include "manager/instances_manager.h"
#include "tavrin/sdk/keyval_setter.h"

namespace startup_test {

// A core started in-process on private folders: the current folder (prop.txt), the system root, appdata.
class CoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        std::filesystem::create_directories(dir / "sysroot/program");
        std::filesystem::create_directories(dir / "appdata");
        host = Make<CHostSink, IVeskMessageEvents>();
    }
    void TearDown() override {
        if (InstancesManager* running = mabrin::CoreInstancesManager()) end.Watch(running, false);
        mabrin::DestoryCore();
        std::filesystem::current_path(m_oldCwd);
        end.Expect();
    }

    // Copies a built fixture plug-in (its path below the fixtures' program folder) into the system root.
    void Stage(const std::string& relative) {
        const auto to = std::filesystem::path(dir / "sysroot/program") / relative;
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(std::filesystem::path(CORE_FIXTURE_ROOT) / "program" / relative, to,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // A file below the private system root's program folder.
    std::string Program(const std::string& relative) { return dir / ("sysroot/program/" + relative); }
    // Whether that file is loaded in this process now; never loads it.
    bool Loaded(const std::string& relative) {
        void* handle = dlopen(Program(relative).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return false;
        dlclose(handle);
        return true;
    }

    CInterfacePtr<IKeyvalSetter> Settings() {
        CInterfacePtr<IKeyvalSetter> set(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(set.get(), ";sysroot", dir / "sysroot");
        vesksdk::SetKeyvalString(set.get(), ";appdata", dir / "appdata");
        return set;
    }

    InstancesManager* Start() {
        auto settings = Settings();
        EXPECT_EQ(mabrin::InitializeCore(static_cast<IVeskMessageEvents*>(host.get()), settings.get()), 0);
        manager = mabrin::CoreInstancesManager();
        end.Watch(manager);
        return manager;
    }
    mabrin::CInstancesManager* Core() { return static_cast<mabrin::CInstancesManager*>(manager); }

    // Installs a capturing transmit on the logger factory.
    CInterfacePtr<CCaptureTransmit> CaptureLog() { return tavrin_test::CaptureLog(manager); }

    tavrin_test::CoreEndCheck end;  // first: counts the threads before anything starts
    TempDir dir;
    CInterfacePtr<CHostSink> host;
    InstancesManager* manager = nullptr;

private:
    std::filesystem::path m_oldCwd;
};

inline bool Contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const auto& text : texts) {
        if (text.find(part) != std::string::npos) return true;
    }
    return false;
}

// Runs body on a thread; a body that does not finish in time means a deadlock, and the process ends.
template <class F>
void WithWatchdog(F body, int seconds = 60) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread worker([&] {
        body();
        std::scoped_lock lock(mutex);
        done = true;
        finished.notify_all();
    });
    {
        std::unique_lock lock(mutex);
        if (!finished.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
            fprintf(stderr, "watchdog: deadlock\n");
            std::abort();
        }
    }
    worker.join();
}

}  // namespace startup_test
