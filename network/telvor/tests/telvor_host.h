#pragma once

// A host for the plug-in's tests: the core library loaded from the build, started on a private system root
// into which the socket plug-in (and any fixture module) is staged, with the core's log captured.

#include <dlfcn.h>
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

namespace telvor_test {

inline tagSTRING Str(const char* text) { return {static_cast<uint32_t>(std::strlen(text)), text}; }
inline tagSTRING Str(const std::string& text) { return {static_cast<uint32_t>(text.size()), text.data()}; }

template <class T, class I = IUnknown>
CInterfacePtr<T> Make() {
    I* face = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<T>(&face), 0);
    return CInterfacePtr<T>(static_cast<T*>(face), false);
}

inline std::string TextOf(IUnknown* object) {
    CInterfaceQIPtr<IStringSetter> setter(object);
    if (!setter) return "<no setter>";
    tagSTRING text{};
    if (setter->Get(&text) != 0) return "";
    return std::string(text.text, text.length);
}

// Keeps every log line the core's logger factory transmits.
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
    // Lines that contain part, at level letter (" I " for 3, " W " for 4).
    size_t Count(const std::string& part, const char* level) {
        size_t n = 0;
        for (const auto& text : Texts()) {
            if (text.find(part) != std::string::npos && text.find(level) != std::string::npos) ++n;
        }
        return n;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

class CHostSink
    : public vesksdk::CComObject<CHostSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
};

// The core's exports, from the library the build made.
struct CoreExports {
    HRESULT (*initialize)(IVeskMessageEvents*, IKeyvalSetter*) = nullptr;
    InstancesManager* (*manager)() = nullptr;
    HRESULT (*destroy)() = nullptr;
};

inline const CoreExports& Core() {
    static const CoreExports exports = [] {
        CoreExports e;
        // Never closed: the process keeps the core until it exits.
        void* core = dlopen(CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (core == nullptr) return e;
        e.initialize = reinterpret_cast<decltype(e.initialize)>(dlsym(core, "Initialize"));
        e.manager = reinterpret_cast<decltype(e.manager)>(dlsym(core, "GetInstancesManager"));
        e.destroy = reinterpret_cast<decltype(e.destroy)>(dlsym(core, "Destory"));
        return e;
    }();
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
        log = Make<CCaptureTransmit, IDataTransmit>();
        CInterfacePtr<IVeskLoggerFactory> factory;
        ASSERT_EQ(manager->GetInstance(Str("loggerfactory"), IID_IVeskLoggerFactory,
                                       reinterpret_cast<void**>(factory.put())),
                  0);
        factory->SetTransmit(static_cast<IDataTransmit*>(log.get()));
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

    std::filesystem::path root;
    CInterfacePtr<CHostSink> host;
    CInterfacePtr<CCaptureTransmit> log;
    InstancesManager* manager = nullptr;
    CInterfacePtr<IVeskNetwork> network;

private:
    std::filesystem::path m_oldCwd;
};

}  // namespace telvor_test
