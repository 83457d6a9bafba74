// RunOnThread's own waiting, on a thread that refuses Dispatch: the request is posted once, and the call
// returns only after it ran. The real frame thread's side is in core/frame_thread_start_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/frame_thread_start.h"
#include "tavrin_test/fake_frame.h"
#include "tavrin_test/host_core.h"

namespace {

class CCounting final
    : public vesksdk::CComObject<CCounting, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
        if (message == MSG_EXECUTE) seen = lparam1 * 100 + lparam2;
        runs.fetch_add(1);
        return S_OK;
    }
    std::atomic<int> runs{0};
    std::atomic<uint64_t> seen{0};
};

TEST(RunOnThread, APostedRequestRunsOnceAndIsWaitedFor) {
    auto thread = tavrin_test::Make<fake::Thread, ITavrinThread>();
    auto sink = tavrin_test::Make<CCounting, IVeskMessageEvents>();
    std::thread later;
    int posts = 0;
    thread->onPost = [&](IVeskMessageEvents* events, uint32_t message, uint64_t a, uint64_t b) {
        ++posts;
        CInterfacePtr<IVeskMessageEvents> held(events);
        later = std::thread([held, message, a, b] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            held->OnMessage(message, a, b, nullptr);
        });
        return S_OK;
    };
    EXPECT_EQ(vesksdk::RunOnThread(thread.get(), sink.get(), 3, 4), S_OK);
    EXPECT_EQ(sink->runs, 1);  // already ran when the call returned
    EXPECT_EQ(sink->seen, 304u);
    EXPECT_EQ(posts, 1);
    later.join();
    EXPECT_EQ(sink->runs, 1);
}

TEST(RunOnThread, RefusedOrLostRequestsAreReported) {
    auto thread = tavrin_test::Make<fake::Thread, ITavrinThread>();
    auto sink = tavrin_test::Make<CCounting, IVeskMessageEvents>();
    // Both refused: the post's answer.
    EXPECT_EQ(vesksdk::RunOnThread(thread.get(), sink.get(), 0, 0), E_NOTIMPL);
    // Taken but never run: a time-out, not a hang.
    thread->onPost = [](IVeskMessageEvents*, uint32_t, uint64_t, uint64_t) { return S_OK; };
    EXPECT_EQ(vesksdk::RunOnThread(thread.get(), sink.get(), 0, 0, 20), ERROR_TIMEOUT);
    EXPECT_EQ(sink->runs, 0);
}

}  // namespace
