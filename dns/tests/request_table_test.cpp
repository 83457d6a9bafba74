#include "request_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "dns_test_support.h"
#include "dns_tick.h"
#include "tavrin/wire_values.h"

namespace {

using dns::CDnsRequestTable;
using dns::DroppedRequests;
using dns::InsertResult;

// Starts 1000 ms before 2^32: a 32-bit tick would wrap inside every lifetime.
constexpr uint64_t kStart = (uint64_t{1} << 32) - 1000;

TEST(RequestTable, OneRequestAndOneDeadlinePerIdWhateverTheRetries) {
    CDnsRequestTable table;
    DroppedRequests dropped;
    auto a = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 7);
    EXPECT_EQ(table.Insert(7, a.get(), kStart, true, &dropped), InsertResult::Added);
    EXPECT_EQ(table.Insert(7, a.get(), kStart + 10, true, &dropped), InsertResult::Kept);
    EXPECT_EQ(table.DeadlineOf(7), kStart + dns::kRequestLifetimeMs);  // a retry neither adds nor moves it
    EXPECT_EQ(table.RequestCount(), 1u);
    EXPECT_EQ(table.DeadlineCount(), 1u);

    // The UDP handler's way: no record at the insert, one after the first send, none added by a retry.
    auto b = dnstest::MakeHostInfo("b.test", VESK_AF_INET, 8);
    table.Insert(8, b.get(), kStart, false, &dropped);
    EXPECT_EQ(table.DeadlineCount(), 1u);
    for (int send = 0; send < 3; ++send) EXPECT_TRUE(table.AddDeadline(8));
    EXPECT_EQ(table.DeadlineCount(), 2u);
    EXPECT_FALSE(table.AddDeadline(9));

    // A removal takes its deadline with it: no record outlives its request.
    EXPECT_EQ(table.Take(8).get(), b.get());
    EXPECT_EQ(table.DeadlineCount(), 1u);
    EXPECT_EQ(table.Take(8).get(), nullptr);
    // A later look-up under the same id is not expired by anything the first one left.
    auto c = dnstest::MakeHostInfo("c.test", VESK_AF_INET, 8);
    table.Insert(8, c.get(), kStart + 5000, true, &dropped);
    EXPECT_EQ(table.Sweep(kStart + dns::kRequestLifetimeMs, dns::kSweepLimit, &dropped), 1u);  // only id 7
    EXPECT_EQ(table.Find(8), c.get());
    EXPECT_EQ(table.Find(7), nullptr);
    EXPECT_TRUE(dropped.size() == 1 && dropped[0].get() == a.get());
}

TEST(RequestTable, AnIdTakenAgainByAnotherLookupReplacesTheOldOne) {
    CDnsRequestTable table;
    DroppedRequests dropped;
    auto old = dnstest::MakeHostInfo("old.test", VESK_AF_INET, 5);
    auto fresh = dnstest::MakeHostInfo("new.test", VESK_AF_INET, 5);
    table.Insert(5, old.get(), kStart, true, &dropped);
    EXPECT_EQ(table.Insert(5, fresh.get(), kStart + 5500, true, &dropped), InsertResult::Replaced);
    EXPECT_EQ(table.Find(5), fresh.get());
    EXPECT_EQ(table.DeadlineOf(5), kStart + 5500 + dns::kRequestLifetimeMs);
    EXPECT_EQ(table.DeadlineCount(), 1u);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].get(), old.get());
    // The old deadline passes: the new request stays.
    EXPECT_EQ(table.Sweep(kStart + dns::kRequestLifetimeMs + 1, dns::kSweepLimit, &dropped), 0u);
    EXPECT_EQ(table.Find(5), fresh.get());
    // An answer read for the old look-up never takes the new one.
    EXPECT_EQ(table.Take(5, old.get()).get(), nullptr);
    EXPECT_EQ(table.Take(5, fresh.get()).get(), fresh.get());
    EXPECT_EQ(table.DeadlineCount(), 0u);
}

TEST(RequestTable, SweepsExpireAtTheDeadlineAtMostALimitAtATime) {
    CDnsRequestTable table;
    DroppedRequests dropped;
    auto data = dnstest::MakeHostInfo("a.test", VESK_AF_INET, 1);
    // 1500 requests a millisecond apart, one that lives longer, one without a record yet.
    for (uint16_t id = 1; id <= 1500; ++id) table.Insert(id, data.get(), kStart + id, true, &dropped);
    table.Insert(2000, data.get(), kStart + 100000, true, &dropped);
    table.Insert(3000, data.get(), kStart, false, &dropped);
    EXPECT_EQ(table.Sweep(kStart + dns::kRequestLifetimeMs, dns::kSweepLimit, &dropped), 0u);  // never early
    EXPECT_EQ(table.Sweep(kStart + dns::kRequestLifetimeMs + 1, dns::kSweepLimit, &dropped), 1u);
    EXPECT_EQ(table.Find(1), nullptr);
    EXPECT_NE(table.Find(2), nullptr);
    const uint64_t late = kStart + dns::kRequestLifetimeMs + 1500;
    EXPECT_EQ(table.Sweep(late, dns::kSweepLimit, &dropped), dns::kSweepLimit);
    EXPECT_EQ(table.Sweep(late, dns::kSweepLimit, &dropped), 499u);
    EXPECT_EQ(table.RequestCount(), 2u);
    EXPECT_EQ(table.DeadlineCount(), 1u);
    // At or past the latest deadline both tables go at once, the request without a record too.
    EXPECT_EQ(table.Sweep(kStart + 100000 + dns::kRequestLifetimeMs, dns::kSweepLimit, &dropped), 2u);
    EXPECT_EQ(table.RequestCount(), 0u);
    EXPECT_EQ(table.DeadlineCount(), 0u);
    EXPECT_EQ(dropped.size(), 1502u);
    EXPECT_EQ(table.Sweep(UINT64_MAX, dns::kSweepLimit, &dropped), 0u);  // empty: nothing
}

}  // namespace
