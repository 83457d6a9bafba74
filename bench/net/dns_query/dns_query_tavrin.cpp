// The framework's side of the DNS query benchmark: a resolver made for the DNS plug-in (program/dns.so) with
// "udp://127.0.0.1:53/?af=0" (or tcp://) and an empty hosts file, look-ups committed on one frame thread and
// completed there. Every look-up asks a fresh name, so neither the zone nor a join answers it: each one is a
// query of the plug-in. A slot commits its next look-up from the completion of its last.
//
//   dns_query_tavrin --engine port|apc --point udp1|udp64|tcp1 [--seconds S] [--warmup S]

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/tavrin_server.h"
#include "dns_query_bench.h"
#include "tavrin/codes.h"
#include "tavrin/dns_interfaces.h"
#include "tavrin/results.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace {

constexpr uint32_t kGo = 9999;  // posted to the frame: the run starts on its thread

// Message sink that drives the run. kGo starts every slot on the frame's thread, and each
// MSG_IOCOMPLETE brings back a slot's index in lparam1 together with its operation, which leads to
// the slot's next look-up or its retirement. The slot state has no lock because it is touched only
// on that thread once kGo is posted; the main thread waits on m_finished before it reads the
// samples.
class CQueryBench final
    : public vesksdk::CComObject<CQueryBench, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Called before kGo to hand over the slots, and again after the frame's shutdown with no
    // resolver and no operations, to drop the references held here. It leaves the samples,
    // m_active and m_finished as they are.
    void Setup(const dq_window* window, IVeskDnsResolver* resolver,
               std::vector<CInterfacePtr<IVeskNetIoOperation>> ops) {
        m_window = window;
        m_resolver = resolver;
        m_ops = std::move(ops);
        m_begin.assign(m_ops.size(), 0);
    }

    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t, IUnknown** object) noexcept override {
        if (message == kGo) {
            // Timer slack belongs to the calling thread, so it is set here, on the frame's thread,
            // and not in main.
            prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
            // Counts all slots before the first Commit, since each retiring slot takes one off.
            m_active = m_ops.size();
            for (size_t i = 0; i < m_ops.size(); ++i) Issue(i);
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE || object == nullptr) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        Completed(lparam1, *object);
        return S_OK;
    }

    void WaitFinished() {
        // wait returns once the value differs from seen, and the loop then loads it again; if the
        // run has already finished, the first load ends the loop.
        for (bool seen; !(seen = m_finished.load());) m_finished.wait(seen);
    }
    dq_samples* Samples() { return &m_samples; }
    ~CQueryBench() { free(m_samples.ns); }

private:
    void Issue(size_t index) {
        char name[64];
        dq_fresh_name(name, sizeof name);
        if (m_ops[index]->SetHost(vesksdk::MakeStringPair(name), 0) != 0) sb_fail("SetHost refused a name");
        // Stamped after the name is made and set, so the sample leaves that work out, and before
        // Commit, because a completion finds its slot pending only by a nonzero stamp.
        m_begin[index] = sb_now();
        if (m_resolver->Commit(m_ops[index].get(), COMMIT_INET) != S_OK) sb_fail("Commit refused a look-up");
    }

    void Completed(uint64_t index, IUnknown* object) {
        // Taken first, so the checks below do not count towards the latency.
        const uint64_t done = sb_now();
        // The range test has to come first, as it guards both vector accesses. A zero stamp means
        // the slot has nothing in flight, which catches a second completion of the same look-up.
        if (index >= m_ops.size() || static_cast<IUnknown*>(m_ops[index].get()) != object ||
            m_begin[index] == 0)
            sb_fail("a completion of a look-up that was not pending");
        const uint64_t begin = m_begin[index];
        m_begin[index] = 0;
        Check(m_ops[index].get());
        dq_record(m_window, &m_samples, begin, done);
        // While the window is open the slot goes on at once, so the number in flight stays
        // constant. Afterwards each slot retires at its next completion: with 64 slots, the 64th
        // takes m_active from 1 to 0 and wakes the waiter, with no look-up left pending.
        if (dq_going(m_window)) return Issue(index);
        if (--m_active != 0) return;
        m_finished = true;
        m_finished.notify_all();
    }

    // Ends the process on an error, a missing answer or a wrong address, so a failed look-up never
    // becomes a sample. Only the first string popped is compared.
    static void Check(IVeskNetIoOperation* op) {
        uint32_t error = 0;
        op->GetCompletedResult(&error, nullptr, nullptr);
        CInterfacePtr<IStringsStack> stack;
        if (error != 0) {
            std::fprintf(stderr, "FAILED: a look-up ended with error %u\n", error);
            std::_Exit(1);
        }
        if (op->GetCompletedObject(1, vesksdk::IidOf(stack), vesksdk::PutVoid(stack)) != S_OK || !stack)
            sb_fail("a look-up completed without an answer");
        vesksdk::CStringSetter first(1);
        if (stack->Pop(&first) != S_OK || first.Text() != DQ_ANSWER)
            sb_fail("a look-up answered another address");
    }

    const dq_window* m_window = nullptr;
    CInterfacePtr<IVeskDnsResolver> m_resolver;
    std::vector<CInterfacePtr<IVeskNetIoOperation>> m_ops;
    // Start time of each slot's look-up; 0 while none is pending.
    std::vector<uint64_t> m_begin;
    size_t m_active = 0;
    dq_samples m_samples{};
    std::atomic<bool> m_finished{false};
};

}  // namespace

