/*
 * Checks the rules that callers of a two-faced object rely on: one identity, one reference count
 * and clean answers to failed queries. Each test creates the object through one face, reaches the
 * other by QueryInterface and follows the count to zero. The last tests put the counting under
 * contention from several threads.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tavrin/sdk/interface_ptr.h"
#include "test_objects.h"

namespace {

using testobj::CTwoFaces;

// The caller owns the one reference returned and must release it.
IStringSetter* MakeTwoFaces() {
    IStringSetter* p = nullptr;
    EXPECT_EQ(vesksdk::CreateObject<CTwoFaces>(&p), S_OK);
    return p;
}

TEST(Objects, UnknownIsTheSameFromEveryFace) {
    IStringSetter* setter = MakeTwoFaces();
    IVeskMessageEvents* events = nullptr;
    ASSERT_EQ(setter->QueryInterface(IID_IVeskMessageEvents, reinterpret_cast<void**>(&events)), S_OK);
    // The faces sit at different addresses, so the equal IUnknown pointers below are a real
    // result.
    ASSERT_NE(static_cast<void*>(events), static_cast<void*>(setter));

    IUnknown* a = nullptr;
    IUnknown* b = nullptr;
    ASSERT_EQ(setter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(events->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_EQ(a, b);
    EXPECT_EQ(static_cast<void*>(a), static_cast<void*>(setter));  // the first face answers for IUnknown

    a->Release();
    b->Release();
    events->Release();
    EXPECT_EQ(setter->Release(), 0u);
}

TEST(Objects, UnknownIidsAndNullOutParameter) {
    IStringSetter* setter = MakeTwoFaces();
    // Differs from a supported IID only in its last byte, so a partial comparison would wrongly
    // accept it.
    IID lastByte = IID_IStringSetter;
    lastByte.Data4[7] ^= 1;
    for (const IID* iid : {&IID_IBuffer, static_cast<const IID*>(&lastByte)}) {
        // Starts non-null to prove that a failed query clears the pointer.
        void* out = reinterpret_cast<void*>(0x1234);
        EXPECT_EQ(setter->QueryInterface(*iid, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(setter->QueryInterface(IID_IStringSetter, nullptr), E_POINTER);
    setter->Release();
}

TEST(Objects, OneCountBehindAllFaces) {
    const int before = testobj::g_destroyed.load();
    IStringSetter* setter = MakeTwoFaces();
    IVeskMessageEvents* events = nullptr;
    ASSERT_EQ(setter->QueryInterface(IID_IVeskMessageEvents, reinterpret_cast<void**>(&events)), S_OK);
    // Creation gave 1 and the query 2, so this returns 3; releases through either face count down
    // the same number.
    EXPECT_EQ(events->AddRef(), 3u);
    EXPECT_EQ(setter->Release(), 2u);
    EXPECT_EQ(setter->Release(), 1u);
    EXPECT_EQ(testobj::g_destroyed.load(), before);
    EXPECT_EQ(events->Release(), 0u);
    EXPECT_EQ(testobj::g_destroyed.load(), before + 1);
}

TEST(Objects, ConcurrentCountsDestroyOnce) {
    const int before = testobj::g_destroyed.load();
    IStringSetter* setter = MakeTwoFaces();
    setter->AddRef();  // two references for the final race
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread adds before it releases, so the count never falls below the two references
        // held outside.
        threads.emplace_back([setter] {
            for (int i = 0; i < 100000; ++i) {
                setter->AddRef();
                setter->Release();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(testobj::g_destroyed.load(), before);

    // Whichever release comes second must destroy the object, and only that one.
    std::thread last1([setter] { setter->Release(); });
    std::thread last2([setter] { setter->Release(); });
    last1.join();
    last2.join();
    EXPECT_EQ(testobj::g_destroyed.load(), before + 1);
}

TEST(Objects, InterlockedHelpersOnBareCounter) {
    uint32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < 10000; ++i) vesksdk::InterlockedIncrement32(counter);
        });
    }
    for (auto& t : threads) t.join();
    // 4 * 10000; a lost update would leave less.
    EXPECT_EQ(counter, 40000u);
    EXPECT_EQ(vesksdk::InterlockedDecrement32(counter), 39999u);
}

}  // namespace
