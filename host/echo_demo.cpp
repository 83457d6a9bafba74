/*
 * Runs one echo exchange between in-process clients and an in-process server, and reports the
 * outcome as an exit status. RunEcho gets the network objects, creates both sides and hands them
 * to Exchange, which brings them up in a fixed order: client threads, name look-up, listener,
 * connects, messages, and then the checks. Failures inside Exchange return 3 and leave their text
 * in the shared EchoWatch, which RunEcho prints once both sides are stopped. The descriptor check
 * and the live-object report are separate entry points.
 */
#include "echo_demo.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "echo_client.h"
#include "echo_server.h"
#include "echo_watch.h"
#include "frame_thread.h"
#include "pal/sysinfo.h"
#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace host {

namespace {

// Used twice: RunEcho sets it on the manager, and Exchange fails the run if the observed peak
// exceeds it.
constexpr int32_t kConnectLimit = 15;
constexpr uint64_t kDescriptorMargin = 128;
constexpr uint64_t kDescriptorsPerProcessor = 8;
constexpr char kEngineKey[] = "mabrin_apc_val";

// The listener's connection threads are made with the engine the "mabrin_apc_val" setting names (nonzero:
// the completion port), so the run sets it in the live settings and puts the old value back afterwards.
class EngineSetting {
public:
    // The old value is read before the new one is written, so the destructor can restore it. If
    // the settings object can't be had, m_set stays false and the destructor touches nothing.
    EngineSetting(InstancesManager* manager, const std::string& engine) {
        if (vesksdk::GetInstanceInto(manager, "sysargv", &m_settings) != 0 || !m_settings) return;
        m_had = vesksdk::GetKeyvalString(m_settings.get(), kEngineKey, &m_old) == 0;
        m_set = vesksdk::SetKeyvalString(m_settings.get(), kEngineKey, engine == "port" ? "1" : "0") == 0;
    }
    ~EngineSetting() {
        if (!m_set) return;
        if (m_had) {
            vesksdk::SetKeyvalString(m_settings.get(), kEngineKey, m_old);
        } else {
            // The key did not exist before, so it is removed again; writing an empty value would
            // leave it present.
            m_settings->Remove(vesksdk::MakeStringPair(kEngineKey), 0);
        }
    }
    // A copy would restore the old value a second time, possibly over a later setting.
    EngineSetting(const EngineSetting&) = delete;
    EngineSetting& operator=(const EngineSetting&) = delete;
    bool set() const noexcept { return m_set; }

private:
    CInterfacePtr<IKeyvalSetter> m_settings;
    std::string m_old;
    bool m_had = false;
    bool m_set = false;
};

// The processors this process may run on: the listener makes one connection thread for each.
uint32_t Processors() {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return std::max<uint32_t>(1, info.dwNumberOfProcessors);
}

// messages spread over the connections: the first ones carry one more when they do not divide.
std::vector<uint32_t> Shares(uint32_t messages, uint32_t connections) {
    // With 10 messages over 4 connections each gets 2, and the remainder of 2 makes it 3, 3, 2, 2.
    // With fewer messages than connections the last ones get 0. connections must not be zero,
    // since it is the divisor.
    std::vector<uint32_t> shares(connections, messages / connections);
    for (uint32_t i = 0; i < messages % connections; ++i) ++shares[i];
    return shares;
}

std::string Joined(const std::vector<std::string>& texts) {
    std::string joined;
    for (const auto& text : texts) joined += (joined.empty() ? "" : ", ") + text;
    return joined;
}

// Holds the references for the whole run: the clients and the server are given raw pointers to
// these objects, so this must outlive them.
struct Parts {
    CInterfacePtr<IVeskNetwork> network;
    CInterfacePtr<IVeskTcplinkManager> links;
    CInterfacePtr<IVeskDnsResolver> resolver;
};

// The socket plug-in's network object with its connection-rate manager and default resolver.
bool Reach(InstancesManager* manager, Parts* parts) {
    CInterfacePtr<IObjectHolder> holder;
    // The order matters: each step runs only if the one before succeeded, and the manager and the
    // resolver both come from the holder queried from the network object.
    return manager->Verify(vesksdk::MakeStringPair("com.app.telvor")) == 0 &&
           vesksdk::GetInstanceInto(manager, "telvor", &parts->network) == 0 &&
           vesksdk::QueryInto(parts->network.get(), &holder) == 0 &&
           vesksdk::HolderGetInto(holder.get(), HOLDER_LINK_MANAGER, 0, &parts->links) == 0 &&
           vesksdk::HolderGetInto(holder.get(), HOLDER_RESOLVER, 0, &parts->resolver) == 0;
}

// Everything between the start of both sides and their stop; 0 when every echo came back.
int Exchange(InstancesManager* manager, const std::string& engine, const EchoOptions& options,
             const Parts& parts, EchoWatch& watch, CEchoClients& clients, CEchoServer& server) {
    const char* tag = watch.tag().c_str();
    // No more threads than connections, so that none stands idle: 3 connections on 8 processors
    // make 3 threads.
    if (!clients.Start(manager, EngineChoice(engine), std::min(options.connections, Processors()))) return 3;
    std::vector<std::string> addresses;
    if (!clients.Resolve(parts.resolver.get(), "localhost", &addresses)) return 3;
    // Resolve can succeed with an empty list, and front() below needs at least one entry.
    if (addresses.empty()) {
        watch.Fail("localhost resolved to no address");
        return 3;
    }
    printf("%s: localhost resolved to %s\n", tag, Joined(addresses).c_str());
    uint16_t port = 0;
    // Read on both sides of the listener's Set(HOLDER_THREAD, 0, null): the affinity mask may change while a
    // process starts.
    const uint32_t processors = Processors();
    {
        // The scope ends right after the server's start, which is when the listener makes its
        // connection threads; the old value is back before any client connects.
        EngineSetting setting(manager, engine);
        if (!setting.set()) {
            watch.Fail("no settings to name the engine of the connection threads");
            return 3;
        }
        if (!server.Start(manager, EngineChoice(engine), addresses.front(), &port)) return 3;
    }
    // If the two readings differ, it is unknown which count the listener used, so the thread check
    // below is skipped.
    const bool steady = Processors() == processors;
    if (!clients.Connect(addresses.front(), port, Shares(options.messages, options.connections))) return 3;
    printf("%s: %u connections through the connection-rate manager, peak GetCount %d (limit %d)\n", tag,
           options.connections, clients.peak(), kConnectLimit);
    if (clients.peak() > kConnectLimit) {
        watch.Fail("the connection-rate manager let more connects run than its limit");
        return 3;
    }
    // Only the message exchange is timed; connecting is already over.
    const auto start = std::chrono::steady_clock::now();
    if (!clients.Run()) return 3;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Must precede threadsUsed: a thread is counted once a connection is accepted for it, so all
    // accepts have to be in first.
    if (!server.WaitClosed(options.connections)) return 3;
    const uint32_t used = server.threadsUsed();
    // 5 connections on 8 processors should reach 5 threads, 64 connections all 8.
    const uint32_t expected = std::min(options.connections, processors);
    if (steady && used != expected) {
        watch.Fail("the connections went to " + std::to_string(used) + " threads, not " +
                   std::to_string(expected) + " (one per processor, in turn)");
        return 3;
    }
    // Widened before multiplying: 2,000,000 messages of 4096 bytes are 8,192,000,000 bytes, more
    // than 32 bits hold.
    const uint64_t bytes = static_cast<uint64_t>(options.messages) * options.size;
    printf(
        "%s: %u connections, %u messages of %u bytes, %llu bytes each way in %.3f s, %.0f round trips/s, "
        "server threads %u of %u (one per processor), client threads %u, ok\n",
        tag, options.connections, options.messages, options.size, static_cast<unsigned long long>(bytes),
        seconds, seconds > 0 ? options.messages / seconds : 0.0, used, processors, clients.threads());
    return 0;
}

}  // namespace

