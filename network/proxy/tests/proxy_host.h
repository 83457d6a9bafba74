#pragma once

// The proxy tests' host: the built core on a private system root with the socket plug-in and proxy.so staged,
// inner modules staged on demand, and handlers made either through the network object (as a host does) or by
// the factory linked into the test (where a test looks inside a handler).

#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "fake_net.h"
#include "msg_host.h"
#include "proxy_factory.h"
#include "proxy_handler.h"
#include "vnet_socks_handler.h"

namespace proxy_test {

using msg_test::Completion;
using tavrin_test::Str;

inline tagSTRING Text(const char* text) { return text != nullptr ? Str(text) : tagSTRING{0, nullptr}; }

class ProxyHost : public msg_test::MsgHost {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartHost(PROXY_MODULE, "proxy.so")); }

    // Copies module into the system root's program folder as name (the loader looks at call time).
    void Stage(const char* module, const char* name) {
        std::filesystem::copy_file(module, root / "sysroot/program" / name,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    // A staged inner fixture's record: its call count and the protocol texts it saw ("a;b;").
    int InnerCalls(const char* name) {
        void* module = Loaded(name);
        if (module == nullptr) return 0;
        auto calls = reinterpret_cast<int (*)()>(dlsym(module, "InnerFixtureCalls"));
        const int n = calls != nullptr ? calls() : -1;
        dlclose(module);
        return n;
    }
    std::string InnerSeen(const char* name) {
        void* module = Loaded(name);
        if (module == nullptr) return "<not loaded>";
        auto seen = reinterpret_cast<void (*)(char*, size_t)>(dlsym(module, "InnerFixtureSeen"));
        char text[512] = {};
        if (seen != nullptr) seen(text, sizeof text);
        dlclose(module);
        return text;
    }

    // Through the network object, owner "com.app.proxy"; a null protocol is passed as an empty text.
    HRESULT Create(const char* protocol, IUnknown* lower, CInterfacePtr<IUnknown>* out) {
        IUnknown* given = lower;
        void* made = nullptr;
        const HRESULT hr = network->CreateVeskPtlSocket(Str("com.app.proxy"), &given, Text(protocol), &made);
        *out = CInterfacePtr<IUnknown>(static_cast<IUnknown*>(made), false);
        return hr;
    }
    // By the factory linked into the test, so that Inside() reaches the handler.
    HRESULT CreateHere(const char* protocol, IUnknown* lower, CInterfacePtr<IVeskProxySocket>* out) {
        IUnknown* given = lower;
        void* made = nullptr;
        const HRESULT hr =
            proxy::CreateProxySocket(manager, given != nullptr ? &given : nullptr, protocol, &made);
        *out = CInterfacePtr<IVeskProxySocket>(static_cast<IVeskProxySocket*>(made), false);
        return hr;
    }
    static proxy::CProxyHandlerCore* Inside(IVeskProxySocket* handler) {
        return dynamic_cast<proxy::CProxyHandlerCore*>(handler);
    }

    CInterfacePtr<IVeskTcpSocket> NewTcp() {
        CInterfacePtr<IVeskTcpSocket> tcp;
        EXPECT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
        return tcp;
    }
    CInterfacePtr<CFakeNet> NewFake() {
        CFakeNet* fake = nullptr;
        EXPECT_EQ(vesksdk::CreateObject<CFakeNet>(&fake, std::string("given")), 0);
        return CInterfacePtr<CFakeNet>(fake, false);
    }
    // An HTTP or FTP handler made here over a fake inner socket, which it takes as is.
    CInterfacePtr<IVeskProxySocket> OverFake(const char* protocol, CFakeNet* fake) {
        CInterfacePtr<IVeskProxySocket> handler;
        EXPECT_EQ(CreateHere(protocol, static_cast<INet*>(fake), &handler), 0);
        return handler;
    }
    // Waits for the next completion of op; its error.
    uint32_t Completed(IVeskIoOperation* op) {
        Completion done;
        if (!sink->Wait(op, &done)) {
            ADD_FAILURE() << "no completion";
            return UINT32_MAX;
        }
        return msg_test::ErrorOf(op);
    }

private:
    void* Loaded(const char* name) {
        const std::string path = (root / "sysroot/program" / name).string();
        return dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    }
};

}  // namespace proxy_test
