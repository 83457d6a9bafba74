/*
 * Checks thread message queues: posting, peeking, quitting, and the wait that watches handles and
 * input together. A thread gets its queue with its first PeekMessageA call, so the tests peek once
 * before anyone posts to that thread. Posted messages come out in order, a quit request comes
 * after them, and in an alertable wait a pending APC is reported ahead of input. Some tests run on
 * a thread of their own, so that what they leave in a queue ends with it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pal/kernel.h"

namespace {

// Runs body on a thread that owns a message queue; gives the thread's id to the caller first.
class QueueThread {
public:
    // The queue is made before the id is published and the constructor returns once the id is
    // non-zero, so a caller may post to id() at once. Body runs on the new thread, possibly before
    // the constructor has returned.
    template <class Body>
    explicit QueueThread(Body body) {
        m_thread = std::thread([this, body] {
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
            m_id = GetCurrentThreadId();
            body();
        });
        while (m_id.load() == 0) std::this_thread::yield();
    }
    // Joins without asking the body to stop, so the body must end by itself, and the variables it
    // captures must be declared before this object.
    ~QueueThread() { m_thread.join(); }
    DWORD id() const { return m_id.load(); }

private:
    // Zero means that the queue is not ready yet.
    std::atomic<DWORD> m_id{0};
    std::thread m_thread;
};

TEST(Messages, APostFromAnotherThreadWakesTheMessageAwareWait) {
    std::atomic<bool> done{false};
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    DWORD result = 0;
    MSG got{};
    QueueThread pump([&] {
        // The event is not signalled during the test. With one handle in the list, input is
        // reported as index 1, hence WAIT_OBJECT_0 + 1.
        result = MsgWaitForMultipleObjectsEx(1, &never, 10000, QS_ALLINPUT, MWMO_ALERTABLE);
        PeekMessageA(&got, nullptr, 0, 0, PM_REMOVE);
        // Stored last: once the test sees it, result and got are complete and can be read.
        done = true;
    });
    ASSERT_TRUE(PostThreadMessageA(pump.id(), WM_USER + 1, 11, -22));
    while (!done.load()) std::this_thread::yield();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
    EXPECT_EQ(got.message, WM_USER + 1);
    EXPECT_EQ(got.wParam, 11u);
    EXPECT_EQ(got.lParam, -22);
    EXPECT_EQ(got.hwnd, nullptr);
    EXPECT_EQ(got.pt.x, 0);
    CloseHandle(never);
}

TEST(Messages, LeftOverInputMakesTheNextWaitReturnAtOnce) {
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
    const DWORD self = GetCurrentThreadId();
    for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostThreadMessageA(self, WM_USER, i, 0));
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 1u);
    // The two left were seen before; they still count.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0), WAIT_OBJECT_0);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0);
    // A wake mask without posted messages ignores them.
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, 0, 0), WAIT_TIMEOUT);
    // Takes out the two messages left, so that the last wait has nothing to report.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, 0), WAIT_TIMEOUT);
}

TEST(Messages, QuitComesAfterThePostedMessages) {
    std::thread([] {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        PostThreadMessageA(GetCurrentThreadId(), WM_USER, 1, 0);
        // The quit is requested between two posts, yet message 2 must still come out ahead of
        // WM_QUIT, whose wParam carries the exit code 7.
        PostQuitMessage(7);
        PostThreadMessageA(GetCurrentThreadId(), WM_USER, 2, 0);
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.wParam, 1u);
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.wParam, 2u);
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, WM_QUIT);
        EXPECT_EQ(msg.wParam, 7u);
        // The quit is handed out once; after it the queue is empty.
        EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_FALSE(TranslateMessage(&msg));
        EXPECT_EQ(DispatchMessageA(&msg), 0);
        EXPECT_FALSE(IsDialogMessageA(nullptr, &msg));
        EXPECT_EQ(GetActiveWindow(), nullptr);
    }).join();
}

TEST(Messages, ApcsGoBeforeInput) {
    std::thread([] {
        MSG msg;
        PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);
        std::atomic<int> ran{0};
        ASSERT_TRUE(PostThreadMessageA(GetCurrentThreadId(), WM_USER, 0, 0));
        ASSERT_TRUE(QueueUserAPC([](ULONG_PTR p) { ++*reinterpret_cast<std::atomic<int>*>(p); },
                                 GetCurrentThread(), reinterpret_cast<ULONG_PTR>(&ran)));
        // Both an APC and a message are pending. The APC runs and ends this wait, and the message
        // stays queued to satisfy the next one.
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_ALERTABLE),
                  WAIT_IO_COMPLETION);
        EXPECT_EQ(ran.load(), 1);
        EXPECT_EQ(MsgWaitForMultipleObjectsEx(0, nullptr, 0, QS_ALLINPUT, MWMO_ALERTABLE), WAIT_OBJECT_0);
    }).join();
}

TEST(Messages, PostingToAThreadWithoutAQueueGives1444) {
    std::atomic<DWORD> id{0};
    std::atomic<bool> stop{false};
    // This thread calls no message function and so has no queue. It spins until told to stop, so
    // the id belongs to a running thread when the post is refused.
    std::thread idle([&] {
        id = GetCurrentThreadId();
        while (!stop.load()) std::this_thread::yield();
    });
    while (id.load() == 0) std::this_thread::yield();
    EXPECT_FALSE(PostThreadMessageA(id.load(), WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    stop = true;
    idle.join();
}

}  // namespace
