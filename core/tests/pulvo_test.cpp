#include "memory/pulvo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tavrin/results.h"

using common::mem::CPulvo;
using common::mem::HeapHooks;
using common::mem::PulvoClassInfo;

namespace {

// A C heap that counts its calls and can be told to fail.
struct CountingHeap {
    static inline std::atomic<int> allocations{0};
    static inline std::atomic<int> releases{0};
    static inline std::atomic<bool> fail{false};
    static inline std::set<void*>* freed = nullptr;

    static void* Allocate(size_t bytes) noexcept {
        if (fail) return nullptr;
        ++allocations;
        return std::malloc(bytes);
    }
    static void Release(void* block) noexcept {
        ++releases;
        if (freed != nullptr) freed->insert(block);
        std::free(block);
    }
    static constexpr HeapHooks kHooks{&Allocate, &Release};
};

class PulvoTest : public ::testing::Test {
protected:
    void SetUp() override {
        CountingHeap::allocations = 0;
        CountingHeap::releases = 0;
        CountingHeap::fail = false;
        CountingHeap::freed = &m_freed;
    }
    void TearDown() override { CountingHeap::freed = nullptr; }

    // The engine prints its statistics when destroyed; tests that do not read them keep them quiet.
    static void Destroy(std::unique_ptr<CPulvo>& engine) {
        testing::internal::CaptureStdout();
        engine.reset();
        testing::internal::GetCapturedStdout();
    }

    std::set<void*> m_freed;
};

TEST_F(PulvoTest, RequestsMapToSizeClasses) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    struct Case {
        uint32_t wanted;
        uint32_t blockSize;
    };
    // Order matters: 72 finds the class made by 100, 64 is too far from it and makes its own.
    const Case cases[] = {{0, 16}, {1, 16}, {8, 16}, {9, 32}, {20, 32}, {100, 112}, {72, 112}, {64, 72}};
    std::vector<void*> blocks;
    for (const Case& c : cases) {
        uint32_t usable = 12345;
        void* block = engine->Acquire(c.wanted, &usable);
        ASSERT_NE(block, nullptr) << c.wanted;
        EXPECT_EQ(usable, c.blockSize - 8) << c.wanted;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
        blocks.push_back(block);
    }
    const std::vector<PulvoClassInfo> classes = {{16, 0, 0}, {32, 0, 0}, {72, 0, 0}, {112, 0, 0}};
    EXPECT_EQ(engine->Classes(), classes);

    // A block size that does not fit 32 bits gives nothing and counts nothing.
    const auto before = engine->Statistics();
    const int allocationsBefore = CountingHeap::allocations;
    for (uint32_t wanted : {0xFFFFFFF1u, 0xFFFFFFFFu}) {
        uint32_t usable = 1;
        EXPECT_EQ(engine->Acquire(wanted, &usable), nullptr);
        EXPECT_EQ(usable, 0u);
    }
    const auto after = engine->Statistics();
    EXPECT_EQ(after.acquires, before.acquires);
    EXPECT_EQ(after.bytesHeld, before.bytesHeld);
    EXPECT_EQ(CountingHeap::allocations, allocationsBefore);
    EXPECT_EQ(engine->Classes(), classes);

    for (void* block : blocks) engine->Release(block);
    Destroy(engine);
}

TEST_F(PulvoTest, ReleasedBlockIsServedAgain) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    uint32_t usable = 0;
    void* first = engine->Acquire(300, &usable);
    engine->Release(first);
    void* again = engine->Acquire(300, &usable);
    EXPECT_EQ(again, first);
    const auto stats = engine->Statistics();
    EXPECT_EQ(stats.acquires, 2u);
    EXPECT_EQ(stats.served, 1u);
    EXPECT_EQ(stats.pooled, 1u);
    EXPECT_EQ(CountingHeap::allocations, 1);
    engine->Release(again);
    Destroy(engine);
    EXPECT_EQ(CountingHeap::releases, 1);
}

TEST_F(PulvoTest, IdleLimitSendsSurplusToHeap) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    ASSERT_EQ(engine->SetMaxMemSize(0, 100, 2 * 112), S_OK);
    void* blocks[3];
    uint32_t usable = 0;
    for (void*& block : blocks) block = engine->Acquire(100, &usable);
    for (void* block : blocks) engine->Release(block);
    EXPECT_EQ(CountingHeap::releases, 1);
    EXPECT_EQ(m_freed.count(static_cast<char*>(blocks[2]) - 8), 1u);
    const auto stats = engine->Statistics();
    EXPECT_EQ(stats.bytesHeld, 2u * 112);
    EXPECT_EQ(stats.pooled, 2u);
    EXPECT_EQ(stats.releases, 3u);
    EXPECT_EQ(engine->Classes()[2], (PulvoClassInfo{112, 2, 2}));
    Destroy(engine);
    EXPECT_EQ(CountingHeap::releases, 3);
}