bool RaiseDescriptorLimit(const EchoOptions* echo) {
    pal::DescriptorLimit limit{};
    // Without a raised limit, without echo options or with no limit at all there is nothing to
    // compare, and the caller may go on.
    if (!pal::RaiseDescriptorLimit(&limit) || echo == nullptr || limit.soft == UINT64_MAX) return true;
    // Every connection holds a descriptor at both ends; threads, their engines and the connects under way
    // take the margin.
    const uint64_t margin = kDescriptorMargin + kDescriptorsPerProcessor * Processors();
    // 64 connections on 4 processors: the margin is 128 + 8 * 4 = 160, so 2 * 64 + 160 = 288 are
    // needed.
    const uint64_t needed = 2ull * echo->connections + margin;
    // The values are unsigned, so more open descriptors than the limit must give 0, not a huge
    // number.
    const uint64_t room = limit.soft > limit.open ? limit.soft - limit.open : 0;
    if (needed <= room) return true;
    fprintf(stderr,
            "tavrin-host: --connections %u needs %llu descriptors (two a connection and %llu more), but only "
            "%llu are free (limit %llu, hard limit %llu, %llu open); at most %llu connections fit, or raise "
            "the hard limit (ulimit -Hn)\n",
            echo->connections, static_cast<unsigned long long>(needed),
            static_cast<unsigned long long>(margin), static_cast<unsigned long long>(room),
            static_cast<unsigned long long>(limit.soft), static_cast<unsigned long long>(limit.hard),
            static_cast<unsigned long long>(limit.open),
            static_cast<unsigned long long>(room > margin ? (room - margin) / 2 : 0));
    return false;
}

