#include <gtest/gtest.h>

#include "pal/ioport.h"
#include "pal/kernel.h"
#include "pal/modules.h"
#include "pal/process.h"

namespace {

// Runs sleep for the given time, which may be a fraction. The caller closes the handle; a failed
// start is recorded, but the test goes on, so the result needs its own null check.
HANDLE Start(const char* seconds) {
    const char* argv[] = {"sleep", seconds, nullptr};
    HANDLE h = nullptr;
    DWORD pid = 0;
    EXPECT_TRUE(pal::CreateProcessArgv(argv, nullptr, 0, nullptr, nullptr, 0, &h, &pid));
    return h;
}

TEST(PortWait, AProcessWaitCompletesAtItsExitNotBefore) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    HANDLE child = Start("0.3");
    ASSERT_NE(child, nullptr);
    OVERLAPPED ov{};
    ASSERT_TRUE(pal::WaitOnPort(port, child, 16, &ov));
    OVERLAPPED_ENTRY e[1];
    ULONG got = 0;
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 1, &got, 20000, FALSE));
    EXPECT_EQ(e[0].lpOverlapped, &ov);
    EXPECT_EQ(e[0].lpCompletionKey, 16u);
    DWORD code = STILL_ACTIVE;
    ASSERT_TRUE(GetExitCodeProcess(child, &code));
    EXPECT_EQ(code, 0u);  // delivered only once the child has ended
    CloseHandle(child);

    // A cancelled wait on a running child: one 995, and the child runs on.
    HANDLE longer = Start("30");
    OVERLAPPED ov2{};
    ASSERT_TRUE(pal::WaitOnPort(port, longer, 17, &ov2));
    ASSERT_TRUE(pal::CancelWaitOnPort(port, &ov2));
    ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 1, &got, 20000, FALSE));
    EXPECT_EQ(e[0].lpOverlapped, &ov2);
    EXPECT_EQ(e[0].Internal, ERROR_OPERATION_ABORTED);
    // A short wait that must time out: neither a second packet for the cancel nor one for the
    // child's exit may follow.
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 1, &got, 30, FALSE));
    ASSERT_TRUE(GetExitCodeProcess(longer, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    TerminateProcess(longer, 1);
    CloseHandle(longer);
    CloseHandle(port);
}

TEST(PortWait, AnObjectIsWaitedOnAgainAfterAFireOrACancel) {
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    // Auto-reset and initially unsignalled: the wait that fires uses up the signal, so the next
    // wait in the round stays pending until it is cancelled.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    OVERLAPPED ov{};
    OVERLAPPED_ENTRY e[1];
    ULONG got = 0;
    // Each round reuses the same event and OVERLAPPED, so a registration left over from a fire or
    // a cancel would disturb the next one.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(pal::WaitOnPort(port, event, 5, &ov));
        ASSERT_TRUE(SetEvent(event));
        ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 1, &got, 20000, FALSE));
        EXPECT_EQ(e[0].Internal, 0u);
        ASSERT_TRUE(pal::WaitOnPort(port, event, 5, &ov));
        ASSERT_TRUE(pal::CancelWaitOnPort(port, &ov));
        ASSERT_TRUE(GetQueuedCompletionStatusEx(port, e, 1, &got, 20000, FALSE));
        EXPECT_EQ(e[0].Internal, 995u);
    }
    EXPECT_FALSE(GetQueuedCompletionStatusEx(port, e, 1, &got, 0, FALSE));  // one packet each, no more
    CloseHandle(event);
    CloseHandle(port);
}

TEST(PseudoModule, OffersTheBatchedAndCancelEntries) {
    HMODULE k = GetModuleHandleA("KERNEL32.DLL");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "CancelIoEx")), reinterpret_cast<void*>(&CancelIoEx));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "GetQueuedCompletionStatusEx")),
              reinterpret_cast<void*>(&GetQueuedCompletionStatusEx));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(k, "GetQueuedCompletionStatus")),
              reinterpret_cast<void*>(&GetQueuedCompletionStatus));
    pal::HideModuleEntry("GetQueuedCompletionStatusEx", true);
    // An expectation, not an assertion, so the entry is shown again below even if this fails.
    EXPECT_EQ(GetProcAddress(k, "GetQueuedCompletionStatusEx"), nullptr);  // the callers' fallback path
    pal::HideModuleEntry("GetQueuedCompletionStatusEx", false);
}

}  // namespace
