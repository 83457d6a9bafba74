// Loading protocol modules by owner name from the system root's program folder.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "telvor_host.h"
#include "vesk_network.h"

namespace {

using namespace telvor_test;

// Runs the network plugin without the ready-made start, keeping the concrete class so that tests
// can look into its module store. The tests stage their module files before StartNetwork.
class ProtocolLoader : public TelvorHost {
protected:
    void StartNetwork() {
        // A failed ASSERT inside StartCore only leaves StartCore. This wrapper makes the failure
        // stop here too, before the manager is used.
        ASSERT_NO_FATAL_FAILURE(StartCore());
        void* made = nullptr;
        ASSERT_EQ(telvor::CVeskNetwork::New(&made), 0);
        m_plugin.Attach(static_cast<ITavrinPlugin*>(made));
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        ASSERT_EQ(m_plugin->Startup(manager, nullptr, settings.get()), 0);
        // A borrowed pointer: m_plugin holds the reference, so net must not be used after
        // TearDown.
        net = static_cast<telvor::CVeskNetwork*>(m_plugin.get());
    }
    void TearDown() override {
        // The plugin is shut down and released before the base fixture takes down the host it was
        // started with. The pointer is empty when StartNetwork failed early or was not called.
        if (m_plugin) m_plugin->Shutdown();
        m_plugin = CInterfacePtr<ITavrinPlugin>();
        TelvorHost::TearDown();
    }

    // The result and the made object's text.
    std::pair<HRESULT, std::string> Socket(const std::string& owner, tagSTRING param2) {
        void* object = nullptr;
        const HRESULT hr = net->CreateVeskPtlSocket(Str(owner), nullptr, param2, &object);
        // Takes over the reference from the factory and drops it on return, after the text has
        // been read. A failed call leaves object null and gives an empty text.
        CInterfacePtr<IUnknown> made(static_cast<IUnknown*>(object), false);
        return {hr, made ? TextOf(made.get()) : std::string()};
    }
    std::pair<HRESULT, std::string> Service(const std::string& owner, tagSTRING param2) {
        void* object = nullptr;
        const HRESULT hr = net->CreateAppService(Str(owner), nullptr, param2, nullptr, &object);
        CInterfacePtr<IUnknown> made(static_cast<IUnknown*>(object), false);
        return {hr, made ? TextOf(made.get()) : std::string()};
    }
    int FactoryCalls(const std::string& relative) {
        // RTLD_NOLOAD finds the module only if it is already in the process, so asking never loads
        // it. A result of -1 means it is not loaded. The handle counts as one more use, which
        // dlclose gives back.
        void* handle = dlopen(Program(relative).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle == nullptr) return -1;
        const int calls = reinterpret_cast<int (*)()>(dlsym(handle, "FixtureFactoryCalls"))();
        dlclose(handle);
        return calls;
    }

    telvor::CVeskNetwork* net = nullptr;

private:
    CInterfacePtr<ITavrinPlugin> m_plugin;
};

using Result = std::pair<HRESULT, std::string>;

TEST_F(ProtocolLoader, SubFolderCopyIsPreferredAndTextsArriveTerminated) {
    Stage("com.app.proxy/proxy.so");
    Stage("proxy.so");
    StartNetwork();
    // param2 is a tagSTRING without terminator: only its length counts.
    EXPECT_EQ(Socket("com.app.proxy", {3, "abcdef"}), (Result{0, "sub:abc"}));
    // Owner "proxy" has no folder of its own and gets the flat copy. The prefix in the text tells
    // which file answered, and "-" stands for an empty param2.
    EXPECT_EQ(Socket("proxy", Str("")), (Result{0, "flat:-"}));
    EXPECT_EQ(Service("com.app.proxy", Str("svc")), (Result{0, "sub:svc"}));
}

TEST_F(ProtocolLoader, StoredModuleIsReused) {
    Stage("proxy.so");
    StartNetwork();
    EXPECT_EQ(Socket("com.app.proxy", Str("1")), (Result{0, "flat:1"}));
    EXPECT_EQ(Socket("com.app.proxy", Str("2")), (Result{0, "flat:2"}));
    // Only the part after the last dot names the file, so "x.proxy" shares proxy.so with
    // "com.app.proxy". Three objects therefore cost one load and three factory calls.
    EXPECT_EQ(Service("x.proxy", Str("3")), (Result{0, "flat:3"}));
    EXPECT_EQ(net->Modules().Loads(), 1u);
    EXPECT_EQ(FactoryCalls("proxy.so"), 3);
    EXPECT_TRUE(net->Modules().Stored(Program("proxy.so")));
}

TEST_F(ProtocolLoader, FailingFactoryKeepsNothing) {
    Stage("proxy.so");
    StartNetwork();
    EXPECT_EQ(Socket("proxy", Str("fail")), (Result{E_FAIL, ""}));
    EXPECT_FALSE(net->Modules().Stored(Program("proxy.so")));
    EXPECT_EQ(Socket("proxy", Str("fail")), (Result{E_FAIL, ""}));
    // A module whose factory failed is not kept, so each try loads it again: two failures make 2
    // loads, and the success below makes 3 and is then stored.
    EXPECT_EQ(net->Modules().Loads(), 2u);
    EXPECT_EQ(Socket("proxy", Str("ok")), (Result{0, "flat:ok"}));
    EXPECT_EQ(net->Modules().Loads(), 3u);
    EXPECT_TRUE(net->Modules().Stored(Program("proxy.so")));
}

TEST_F(ProtocolLoader, MissingModuleOrExport) {
    Stage("partial.so");
    StartNetwork();
    EXPECT_EQ(Socket("partial", Str("")), (Result{E_NOTIMPL, ""}));
    EXPECT_FALSE(net->Modules().Stored(Program("partial.so")));
    // The same file fails for a socket but serves this call, so one missing export does not rule
    // out the other.
    EXPECT_EQ(Service("partial", Str("")), (Result{0, "flat:-"}));
    EXPECT_EQ(Socket("com.app.absent", Str("")), (Result{E_NOTIMPL, ""}));
}

TEST_F(ProtocolLoader, OwnersThatAreNoModuleNamesLoadNothing) {
    // Where a loader that trusted the owner would look.
    Stage("proxy.so", "x.so");
    Stage("proxy.so", "b.so");
    StartNetwork();
    const std::string longName(129, 'n');
    // The staged files are bait: "../x", ".x" and "x." could lead to x.so, "a/b" and "a..b" to
    // b.so. The long name has 129 characters.
    const std::string owners[] = {"../x", "a/b", longName, "a..b", ".x", "x."};
    for (const std::string& owner : owners) {
        EXPECT_EQ(Socket(owner, Str("")), (Result{E_NOTIMPL, ""})) << owner;
        EXPECT_EQ(Service(owner, Str("")), (Result{E_NOTIMPL, ""})) << owner;
    }
    EXPECT_EQ(net->Modules().Loads(), 0u);
    // Six owners, each tried as socket and as service, must leave 12 warnings.
    EXPECT_EQ(log->Count("no module name", " W "), 2 * std::size(owners));
    EXPECT_EQ(Socket("", Str("")), (Result{E_INVALIDARG, ""}));
    void* object = nullptr;
    // A length of 4 with no data behind it must be refused before the text is read.
    EXPECT_EQ(net->CreateVeskPtlSocket({4, nullptr}, nullptr, Str(""), &object), E_INVALIDARG);
}

}  // namespace
