/*
 * Drives a memory pool through its messages: MSG_REQUEST passes the addresses of a size and of a
 * pointer to fill, and MSG_STATE gives a block back. Reuse, limits and balanced counts are read
 * from the engine behind the pool. CreateBuffer is tested with an inner sink that either supplies
 * the buffer or declines. A pool prints its statistics when it is destroyed, so the tests drop the
 * last reference while stdout is captured.
 */
#include "memory/memory_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tavrin/codes.h"

namespace {

// Keeps the destruction statistics of a pool out of the test output.
void ReleaseQuietly(IUnknown* object) {
    testing::internal::CaptureStdout();
    object->Release();
    testing::internal::GetCapturedStdout();
}

CInterfacePtr<IMemoryPool> NewPool(IVeskMessageEvents* inner = nullptr) {
    CInterfacePtr<IMemoryPool> pool;
    EXPECT_EQ(vesksdk::CreateObject<mabrin::CMemoryPool>(pool.put(), inner), S_OK);
    return pool;
}

// Only the address of this buffer matters to the tests; its methods return fixed codes and keep no
// state.
class CFakeBuffer final : public vesksdk::CComObject<CFakeBuffer, vesksdk::CMultiThreadModelObject, IBuffer> {
public:
    HRESULT GetHandle(void**, uint64_t*) noexcept override { return E_NOTIMPL; }
    HRESULT Attach(void*, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Write(const void*, uint32_t, uint32_t, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT GetData(void**, uint32_t*) noexcept override { return E_POINTER; }
    HRESULT GetOffset(uint32_t*) noexcept override { return E_NOTIMPL; }
    HRESULT SetOffset(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT AddOffset(int32_t) noexcept override { return E_NOTIMPL; }
    HRESULT GetObject(uint32_t, void**) noexcept override { return 1; }
    HRESULT SetObject(uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT ClearObjects() noexcept override { return 1; }
};

// An inner pool that makes buffers, or declines when told to.
class CInnerSink final
    : public vesksdk::CComObject<CInnerSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    explicit CInnerSink(bool answer) : m_answer(answer) {}
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        // The arguments are stored before the sink decides, so a test can also see what a
        // declining sink was asked.
        m_message = message;
        m_lparam1 = lparam1;
        m_lparam2 = lparam2;
        if (!m_answer) return E_NOTIMPL;
        IBuffer* buffer = nullptr;
        vesksdk::CreateObject<CFakeBuffer>(&buffer);
        // Only the address is kept, for comparison. The reference goes to the caller through
        // object, and the caller releases it.
        m_made = buffer;
        *reinterpret_cast<IBuffer**>(object) = buffer;
        return S_OK;
    }

    bool m_answer;
    uint32_t m_message = 0;
    uint64_t m_lparam1 = 0;
    // Starts at 1 so that the 0 expected later must come from the call.
    uint64_t m_lparam2 = 1;
    IBuffer* m_made = nullptr;
};

TEST(MemoryPoolTest, AnswersItsInterfacesOnly) {
    auto pool = NewPool();
    void* face = nullptr;
    EXPECT_EQ(pool->QueryInterface(IID_IMemoryPool, &face), S_OK);
    EXPECT_EQ(face, pool.get());
    // Each successful query adds a reference. It is given back at once, so that ReleaseQuietly
    // really drops the last one.
    static_cast<IUnknown*>(face)->Release();
    EXPECT_EQ(pool->QueryInterface(IID_IVeskMessageEvents, &face), S_OK);
    EXPECT_EQ(face, static_cast<IVeskMessageEvents*>(pool.get()));
    static_cast<IUnknown*>(face)->Release();
    EXPECT_EQ(pool->QueryInterface(IID_IUnknown, &face), S_OK);
    static_cast<IUnknown*>(face)->Release();
    EXPECT_EQ(pool->QueryInterface(IID_IBuffer, &face), E_NOINTERFACE);
    // face still held the pointer of the previous query, so null here shows that a failed query
    // clears it.
    EXPECT_EQ(face, nullptr);
    ReleaseQuietly(pool.Detach());
}

TEST(MemoryPoolTest, MessagesAllocateAndRelease) {
    auto pool = NewPool();
    uint32_t size = 100;
    void* block = nullptr;
    ASSERT_EQ(pool->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(&size),
                              reinterpret_cast<uint64_t>(&block), nullptr),
              S_OK);
    ASSERT_NE(block, nullptr);
    // The pool writes the usable size back: a request for 100 bytes reports 104. Filling all 104
    // checks that the extra bytes belong to the block too.
    EXPECT_EQ(size, 104u);
    std::memset(block, 0xA5, size);
    EXPECT_EQ(pool->OnMessage(MSG_STATE, 0, reinterpret_cast<uint64_t>(block), nullptr), S_OK);

    // The block comes back for the same request.
    void* again = nullptr;
    // The first request overwrote size with 104, so it is set back to ask for the same amount
    // again.
    size = 100;
    ASSERT_EQ(pool->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(&size),
                              reinterpret_cast<uint64_t>(&again), nullptr),
              S_OK);
    EXPECT_EQ(again, block);
    EXPECT_EQ(pool->OnMessage(MSG_STATE, 0, reinterpret_cast<uint64_t>(again), nullptr), S_OK);

