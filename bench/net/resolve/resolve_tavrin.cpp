// The framework's side of the resolver benchmark: look-ups through Commit on one frame thread, each completed
// on that thread.
//   zone:     the network object's default resolver (the system's hosts file and the defaults), "localhost";
//   joined:   a resolver with the benchmark's DNS plug-in (held_dns.so), which keeps "joined.test" pending
//             while the round's waiters join it, then answers 127.0.0.1 with ttl 0 so the zone never keeps it
//             and every round is a pending name again;
//   negative: the same resolver; the plug-in answers "missing.test" with a name error once, and every later
//             look-up is a hit of the negative cache (which keeps it 5 s, longer than warm-up and window).
//
//   resolve_tavrin --engine port|apc --point zone|joined|negative [--seconds S] [--warmup S]

#include <atomic>
#include <string>
#include <vector>

#include "../common/tavrin_server.h"
#include "held_dns.h"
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
constexpr char kAddress[] = "127.0.0.1";

class CResolveBench final
    : public vesksdk::CComObject<CResolveBench, vesksdk::CMultiThreadModelObject, IVeskMessageEvents>,
      public HeldDns {
public:
    CResolveBench() noexcept { commit = &CResolveBench::Held; }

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
    uint64_t PluginCommits() const { return m_commits; }
    // Every look-up started has completed once.
    bool Balanced() const { return m_started == m_completed; }

private:
    // The plug-in's Commit, on the frame thread inside the resolver's Commit.
    static HRESULT Held(HeldDns* self, IUnknown* entry, uint32_t trys, IVeskMessageEvents* sink) noexcept {
        auto* me = static_cast<CResolveBench*>(self);
        if (trys != 0) sb_fail("the plug-in was asked a second time: a round outlived its first stage");
        ++me->m_commits;
        if (me->m_point == RB_NEGATIVE) return Answer(sink, entry, static_cast<uint32_t>(VESK_E_NONAME));
        me->m_held = entry;
        me->m_heldSink = sink;
        return S_OK;
    }

    static HRESULT Answer(IVeskMessageEvents* sink, IUnknown* entry, uint32_t error) noexcept {
        const tagSTRING address = vesksdk::MakeStringPair(kAddress);
        DnsAnswerList list{};
        list.count = error == 0 ? 1 : 0;
        list.ttl = 0;  // never kept: the next round asks again
        list.addresses = &address;
        IUnknown* slot = entry;
        return sink->OnMessage(MSG_STATE, error, reinterpret_cast<uint64_t>(&list), &slot);
    }

    void Issue(size_t index) {
        m_pending[index] = true;
        ++m_started;
        if (m_resolver->Commit(m_ops[index].get(), COMMIT_INET) != S_OK) sb_fail("Commit refused a look-up");
    }

    // Every waiter commits while the plug-in holds the name; then its one answer completes them all.
    void Round() {
        const uint64_t before = m_commits;
        for (size_t i = 0; i < m_ops.size(); ++i) Issue(i);
        if (m_commits != before + 1 || !m_held) sb_fail("the waiters did not join one pending look-up");
        m_left = m_ops.size();
        CInterfacePtr<IUnknown> entry = std::move(m_held);
        CInterfacePtr<IVeskMessageEvents> sink = std::move(m_heldSink);
        if (Answer(sink.get(), entry.get(), 0) != S_OK) sb_fail("the resolver took no answer");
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
            if (error != static_cast<uint32_t>(VESK_E_NONAME))
                sb_fail("a negative look-up without a name error");
            return;
        }
        CInterfacePtr<IStringsStack> stack;
        if (error != 0 || op->GetCompletedObject(1, vesksdk::IidOf(stack), vesksdk::PutVoid(stack)) != S_OK ||
            !stack)
            sb_fail("a look-up completed without an answer");
        vesksdk::CStringSetter first(1);
        if (stack->Pop(&first) != S_OK || first.Text() != kAddress)
            sb_fail("a look-up answered another address");
    }

    sb_options m_options{};
    int m_point = RB_ZONE;
    CInterfacePtr<IVeskDnsResolver> m_resolver;
    std::vector<CInterfacePtr<IVeskNetIoOperation>> m_ops;
    std::vector<bool> m_pending;
    size_t m_left = 0;
    uint64_t m_started = 0, m_completed = 0, m_commits = 0;
    CInterfacePtr<IUnknown> m_held;
    CInterfacePtr<IVeskMessageEvents> m_heldSink;
    sb_window m_window{};
    std::atomic<bool> m_finished{false};
};

}  // namespace

int main(int argc, char** argv) {
    const sb_options options = sb_start(argc, argv);
    const int point = rb_point(&options);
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
            name = point == RB_JOINED ? "joined.test" : "missing.test";
            const tagSTRING noFile = vesksdk::MakeStringPair("");
            CInterfacePtr<IVeskDnsResolver> plugin;
            CInterfaceQIPtr<IObjectHolder> holder;
            if (server.network()->CreateVeskDnsResolver(
                    vesksdk::MakeStringPair("com.netbench.held_dns"), static_cast<HeldDns*>(bench.get()),
                    vesksdk::MakeStringPair(""), &noFile, resolver.put()) != 0 ||
                !(holder = resolver.get()) ||
                vesksdk::HolderGetInto(holder.get(), HOLDER_RESOLVER_PLUGIN, 0, &plugin) != 0)
                netbench::Fail("the resolver did not load held_dns.so");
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
        if (point == RB_NEGATIVE && bench->PluginCommits() != 1)
            sb_fail("the negative cache let a look-up through to the plug-in");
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
