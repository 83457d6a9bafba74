// The framework's side of the resolver benchmark: look-ups through Commit on one frame thread, each completed
// on that thread.
//   zone:     the network object's default resolver (the system's hosts file and the defaults), "localhost";
//   joined:   a resolver with the DNS plug-in (program/dns.so) asking dnsmasq on 127.0.0.1:53; each round
//             commits its 1,000 waiters of a name no round asked before (jN.bench.test, answered 127.0.0.9
//             with ttl 300) in one turn of the frame thread, so they join the one pending look-up the first
//             of them began, or, once its answer is back, are answered from the zone;
//   negative: the same resolver; dnsmasq answers "missing.test" with a name error once, and every later
//             look-up is a hit of the negative cache (which keeps it 5 s, longer than warm-up and window).
// bench/net/run starts dnsmasq in private namespaces and names its query log in TAVRIN_BENCH_DNS_LOG: the
// program fails when a round's name reached the server more than once or a negative look-up reached it again.
//
//   resolve_tavrin --engine port|apc --point zone|joined|negative [--seconds S] [--warmup S]

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../common/tavrin_server.h"
#include "resolve_bench.h"
#include "tavrin/codes.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace {

constexpr uint32_t kGo = 9999;  // posted to the frame: the run starts on its thread
constexpr uint32_t kFamily = OP_TYPE_INET;
constexpr char kLocalhost[] = "127.0.0.1";
constexpr char kServerAnswer[] = "127.0.0.9";  // dnsmasq's answer for every name under bench.test
constexpr char kServerUrl[] = "udp://127.0.0.1:53/?af=0";
constexpr char kLogVariable[] = "TAVRIN_BENCH_DNS_LOG";
// The server's "no such name" (rcode 3), the first look-up's error as it is; the negative cache's hits
// answer VESK_E_NONAME.
constexpr uint32_t kNameError = 3;

// The size of dnsmasq's query log: what other processes of the run had it log before this one.
std::streamoff LogSize(const std::string& log) {
    std::ifstream in(log, std::ios::ate);
    return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

// Lines of dnsmasq's query log past from asking for an A record of a name that starts with prefix and ends
// with suffix.
size_t LoggedQueries(const std::string& log, std::streamoff from, const std::string& prefix,
                     const std::string& suffix) {
    std::ifstream in(log);
    in.seekg(from);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t at = line.find("query[A] " + prefix);
        if (at == std::string::npos) continue;
        const size_t end = line.find(' ', at + 9);
        const std::string name = line.substr(at + 9, end == std::string::npos ? end : end - at - 9);
        n += name.size() >= suffix.size() &&
             name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }
    return n;
}

// Waits (bounded) for dnsmasq to have logged at least want such queries; the count then.
size_t SettledQueries(const std::string& log, std::streamoff from, const std::string& prefix,
                      const std::string& suffix, size_t want) {
    size_t n = 0;
    for (int i = 0; i < 100 && (n = LoggedQueries(log, from, prefix, suffix)) < want; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return n;
}

class CResolveBench final
    : public vesksdk::CComObject<CResolveBench, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    void Setup(const sb_options& options, IVeskDnsResolver* resolver,
               std::vector<CInterfacePtr<IVeskNetIoOperation>> ops) {
        m_options = options;
        m_point = rb_point(&options);
        m_resolver = resolver;
        m_ops = std::move(ops);
        m_pending.assign(m_ops.size(), false);
    }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t, IUnknown** object) noexcept override {
        if (message == kGo) {
            sb_window_begin(&m_window, &m_options);
            if (m_point == RB_JOINED) {
                Round();
            } else {
                Issue(0);
            }
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE || object == nullptr) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        Completed(lparam1, *object);
        return S_OK;
    }

    void WaitFinished() {
        for (bool seen; !(seen = m_finished.load());) m_finished.wait(seen);
    }
    const sb_window& Window() const { return m_window; }
    uint64_t Rounds() const { return m_rounds; }
    // Every look-up started has completed once.
    bool Balanced() const { return m_started == m_completed; }