int main(int argc, char** argv) {
    const sb_options options = sb_start(argc, argv);
    const dq_point point = dq_point_of(&options);
    // An empty hosts file of the program's own: no name is answered from a file.
    const std::string hosts =
        (std::filesystem::temp_directory_path() / ("tavrin-dns-query-" + std::to_string(getpid()))).string();
    // Opening with "w" creates or truncates the file; the process id in its name keeps concurrent
    // runs apart.
    if (FILE* f = std::fopen(hosts.c_str(), "w")) {
        std::fclose(f);
    } else {
        sb_fail("no empty hosts file");
    }
    const std::string url = std::string(point.tcp ? "tcp://" : "udp://") + DQ_SERVER + ":53/?af=0";
    // Declared outside the block because the sink keeps a pointer to it.
    dq_window window{};
    {
        netbench::TavrinServer server(options.engine);
        IVeskMessageEvents* made = nullptr;
        if (vesksdk::CreateObject<CQueryBench>(&made) != 0) netbench::Fail("no sink");
        CInterfacePtr<CQueryBench> bench(static_cast<CQueryBench*>(made), false);

        const tagSTRING hostsFile = vesksdk::MakeStringPair(hosts);
        CInterfacePtr<IVeskDnsResolver> resolver;
        CInterfacePtr<IVeskDnsResolver> plugin;
        CInterfaceQIPtr<IObjectHolder> holder;
        // A successful create is not taken as proof of the plug-in: the resolver is also asked for
        // it, so the run stops if there is none.
        if (server.network()->CreateVeskDnsResolver(vesksdk::MakeStringPair("dns"), nullptr,
                                                    vesksdk::MakeStringPair(url), &hostsFile,
                                                    resolver.put()) != 0 ||
            !(holder = resolver.get()) ||
            vesksdk::HolderGetInto(holder.get(), HOLDER_RESOLVER_PLUGIN, 0, &plugin) != 0 || !plugin)
            netbench::Fail("the resolver did not load the DNS plug-in (program/dns.so)");
        plugin = nullptr;

        auto thread = server.NewThread();
        CInterfacePtr<ITavrin> frame;
        if (thread.thread->CreateTavrin(made, 8, frame.put()) != 0) netbench::Fail("no frame");
        std::vector<CInterfacePtr<IVeskNetIoOperation>> ops(static_cast<size_t>(point.in_flight));
        for (size_t i = 0; i < ops.size(); ++i) {
            if (server.network()->CreateVeskIoOperation(frame.get(), OP_TYPE_INET, 0, vesksdk::IidOf(ops[i]),
                                                        vesksdk::PutVoid(ops[i])) != 0)
                netbench::Fail("no look-up operation");
            // The slot index, which comes back as lparam1 of the completion.
            ops[i]->SetOpParam1(i);
        }
        dq_window_begin(&window, &options);
        bench->Setup(&window, resolver.get(), std::move(ops));
        if (frame->PostMessage(kGo, 0, 0, nullptr) != 0) netbench::Fail("the frame took no message");
        dq_window_watch(&window);
        // The frame's thread may still be adding samples until the last slot retires, so the
        // report has to come after this.
        bench->WaitFinished();
        dq_report(&options, &point, &window, bench->Samples(), "tavrin", options.engine,
                  point.tcp ? "tcp://" : "-");

        // The frame is shut down first, so the sink's operations and resolver are released only
        // after it, and the thread is ended last.
        frame->Shutdown();
        frame = nullptr;
        bench->Setup(&window, nullptr, {});
        resolver = nullptr;
        thread.End();
    }
    std::remove(hosts.c_str());
    return 0;
}