TEST_F(PulvoTest, ByteLimitSendsReleasesToHeap) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    ASSERT_EQ(engine->SetMaxMemSize(0, 0, 64), S_OK);
    EXPECT_EQ(engine->Statistics().byteLimit, 64u);
    void* blocks[3];
    uint32_t usable = 0;
    for (void*& block : blocks) block = engine->Acquire(20, &usable);
    EXPECT_EQ(engine->Statistics().bytesHeld, 96u);
    // 96 and 64 held: at the limit, so to the heap; at 32 the third is kept.
    for (void* block : blocks) engine->Release(block);
    EXPECT_EQ(CountingHeap::releases, 2);
    EXPECT_EQ(engine->Statistics().bytesHeld, 32u);
    EXPECT_EQ(engine->Statistics().pooled, 1u);
    Destroy(engine);
}

TEST_F(PulvoTest, FailedHeapLeavesCountsAsTheyWere) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    uint32_t usable = 0;
    void* kept = engine->Acquire(40, &usable);
    const auto before = engine->Statistics();
    const auto classesBefore = engine->Classes();

    CountingHeap::fail = true;
    usable = 7;
    EXPECT_EQ(engine->Acquire(40, &usable), nullptr);
    EXPECT_EQ(usable, 0u);
    EXPECT_EQ(engine->Statistics().bytesHeld, before.bytesHeld);
    // A chunk that cannot be made changes nothing either.
    EXPECT_EQ(engine->SetMaxMemSize(0, 4096, 65536 | (uint64_t{1} << 63)), E_OUTOFMEMORY);
    EXPECT_EQ(engine->Classes(), classesBefore);
    EXPECT_EQ(engine->Statistics().bytesHeld, before.bytesHeld);
    CountingHeap::fail = false;

    // A block size that wraps is refused.
    EXPECT_EQ(engine->SetMaxMemSize(0, 0xFFFFFFF1u, 1 | (uint64_t{1} << 63)), E_INVALIDARG);
    EXPECT_EQ(engine->Classes(), classesBefore);

    // The pool still works, and held bytes drop back to zero once the block goes to the heap.
    ASSERT_EQ(engine->SetMaxMemSize(0, 0, 1), S_OK);
    engine->Release(kept);
    EXPECT_EQ(engine->Statistics().bytesHeld, 0u);
    Destroy(engine);
}

TEST_F(PulvoTest, ChunkReservesBlocksThatStayInThePool) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    ASSERT_EQ(engine->SetMaxMemSize(0, 4096, 65536 | (uint64_t{1} << 63)), S_OK);
    EXPECT_EQ(engine->Classes()[2], (PulvoClassInfo{4104, 15, 15}));
    EXPECT_EQ(engine->Statistics().bytesHeld, 15u * 4104);
    EXPECT_EQ(CountingHeap::allocations, 1);

    std::vector<void*> blocks;
    uint32_t usable = 0;
    for (int i = 0; i < 16; ++i) blocks.push_back(engine->Acquire(4096, &usable));
    EXPECT_EQ(usable, 4096u);
    EXPECT_EQ(engine->Statistics().served, 15u);
    EXPECT_EQ(CountingHeap::allocations, 2);
    // The chunk's blocks lie in it, one after another.
    const char* base = static_cast<char*>(blocks[0]) - 8;
    for (int i = 0; i < 15; ++i) EXPECT_EQ(static_cast<char*>(blocks[i]) - 8, base + i * 4104);

    for (void* block : blocks) engine->Release(block);
    // The chunk refilled the class to its limit, so only the single block went to the heap.
    EXPECT_EQ(CountingHeap::releases, 1);
    EXPECT_EQ(m_freed.count(static_cast<char*>(blocks[15]) - 8), 1u);
    EXPECT_EQ(engine->Classes()[2], (PulvoClassInfo{4104, 15, 15}));
    Destroy(engine);
    EXPECT_EQ(m_freed.count(const_cast<char*>(base)), 1u);
    EXPECT_EQ(CountingHeap::releases, 2);
}

