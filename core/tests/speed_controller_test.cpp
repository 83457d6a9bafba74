/*
 * Exercises the speed controllers through ISpeedController against a hand-driven clock, so that
 * each grant can be worked out exactly. A request passes Acquire along a chain of parents and may
 * shrink or be refused on the way, while Update reports the bytes really moved and feeds the
 * totals and speeds. The twins forward the same calls to up to two controllers at once. Time
 * stands still unless a test advances it, so grants made in a row fall into the same 20-ms tick.
 */
#include "speed/speed_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "speed/twins_speed_controller.h"

namespace {

// Every controller in these tests reads this clock, in microseconds.
std::atomic<uint64_t> g_now{1'000'000'000};
uint64_t FakeClock() noexcept { return g_now.load(); }
void AdvanceMs(uint64_t ms) { g_now += ms * 1000; }

// A limit of 0 here means that SetLimit is not called, which leaves the controller unlimited;
// passing 0 to SetLimit itself is another case, covered in the Limits test.
CInterfacePtr<ISpeedController> NewController(ISpeedController* parent = nullptr, uint32_t limit = 0) {
    CInterfacePtr<ISpeedController> controller;
    EXPECT_EQ(vesksdk::CreateObject<mabrin::CSpeedController>(controller.put(), parent, &FakeClock), S_OK);
    if (limit != 0) controller->SetLimit(limit);
    return controller;
}

CInterfacePtr<ISpeedController> NewTwins(ISpeedController* main = nullptr,
                                         ISpeedController* second = nullptr) {
    CInterfacePtr<ISpeedController> twins;
    EXPECT_EQ(vesksdk::CreateObject<mabrin::CTwinsSpeedController>(twins.put(), main, second), S_OK);
    return twins;
}

// Ignores the result of Get on purpose: with no parent set, the returned pointer is simply empty,
// which the tests check as false. The index matters for twins, which hold two controllers.
CInterfacePtr<ISpeedController> ParentOf(ISpeedController* controller, uint32_t index = 0) {
    CInterfacePtr<ISpeedController> parent;
    controller->Get(index, 0, IID_ISpeedController, reinterpret_cast<void**>(parent.put()));
    return parent;
}

// Starts each test at the beginning of a 20-ms tick.
class SpeedControllerTest : public ::testing::Test {
protected:
    // Rounds down to a multiple of 20,000 microseconds and then moves 100 ticks, or two seconds,
    // ahead. From 1,000,000,000 that gives 50,000 + 100 ticks, so 1,002,000,000. The clock never
    // runs backwards between tests, and a test's grants cannot straddle a tick by accident.
    void SetUp() override { g_now = (g_now.load() / 20'000 + 100) * 20'000; }
};

struct Grant {
    HRESULT result;
    uint32_t granted;
    friend bool operator==(const Grant&, const Grant&) = default;
};
std::ostream& operator<<(std::ostream& out, const Grant& grant) {
    return out << "{" << grant.result << ", " << grant.granted << "}";
}

// Fills granted with a marker first, so a test can tell an Acquire that wrote a value from one
// that left the output alone, as a request for 0 bytes does.
Grant Ask(ISpeedController* controller, uint32_t bytes) {
    Grant grant{0, 0xDEADBEEF};
    grant.result = controller->Acquire(bytes, &grant.granted);
    return grant;
}

TEST_F(SpeedControllerTest, GrantsWithinTheLimit) {
    auto fresh = NewController();
    EXPECT_EQ(Ask(fresh.get(), 5000), (Grant{S_OK, 5000}));
    EXPECT_EQ(Ask(fresh.get(), 0), (Grant{S_OK, 0xDEADBEEF}));

    auto limited = NewController(nullptr, 100000);
    // One grant is capped at two 20-ms shares of the limit: 100,000 / 50 * 2 = 4,000. After 25 of
    // them the whole 100,000 is handed out within this tick, so the next request is refused.
    for (int i = 0; i < 25; ++i) EXPECT_EQ(Ask(limited.get(), 10000), (Grant{S_OK, 4000})) << i;
    EXPECT_EQ(Ask(limited.get(), 10000), (Grant{S_FALSE, 0}));

    // The next tick forgets the grants; what was reported counts instead.
    AdvanceMs(20);
    // With 40,000 reported there is room below 100,000 again, so the next request gets its full
    // 4,000.
    EXPECT_EQ(limited->Update(40000), S_OK);
    EXPECT_EQ(Ask(limited.get(), 10000), (Grant{S_OK, 4000}));
    uint64_t total = 0;
    uint32_t speed = 0;
    EXPECT_EQ(limited->GetSpeed(&total, &speed), S_OK);
    EXPECT_EQ(total, 40000u);
    EXPECT_EQ(speed, 40000u);
    EXPECT_EQ(limited->GetSpeed(nullptr, nullptr), S_OK);

    // Reported bytes leave the window after a second; the total stays until Reset.
    AdvanceMs(1000);
    EXPECT_EQ(limited->GetSpeed(&total, &speed), S_OK);
    EXPECT_EQ(total, 40000u);
    EXPECT_EQ(speed, 0u);
    EXPECT_EQ(limited->Reset(), S_OK);
    EXPECT_EQ(limited->GetSpeed(&total, nullptr), S_OK);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(limited->Update(0), S_FALSE);

    // A limit above 2^31 still grants two 20-ms shares of it.
    auto fast = NewController(nullptr, 3'000'000'000u);
    // 3,000,000,000 / 50 is 60,000,000, and twice that is 120,000,000. Doubling the limit before
    // dividing would need 6,000,000,000, which does not fit 32 bits.
    EXPECT_EQ(Ask(fast.get(), 200'000'000), (Grant{S_OK, 120'000'000}));
}

TEST_F(SpeedControllerTest, Limits) {
    auto controller = NewController();
    uint32_t limit = 0;
    EXPECT_EQ(controller->GetLimit(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(controller->GetLimit(0, &limit), S_FALSE);
    EXPECT_EQ(limit, 0xFFFFFFFFu);
    struct Case {
        uint32_t set;
        HRESULT result;
        uint32_t got;
    };
    // The cases run in order on one controller. Small limits are raised to 1,024, setting 0 does
    // not lift the limit, and 0xFFFFFFFF removes it, which GetLimit reports with S_FALSE.
    const Case cases[] = {
        {10, S_OK, 1024}, {0, S_OK, 1024}, {5000, S_OK, 5000}, {0xFFFFFFFF, S_FALSE, 0xFFFFFFFF}};
    for (const Case& c : cases) {
        EXPECT_EQ(controller->SetLimit(c.set), S_OK);
        EXPECT_EQ(controller->GetLimit(0, &limit), c.result) << c.set;
        EXPECT_EQ(limit, c.got) << c.set;
    }

    // With the parent: the smaller of the two, through the whole chain.
    auto top = NewController(nullptr, 30000);
    auto parent = NewController(top.get(), 50000);
    auto child = NewController(parent.get(), 80000);
    EXPECT_EQ(child->GetLimit(0, &limit), S_OK);
    EXPECT_EQ(limit, 80000u);
    // Index 0 gives the controller's own limit, index 1 the effective one: the smallest of 80,000,
    // 50,000 and 30,000.
    EXPECT_EQ(child->GetLimit(1, &limit), S_OK);
    EXPECT_EQ(limit, 30000u);
    child->SetLimit(20000);
    EXPECT_EQ(child->GetLimit(1, &limit), S_OK);
    EXPECT_EQ(limit, 20000u);
}

TEST_F(SpeedControllerTest, ParentLimitsTheChild) {
    auto parent = NewController(nullptr, 50000);
    auto child = NewController(parent.get());
    // The child has no limit of its own, so the cap is the parent's: 50,000 / 50 * 2 = 2,000.
    EXPECT_EQ(Ask(child.get(), 8000), (Grant{S_OK, 2000}));
    // Reports reach the parent too.
    EXPECT_EQ(child->Update(3000), S_OK);
    uint64_t total = 0;
    EXPECT_EQ(parent->GetSpeed(&total, nullptr), S_OK);
    EXPECT_EQ(total, 3000u);

    // A parent that refuses makes the child refuse, without counting anything itself.
    auto exhausted = NewController(nullptr, 1024);
    // Ends because the clock stands still: the small grants add up within one tick until 1,024 is
    // used up and Acquire returns S_FALSE.
    while (Ask(exhausted.get(), 1000).result == S_OK) {
    }
    auto limitedChild = NewController(exhausted.get(), 100000);
    EXPECT_EQ(Ask(limitedChild.get(), 1000), (Grant{S_FALSE, 0}));
    EXPECT_EQ(exhausted->SetLimit(0xFFFFFFFF), S_OK);
    // With the parent unlimited, the child's own cap applies: 100,000 / 50 * 2 = 4,000.
    EXPECT_EQ(Ask(limitedChild.get(), 10000), (Grant{S_OK, 4000}));
}

TEST_F(SpeedControllerTest, SetAndGetTheParent) {
    auto a = NewController();
    auto b = NewController();
    auto child = NewController();
    void* out = nullptr;
    EXPECT_EQ(child->Get(0, 0, IID_ISpeedController, nullptr), E_INVALIDARG);
    EXPECT_EQ(child->Get(1, 0, IID_ISpeedController, &out), E_NOTIMPL);
    EXPECT_EQ(child->Get(0, 0, IID_ISpeedController, &out), S_FALSE);
    EXPECT_EQ(child->Set(1, 0, a.get()), E_NOTIMPL);

    EXPECT_EQ(child->Set(0, 0, a.get()), S_OK);
    EXPECT_EQ(ParentOf(child.get()).get(), a.get());
    // Depth 1 sets the parent's parent.
    EXPECT_EQ(child->Set(0, 1, b.get()), S_OK);
    EXPECT_EQ(ParentOf(a.get()).get(), b.get());
    CInterfacePtr<IObjectHolder> grand;
    EXPECT_EQ(child->Get(0, 1, IID_IObjectHolder, reinterpret_cast<void**>(grand.put())), S_OK);
    EXPECT_EQ(grand.get(), static_cast<IObjectHolder*>(b.get()));

    // Something that is not a controller changes nothing; null clears.
    struct CHolder final : vesksdk::CComObject<CHolder, vesksdk::CMultiThreadModelObject, IStringSetter> {
        HRESULT Get(tagSTRING*) noexcept override { return 1; }
        HRESULT Set(tagSTRING) noexcept override { return S_OK; }
    };
    CInterfacePtr<IStringSetter> stranger;
    ASSERT_EQ(vesksdk::CreateObject<CHolder>(stranger.put()), S_OK);
    // The refused object must not cost the child its present parent, so a is still expected below.
    EXPECT_EQ(child->Set(0, 0, stranger.get()), S_FALSE);
    EXPECT_EQ(ParentOf(child.get()).get(), a.get());
    EXPECT_EQ(child->Set(0, 0, nullptr), S_OK);
    EXPECT_FALSE(ParentOf(child.get()));
}

TEST_F(SpeedControllerTest, LoopsAreRefused) {
    auto top = NewController(nullptr, 50000);
    auto middle = NewController(top.get());
    auto bottom = NewController(middle.get());

    EXPECT_EQ(top->Set(0, 0, top.get()), E_INVALIDARG);
    EXPECT_EQ(top->Set(0, 0, bottom.get()), E_INVALIDARG);
    // Depth 2 from the bottom reaches top, which would become its own grandparent's parent.
    EXPECT_EQ(bottom->Set(0, 2, middle.get()), E_INVALIDARG);
    EXPECT_FALSE(ParentOf(top.get()));

    // Through twins, on either index and from either side.
    auto twins = NewTwins(bottom.get());
    // The loop would run from top to twins, then bottom, middle and back to top, so the search has
    // to look through the controllers a twin holds.
    EXPECT_EQ(top->Set(0, 0, twins.get()), E_INVALIDARG);
    EXPECT_EQ(twins->Set(1, 0, twins.get()), E_INVALIDARG);
    auto second = NewController();
    EXPECT_EQ(twins->Set(1, 0, second.get()), S_OK);
    EXPECT_EQ(second->Set(0, 0, twins.get()), E_INVALIDARG);
    EXPECT_FALSE(ParentOf(second.get()));
    EXPECT_FALSE(ParentOf(top.get()));

    // The chain still works after every refusal.
    EXPECT_EQ(Ask(bottom.get(), 8000), (Grant{S_OK, 2000}));

    // A chain deeper than 64 is refused as a new parent.
    std::vector<CInterfacePtr<ISpeedController>> chain{NewController()};
    // chain[i] has i controllers above it, so chain[64] sits exactly at the allowed depth and
    // chain[65] is one past it.
    for (int i = 0; i < 65; ++i) chain.push_back(NewController(chain.back().get()));
    auto extra = NewController();
    EXPECT_EQ(extra->Set(0, 0, chain[64].get()), S_OK);
    EXPECT_EQ(extra->Set(0, 0, chain[65].get()), E_INVALIDARG);
}

// Records what a twin passes on.
class CRecordingController final
    : public vesksdk::CComObject<CRecordingController, vesksdk::CMultiThreadModelObject, ISpeedController> {
public:
    HRESULT Get(uint32_t, uint32_t, REFIID, void** ppv) noexcept override {
        *ppv = nullptr;
        return S_FALSE;
    }
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return S_OK; }
    // Granting half makes each pass visible in the numbers, and lastBytes shows how much had been
    // cut before the request arrived here.
    HRESULT Acquire(uint32_t bytes, uint32_t* granted) noexcept override {
        ++acquires;
        lastBytes = bytes;
        if (refuse) {
            *granted = 0;
            return S_FALSE;
        }
        *granted = bytes / 2;
        return S_OK;
    }
    HRESULT Update(uint32_t bytes) noexcept override {
        updated += bytes;
        return S_OK;
    }
    // Returns fixed values, so a match shows that the twins passed on a held controller's answer.
    // Both pointers are written unchecked, so callers must supply them.
    HRESULT GetSpeed(uint64_t* total, uint32_t* speed) noexcept override {
        *total = 7;
        *speed = 8;
        return S_OK;
    }
    HRESULT Reset() noexcept override { return S_OK; }
    HRESULT GetLimit(uint32_t, uint32_t* limit) noexcept override {
        *limit = 9;
        return S_OK;
    }
    HRESULT SetLimit(uint32_t) noexcept override { return S_OK; }

    bool refuse = false;
    int acquires = 0;
    uint32_t lastBytes = 0;
    uint64_t updated = 0;
};

TEST_F(SpeedControllerTest, TwinsAskTheSecondFirst) {
    CInterfacePtr<CRecordingController> main(new CRecordingController);
    CInterfacePtr<CRecordingController> second(new CRecordingController);
    auto twins = NewTwins(main.get(), second.get());

    // The second halves the request, then the main halves what is left.
    EXPECT_EQ(Ask(twins.get(), 1000), (Grant{S_OK, 250}));
    EXPECT_EQ(main->lastBytes, 500u);
    second->refuse = true;
    EXPECT_EQ(Ask(twins.get(), 1000), (Grant{S_FALSE, 0}));
    // Still 1 from the first request: when the second refuses, the main is not asked at all.
    EXPECT_EQ(main->acquires, 1);

    EXPECT_EQ(twins->Update(300), S_OK);
    EXPECT_EQ(main->updated, 300u);
    EXPECT_EQ(second->updated, 300u);
    uint64_t total = 0;
    uint32_t speed = 0;
    EXPECT_EQ(twins->GetSpeed(&total, &speed), S_OK);
    EXPECT_EQ(total, 7u);
    uint32_t limit = 0;
    EXPECT_EQ(twins->GetLimit(0, &limit), S_OK);
    EXPECT_EQ(limit, 9u);

    CInterfacePtr<ISpeedController> got;
    EXPECT_EQ(twins->Get(1, 0, IID_ISpeedController, reinterpret_cast<void**>(got.put())), S_OK);
    EXPECT_EQ(got.get(), static_cast<ISpeedController*>(second.get()));
    void* out = nullptr;
    EXPECT_EQ(twins->Get(2, 0, IID_ISpeedController, &out), E_INVALIDARG);
    EXPECT_EQ(twins->Get(0, 0, IID_ISpeedController, nullptr), E_INVALIDARG);
    EXPECT_EQ(twins->Set(2, 0, nullptr), E_INVALIDARG);
}

TEST_F(SpeedControllerTest, EmptyTwins) {
    auto twins = NewTwins();
    void* out = nullptr;
    EXPECT_EQ(twins->Get(0, 0, IID_ISpeedController, &out), E_UNEXPECTED);
    EXPECT_EQ(Ask(twins.get(), 1234), (Grant{S_OK, 1234}));
    // Starts at 5 so that the zeros expected below prove that GetSpeed clears its outputs even
    // when it returns S_FALSE.
    uint64_t total = 5;
    uint32_t speed = 5;
    EXPECT_EQ(twins->GetSpeed(&total, &speed), S_FALSE);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(speed, 0u);
    uint32_t limit = 0;
    EXPECT_EQ(twins->GetLimit(0, &limit), S_FALSE);
    EXPECT_EQ(twins->SetLimit(5000), S_FALSE);
    EXPECT_EQ(twins->Reset(), S_OK);
    EXPECT_EQ(twins->Update(10), S_OK);

    // Only controllers may be held; null clears.
    CInterfacePtr<IVeskMessageEvents> stranger;
    struct CSink final : vesksdk::CComObject<CSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
        HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
    };
    ASSERT_EQ(vesksdk::CreateObject<CSink>(stranger.put()), S_OK);
    // Twins answer E_INVALIDARG for an object that is no controller, where a plain controller
    // answers S_FALSE.
    EXPECT_EQ(twins->Set(0, 0, stranger.get()), E_INVALIDARG);
    auto real = NewController(nullptr, 50000);
    EXPECT_EQ(twins->Set(0, 0, real.get()), S_OK);
    EXPECT_EQ(Ask(twins.get(), 8000), (Grant{S_OK, 2000}));
    EXPECT_EQ(twins->Set(0, 0, nullptr), S_OK);
    EXPECT_EQ(twins->Get(0, 0, IID_ISpeedController, &out), E_UNEXPECTED);
}

// Threads acquire and report through a chain while another swaps the parent.
TEST_F(SpeedControllerTest, ThreadsShareAChain) {
    auto parentA = NewController(nullptr, 1'000'000);
    auto parentB = NewController();
    auto child = NewController(parentA.get(), 500'000);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; !stop; ++i) child->Set(0, 0, (i % 2 == 0 ? parentB : parentA).get());
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                uint32_t granted = 0;
                // Refusals are expected here: the clock stands still, and 8,000 requests of 1,000
                // bytes soon outrun the child's 500,000.
                if (child->Acquire(1000, &granted) == S_OK) {
                    EXPECT_LE(granted, 1000u);
                }
                child->Update(10);
                uint32_t limit = 0;
                child->GetLimit(1, &limit);
                // Holds whichever parent is in place at the moment: one allows 1,000,000 and the
                // other has no limit, so the child's own limit stays the smallest.
                EXPECT_LE(limit, 500'000u);
            }
        });
    }
    // The workers are joined before stop is set, so the parent keeps being swapped for as long as
    // they run.
    for (auto& thread : threads) thread.join();
    stop = true;
    swapper.join();
    uint64_t total = 0;
    child->GetSpeed(&total, nullptr);
    // 4 * 2,000 * 10 = 80,000 exactly, so no report may be lost to a race. Only the child's total
    // is checked, as the swapping splits the reports between the parents unpredictably.
    EXPECT_EQ(total, uint64_t{kThreads} * kRounds * 10);
}

}  // namespace
