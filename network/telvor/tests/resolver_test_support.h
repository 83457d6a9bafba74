#pragma once

// A host for the resolver's tests: the network object from this program's own copy of the plug-in's classes
// (so a test can move the resolver's clock), a frame thread whose sink records every completed look-up, and
// the stand-in DNS plug-in staged as program/dns.so with a hook the test sets.

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dns_resolver.h"
#include "fixtures/dns_fixture.h"
#include "resolver_tick.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "telvor_host.h"
#include "vesk_network.h"

namespace telvor_test {

struct Completion {
    IUnknown* op;
    uint32_t error;
    std::string name;                    // the answer's host name
    std::vector<std::string> addresses;  // popped in order
};

// The frame's sink: records each completed look-up as its operation arrives.
class CCompletionSink
    : public vesksdk::CComObject<CCompletionSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    static constexpr uint32_t kRunningMark = 9999;

    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown** object) noexcept override;

    std::vector<Completion> All();
    // Completions of op so far.
    std::vector<Completion> Of(IUnknown* op);
    // Waits (generously) until done holds for the completions.
    bool WaitFor(const std::function<bool(const std::vector<Completion>&)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));
    bool WaitCount(IUnknown* op, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Waits until the frame thread delivered kRunningMark.
    bool WaitRunning();

private:
    bool m_running = false;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Completion> m_done;
};

// A clock the test moves; starts far from 0 like a real one.
struct ManualClock {
    static std::atomic<uint64_t> now;
    static uint64_t Read() noexcept { return now.load(); }
};

// Answers a pending entry through the resolver's sink, as the DNS plug-in does.
HRESULT Answer(IVeskMessageEvents* sink, IUnknown* entry, uint32_t error,
               const std::vector<std::string>& addresses, uint8_t ttl);

class ResolverHost : public TelvorHost {
protected:
    void SetUp() override;
    void TearDown() override;

    // Core, network object (this program's copy) and a frame thread; settings as "telvor_net_iaf".
    void StartNetwork(const std::vector<std::pair<std::string, std::string>>& settings = {});
    // The network object's resolver for owner, reading hosts (null: the system's file).
    CInterfacePtr<telvor::CVeskDnsResolver> MakeResolver(const std::string& owner, const tagSTRING* hosts);
    // Network started and a resolver without hosts file; owner "dns" stages the stand-in plug-in first. With
    // manualClock the resolver reads ManualClock.
    CInterfacePtr<telvor::CVeskDnsResolver> StartResolver(const std::string& owner, bool manualClock = false);
    // Writes text to the test's own hosts file and gives its path.
    std::string WriteHosts(const std::string& text);
    // A network operation of family af on the test's frame, asking for host.
    CInterfacePtr<IVeskNetIoOperation> Op(const std::string& host, uint32_t af = 2);
    // Stages the stand-in DNS plug-in; after a resolver loaded it, Hook() sets what its Commit does.
    void StageDns() { Stage("dns.so"); }
    void Hook(std::function<HRESULT(IUnknown* entry, uint32_t trys, IVeskMessageEvents* sink)> hook);
    // Resolvers the stand-in made and the last param2 it got.
    int DnsMade(std::string* param2 = nullptr);
    // Commits op and checks that the resolver took it.
    void Commit(telvor::CVeskDnsResolver* resolver, IVeskNetIoOperation* op, uint32_t af = 0);

    telvor::CVeskNetwork* net = nullptr;
    CInterfacePtr<CCompletionSink> sink;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;

private:
    static HRESULT Trampoline(void* context, IUnknown* entry, uint32_t trys, IVeskMessageEvents* sink);
    void* DnsModule();

    CInterfacePtr<ITavrinPlugin> m_plugin;
    std::mutex m_hookLock;
    std::function<HRESULT(IUnknown*, uint32_t, IVeskMessageEvents*)> m_hook;
};

}  // namespace telvor_test
