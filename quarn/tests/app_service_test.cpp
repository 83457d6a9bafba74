// The application service as a host drives it: made through the socket plug-in, started, paused and stopped,
// and given built-in and outside protocol layers.
#include <fstream>

#include "quarn_host.h"

namespace {

using namespace quarn_test;

// The empty subclass gives these tests a suite name of their own to instantiate below.
class AppService : public QuarnHost {};

// The socket argument is a pointer to a pointer, so a missing one and one that holds null are
// separate cases. Beyond the codes, out must still be null after the refusals.
TEST_P(AppService, RefusesMissingArgumentsAndStreamSocketsThatAreNoListener) {
    ASSERT_NO_FATAL_FAILURE(MakeListener());
    IVeskRawSocket* socket = listener.get();
    IVeskRawSocket* none = nullptr;
    void* out = nullptr;
    EXPECT_EQ(network->CreateAppService(Str("com.app.quarn"), &socket, Str(""), nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(network->CreateAppService(Str("com.app.quarn"), nullptr, Str(""), nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(network->CreateAppService(Str("com.app.quarn"), &none, Str(""), nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);

    // A connected-side TCP socket is a stream socket but no listener.
    CInterfacePtr<IVeskTcpSocket> tcp;
    ASSERT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
    ASSERT_EQ(tcp->Open(thread.get(), VESK_AF_INET, VESK_SOCK_STREAM, VESK_IPPROTO_TCP), 0);
    IVeskRawSocket* stream = tcp.get();
    EXPECT_EQ(network->CreateAppService(Str("com.app.quarn"), &stream, Str(""), nullptr, &out), E_INVALIDARG);
    EXPECT_EQ(out, nullptr);
    tcp->Close(0);

    // The export itself: no manager, and a manager without the socket plug-in.
    void* module = dlopen((root / "sysroot/program/com.app.quarn/quarn.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD finds only what is already mapped, so a handle here shows that the refused calls
    // left the library loaded; dlclose below gives back just this extra reference.
    ASSERT_NE(module, nullptr);
    const auto create = reinterpret_cast<CreateAppServiceProc>(dlsym(module, "CreateAppService"));
    ASSERT_NE(create, nullptr);
    IQuarn* made = nullptr;
    EXPECT_EQ(create(nullptr, &socket, nullptr, nullptr, &made), E_INVALIDARG);
    EXPECT_EQ(made, nullptr);
    dlclose(module);
}

// The steps run in order on one service, so each answer depends on the ones before it: the first
// start answers 0, a second one 1 because the service already runs, and a pause after the stop
// answers 1 again.
TEST_P(AppService, InvokeAndObjectSlotsAnswerTheirTable) {
    ASSERT_NO_FATAL_FAILURE(MakeListener());
    ASSERT_EQ(MakeService(), 0);
    CInterfacePtr<IMemoryPool> pool;
    ASSERT_EQ(
        manager->GetInstance(Str("uniquemempool"), IID_IMemoryPool, reinterpret_cast<void**>(pool.put())), 0);
    const struct {
        uint32_t dispid;
        HRESULT answer;
    } steps[] = {
        {kQuarnState, kQuarnStopped},
        {kQuarnStop, 1},
        {kQuarnStart, 0},
        {kQuarnStart, 1},
        {kQuarnState, kQuarnRunning},
        {kQuarnPause, 0},
        {kQuarnState, kQuarnPaused},
        {kQuarnPause, 1},
        {kQuarnStart, 0},
        {kQuarnStop, 0},
        {kQuarnPause, 1},
        {kQuarnState, kQuarnStopped},
        {4, E_NOTIMPL},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(service->Invoke(steps[i].dispid), steps[i].answer) << "step " << i;
    }
    void* object = &object;
    EXPECT_EQ(service->GetObject(0, 0, IID_IMemoryPool, &object), E_NOTIMPL);
    EXPECT_EQ(service->SetObject(1, 0, pool.get()), E_NOTIMPL);
    // Slot 0 takes a memory pool: null and the network object, which is no pool, are refused
    // before the real one is accepted.
    EXPECT_EQ(service->SetObject(0, 0, nullptr), E_INVALIDARG);
    EXPECT_EQ(service->SetObject(0, 0, network.get()), E_INVALIDARG);
    EXPECT_EQ(service->SetObject(0, 0, pool.get()), 0);
    CInterfaceQIPtr<IAppService> root(service.get());
    EXPECT_TRUE(root);
}

// Layers hear events in the order they were made, so the declining layer comes first and the offer
// still reaches the taking one after it. The 19 bytes pass the default minimum of 16 and fit the
// default size of 32, so both hear 19.
TEST_P(AppService, OutsideLayersHearStartsStopsAndOffers) {
    const std::string library = Stage("com.test.layer/layer.so");
    ASSERT_NO_FATAL_FAILURE(MakeListener());
    ASSERT_EQ(MakeService(), 0);
    CInterfacePtr<IVeskMessageEvents> decline;
    ASSERT_EQ(
        service->CreateVeskQuarnSocketLayer(Str("com.test.layer"), nullptr, Str("decline"), decline.put()),
        0);
    // Its caller lets go: the service's list keeps it.
    decline = CInterfacePtr<IVeskMessageEvents>();
    ASSERT_EQ(service->CreateVeskQuarnSocketLayer(Str("com.test.layer"), nullptr, Str("take"), nullptr), 0);
    ASSERT_EQ(service->Invoke(kQuarnStart), 0);
    const int client = Connect();
    ASSERT_EQ(send(client, "0123456789abcdefXYZ", 19, 0), 19);
    // Two starts and two offers make four events. Offers arrive some time after the send, so
    // stopping without this wait could end the connection before the layers saw it.
    ASSERT_TRUE(WaitUntil([&] { return LayerEvents(library).size() >= 4; }));
    ASSERT_EQ(service->Invoke(kQuarnStop), 0);
    const std::vector<std::string> expected = {"decline state 1 socket", "take state 1 socket",
                                               "decline offer 19",       "take offer 19",
                                               "decline state 0 null",   "take state 0 null"};
    EXPECT_EQ(LayerEvents(library), expected);

    // The library stays loaded once it made a layer; the layers go with the service.
    using Live = int (*)();
    void* module = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(module, nullptr);
    const auto live = reinterpret_cast<Live>(dlsym(module, "LayerFixtureLive"));
    EXPECT_EQ(live(), 2);
    // The test's own handle from dlopen keeps the library mapped, so live can still be called
    // after the service and its two layers have gone.
    service = CInterfacePtr<IQuarn>();
    EXPECT_EQ(live(), 0);
    dlclose(module);
}

// The service is over UDP, so the built-in "tcp" layer is refused here while "udp" is made at the
// end, after all the failures.
TEST_P(AppService, LayersThatCannotBeMadeLeaveNothingLoaded) {
    const std::string bare = Stage("com.test.bare/bare.so");
    const std::string layer = Stage("com.test.layer/layer.so");
    // Names that would leave the program folder: a copy waits where each would lead.
    Stage("com.test.layer/layer.so", "../x.so");
    Stage("com.test.layer/layer.so", "a/b.so");
    ASSERT_NO_FATAL_FAILURE(MakeUdp());
    ASSERT_EQ(MakeService(), 0);
    const struct {
        const char* owner;
        const char* protocol;
        HRESULT answer;
    } cases[] = {
        {"", "tcp", E_NOTIMPL},   // the built-in TCP layer on a UDP service
        {"", "sctp", E_NOTIMPL},  // no such built-in layer
        {"com.app.quarn", "tcp", E_NOTIMPL},
        {"com.test.bare", "take", E_NOTIMPL},  // no factory export
        {"com.test.layer", "fail5", 5},        // the factory's own answer
        {"com.test.missing", "take", E_NOTIMPL},
        {"../x", "take", E_NOTIMPL},
        {"a/b", "take", E_NOTIMPL},
        {"com.test.", "take", E_NOTIMPL},  // an empty short name
    };
    for (const auto& c : cases) {
        // made starts out as its own address, a non-null value, so the null check below shows that
        // the failing call cleared it.
        IVeskMessageEvents* made = reinterpret_cast<IVeskMessageEvents*>(&made);
        EXPECT_EQ(service->CreateVeskQuarnSocketLayer(Str(c.owner), nullptr, Str(c.protocol), &made),
                  c.answer)
            << c.owner << " " << c.protocol;
        EXPECT_EQ(made, nullptr) << c.owner;
    }
    // The bare library has no factory to call and the other one's factory failed, so neither may
    // stay mapped after its answer.
    EXPECT_FALSE(Loaded(bare));
    EXPECT_FALSE(Loaded(layer));
    EXPECT_FALSE(Loaded((root / "sysroot/x.so").string()));
    EXPECT_FALSE(Loaded((root / "sysroot/program/a/b.so").string()));
    CInterfacePtr<IVeskMessageEvents> builtIn;
    EXPECT_EQ(service->CreateVeskQuarnSocketLayer(Str(""), nullptr, Str("udp"), builtIn.put()), 0);
    EXPECT_TRUE(builtIn);
}

// Each test runs once per engine, under names ending in Port and Apc.
INSTANTIATE_TEST_SUITE_P(Engines, AppService, ::testing::Values(ENGINE_COMPLETION_PORT, ENGINE_APC),
                         EngineName);

}  // namespace
