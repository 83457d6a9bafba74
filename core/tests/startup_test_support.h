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

namespace startup_test {

inline tagSTRING Str(const char* text) { return {static_cast<uint32_t>(std::strlen(text)), text}; }
inline tagSTRING Str(const std::string& text) { return {static_cast<uint32_t>(text.size()), text.data()}; }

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

inline std::string TextOf(IUnknown* object) {
    CInterfaceQIPtr<IStringSetter> setter(object);
    if (!setter) return "<no setter>";
    tagSTRING text{};
    if (setter->Get(&text) != 0) return "";
    return std::string(text.text, text.length);
}

// A transmit that keeps every text it is given, in order.
class CCaptureTransmit
    : public vesksdk::CComObject<CCaptureTransmit, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    HRESULT Transmit(IUnknown* object, const void*, uint64_t) noexcept override {
        std::string text = TextOf(object);
        std::scoped_lock lock(m_mutex);
        m_texts.push_back(std::move(text));
        return 0;
    }
    std::vector<std::string> Texts() {
        std::scoped_lock lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

template <class T, class I = IUnknown>
CInterfacePtr<T> Make() {
    I* face = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<T>(&face), 0);
    return CInterfacePtr<T>(static_cast<T*>(face), false);
}

}  // namespace startup_test

#include <dlfcn.h>
#include <unistd.h>

#include "manager/core_entry.h"
#include "manager/instances_manager.h"
#include "tavrin/sdk/keyval_setter.h"

namespace startup_test {

// The host's sink: keeps "event context" of every host event, answers E_NOTIMPL as a host that knows none.
class CHostSink
    : public vesksdk::CComObject<CHostSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept override {
        if (message != 7 || object == nullptr) return E_NOTIMPL;
        CInterfaceQIPtr<IKeyvalSetter> set(*object);
        std::string type;
        std::string context;
        vesksdk::GetKeyvalString(set.get(), ";dattype", &type);
        vesksdk::GetKeyvalString(set.get(), ";context", &context);
        std::scoped_lock lock(m_mutex);
        m_events.push_back(type + " " + context);
        return E_NOTIMPL;
    }
    std::vector<std::string> Events() {
        std::scoped_lock lock(m_mutex);
        return m_events;
    }
    // The events whose type starts with prefix, in order.
    std::vector<std::string> Events(const std::string& prefix) {
        std::vector<std::string> out;
        for (auto& event : Events()) {
            if (event.rfind(prefix, 0) == 0) out.push_back(event);
        }
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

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
        mabrin::DestoryCore();
        std::filesystem::current_path(m_oldCwd);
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
        return manager;
    }
    mabrin::CInstancesManager* Core() { return static_cast<mabrin::CInstancesManager*>(manager); }

    // Installs a capturing transmit on the logger factory.
    CInterfacePtr<CCaptureTransmit> CaptureLog() {
        auto capture = Make<CCaptureTransmit, IDataTransmit>();
        CInterfacePtr<IVeskLoggerFactory> factory;
        EXPECT_EQ(manager->GetInstance(Str("loggerfactory"), IID_IVeskLoggerFactory,
                                       reinterpret_cast<void**>(factory.put())),
                  0);
        factory->SetTransmit(static_cast<IDataTransmit*>(capture.get()));
        return capture;
    }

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