int RunEcho(InstancesManager* manager, const std::string& engine, const EchoOptions& options) {
    EchoWatch watch("echo " + engine);
    Parts parts;
    if (!Reach(manager, &parts)) {
        fprintf(stderr, "%s: the socket plug-in com.app.telvor is not available\n", watch.tag().c_str());
        return 3;
    }
    // Set before the clients exist, so it holds from the first connect.
    parts.links->SetLimit(kConnectLimit);
    IVeskMessageEvents* made = nullptr;
    if (vesksdk::CreateObject<CEchoClients>(&made, &watch, parts.network.get(), parts.links.get(),
                                            options.size) != 0)
        return 3;
    // The downcast is valid because CreateObject was asked for exactly this class.
    CInterfacePtr<CEchoClients> clients(static_cast<CEchoClients*>(made), false);
    if (vesksdk::CreateObject<CEchoServer>(&made, &watch, parts.network.get()) != 0) return 3;
    CInterfacePtr<CEchoServer> server(static_cast<CEchoServer*>(made), false);

    // The summary of a run that failed: how many connects failed, and the first failure.
    const auto failedSummary = [&](const std::string& failure) {
        printf(
            "%s: %u connections, %u messages of %u bytes, failed: %u of %u connects failed, first error: "
            "%s\n",
            watch.tag().c_str(), options.connections, options.messages, options.size,
            clients->failedConnects(), options.connections, failure.c_str());
    };
    // The same summary serves a stalled run, which does not come back here to print it.
    watch.OnStall(failedSummary);
    const int status = Exchange(manager, engine, options, parts, watch, *clients.get(), *server.get());
    // Reached on every outcome of Exchange, including its early returns, so both sides must cope
    // with being stopped when only partly started.
    server->Stop();
    clients->Stop();
    if (status != 0) {
        failedSummary(watch.failure());
        fprintf(stderr, "%s: %s\n", watch.tag().c_str(), watch.failure().c_str());
    }
    fflush(stdout);
    return status;
}

int ReportLiveObjects(IVeskMessageObject* leaker) {
    if (leaker == nullptr) {
        printf("objects leaker: not available\n");
        return 3;
    }
    vesksdk::CStringSetter report(1);
    const HRESULT hr = leaker->Notify(vesksdk::MakeStringPair(""), 0, 0, 0, &report);
    // S_FALSE alone means that nothing is left; any other result prints the report text and
    // returns 3.
    if (hr == S_FALSE) {
        printf("objects leaker: no live object\n");
        return 0;
    }
    printf("objects leaker: live objects (%d):\n%s\n", static_cast<int>(hr), report.Text().c_str());
    return 3;
}

}  // namespace host
