// The close-on-last-release base: the last outside reference closes the object once, whoever drops it.
#include "tavrin/sdk/close_on_release.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// The counts live outside the object because they are read after it has deleted itself. They are
// atomic because either worker may make the last Release.
struct Tally {
    std::atomic<int> closed{0};
    std::atomic<int> deleted{0};
};

class CClosing final : public vesksdk::CCloseOnLastReleaseObject {
public:
    explicit CClosing(Tally* tally, bool touchSelf = false) noexcept
        : m_tally(tally), m_touchSelf(touchSelf) {
        // The creator owns one reference from the start, so the next AddRef returns 2.
        AddRef();
    }
    ~CClosing() override { m_tally->deleted.fetch_add(1); }
    bool open = true;

protected:
    void LastRelease() noexcept override {
        // A close that hands itself around (as a socket does to its frame) takes and drops references.
        if (m_touchSelf) {
            // These run with the count already at zero. The Release must neither delete the object
            // nor enter LastRelease again, since open is still read below.
            AddRef();
            Release();
        }
        if (open) m_tally->closed.fetch_add(1);
        open = false;
    }

private:
    Tally* m_tally;
    bool m_touchSelf;
};

TEST(CloseOnLastRelease, TwoThreadsDroppingTheLastTwoReferencesCloseOnceEveryRound) {
    constexpr int kRounds = 10000;
    std::atomic<CClosing*> current{nullptr};
    std::atomic<int> round{0};
    std::atomic<int> done{0};
    Tally tally;
    auto worker = [&] {
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load(std::memory_order_acquire) < r) std::this_thread::yield();
            // Each worker drops one of the two references made for the round and must not use the
            // object afterwards.
            current.load(std::memory_order_acquire)->Release();
            done.fetch_add(1, std::memory_order_acq_rel);
        }
    };
    std::thread a(worker);
    std::thread b(worker);
    int wrong = 0;
    for (int r = 1; r <= kRounds; ++r) {
        auto* object = new CClosing(&tally);
        object->AddRef();
        // The object is stored before the round number, so a worker that sees round r also sees
        // that round's object.
        current.store(object, std::memory_order_release);
        round.store(r, std::memory_order_release);
        while (done.load(std::memory_order_acquire) < 2 * r) std::this_thread::yield();
        // done is not reset, so round 3 waits for 6. By then both Release calls have returned and
        // the counts are final.
        if (tally.closed.load() != r || tally.deleted.load() != r) ++wrong;
        // Counted from here on: one bad round must not mark every later one.
        tally.closed.store(r);
        tally.deleted.store(r);
    }
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0) << "rounds without exactly one close and one delete";
}

TEST(CloseOnLastRelease, ReferencesTakenWhileClosingNeitherDeleteEarlyNorCloseTwice) {
    for (const bool touchSelf : {false, true}) {
        Tally tally;
        auto* object = new CClosing(&tally, touchSelf);
        EXPECT_EQ(object->AddRef(), 2u);
        EXPECT_EQ(object->Release(), 1u);
        EXPECT_EQ(tally.closed.load(), 0);
        // The count went 1, 2, 1 and now 0, so from here on only tally may be read.
        EXPECT_EQ(object->Release(), 0u);
        EXPECT_EQ(tally.closed.load(), 1) << touchSelf;
        EXPECT_EQ(tally.deleted.load(), 1) << touchSelf;
    }
}

}  // namespace