TEST_F(PulvoTest, LimitWithoutChunkAndByteLimit) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    ASSERT_EQ(engine->SetMaxMemSize(0, 4096, 65536), S_OK);
    EXPECT_EQ(engine->Classes()[2], (PulvoClassInfo{4104, 0, 15}));
    // Fewer bytes than one block still allow one.
    ASSERT_EQ(engine->SetMaxMemSize(0, 4096, 100), S_OK);
    EXPECT_EQ(engine->Classes()[2], (PulvoClassInfo{4104, 0, 1}));
    // Only the low 32 bits count.
    ASSERT_EQ(engine->SetMaxMemSize(0, 8, (uint64_t{1} << 32) | 64), S_OK);
    EXPECT_EQ(engine->Classes()[0], (PulvoClassInfo{16, 0, 4}));
    // A per-thread request changes nothing.
    ASSERT_EQ(engine->SetMaxMemSize(1, 0, 12345), S_OK);
    ASSERT_EQ(engine->SetMaxMemSize(1, 4096, 1 | (uint64_t{1} << 63)), S_OK);
    EXPECT_EQ(engine->Statistics().byteLimit, 0u);
    EXPECT_EQ(engine->Classes().size(), 3u);
    EXPECT_EQ(CountingHeap::allocations, 0);
    Destroy(engine);
}

TEST_F(PulvoTest, QuietPoolPrintsEmptyStatistics) {
    auto engine = std::make_unique<CPulvo>();
    testing::internal::CaptureStdout();
    engine.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nprint acquire: 0[0.00%], release: 0[0.00%]\n"
              "[   16]idle:  0, imax: 0\n"
              "[   32]idle:  0, imax: 0\n");
}

TEST_F(PulvoTest, StatisticsAfterTraffic) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    uint32_t usable = 0;
    ASSERT_EQ(engine->SetMaxMemSize(0, 24, 32), S_OK);  // class 32 keeps one idle block
    void* a = engine->Acquire(20, &usable);
    engine->Release(a);                               // kept
    void* b = engine->Acquire(20, &usable);           // served
    void* c = engine->Acquire(20, &usable);           // new
    void* d = engine->Acquire(100, &usable);          // new class 112
    void* e = engine->Acquire(5000, &usable);         // new class 5008
    engine->Release(b);                               // kept
    engine->Release(c);                               // class at its limit: to the heap
    engine->Release(d);                               // kept
    engine->Release(e);                               // kept
    engine->Release(engine->Acquire(5000, &usable));  // served, kept
    testing::internal::CaptureStdout();
    engine.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nprint acquire: 6[33.33%], release: 6[83.33%]\n"
              "[   16]idle:  0, imax: 0\n"
              "[   32]idle:  1, imax: 1\n"
              "[  112]idle:  1, imax: 0\n"
              "[ 5008]idle:  1, imax: 0\n");
    EXPECT_EQ(CountingHeap::allocations, CountingHeap::releases);
}

TEST_F(PulvoTest, BlocksFreedOnOtherThreadsAreReusedWithoutLoss) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    constexpr int kBlocks = 64;
    constexpr int kRounds = 4;
    std::vector<void*> blocks(kBlocks);
    uint32_t usable = 0;
    for (void*& block : blocks) block = engine->Acquire(56, &usable);  // class 64
    // Each round a new thread frees what the last one took, then takes as many again: after the first
    // round every block comes from the idle lists, whoever freed it.
    for (int round = 0; round < kRounds; ++round) {
        std::thread([&] {
            for (void* block : blocks) engine->Release(block);
            std::set<void*> taken;
            for (void*& block : blocks) {
                block = engine->Acquire(56, &usable);
                taken.insert(block);
            }
            EXPECT_EQ(taken.size(), static_cast<size_t>(kBlocks));
        }).join();
    }
    EXPECT_EQ(CountingHeap::allocations, kBlocks);
    auto stats = engine->Statistics();
    EXPECT_EQ(stats.acquires, static_cast<uint64_t>(kBlocks * (kRounds + 1)));
    EXPECT_EQ(stats.served, static_cast<uint64_t>(kBlocks * kRounds));
    EXPECT_EQ(stats.releases, stats.pooled);
    EXPECT_EQ(stats.releases, static_cast<uint64_t>(kBlocks * kRounds));
    EXPECT_EQ(stats.bytesHeld, 64u * kBlocks);
    std::thread([&] {
        for (void* block : blocks) engine->Release(block);
    }).join();  // the freeing thread has ended: its blocks stay with the pool
    EXPECT_EQ(engine->Classes()[2], (PulvoClassInfo{64, kBlocks, 0}));
    EXPECT_EQ(engine->Statistics().pooled, static_cast<uint64_t>(kBlocks * (kRounds + 1)));
    Destroy(engine);
    EXPECT_EQ(CountingHeap::releases, kBlocks);  // nothing leaked
}