    EXPECT_EQ(pool->OnMessage(MSG_REQUEST, 0, reinterpret_cast<uint64_t>(&block), nullptr), E_INVALIDARG);
    EXPECT_EQ(pool->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(&size), 0, nullptr), E_INVALIDARG);
    // Giving back a null block is accepted and changes nothing, so a caller need not test for it.
    EXPECT_EQ(pool->OnMessage(MSG_STATE, 0, 0, nullptr), S_OK);
    for (uint32_t message : {0u, 1u, MSG_TIMER, MSG_IOCOMPLETE, MSG_EXECUTE}) {
        EXPECT_EQ(pool->OnMessage(message, reinterpret_cast<uint64_t>(&size),
                                  reinterpret_cast<uint64_t>(&block), nullptr),
                  E_NOTIMPL)
            << message;
    }

    testing::internal::CaptureStdout();
    pool = nullptr;
    const std::string printed = testing::internal::GetCapturedStdout();
    // Two requests were served, one of them with a returned block, which makes 50%; both releases
    // count, which makes 100%. The refused requests and the null release add nothing. rfind with
    // position 0 only accepts the text at the very start.
    EXPECT_EQ(printed.rfind("\nprint acquire: 2[50.00%], release: 2[100.00%]\n", 0), 0u) << printed;
}

TEST(MemoryPoolTest, SetMaxMemSizeTunesTheEngine) {
    auto pool = NewPool();
    auto* engine = &static_cast<mabrin::CMemoryPool*>(pool.get())->Engine();
    EXPECT_EQ(engine->Statistics().byteLimit, common::mem::CPulvo::kCoreByteLimit);
    EXPECT_EQ(pool->SetMaxMemSize(0, 4096, 65536 | (uint64_t{1} << 63)), S_OK);
    // Fifteen blocks of 4104 bytes take 61560 and fit in 65536; a sixteenth would need 65664. The
    // top bit of the third argument does not count toward the amount, or the number would be far
    // larger.
    EXPECT_EQ(engine->Classes().back(), (common::mem::PulvoClassInfo{4104, 15, 15}));
    // With 0 as the second argument, the third sets the byte limit of the whole engine instead of
    // tuning a block class.
    EXPECT_EQ(pool->SetMaxMemSize(0, 0, 1 << 20), S_OK);
    EXPECT_EQ(engine->Statistics().byteLimit, 1u << 20);
    ReleaseQuietly(pool.Detach());

    CInterfacePtr<IMemoryPool> limited;
    ASSERT_EQ(vesksdk::CreateObject<mabrin::CMemoryPool>(limited.put(), nullptr, 4096), S_OK);
    // The limit can also be given at construction, where it replaces the default checked at the
    // start of this test.
    EXPECT_EQ(static_cast<mabrin::CMemoryPool*>(limited.get())->Engine().Statistics().byteLimit, 4096u);
    ReleaseQuietly(limited.Detach());
}

TEST(MemoryPoolTest, CreateBufferAsksTheInnerPoolFirst) {
    auto pool = NewPool();
    EXPECT_EQ(pool->CreateBuffer(nullptr), E_INVALIDARG);
    IBuffer* buffer = reinterpret_cast<IBuffer*>(1);
    // Without an inner pool the buffer is a plain one over this pool.
    ASSERT_EQ(pool->CreateBuffer(&buffer), S_OK);
    ASSERT_NE(buffer, nullptr);
    buffer->Release();
    buffer = nullptr;
    ReleaseQuietly(pool.Detach());

    CInterfacePtr<CInnerSink> answering(new CInnerSink(true));
    pool = NewPool(answering.get());
    ASSERT_EQ(pool->CreateBuffer(&buffer), S_OK);
    // The inner sink's buffer is passed on as it is, without a wrapper. The request carries the
    // asking pool in the first parameter and 0 in the second, and the buffer comes back through
    // the object argument.
    EXPECT_EQ(buffer, answering->m_made);
    EXPECT_EQ(answering->m_message, MSG_REQUEST);
    EXPECT_EQ(answering->m_lparam1, reinterpret_cast<uint64_t>(pool.get()));
    EXPECT_EQ(answering->m_lparam2, 0u);
    buffer->Release();
    ReleaseQuietly(pool.Detach());

    CInterfacePtr<CInnerSink> declining(new CInnerSink(false));
    pool = NewPool(declining.get());
    // A declining inner pool leaves the plain buffer to this pool.
    ASSERT_EQ(pool->CreateBuffer(&buffer), S_OK);
    ASSERT_NE(buffer, nullptr);
    buffer->Release();
    // The plain buffer alone would not show that the sink was asked at all; the recorded message
    // does.
    EXPECT_EQ(declining->m_message, MSG_REQUEST);
    ReleaseQuietly(pool.Detach());
}

