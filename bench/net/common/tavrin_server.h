#pragma once

// The framework's side of the echo benchmarks: the core of the build started with the socket plug-in
// verified, and frame threads of the engine the command line names. Every failure ends the program.

#include <string>

#include "net_server.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/interface_ptr.h"

namespace netbench {

class TavrinServer {
public:
    // engine: "port" or "apc".
    explicit TavrinServer(const std::string& engine);
    // Shuts the core down; every object of the program is released by then.
    ~TavrinServer();
    TavrinServer(const TavrinServer&) = delete;
    TavrinServer& operator=(const TavrinServer&) = delete;

    IVeskNetwork* network() const { return m_network.get(); }
    // A new frame thread of the engine.
    struct FrameThread {
        CInterfacePtr<ITavrinThread> thread;
        CInterfacePtr<IVeskMessageEvents> sink;  // its own, which sees it start and stop
        // Drops this reference, which must be the last, and returns once the thread has ended.
        void End();
    };
    FrameThread NewThread() const;

private:
    uint32_t m_engine;
    CInterfacePtr<IVeskMessageEvents> m_host;
    CInterfacePtr<IVeskNetwork> m_network;
    CInterfacePtr<ITavrinThreadFactory> m_factory;
};

// Has sink take MSG_EXECUTE(lparam1, lparam2) on thread's loop and returns once it ran. A refused Dispatch
// (it may need a descriptor the process has not got) becomes a post and a wait of its own; a refused post
// ends the program.
void RunOnThread(ITavrinThread* thread, IVeskMessageEvents* sink, uint64_t lparam1, uint64_t lparam2);

[[noreturn]] void Fail(const std::string& what, long code = 0);
// Exit 3: this build cannot serve the scenario yet (bench/net/run lists it as not available).
[[noreturn]] void Unavailable(const std::string& why);

}  // namespace netbench
