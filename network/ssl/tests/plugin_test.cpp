// ssl.so as a host reaches it: loaded by the socket plug-in from a private system root.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "ssl_test_support.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin_test/core_end_check.h"
#include "tavrin_test/wait_until.h"

namespace ssl_test {
namespace {

using tavrin_test::Make;
using tavrin_test::TestCerts;

// Loads the core once per process and then, for each test, runs it against a temporary system root
// that holds copies of the socket plug-in and ssl.so. SetUp starts the core, verifies the plug-in
// and takes its network interface, through which Create builds TLS sockets over plain TCP ones.
// TearDown goes the other way: the interface is released before the core is destroyed, and the end
// check comes last. The tests cover argument checks, both through the network and on the raw
// export, and what SetCryptContext writes to the log.
const tavrin_test::CoreExports& Core() {
    static const tavrin_test::CoreExports exports = tavrin_test::LoadCore(CORE_LIBRARY);
    return exports;
}

class SslPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        TestCerts::Get();  // made before the core counts threads
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-ssl-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string, and the
        // directory name is known only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "sysroot/program/com.app.telvor");
        std::filesystem::create_directories(root / "appdata");
        std::filesystem::copy_file(TELVOR_MODULE, root / "sysroot/program/com.app.telvor/telvor.so");
        std::filesystem::copy_file(SSL_MODULE, root / "sysroot/program/ssl.so");
        ASSERT_NE(Core().initialize, nullptr);
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (root / "appdata").string());
        host = Make<tavrin_test::CHostSink, IVeskMessageEvents>();
        ASSERT_EQ(Core().initialize(host.get(), settings.get()), 0);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        end.Watch(manager);
        log = tavrin_test::CaptureLog(manager);
        // Only the socket plug-in is named to the manager. No test asks for ssl.so here, so it
        // gets loaded when a socket with the "ssl" protocol is created.
        ASSERT_EQ(manager->Verify(Str("com.app.telvor")), 0);
        ASSERT_EQ(
            manager->GetInstance(Str("telvor"), IID_IVeskNetwork, reinterpret_cast<void**>(network.put())),
            0);
    }
    void TearDown() override {
        // The interface belongs to code loaded through the manager, so it must be released while
        // the core is still running.
        network = CInterfacePtr<IVeskNetwork>();
        vesksdk::SetInstancesManager(nullptr);
        // SetUp may have stopped before the manager was obtained, and there is then no core to
        // destroy.
        if (manager != nullptr) Core().destroy();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
        end.Expect();
    }

    HRESULT Create(IUnknown** lower, const char* protocol, void** made) {
        return network->CreateVeskPtlSocket(Str("ssl"), lower, protocol ? Str(protocol) : tagSTRING{0, ""},
                                            made);
    }

    bool WaitUntilLogged(const std::string& part) {
        // The line may reach the capture after the logging call has returned, so this polls
        // instead of looking once.
        return tavrin_test::WaitUntil([&] { return log->Count(part, " I ") > 0; });
    }

    tavrin_test::CoreEndCheck end;
    std::filesystem::path root;
    CInterfacePtr<tavrin_test::CHostSink> host;
    CInterfacePtr<tavrin_test::CCaptureTransmit> log;
    InstancesManager* manager = nullptr;
    CInterfacePtr<IVeskNetwork> network;
};

TEST_F(SslPlugin, LoadedThroughTheNetworkAnswersIsslAndChecksItsArguments) {
    CInterfacePtr<IVeskTcpSocket> tcp;
    ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
    IUnknown* lower = tcp.get();
    void* made = nullptr;
    ASSERT_EQ(Create(&lower, "tls", &made), 0);
    CInterfacePtr<IUnknown> object(static_cast<IUnknown*>(made), false);
    CInterfaceQIPtr<ISsl> ssl(object.get());
    ASSERT_TRUE(ssl);
    uint32_t size = 0;
    ssl->GetBlockSize(&size);
    EXPECT_EQ(size, 16384u);
    EXPECT_EQ(ssl->VerifyPeerCertificate(nullptr, 0), E_NOTIMPL);

    IUnknown* none = nullptr;
    // Three ways to leave out an argument: no address for the lower socket, an address that holds
    // null, and no place for the result.
    EXPECT_EQ(Create(nullptr, "tls", &made), E_INVALIDARG);
    EXPECT_EQ(Create(&none, "tls", &made), E_INVALIDARG);
    EXPECT_EQ(Create(&lower, "tls", nullptr), E_INVALIDARG);
    // The export itself, with no manager.
    void* module = dlopen((root / "sysroot/program/ssl.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD finds a library only if it is already in the process, so a non-null handle
    // proves that this very copy was loaded by the plug-in.
    ASSERT_NE(module, nullptr);
    // Unlike the network's method, the export takes the manager first and the protocol as a plain
    // C string.
    auto entry = reinterpret_cast<HRESULT (*)(InstancesManager*, IUnknown**, const char*, void**)>(
        dlsym(module, "CreateVeskPtlSocket"));
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry(nullptr, &lower, "tls", &made), E_INVALIDARG);
    // Gives back only the reference that dlopen added, so the plug-in's own use of the library is
    // unaffected.
    dlclose(module);
}

TEST_F(SslPlugin, SetCryptContextLogsLengthsOnly) {
    CInterfacePtr<IVeskTcpSocket> tcp;
    ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
    IUnknown* lower = tcp.get();
    void* made = nullptr;
    ASSERT_EQ(Create(&lower, "ssl", &made), 0);
    // The result is taken as ISsl without a query, which relies on the factory storing exactly
    // that interface pointer.
    CInterfacePtr<ISsl> ssl(static_cast<ISsl*>(made), false);
    const std::string blob = TestCerts::Get().Read("leaf.p12");
    const std::string password = TestCerts::kPassword;
    ASSERT_EQ(ssl->SetCryptContext(Str("localhost"), nullptr, Str(blob), Str(password)), 0);
    EXPECT_EQ(ssl->SetCryptContext(Str("localhost"), nullptr, Str(blob), Str(password)), 1);
    const std::string line =
        "SetCryptContext: target=localhost, pctx=0, cert=" + std::to_string(blob.size()) +
        ", password=" + std::to_string(password.size());
    // Waiting for the line first matters: the scan below would pass on a log that is still empty.
    EXPECT_TRUE(WaitUntilLogged(line));
    for (const std::string& text : log->Texts()) {
        EXPECT_EQ(text.find(password), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace ssl_test
