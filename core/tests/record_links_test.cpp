/*
 * Checks how COverlappedex records form chains through Link, which puts its first argument
 * upstream of its second, and how those links come apart through Take and the last Release. Each
 * test builds a small chain from fresh records, tries a change and reads the neighbours back,
 * since the upstream and downstream views of a link must agree.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "operation/overlapped_record.h"

namespace mabrin {
namespace {

// A record with one reference of the test's, dropped at scope exit unless taken.
class Rec {
public:
    // AddRef comes right after construction, so the test's own reference exists before any Link or
    // Take touches the record.
    Rec() : m_record(new COverlappedex()) { m_record->AddRef(); }
    ~Rec() {
        if (m_record != nullptr) m_record->Release();
    }
    Rec(const Rec&) = delete;
    Rec& operator=(const Rec&) = delete;
    COverlappedex* operator->() const { return m_record; }
    COverlappedex* get() const { return m_record; }
    // Gives the reference up early and nulls the pointer, so the destructor does not release a
    // second time; the record must not be reached through this object afterwards.
    void Drop() {
        m_record->Release();
        m_record = nullptr;
    }

private:
    COverlappedex* m_record;
};

TEST(RecordLinks, RefusedLinks) {
    Rec b, a, c, steps;
    ASSERT_TRUE(COverlappedex::Link(b.get(), a.get()));
    EXPECT_FALSE(COverlappedex::Link(b.get(), c.get())) << "a second downstream record";
    EXPECT_FALSE(COverlappedex::Link(a.get(), a.get())) << "a record below itself";
    EXPECT_FALSE(COverlappedex::Link(a.get(), b.get())) << "a loop through an upstream record";
    steps->ChangeFlags2Locked(kRecCallerThreadSteps);
    EXPECT_FALSE(COverlappedex::Link(c.get(), steps.get())) << "a record running steps on its caller";
    c->Close();
    EXPECT_FALSE(COverlappedex::Link(c.get(), steps.get())) << "a closed upstream record";
    EXPECT_EQ(b->DownstreamGlobalLocked(), a.get());
    EXPECT_EQ(a->UpstreamGlobalLocked(), b.get());
    EXPECT_EQ(a->DownstreamGlobalLocked(), nullptr);
    EXPECT_EQ(b->UpstreamGlobalLocked(), nullptr);
}

TEST(RecordLinks, LoopsThroughLongChainsAreRefused) {
    Rec x, b, a;
    ASSERT_TRUE(COverlappedex::Link(x.get(), a.get()));
    ASSERT_TRUE(COverlappedex::Link(b.get(), a.get()));  // b goes between x and a
    EXPECT_FALSE(COverlappedex::Link(a.get(), x.get()));
    EXPECT_FALSE(COverlappedex::Link(a.get(), b.get()));
    // Putting a record that has an upstream record above one that has another would cut one chain loose.
    Rec w, y;
    ASSERT_TRUE(COverlappedex::Link(w.get(), y.get()));
    EXPECT_FALSE(COverlappedex::Link(y.get(), a.get()));
    EXPECT_EQ(a->UpstreamGlobalLocked(), b.get());
    EXPECT_EQ(w->DownstreamGlobalLocked(), y.get());
}

TEST(RecordLinks, LinkingAboveARecordWithAnUpstreamPutsItBetween) {
    Rec x, b, a;
    ASSERT_TRUE(COverlappedex::Link(x.get(), a.get()));
    ASSERT_TRUE(COverlappedex::Link(b.get(), a.get()));
    EXPECT_EQ(x->DownstreamGlobalLocked(), b.get());
    EXPECT_EQ(b->UpstreamGlobalLocked(), x.get());
    EXPECT_EQ(b->DownstreamGlobalLocked(), a.get());
    EXPECT_EQ(a->UpstreamGlobalLocked(), b.get());

    // Take with 2 hands out the upstream record with a reference the caller must release; false
    // leaves the link in place, true also removes it on both sides.
    COverlappedex* taken = a->Take(2, false);
    EXPECT_EQ(taken, b.get());
    taken->Release();
    EXPECT_EQ(a->UpstreamGlobalLocked(), b.get());
    taken = a->Take(2, true);
    EXPECT_EQ(taken, b.get());
    taken->Release();
    EXPECT_EQ(a->UpstreamGlobalLocked(), nullptr);
    EXPECT_EQ(b->DownstreamGlobalLocked(), nullptr);
}

TEST(RecordLinks, ReleasingALinkedRecordUnlinksBothSides) {
    Rec x, b, a;
    ASSERT_TRUE(COverlappedex::Link(x.get(), a.get()));
    ASSERT_TRUE(COverlappedex::Link(b.get(), a.get()));
    // The test holds no other reference to b, and the links do not keep it alive. x and a end up
    // without a neighbour rather than joined to each other.
    b.Drop();
    EXPECT_EQ(x->DownstreamGlobalLocked(), nullptr);
    EXPECT_EQ(a->UpstreamGlobalLocked(), nullptr);
}

// Records dying on one thread while another walks and takes their links: a take never revives a dead one.
TEST(RecordLinks, TakesRacingTheLastReleaseNeverReviveARecord) {
    for (int round = 0; round < 200; ++round) {
        Rec up;
        auto* down = new COverlappedex();
        down->AddRef();
        ASSERT_TRUE(COverlappedex::Link(up.get(), down));
        std::atomic<bool> go{false};
        std::thread taker([&] {
            while (!go.load()) std::this_thread::yield();
            // Here 1 asks for the downstream record. Even rounds unlink while taking, odd rounds
            // leave the link. If the take comes first, this Release is the last one; otherwise
            // Take gives null.
            if (COverlappedex* taken = up->Take(1, round % 2 == 0)) taken->Release();
        });
        go = true;
        down->Release();
        taker.join();
        // Must hold in either order: the link goes with an unlinking take or with the record's
        // end.
        EXPECT_EQ(up->DownstreamGlobalLocked(), nullptr);
    }
}

}  // namespace
}  // namespace mabrin
