// "systime" at the Unix epoch: CTest runs this program under faketime only.
#include <gtest/gtest.h>

#include "../startup_test_support.h"

namespace {

using namespace startup_test;

using SystimeAtEpoch = CoreTest;

TEST_F(SystimeAtEpoch, WallClockIsTheEpochIn1601Milliseconds) {
    ASSERT_NE(Start(), nullptr);
    CInterfacePtr<IOsTime> clock;
    ASSERT_EQ(manager->GetInstance(Str("systime"), IID_IOsTime, reinterpret_cast<void**>(clock.put())), 0);
    uint64_t now = 0;
    ASSERT_EQ(clock->GetSystemTime(&now), 0);
    // faketime holds the wall clock at the epoch; the monotonic counter runs.
    EXPECT_EQ(now, 11644473600000u);
    uint64_t last = 0;
    for (int i = 0; i < 1000; ++i) {
        uint64_t counter = 0;
        ASSERT_EQ(clock->GetCounter(&counter), 0);
        ASSERT_GE(counter, last);
        last = counter;
    }
}

}  // namespace