// Each thread hands every third block to its neighbour, which releases it.
TEST(MemoryPoolTest, ThreadsShareOnePool) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 3000;
    struct Mailbox {
        std::mutex lock;
        std::vector<std::pair<void*, uint32_t>> blocks;
    };
    auto pool = NewPool();
    std::vector<Mailbox> mailboxes(kThreads);
    // The mark is the low byte of the block's size, so whoever releases it knows what to expect.
    // If two threads had been given the same memory, one mark would overwrite the other. Every
    // 61st byte is sampled to keep the check cheap.
    const auto release = [&](void* block, uint32_t size, uint8_t mark) {
        const auto* bytes = static_cast<const uint8_t*>(block);
        for (uint32_t i = 0; i < size; i += 61) ASSERT_EQ(bytes[i], mark);
        pool->OnMessage(MSG_STATE, 0, reinterpret_cast<uint64_t>(block), nullptr);
    };
    const auto drain = [&](Mailbox& box) {
        std::vector<std::pair<void*, uint32_t>> taken;
        {
            std::lock_guard guard(box.lock);
            // The list is swapped out under the lock and released after it, so a neighbour can go
            // on delivering while the blocks are checked.
            taken.swap(box.blocks);
        }
        for (auto [block, size] : taken) release(block, size, static_cast<uint8_t>(size));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Seeding with the thread number gives each thread the same sequence of sizes on every
            // run; only the interleaving varies.
            std::mt19937 random(t);
            std::vector<std::pair<void*, uint32_t>> live;
            for (int i = 0; i < kRounds; ++i) {
                // Sizes run from 0 to 4999, and even 0 must yield a block. The request then
                // replaces the value with the usable size, which is what gets filled, checked and
                // stored.
                uint32_t size = random() % 5000;
                void* block = nullptr;
                pool->OnMessage(MSG_REQUEST, reinterpret_cast<uint64_t>(&size),
                                reinterpret_cast<uint64_t>(&block), nullptr);
                ASSERT_NE(block, nullptr);
                std::memset(block, static_cast<uint8_t>(size), size);
                if (i % 3 == 0) {
                    // The neighbour is the next thread, and the modulo closes the ring: thread 7
                    // delivers to mailbox 0.
                    Mailbox& next = mailboxes[(t + 1) % kThreads];
                    std::lock_guard guard(next.lock);
                    next.blocks.emplace_back(block, size);
                } else {
                    live.emplace_back(block, size);
                }
                if (live.size() > 16) {
                    // Once more than 16 blocks are held, a random one goes back, so releases do
                    // not follow the order of the requests.
                    auto [old, oldSize] = live[random() % live.size()];
                    std::erase(live, std::make_pair(old, oldSize));
                    release(old, oldSize, static_cast<uint8_t>(oldSize));
                }
                // Each thread empties only its own mailbox, on every 64th round, which mixes
                // releases of foreign blocks with its own requests.
                if (i % 64 == 0) drain(mailboxes[t]);
            }
            for (auto [block, size] : live) release(block, size, static_cast<uint8_t>(size));
        });
    }
    for (auto& thread : threads) thread.join();
    // A neighbour may deliver after the owner's last drain. Once all threads are joined nothing
    // more can arrive, so this pass returns the rest; without it the release count would fall
    // short.
    for (auto& box : mailboxes) drain(box);

    const auto stats = static_cast<mabrin::CMemoryPool*>(pool.get())->Engine().Statistics();
    // 8 threads with 3000 rounds make 24000 requests, and each block must have come back exactly
    // once, whichever thread released it.
    EXPECT_EQ(stats.acquires, uint64_t{kThreads} * kRounds);
    EXPECT_EQ(stats.releases, stats.acquires);
    ReleaseQuietly(pool.Detach());
}

}  // namespace