private:
    void Issue(size_t index) {
        m_pending[index] = true;
        ++m_started;
        if (m_resolver->Commit(m_ops[index].get(), COMMIT_INET) != S_OK) sb_fail("Commit refused a look-up");
    }

    // Every waiter of the round commits a name no round asked before, in this one turn of the frame thread:
    // the first begins the look-up, the others join it.
    void Round() {
        const std::string name = "j" + std::to_string(m_rounds++) + ".bench.test";
        for (auto& op : m_ops) {
            if (op->SetHost(vesksdk::MakeStringPair(name), 0) != 0) sb_fail("SetHost refused a name");
        }
        m_left = m_ops.size();
        for (size_t i = 0; i < m_ops.size(); ++i) Issue(i);
    }

    void Completed(uint64_t index, IUnknown* object) {
        if (index >= m_ops.size() || static_cast<IUnknown*>(m_ops[index].get()) != object ||
            !m_pending[index])
            sb_fail("a completion of a look-up that was not pending");
        m_pending[index] = false;
        ++m_completed;
        Check(m_ops[index].get());
        if (m_point == RB_JOINED) {
            if (--m_left != 0) return;
            if (sb_tick(&m_window, m_ops.size()) == 0) return Round();
        } else if (sb_tick(&m_window, 1) == 0) {
            return Issue(0);
        }
        m_finished = true;
        m_finished.notify_all();
    }

    void Check(IVeskNetIoOperation* op) {
        uint32_t error = 0;
        op->GetCompletedResult(&error, nullptr, nullptr);
        if (m_point == RB_NEGATIVE) {
            if (error != kNameError && error != static_cast<uint32_t>(VESK_E_NONAME))
                sb_fail(("a negative look-up without the name error: " + std::to_string(error)).c_str());
            return;
        }
        CInterfacePtr<IStringsStack> stack;
        if (error != 0 || op->GetCompletedObject(1, vesksdk::IidOf(stack), vesksdk::PutVoid(stack)) != S_OK ||
            !stack)
            sb_fail("a look-up completed without an answer");
        vesksdk::CStringSetter first(1);
        if (stack->Pop(&first) != S_OK || first.Text() != (m_point == RB_JOINED ? kServerAnswer : kLocalhost))
            sb_fail("a look-up answered another address");
    }

    sb_options m_options{};
    int m_point = RB_ZONE;
    CInterfacePtr<IVeskDnsResolver> m_resolver;
    std::vector<CInterfacePtr<IVeskNetIoOperation>> m_ops;
    std::vector<bool> m_pending;
    size_t m_left = 0;
    uint64_t m_started = 0, m_completed = 0, m_rounds = 0;
    sb_window m_window{};
    std::atomic<bool> m_finished{false};
};

}  // namespace

int main(int argc, char** argv) {
    const sb_options options = sb_start(argc, argv);
    const int point = rb_point(&options);
    const char* log = std::getenv(kLogVariable);
    if (point != RB_ZONE && (log == nullptr || *log == '\0'))
        sb_fail("no dnsmasq query log (TAVRIN_BENCH_DNS_LOG): run it through bench/net/run resolve");
    const std::streamoff logFrom = point != RB_ZONE ? LogSize(log) : 0;
    {
        netbench::TavrinServer server(options.engine);
        IVeskMessageEvents* made = nullptr;
        if (vesksdk::CreateObject<CResolveBench>(&made) != 0) netbench::Fail("no sink");
        CInterfacePtr<CResolveBench> bench(static_cast<CResolveBench*>(made), false);

        CInterfacePtr<IVeskDnsResolver> resolver;
        std::string name = "localhost";
        if (point == RB_ZONE) {
            CInterfaceQIPtr<IObjectHolder> holder(server.network());
            if (!holder || vesksdk::HolderGetInto(holder.get(), HOLDER_RESOLVER, 0, &resolver) != 0)
                netbench::Fail("no default resolver");
        } else {
            name = "missing.test";  // the joined rounds set their own names
            const tagSTRING noFile = vesksdk::MakeStringPair("");
            CInterfacePtr<IVeskDnsResolver> plugin;
            CInterfaceQIPtr<IObjectHolder> holder;
            if (server.network()->CreateVeskDnsResolver(vesksdk::MakeStringPair("dns"), nullptr,
                                                        vesksdk::MakeStringPair(kServerUrl), &noFile,
                                                        resolver.put()) != 0 ||
                !(holder = resolver.get()) ||
                vesksdk::HolderGetInto(holder.get(), HOLDER_RESOLVER_PLUGIN, 0, &plugin) != 0 || !plugin)
                netbench::Fail("the resolver did not load the DNS plug-in (program/dns.so)");
        }

        auto thread = server.NewThread();
        CInterfacePtr<ITavrin> frame;
        if (thread.thread->CreateTavrin(made, 8, frame.put()) != 0) netbench::Fail("no frame");
        std::vector<CInterfacePtr<IVeskNetIoOperation>> ops(point == RB_JOINED ? RB_WAITERS : 1);
        for (size_t i = 0; i < ops.size(); ++i) {
            if (server.network()->CreateVeskIoOperation(frame.get(), kFamily, 0, vesksdk::IidOf(ops[i]),
                                                        vesksdk::PutVoid(ops[i])) != 0 ||
                ops[i]->SetHost(vesksdk::MakeStringPair(name), 0) != 0)
                netbench::Fail("no look-up operation");
            ops[i]->SetOpParam1(i);
        }
        bench->Setup(options, resolver.get(), std::move(ops));
        if (frame->PostMessage(kGo, 0, 0, nullptr) != 0) netbench::Fail("the frame took no message");
        bench->WaitFinished();
        if (!bench->Balanced()) sb_fail("a look-up did not complete exactly once");
        if (point == RB_JOINED &&
            SettledQueries(log, logFrom, "j", ".bench.test", bench->Rounds()) != bench->Rounds())
            sb_fail("a round's name reached the server more than once");
        if (point == RB_NEGATIVE && SettledQueries(log, logFrom, "missing.test", "missing.test", 1) != 1)
            sb_fail("the negative cache let a look-up through to the server");
        rb_report(&options, &bench->Window(), "tavrin",
                  point == RB_ZONE     ? "zone hit"
                  : point == RB_JOINED ? "joined"
                                       : "-");

        frame->Shutdown();
        frame = nullptr;
        bench->Setup(options, nullptr, {});
        resolver = nullptr;
        thread.End();
    }
    return 0;
}
