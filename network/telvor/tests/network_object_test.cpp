// The network object as a host reaches it: verified from a system root, then asked through its faces.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <regex>

#include "pal/iphlpapi.h"
#include "pal/winsock.h"
#include "tavrin/wire_values.h"
#include "tavrin_test/fake_operation.h"
#include "telvor_host.h"
#include "vesk_network.h"

namespace {

using namespace telvor_test;
using tavrin_test::CFakeFrame;
using tavrin_test::CFakeOperation;

// Adds nothing to TelvorHost. Most tests begin with Start(), but the fixture leaves that call to
// them, because a test may need its own settings or, as in the shutdown test, a core without the
// ready-made network.
class NetworkObject : public TelvorHost {};

// Both methods refuse with E_NOTIMPL. That is enough here, because the holder test compares
// interface pointers and never resolves a name.
class CFakeResolver final
    : public vesksdk::CComObject<CFakeResolver, vesksdk::CMultiThreadModelObject, IVeskDnsResolver> {
public:
    HRESULT SetDnsServer(tagSTRING, const void*, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Commit(IUnknown*, uint32_t) noexcept override { return E_NOTIMPL; }
};

TEST_F(NetworkObject, AnswersItsFacesOnly) {
    Start();
    struct Face {
        const IID* iid;
        HRESULT result;
    };
    // Result 0 means the face must be found. The last two rows are real interfaces of this library
    // that the network object must refuse, so an object that said yes to everything would fail.
    const Face faces[] = {{&IID_IVeskNetwork, 0},
                          {&IID_IVeskIoOperationFactory, 0},
                          {&IID_IDllOpContext, 0},
                          {&IID_IObjectHolder, 0},
                          {&IID_IUnknown, 0},
                          {&IID_IVeskIoOperation, E_NOINTERFACE},
                          {&IID_IVeskRawSocket, E_NOINTERFACE}};
    for (const Face& face : faces) {
        IUnknown* out = nullptr;
        EXPECT_EQ(network->QueryInterface(*face.iid, reinterpret_cast<void**>(&out)), face.result);
        // A successful query hands over a reference that has to be given back. In the refused rows
        // there is nothing to release, and out starts each round as null.
        if (out != nullptr) out->Release();
    }
    CInterfacePtr<IUnknown> unknown;
    ASSERT_EQ(network.As(&unknown), 0);
    // The casts to void* make this compare raw addresses. Comparing typed pointers could let the
    // compiler adjust one of them and hide a different base.
    EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(network.get()));
}

// The default family from "telvor_net_iaf", as a type-0 operation carries it.
class DefaultFamily : public TelvorHost,
                      public ::testing::WithParamInterface<std::pair<const char*, uint32_t>> {};

TEST_P(DefaultFamily, ReachesNewOperations) {
    const auto [value, family] = GetParam();
    // A null parameter stands for a setting that is not there at all, which is a different start
    // from one with an unusable value such as "7".
    if (value != nullptr) {
        Start({{"telvor_net_iaf", value}});
    } else {
        Start();
    }
    auto frame = Make<CFakeFrame, ITavrin>();
    CInterfacePtr<IVeskNetIoOperation> op;
    ASSERT_EQ(network->CreateVeskIoOperation(frame.get(), 0, 2, IID_IVeskNetIoOperation,
                                             reinterpret_cast<void**>(op.put())),
              0);
    // Zero is not an expected family in any row, so a call that returned 0 without writing the
    // family would fail the next check.
    uint32_t af = 0;
    // The three null outputs are values the test does not want. The call must still succeed and
    // fill in the family.
    EXPECT_EQ(op->GetPeerAddress(nullptr, nullptr, nullptr, &af), 0);
    EXPECT_EQ(af, family);
    // The flags given to the factory must reach the core operation unchanged. The fake frame keeps
    // the operation it made last, so this has to be read before the second creation below.
    EXPECT_EQ(frame->last->lastFlags, 2u);
    // Completions hand the network operation to the owner, not the core's.
    EXPECT_EQ(frame->last->publicObject, static_cast<IUnknown*>(op.get()));

    // An explicit family wins over the default.
    CInterfacePtr<IVeskIoOperation> other;
    // Type 6 goes in while the default is 23 or 2, so finding 6 in the first record shows that the
    // setting did not replace it.
    ASSERT_EQ(network->CreateVeskIoOperation(frame.get(), 6, 0, IID_IVeskIoOperation,
                                             reinterpret_cast<void**>(other.put())),
              0);
    EXPECT_EQ(frame->last->Record(0)[0], 6);
}

// Two rows fall back to 2: the absent setting and "7". The last row shows a value too wide for 16
// bits: 65559 is 65536 + 23, and the expected family is its low 16 bits, 23.
INSTANTIATE_TEST_SUITE_P(Settings, DefaultFamily,
                         ::testing::Values(std::pair<const char*, uint32_t>{"23", 23},
                                           std::pair<const char*, uint32_t>{"7", 2},
                                           std::pair<const char*, uint32_t>{nullptr, 2},
                                           std::pair<const char*, uint32_t>{"65559", 23}),
                         [](const auto& row) {
                             // The null row needs its own name, since building a std::string from
                             // a null pointer is undefined. The other names are the setting's
                             // digits, which are valid in a test name.
                             return std::string(row.param.first != nullptr ? row.param.first : "absent");
                         });

TEST_F(NetworkObject, TracesEveryFactoryCallAtLevelThree) {
    Start();
    auto frame = Make<CFakeFrame, ITavrin>();
    auto sink = Make<CHostSink, IVeskMessageEvents>();
    void* object = nullptr;
    IVeskDnsResolver* resolver = nullptr;
    IVeskRawSocket* raw = nullptr;
    IVeskUdpSocket* udp = nullptr;
    IVeskTcpSocket* tcp = nullptr;
    IVeskTcpSocketListener* listener = nullptr;
    // Each row pairs a call with the trace text it must leave. Where a real pointer is passed, the
    // text stops after "ppObject=" because the address differs from run to run; a null pointer is
    // written as 0 and can be matched in full. Some rows pass arguments that the factory refuses,
    // so the trace must appear for failing calls too.
    const std::pair<std::function<void()>, const char*> calls[] = {
        {[&] { network->CreateVeskIoOperation(nullptr, 0, 0, IID_IVeskIoOperation, nullptr); },
         "CreateVeskIoOperation: frame=0, type=0, flags=0, ppObject=0"},
        {[&] {
             // The file name is passed by address, so it needs a named variable that lives until
             // the call returns.
             const tagSTRING none = Str("");
             network->CreateVeskDnsResolver(Str("dns"), nullptr, Str("u"), &none, &resolver);
         },
         "CreateVeskDnsResolver: owner=dns, pParam1=0, param2=u, pFile=, ppObject="},
        {[&] { network->CreateVeskRawSocket(7, &raw); }, "CreateVeskRawSocket: type=7, ppObject="},
        {[&] { network->CreateVeskUdpSocket(nullptr); }, "CreateVeskUdpSocket: ppObject=0"},
        {[&] { network->CreateVeskTcpSocket(&tcp); }, "CreateVeskTcpSocket: ppObject="},
        {[&] { network->CreateVeskTcpSocketListener(Str("backlog=8"), &listener); },
         "CreateVeskTcpSocketListener: argv=backlog=8, ppObject="},
        {[&] { network->CreateVeskPtlSocket(Str("a\nb"), nullptr, Str("p"), &object); },
         "CreateVeskPtlSocket: owner=a.b, pParam1=0, param2=p, ppObject="},
        {[&] { network->CreateAppService(Str("svc"), nullptr, Str("x"), nullptr, &object); },
         "CreateAppService: owner=svc, pParam1=0, param2=x, events=0, ppObject="},
        {[&] { network->EnumLocalAdapter(2, 0, nullptr); }, "EnumLocalAdapter: af=2, flags=0, events=0"},
    };
    // The row with owner "a\nb" expects "a.b": a line break in an argument must not split the
    // trace into two lines.
    for (const auto& [call, text] : calls) {
        // Results are ignored here, since only the trace counts. The next test checks what the
        // factories return.
        call();
        EXPECT_EQ(log->Count(text, " I "), 1u) << text;
    }
    EXPECT_EQ(udp, nullptr);
    // These factories may or may not have made an object, so each pointer is released only when it
    // was filled.
    if (resolver != nullptr) resolver->Release();
    if (tcp != nullptr) tcp->Release();
    if (listener != nullptr) listener->Release();
}

TEST_F(NetworkObject, FactoryRowsNotBuiltYetAndArguments) {
    Start();
    IVeskRawSocket* raw = nullptr;
    // With a usable output pointer, type 2 answers E_NOTIMPL. The next line passes a null output
    // pointer and gets E_INVALIDARG, so callers can tell a missing kind of socket from a bad call.
    EXPECT_EQ(network->CreateVeskRawSocket(2, &raw), E_NOTIMPL);
    EXPECT_EQ(network->CreateVeskRawSocket(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(network->CreateVeskTcpSocket(nullptr), E_INVALIDARG);
    IVeskTcpSocketListener* listener = nullptr;
    ASSERT_EQ(network->CreateVeskTcpSocketListener(Str(""), &listener), 0);
    listener->Release();
    EXPECT_EQ(network->CreateVeskTcpSocketListener(Str(""), nullptr), E_INVALIDARG);
    auto frame = Make<CFakeFrame, ITavrin>();
    void* op = nullptr;
    // One argument is wrong at a time: first the frame is null with a good output, then the frame
    // is good and the output null. Either fault alone must be enough for a refusal.
    EXPECT_EQ(network->CreateVeskIoOperation(nullptr, 0, 0, IID_IVeskIoOperation, &op), E_INVALIDARG);
    EXPECT_EQ(network->CreateVeskIoOperation(frame.get(), 0, 0, IID_IVeskIoOperation, nullptr), E_INVALIDARG);
    void* object = nullptr;
    // The same split for the owner: an empty owner with a good output, then a good owner with no
    // output.
    EXPECT_EQ(network->CreateVeskPtlSocket(Str(""), nullptr, Str("p"), &object), E_INVALIDARG);
    EXPECT_EQ(network->CreateVeskPtlSocket(Str("proxy"), nullptr, Str("p"), nullptr), E_INVALIDARG);
    EXPECT_EQ(network->CreateAppService(Str(""), nullptr, Str(""), nullptr, &object), E_INVALIDARG);
}

TEST_F(NetworkObject, HolderAndProcTable) {
    Start();
    CInterfaceQIPtr<IObjectHolder> holder(network.get());
    ASSERT_TRUE(holder);
    IUnknown* out = nullptr;
    // An index the holder does not serve gives E_NOTIMPL, while a null output gives E_INVALIDARG.
    EXPECT_EQ(holder->Get(2, 0, IID_IUnknown, reinterpret_cast<void**>(&out)), E_NOTIMPL);
    EXPECT_EQ(holder->Get(0, 0, IID_IUnknown, nullptr), E_INVALIDARG);
    CInterfacePtr<IVeskTcplinkManager> links;
    ASSERT_EQ(
        holder->Get(HOLDER_LINK_MANAGER, 0, IID_IVeskTcplinkManager, reinterpret_cast<void**>(links.put())),
        0);
    // Starting at -1 shows that the 0 checked below was written by GetCount and was not left over.
    int32_t count = -1;
    EXPECT_EQ(links->GetCount(&count), 0);
    EXPECT_EQ(count, 0);
    // Unlike the factories, GetCount accepts a null output and still reports success.
    EXPECT_EQ(links->GetCount(nullptr), 0);

    auto resolver = Make<CFakeResolver, IVeskDnsResolver>();
    // A live object without the resolver interface. Set must refuse it just as it refuses null, so
    // a non-null pointer alone is not enough.
    auto notResolver = Make<CHostSink, IVeskMessageEvents>();
    EXPECT_EQ(holder->Set(HOLDER_RESOLVER, 0, nullptr), E_INVALIDARG);
    // A good resolver under index 0 is still refused, so the index decides what can be stored.
    EXPECT_EQ(holder->Set(0, 0, resolver.get()), E_NOTIMPL);
    EXPECT_EQ(holder->Set(HOLDER_RESOLVER, 0, notResolver.get()), E_INVALIDARG);
    EXPECT_EQ(holder->Set(HOLDER_RESOLVER, 0, resolver.get()), 0);
    CInterfacePtr<IVeskDnsResolver> held;
    EXPECT_EQ(holder->Get(HOLDER_RESOLVER, 0, IID_IVeskDnsResolver, reinterpret_cast<void**>(held.put())), 0);
    EXPECT_EQ(held.get(), static_cast<IVeskDnsResolver*>(resolver.get()));
    auto second = Make<CFakeResolver, IVeskDnsResolver>();
    // Setting again replaces the held resolver directly; the slot need not be cleared first. The
    // Get below must return the second object.
    EXPECT_EQ(holder->Set(HOLDER_RESOLVER, 0, second.get()), 0);
    EXPECT_EQ(holder->Get(HOLDER_RESOLVER, 0, IID_IVeskDnsResolver, reinterpret_cast<void**>(held.put())), 0);
    EXPECT_EQ(held.get(), static_cast<IVeskDnsResolver*>(second.get()));

    CInterfaceQIPtr<IDllOpContext> context(network.get());
    ASSERT_TRUE(context);
    void* table[6] = {};
    EXPECT_EQ(context->GetProcTable(1, table), E_NOTIMPL);
    ASSERT_EQ(context->GetProcTable(0, table), 0);
    // The table carries no names, so position is the contract: a user of slot 2 expects
    // WSASetEvent. Changing the order would break callers without any compile error.
    const void* expected[6] = {
        reinterpret_cast<void*>(&WSACreateEvent), reinterpret_cast<void*>(&WSAEventSelect),
        reinterpret_cast<void*>(&WSASetEvent),    reinterpret_cast<void*>(&WSAResetEvent),
        reinterpret_cast<void*>(&WSACloseEvent),  reinterpret_cast<void*>(&WSAEnumNetworkEvents)};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(table[i], expected[i]) << i;
}

// Companions are asked for after Shutdown: nothing is there and nothing is made.
TEST_F(NetworkObject, CompanionsAfterShutdownAreAbsent) {
    // The plugin is made and started by hand because the test must call Shutdown itself and then
    // go on using the object, which the plugin pointer keeps alive.
    StartCore();
    void* made = nullptr;
    ASSERT_EQ(telvor::CVeskNetwork::New(&made), 0);
    CInterfacePtr<ITavrinPlugin> plugin(static_cast<ITavrinPlugin*>(made), false);
    CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
    ASSERT_EQ(plugin->Startup(manager, nullptr, settings.get()), 0);
    ASSERT_EQ(plugin->Shutdown(), 0);
    auto* network = static_cast<telvor::CVeskNetwork*>(plugin.get());
    for (uint32_t index : {0u, 1u, 8u, 9u}) {
        // The address 1 is a marker that is never dereferenced. Finding null afterwards shows that
        // Get cleared the output, although it returned 1, which is a success code and not an
        // error.
        IUnknown* out = reinterpret_cast<IUnknown*>(1);
        EXPECT_EQ(network->Get(index, 0, IID_IUnknown, reinterpret_cast<void**>(&out)), 1) << index;
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_FALSE(network->Manager());
}

// What one message said, copied out while OnMessage runs, so no test reads the adapter record
// after the call has returned.
struct AdapterSeen {
    std::string name;
    uint32_t ifType;
    uint32_t ifIndex;
    std::vector<uint32_t> families;
};

class CAdapterSink final
    : public vesksdk::CComObject<CAdapterSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        // The message packs its data into integers: lparam2 is the address of the adapter record
        // and lparam1 its interface type.
        const auto* record = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(lparam2);
        AdapterSeen seen{record->AdapterName, static_cast<uint32_t>(lparam1), record->IfIndex, {}};
        for (auto* u = record->FirstUnicastAddress; u != nullptr; u = u->Next) {
            // One entry per address, so a family appears as often as the adapter has addresses of
            // it.
            seen.families.push_back(u->Address.lpSockaddr->sa_family);
        }
        messages.push_back(message);
        objects.push_back(object);
        adapters.push_back(std::move(seen));
        return E_NOTIMPL;  // ignored
    }
    std::vector<uint32_t> messages;
    std::vector<IUnknown**> objects;
    std::vector<AdapterSeen> adapters;
};

// Asks the system's ip tool for the index of lo, as a second source to compare with. Returns -1
// when there is no answer. A missing tool normally still gives a pipe, since popen starts a shell;
// the text is then empty and the search fails. Output containing "ifindex":1 gives 1.
int LoopbackIndexFromIp() {
    FILE* pipe = popen("ip -j link show lo 2>/dev/null", "r");
    if (pipe == nullptr) return -1;
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) text += buffer;
    pclose(pipe);
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("\"ifindex\":([0-9]+)"))) return -1;
    return std::stoi(match[1]);
}