// Threads pass blocks of several classes around a ring, each freeing what its neighbour took; every thread
// ends before the checks, so whatever it kept for reuse must be back in the pool's counts.
TEST_F(PulvoTest, BlocksPassedBetweenThreadsBalanceOnceTheThreadsEnd) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    constexpr int kPerRound = 48;
    constexpr uint32_t kSizes[] = {56, 1500, 16384, 60000};
    struct Mailbox {
        std::mutex mutex;
        std::vector<void*> blocks;
    };
    Mailbox boxes[kThreads];
    // Rounds in step: every thread has passed its blocks on before any takes its own, whatever the load.
    std::barrier passed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            uint32_t usable = 0;
            for (int round = 0; round < kRounds; ++round) {
                std::vector<void*> made;
                for (int i = 0; i < kPerRound; ++i) {
                    void* block = engine->Acquire(kSizes[(round + i) % std::size(kSizes)], &usable);
                    if (block == nullptr) {
                        ADD_FAILURE() << "no block";  // never leave the round: the others wait for us
                        continue;
                    }
                    std::memset(block, t, usable);
                    made.push_back(block);
                }
                {
                    std::lock_guard lock(boxes[(t + 1) % kThreads].mutex);
                    auto& next = boxes[(t + 1) % kThreads].blocks;
                    next.insert(next.end(), made.begin(), made.end());
                }
                passed.arrive_and_wait();
                std::vector<void*> mine;
                {
                    std::lock_guard lock(boxes[t].mutex);
                    mine.swap(boxes[t].blocks);
                }
                for (void* block : mine) engine->Release(block);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (Mailbox& box : boxes) {
        for (void* block : box.blocks) engine->Release(block);
    }

    constexpr uint64_t kTotal = uint64_t{kThreads} * kRounds * kPerRound;
    const auto stats = engine->Statistics();
    EXPECT_EQ(stats.acquires, kTotal);
    EXPECT_EQ(stats.releases, kTotal);
    EXPECT_EQ(stats.pooled, kTotal);
    EXPECT_EQ(stats.served + static_cast<uint64_t>(CountingHeap::allocations), kTotal);
    // Blocks come back round: far fewer are made than taken.
    EXPECT_LT(static_cast<uint64_t>(CountingHeap::allocations), kTotal / 4);
    // Every block made is idle again, in the class it was made for.
    uint64_t idleBlocks = 0;
    uint64_t idleBytes = 0;
    for (const PulvoClassInfo& info : engine->Classes()) {
        idleBlocks += info.idle;
        idleBytes += uint64_t{info.idle} * info.size;
    }
    EXPECT_EQ(idleBlocks, static_cast<uint64_t>(CountingHeap::allocations));
    EXPECT_EQ(idleBytes, stats.bytesHeld);
    Destroy(engine);
    EXPECT_EQ(CountingHeap::releases, CountingHeap::allocations);
}

// A thread that keeps idle blocks of a pool outlives the pool, then uses another one made where the first
// was.
TEST_F(PulvoTest, PoolMayEndBeforeAThreadThatKeptItsBlocks) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0;
    auto waitFor = [&](int wanted) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return step >= wanted; });
    };
    auto moveTo = [&](int next) {
        std::lock_guard lock(mutex);
        step = next;
        changed.notify_all();
    };
    constexpr int kBlocks = 10;
    auto churn = [&](CPulvo& pool) {
        std::vector<void*> blocks;
        uint32_t usable = 0;
        for (int i = 0; i < kBlocks; ++i) blocks.push_back(pool.Acquire(56, &usable));
        for (void* block : blocks) pool.Release(block);
    };
    std::thread worker([&] {
        churn(*engine);
        moveTo(1);
        waitFor(2);
        churn(*engine);
    });
    waitFor(1);
    testing::internal::CaptureStdout();
    engine.reset();
    const std::string report = testing::internal::GetCapturedStdout();
    EXPECT_NE(report.find("print acquire: 10[0.00%], release: 10[100.00%]"), std::string::npos) << report;
    EXPECT_NE(report.find("[   64]idle: 10, imax: 0"), std::string::npos) << report;
    EXPECT_EQ(CountingHeap::releases, kBlocks);

    engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    moveTo(2);
    worker.join();
    EXPECT_EQ(engine->Classes()[2], (PulvoClassInfo{64, kBlocks, 0}));
    const auto stats = engine->Statistics();
    EXPECT_EQ(stats.acquires, static_cast<uint64_t>(kBlocks));
    EXPECT_EQ(stats.pooled, static_cast<uint64_t>(kBlocks));
    Destroy(engine);
    EXPECT_EQ(CountingHeap::releases, 2 * kBlocks);
    EXPECT_EQ(CountingHeap::allocations, 2 * kBlocks);
}

TEST_F(PulvoTest, NullHeaderAndNullBlockAreLeftAlone) {
    auto engine = std::make_unique<CPulvo>(0, CountingHeap::kHooks);
    engine->Release(nullptr);
    uint64_t foreign[2] = {0, 0};
    engine->Release(&foreign[1]);
    EXPECT_EQ(engine->Statistics().releases, 0u);
    EXPECT_EQ(CountingHeap::releases, 0);
    Destroy(engine);
}

}  // namespace
