#pragma once

// A host for the handlers' tests: the core and the socket plug-in loaded from the build on a private system
// root, the handlers made by this program's own copy of the plug-in's factory (so the tick can be moved),
// a recording requester, and scripted DNS peers on loopback sockets of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dns_codec.h"
#include "dns_factory.h"
#include "dns_test_support.h"
#include "dns_tick.h"
#include "peers.h"
#include "reply_builder.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/wire_values.h"
#include "tavrin_test/core_end_check.h"
#include "tavrin_test/host_core.h"
#include "tavrin_test/wait_until.h"

namespace dnstest {

using tavrin_test::Str;
using tavrin_test::WaitUntil;

inline const tavrin_test::CoreExports& Core() {
    static const tavrin_test::CoreExports exports = tavrin_test::LoadCore(CORE_LIBRARY);
    return exports;
}

// The descriptors this process has open now.
inline size_t OpenDescriptors() {
    size_t n = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
    return n;
}

// A clock the tests move; far from 0 like a real one.
inline std::atomic<uint64_t> g_tick{uint64_t{1} << 33};
inline uint64_t TestTick() noexcept { return g_tick.load(); }

class HandlerHost : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-dns-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "sysroot/program/com.app.telvor");
        std::filesystem::create_directories(root / "appdata");
        std::filesystem::copy_file(TELVOR_MODULE, root / "sysroot/program/com.app.telvor/telvor.so");
        // The HTTP handler's links are "http" message sockets.
        std::filesystem::copy_file(HTTP_MODULE, root / "sysroot/program/http.so");
        ASSERT_NE(Core().initialize, nullptr) << dlerror();
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (root / "appdata").string());
        for (const auto& [key, value] : hostSettings) vesksdk::SetKeyvalString(settings.get(), key, value);
        host = tavrin_test::Make<tavrin_test::CHostSink, IVeskMessageEvents>();
        ASSERT_EQ(Core().initialize(host.get(), settings.get()), 0);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        end.Watch(manager);
        vesksdk::SetInstancesManager(manager);
        ASSERT_EQ(manager->Verify(Str("com.app.telvor")), 0);
        ASSERT_EQ(
            manager->GetInstance(Str("telvor"), IID_IVeskNetwork, reinterpret_cast<void**>(network.put())),
            0);
        m_previousTick = dns::SetDnsTickSource(&TestTick);
        m_threads = FrameThreads();
    }

    // Frame threads running now (the network object's pools come and stay with it).
    static size_t FrameThreads() {
        size_t n = 0;
        for (const std::string& name : tavrin_test::FrameworkThreads()) n += name.rfind("FrameMess", 0) == 0;
        return n;
    }

    // True once the frame threads the handlers made are gone again (a handler's thread ends after it).
    bool HandlerThreadsGone() {
        return WaitUntil([&] { return FrameThreads() <= m_threads; }, std::chrono::seconds(30));
    }

    void TearDown() override {
        dns::SetDnsTickSource(m_previousTick);
        if (!resolverOutlivesTest) {
            EXPECT_TRUE(HandlerThreadsGone());
        }
        network = CInterfacePtr<IVeskNetwork>();
        vesksdk::SetInstancesManager(nullptr);
        if (manager != nullptr) Core().destroy();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        end.Expect();
    }

    // A handler of this program's factory for url, answering sink; params as the export takes them.
    template <class H>
    CInterfacePtr<H> Make(const std::string& url, IUnknown** params = nullptr) {
        IVeskDnsResolver* made = nullptr;
        EXPECT_EQ(dns::CreateDnsResolver(manager, params, url.c_str(), sink.get(), &made), S_OK) << url;
        return CInterfacePtr<H>(static_cast<H*>(made), false);
    }

    // A frame thread of the given engine.
    CInterfacePtr<ITavrinThread> Thread(uint32_t engine) {
        CInterfacePtr<ITavrinThreadFactory> factory;
        CInterfacePtr<ITavrinThread> thread;
        EXPECT_EQ(manager->GetInstance(Str("threadfactory"), IID_ITavrinThreadFactory,
                                       reinterpret_cast<void**>(factory.put())),
                  0);
        EXPECT_EQ(factory->CreateTavrinThread(nullptr, nullptr, engine, nullptr, thread.put()), 0);
        return thread;
    }

    bool WaitAnswers(size_t n) {
        return WaitUntil([&] { return sink->Answers().size() >= n; }, std::chrono::seconds(30));
    }

    // Settings the host starts the core with, set before SetUp.
    std::vector<std::pair<std::string, std::string>> hostSettings;
    // The network object's own resolver made a handler: its thread ends with the core.
    bool resolverOutlivesTest = false;
    tavrin_test::CoreEndCheck end;  // first: counts the threads before anything starts
    std::filesystem::path root;
    CInterfacePtr<tavrin_test::CHostSink> host;
    InstancesManager* manager = nullptr;
    CInterfacePtr<IVeskNetwork> network;
    CInterfacePtr<RecordingSink> sink = MakeSink();

private:
    dns::TickSource m_previousTick = nullptr;
    size_t m_threads = 0;
};

}  // namespace dnstest