TEST_F(NetworkObject, EnumLocalAdapterSendsOneMessagePerAdapter) {
    Start();
    auto all = Make<CAdapterSink, IVeskMessageEvents>();
    // The sink answers E_NOTIMPL to each message, yet the enumeration must go on and return 0.
    ASSERT_EQ(network->EnumLocalAdapter(0, 0, all.get()), 0);
    ASSERT_FALSE(all->adapters.empty());
    for (size_t i = 0; i < all->messages.size(); ++i) {
        EXPECT_EQ(all->messages[i], 6u);
        EXPECT_EQ(all->objects[i], nullptr);
    }
    auto prefixes = Make<CAdapterSink, IVeskMessageEvents>();
    // Flag value 16 may change what a record holds but not how many adapters are reported.
    ASSERT_EQ(network->EnumLocalAdapter(0, 16, prefixes.get()), 0);
    EXPECT_EQ(prefixes->adapters.size(), all->adapters.size());

    const int loIndex = LoopbackIndexFromIp();
    bool sawLo = false;
    for (const auto& adapter : all->adapters) {
        // Other adapters depend on the machine, so lo is the one whose details are checked.
        if (adapter.name != "lo") continue;
        sawLo = true;
        EXPECT_EQ(adapter.ifType, 24u);
        // The index is compared only when the tool gave one, so the test also runs where ip is not
        // installed.
        if (loIndex > 0) {
            EXPECT_EQ(adapter.ifIndex, static_cast<uint32_t>(loIndex));
        }
    }
    EXPECT_TRUE(sawLo);

    auto v4 = Make<CAdapterSink, IVeskMessageEvents>();
    ASSERT_EQ(network->EnumLocalAdapter(2, 0, v4.get()), 0);
    // Counts the addresses checked. Without it, a filter that dropped every address would pass,
    // because the loop would have nothing to compare.
    size_t addresses = 0;
    for (const auto& adapter : v4->adapters) {
        for (uint32_t family : adapter.families) {
            EXPECT_EQ(family, 2u) << adapter.name;
            ++addresses;
        }
    }
    EXPECT_GT(addresses, 0u);
    EXPECT_EQ(network->EnumLocalAdapter(2, 0, nullptr), E_INVALIDARG);
}

}  // namespace
