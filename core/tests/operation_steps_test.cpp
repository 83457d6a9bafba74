/*
 * Drives socket reads and writes through a frame's operations and checks how their steps end, with
 * each test run once per engine value given at the bottom. The fixture supplies a frame thread, an
 * owner sink and a frame; a test puts a device on one end of a socket pair and plays the peer on
 * the other. Control goes from the device's Read or Write to the engine, then back as a completion
 * message to the owner, and the tests wait for that message before they read the operation's
 * result. A device's kind, forced answer or speed has to be set before the read or write it should
 * affect.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame_test_support.h"
#include "pal/kernel.h"
#include "tavrin/wire_values.h"
#include "tavrin_test/test_device.h"

namespace {

using namespace frametest;
using namespace std::chrono_literals;
using testdevice::Device;

// The parameter is the engine number handed to FrameThread, so a test body must hold for both
// engines.
class StepTest : public ::testing::TestWithParam<uint32_t> {
protected:
    // The thread and the owner already exist here, built by their member initializers; the frame
    // needs both.
    void SetUp() override { frame = ft.NewFrame(owner.get(), 0); }
    // The frame is shut down while the peers are still open, so reads that are still pending are
    // not ended by an end of stream. Only the peer ends are closed here, as the other end of each
    // pair was handed to its device.
    void TearDown() override {
        frame->Shutdown();
        for (SOCKET s : peers) closesocket(s);
    }
    // Peers are stored in the order of creation, so peers[i] belongs to the i-th device made in
    // the test. The flood test relies on this to address one socket among many.
    CInterfacePtr<Device> NewDevice(bool datagram = false) {
        SOCKET mine = INVALID_SOCKET, peer = INVALID_SOCKET;
        testdevice::MakePair(datagram, &mine, &peer);
        peers.push_back(peer);
        CInterfacePtr<Device> device;
        EXPECT_EQ(vesksdk::CreateObject<Device>(device.put(), ft.thread.get(), frame.get(), mine, datagram),
                  S_OK);
        return device;
    }
    // The buffer holds size + offset bytes and the transfer starts at offset. Bytes before the
    // offset count as already transferred: NewOp(54, 0, 10) allocates 64 bytes and reports 10 when
    // the stream ends at once.
    CInterfacePtr<IVeskIoOperation> NewOp(uint32_t size, uint32_t minimum, uint32_t offset = 0,
                                          uint32_t flags = 0) {
        CInterfacePtr<IVeskIoOperation> op;
        EXPECT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, flags, op.put()), S_OK);
        EXPECT_EQ(op->AllocIoBuffer(0, nullptr, 0, 0, size + offset, nullptr), S_OK);
        EXPECT_EQ(op->SetIoBuffer(offset, size, minimum), S_OK);
        return op;
    }
    // The owner's completions of this operation.
    size_t Completions(IVeskIoOperation* op) {
        size_t n = 0;
        // The comparison adds 0 or 1 for each message kept by the owner, matching by object
        // address, so the operation must still be held when it is counted.
        for (const auto& r : owner->All()) n += r.message == MSG_IOCOMPLETE && r.object == op;
        return n;
    }
    // Waits for at least n completions and so cannot notice one too many. Tests that need exactly
    // one call Settle afterwards and compare Completions.
    bool WaitCompleted(IVeskIoOperation* op, size_t n = 1) {
        return corefake::WaitFor([&] { return Completions(op) >= n; });
    }
    // Posts a marker and waits until the owner has it, by which time messages queued ahead of it
    // have been delivered too. The count is taken before the post because a test may settle
    // several times. A failing ASSERT leaves only this helper, not the test that called it.
    void Settle() {
        const size_t markers = owner->Count(kMarker);
        ASSERT_EQ(frame->PostMessage(kMarker, 0, 0, nullptr), S_OK);
        ASSERT_TRUE(owner->WaitCount(kMarker, markers + 1));
    }
    // The result code is not looked at; if the call writes nothing, the answer is 0.
    static uint32_t Transferred(IVeskIoOperation* op) {
        uint32_t transferred = 0;
        op->GetCompletedResult(nullptr, &transferred, nullptr);
        return transferred;
    }
    // WSABUF has no const pointer, hence the cast; a send only reads the bytes.
    static void Send(SOCKET s, const std::string& text) {
        WSABUF buffer{static_cast<ULONG>(text.size()), const_cast<char*>(text.data())};
        DWORD sent = 0;
        ASSERT_EQ(WSASend(s, &buffer, 1, &sent, 0, nullptr, nullptr), 0);
    }
    // n bytes from the peer, as they come.
    static std::string Receive(SOCKET s, size_t n) {
        std::string got;
        corefake::WaitFor([&] {
            char chunk[65536];
            // Never asks for more than is still missing, so bytes beyond n stay in the socket for
            // the next call. A receive that fails adds nothing and the poll tries again; after a
            // timeout the text is shorter than n, which the caller's comparison shows.
            WSABUF buffer{static_cast<ULONG>(std::min(sizeof chunk, n - got.size())), chunk};
            DWORD received = 0, flags = 0;
            if (WSARecv(s, &buffer, 1, &received, &flags, nullptr, nullptr) == 0) got.append(chunk, received);
            return got.size() >= n;
        });
        return got;
    }
    // Parameter 0 is the operation's request block. The pointer leads into the operation, so
    // writing through it before a read sets where that read starts.
    static OVERLAPPED* RequestBlock(IVeskIoOperation* op) {
        void* block = nullptr;
        op->GetIoParams(0, &block);
        return static_cast<OVERLAPPED*>(block);
    }

    // Members go in reverse order, so the frame reference is dropped before the owner and the
    // thread it was made with.
    FrameThread ft{GetParam()};
    CInterfacePtr<Sink> owner = NewSink();
    CInterfacePtr<ITavrin> frame;
    std::vector<SOCKET> peers;
};

TEST_P(StepTest, ReceivesCompleteByTheirMinimum) {
    auto device = NewDevice();
    // Ten bytes against a minimum of 15 re-step; the rest completes the read.
    auto op = NewOp(64, 15);
    ASSERT_EQ(device->Read(op.get()), S_FALSE);
    Send(peers[0], "0123456789");
    // Waiting for the second start keeps the two sends apart. If they arrived together, the first
    // step would find 16 bytes, pass the minimum of 15, and no re-step would be tested. Apart, 10
    // is below 15 and 10 + 6 = 16 reaches it, well short of the 64 asked for.
    ASSERT_TRUE(corefake::WaitFor([&] { return device->starts >= 2; }));
    Send(peers[0], "abcdef");
    ASSERT_TRUE(WaitCompleted(op.get()));
    EXPECT_EQ(ErrorOf(op.get()), 0u);
    EXPECT_EQ(Transferred(op.get()), 16u);
    Settle();
    // The re-step runs in the same step record: one delivery to the device, one to the owner.
    EXPECT_EQ(device->completions.load(), 1);
    EXPECT_EQ(Completions(op.get()), 1u);
    EXPECT_EQ(device->completeThread.load(), ft.ThreadId());

    // End of stream: nothing with a minimum of 1 is error 1; with minimum 0 after 10 bytes it is success.
    auto eof = NewOp(64, 1);
    auto after = NewOp(54, 0, 10);
    // Ends the peer's sending side only, so the reads below find the end of the stream with no
    // data before it.
    shutdown(peers[0], 1);
    ASSERT_EQ(device->Read(eof.get()), S_FALSE);
    ASSERT_TRUE(WaitCompleted(eof.get()));
    EXPECT_EQ(ErrorOf(eof.get()), 1u);
    ASSERT_EQ(device->Read(after.get()), S_FALSE);
    ASSERT_TRUE(WaitCompleted(after.get()));
    EXPECT_EQ(ErrorOf(after.get()), 0u);
    EXPECT_EQ(Transferred(after.get()), 10u);
}

// A datagram is whole after one transfer: 5 bytes complete the read although the minimum is 64,
// and the single start shows that no re-step was made for the missing 59.
TEST_P(StepTest, DatagramReceiveCompletesAfterOneTransfer) {
    auto device = NewDevice(true);
    auto op = NewOp(64, 64);
    ASSERT_EQ(device->Read(op.get()), S_FALSE);
    Send(peers[0], "hello");
    ASSERT_TRUE(WaitCompleted(op.get()));
    EXPECT_EQ(ErrorOf(op.get()), 0u);
    EXPECT_EQ(Transferred(op.get()), 5u);
    EXPECT_EQ(device->starts.load(), 1);
}

TEST_P(StepTest, LargeSendToASlowReaderCompletesWhole) {
    auto device = NewDevice();
    // The write is expected to be counted in entry 1, so the counter must be in place before the
    // write starts.
    device->speed[1] = CInterfacePtr<testdevice::CountingSpeed>();
    vesksdk::CreateObject<testdevice::CountingSpeed>(device->speed[1].put());
    constexpr uint32_t kSize = 1 << 20;
    auto op = NewOp(kSize, kSize);
    void* data = nullptr;
    ASSERT_EQ(op->GetIoBufferObject(0, nullptr, &data), S_OK);
    // The pattern repeats every 256 bytes: byte 36 is 252 and byte 37 is 259 - 256 = 3. Lost or
    // doubled data shows up in the comparison unless it shifts the rest by a multiple of 256.
    for (uint32_t i = 0; i < kSize; ++i)
        static_cast<unsigned char*>(data)[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(device->Write(op.get(), 0), S_FALSE);
    // A slow reader: at most one chunk a millisecond.
    const std::string got = Receive(peers[0], kSize);
    ASSERT_EQ(got.size(), kSize);
    ASSERT_TRUE(WaitCompleted(op.get()));
    EXPECT_EQ(ErrorOf(op.get()), 0u);
    EXPECT_EQ(Transferred(op.get()), kSize);
    EXPECT_EQ(std::memcmp(got.data(), data, kSize), 0);
    // However many steps the megabyte took, the counter must hold each byte once; counting the
    // requested instead of the sent size on a partial send would exceed kSize.
    EXPECT_EQ(device->speed[1]->total.load(), kSize);
}

TEST_P(StepTest, FileKindAdvancesTheOffset) {
    auto device = NewDevice();
    device->kind = STEP_FILE;
    auto op = NewOp(64, 1);
    // Set before the read. The data still comes through the socket, so only the arithmetic is
    // tested: 100 + 10 bytes received = 110.
    RequestBlock(op.get())->Offset = 100;
    ASSERT_EQ(device->Read(op.get()), S_FALSE);
    Send(peers[0], "0123456789");
    ASSERT_TRUE(WaitCompleted(op.get()));
    EXPECT_EQ(Transferred(op.get()), 10u);
    EXPECT_EQ(RequestBlock(op.get())->Offset, 110u);
}

TEST_P(StepTest, RepeatedAndTransmitKinds) {
    auto device = NewDevice();
    // Kind 66 sends again while the counter at byte 60 of the address buffer is above 0, lowering it.
    device->kind = STEP_REPEAT;
    auto repeated = NewOp(3, 3);
    void* data = nullptr;
    ASSERT_EQ(repeated->GetIoBufferObject(0, nullptr, &data), S_OK);
    std::memcpy(data, "abc", 3);
    void* address = nullptr;
    ASSERT_EQ(repeated->GetIoParams(1, &address), S_OK);
    const uint32_t repeats = 2;
    // The counter gives the repeats after the first send: 2 makes three starts of 3 bytes each, 9
    // in total, and leaves the counter at 0.
    std::memcpy(static_cast<char*>(address) + 60, &repeats, sizeof repeats);
    ASSERT_EQ(device->Write(repeated.get(), 0), S_FALSE);
    EXPECT_EQ(Receive(peers[0], 9), "abcabcabc");
    ASSERT_TRUE(WaitCompleted(repeated.get()));
    EXPECT_EQ(ErrorOf(repeated.get()), 0u);
    EXPECT_EQ(Transferred(repeated.get()), 9u);
    EXPECT_EQ(device->starts.load(), 3);
    uint32_t left = 1;
    std::memcpy(&left, static_cast<char*>(address) + 60, sizeof left);
    EXPECT_EQ(left, 0u);

    // Kind 65: entries without a pointer are file bytes, counted apart.
    device->kind = STEP_TRANSMIT;
    CInterfacePtr<IVeskIoOperation> transmit;
    ASSERT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, transmit.put()), S_OK);
    char head[] = "head:", tail[] = ":tail";
    // The sizes add up to the 110 passed as the total: 5 + 100 + 5. The entry without a pointer
    // arrives at the peer as 100 times 'F', and it alone goes into fileBytes, while the
    // transferred count covers the three together.
    const IoBufferEntry entries[] = {{5, head}, {100, nullptr}, {5, tail}};
    ASSERT_EQ(transmit->SetIoBuffers(entries, 3, 110), S_OK);
    ASSERT_EQ(device->Write(transmit.get(), 0), S_FALSE);
    EXPECT_EQ(Receive(peers[0], 110), "head:" + std::string(100, 'F') + ":tail");
    ASSERT_TRUE(WaitCompleted(transmit.get()));
    EXPECT_EQ(ErrorOf(transmit.get()), 0u);
    EXPECT_EQ(Transferred(transmit.get()), 110u);
    void* area = nullptr;
    ASSERT_EQ(transmit->GetIoParams(2, &area), S_OK);
    EXPECT_EQ(static_cast<tag_OSBUFFER_IOAREA*>(area)->fileBytes, 100u);
}

TEST_P(StepTest, AcceptKindCompletesOnlyFromItsRequest) {
    // Kind 18 with the thread's wait handle as its side (-1 on a port): never handed out before its request
    // completes, and once.
    auto device = NewDevice();
    device->kind = STEP_DEVICE_WAIT;
    auto op = NewOp(64, 1);
    ASSERT_EQ(device->Read(op.get()), S_FALSE);
    ASSERT_TRUE(corefake::WaitFor([&] { return device->starts >= 1; }));
    // Leaves time for a completion that comes too early; Settle then brings anything already
    // queued to the owner, so the count of 0 means something. The same pair after the send looks
    // for a second completion.
    std::this_thread::sleep_for(30ms);
    Settle();
    EXPECT_EQ(Completions(op.get()), 0u);
    Send(peers[0], "x");
    ASSERT_TRUE(WaitCompleted(op.get()));
    std::this_thread::sleep_for(30ms);
    Settle();
    EXPECT_EQ(Completions(op.get()), 1u);
    EXPECT_EQ(device->completions.load(), 1);
    EXPECT_EQ(ErrorOf(op.get()), 0u);
}

TEST_P(StepTest, StepAnswers) {
    auto device = NewDevice();
    // 1460: the step is tried again after 20 ms.
    device->forced = ERROR_TIMEOUT;
    // Only the first start gets the forced answer; the second one is a real receive, which the
    // byte sent below completes.
    device->forcedTimes = 1;
    auto retried = NewOp(64, 1);
    ASSERT_EQ(device->Read(retried.get()), S_FALSE);
    ASSERT_TRUE(corefake::WaitFor([&] { return device->starts >= 2; }));
    {
        // The start times are shared with the thread that runs the steps, so they are read under
        // the device's mutex.
        std::lock_guard lock(device->mutex);
        EXPECT_GE(device->startTimes[1] - device->startTimes[0], 20ms);
    }
    Send(peers[0], "x");
    ASSERT_TRUE(WaitCompleted(retried.get()));
    EXPECT_EQ(ErrorOf(retried.get()), 0u);

    // Any other answer completes the operation with it, once.
    device->forced = 10054;
    device->forcedTimes = 1;
    auto failed = NewOp(64, 1);
    ASSERT_EQ(device->Read(failed.get()), S_FALSE);
    ASSERT_TRUE(WaitCompleted(failed.get()));
    EXPECT_EQ(ErrorOf(failed.get()), 10054u);

    // A receive that finds its data at once still completes once, from its packet.
    Send(peers[0], "ready");
    // Gives the data time to arrive, so that the read finds it at its first try.
    std::this_thread::sleep_for(20ms);
    auto immediate = NewOp(5, 5);
    ASSERT_EQ(device->Read(immediate.get()), S_FALSE);
    ASSERT_TRUE(WaitCompleted(immediate.get()));
    std::this_thread::sleep_for(30ms);
    Settle();
    // Counted at the end, when late duplicates had time to come. The three operations are still
    // held, so none of their addresses can have been reused by another.
    EXPECT_EQ(Completions(retried.get()), 1u);
    EXPECT_EQ(Completions(failed.get()), 1u);
    EXPECT_EQ(Completions(immediate.get()), 1u);
    EXPECT_EQ(Transferred(immediate.get()), 5u);
}

TEST_P(StepTest, ClosingAnOperationCancelsItsRequest) {
    for (bool fromFrameThread : {false, true}) {
        SCOPED_TRACE(fromFrameThread);
        auto device = NewDevice();
        auto op = NewOp(64, 1);
        ASSERT_EQ(device->Read(op.get()), S_FALSE);
        ASSERT_TRUE(corefake::WaitFor([&] { return device->starts >= 1; }));
        // Lets the step that was just counted finish on the frame thread, so that the cancel meets
        // a request already under way.
        Settle();
        if (fromFrameThread) {
            ft.Run([&] { frame->CancelVeskIoOperation(op.get()); });
        } else {
            EXPECT_EQ(frame->CancelVeskIoOperation(op.get()), S_OK);
        }
        // The result is in place as soon as the cancel returns, and it is the only report: the
        // checks below expect no completion at the owner or the device.
        EXPECT_EQ(ErrorOf(op.get()), ERROR_CANCELLED);
        EXPECT_TRUE(IsClosed(op.get()));
        // The request ended on the device's handle: data sent now is still there for another read.
        std::this_thread::sleep_for(30ms);
        // The loop adds a device per round, so the last peer is the one that belongs to this
        // round's device.
        Send(peers.back(), "later");
        Settle();
        EXPECT_EQ(Completions(op.get()), 0u);
        EXPECT_EQ(device->completions.load(), 0);
        char chunk[16];
        WSABUF buffer{sizeof chunk, chunk};
        DWORD received = 0, flags = 0;
        SOCKET mine = INVALID_SOCKET;
        uint64_t handle = 0;
        device->GetHandle(0, &handle);
        mine = static_cast<SOCKET>(handle);
        // Reads directly from the device's own socket. A request that outlived the cancel would
        // have taken the 5 bytes of "later", and this receive would find nothing.
        ASSERT_EQ(WSARecv(mine, &buffer, 1, &received, &flags, nullptr, nullptr), 0);
        EXPECT_EQ(received, 5u);
    }
}

TEST_P(StepTest, CallerThreadStepsCompleteOnTheFrameThread) {
    auto device = NewDevice();
    auto op = NewOp(64, 1, 0, mabrin::kOpStepsOnCallerThread);
    // Sent ahead of the read, so the step on this thread can find its data at once.
    Send(peers[0], "abc");
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(device->Read(op.get()), S_FALSE);
    EXPECT_EQ(device->startThread.load(), GetCurrentThreadId());
    // A routine the request gives this thread runs here in an alertable wait and hands the record on.
    HANDLE never = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The event is never set, so each wait ends by its 5 ms timeout or by a routine run in it.
    // Without the alertable flag, a routine queued to this thread would not run and the completion
    // could not arrive.
    ASSERT_TRUE(corefake::WaitFor([&] {
        WaitForSingleObjectEx(never, 5, TRUE);
        return device->completions.load() == 1;
    }));
    CloseHandle(never);
    EXPECT_EQ(device->completeThread.load(), ft.ThreadId());
}

// The peer sends nothing here: with this kind the operation completes without any data, and the
// delivery must still come on the frame thread.
TEST_P(StepTest, ApcContextKindCompletesOnBothEngines) {
    auto device = NewDevice();
    device->kind = STEP_ROUTINE_BOTH;
    auto op = NewOp(64, 1);
    ASSERT_EQ(device->Read(op.get()), S_FALSE);
    ASSERT_TRUE(WaitCompleted(op.get()));
    EXPECT_EQ(ErrorOf(op.get()), 0u);
    EXPECT_EQ(device->completeThread.load(), ft.ThreadId());
}

// Dispatches without keeping anything: the fairness test runs millions of messages through it.
class LightSink final
    : public vesksdk::CComObject<LightSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // The handler is called without a check for an empty one, and an exception leaving a noexcept
    // function ends the process, so it must be set before the first message arrives.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t lparam2,
                      IUnknown** object) noexcept override {
        return handler(message, lparam1, lparam2, object != nullptr ? *object : nullptr);
    }
    std::function<HRESULT(uint32_t, uint64_t, uint64_t, IUnknown*)> handler;
};

// While another thread floods the frame with posts and more sockets than a batch holds always have data
// (their reads complete at once, so the port is never empty), a socket that becomes readable and a handle
// that becomes signalled are still served within a bounded number of records handed out by the engine.
TEST_P(StepTest, ReadinessAndHandleWaitsAreServedDuringFloods) {
    constexpr uint32_t kFlood = 9801, kReissue = 9802;
    constexpr uint32_t kConsoleWait = STEP_WAIT_QUIET;
    constexpr size_t kGreedy = 40;         // more than the 16 a batch takes
    constexpr uint64_t kDepth = 8;         // flood posts outstanding at a time
    constexpr uint64_t kBound = 100000;    // records handed out before both must be served
    constexpr uint64_t kGiveUp = 2000000;  // none served by then: starved
    CInterfacePtr<LightSink> sink;
    ASSERT_EQ(vesksdk::CreateObject<LightSink>(sink.put()), S_OK);
    // A second frame on the same thread, whose messages go to the light sink. Operations made from
    // it complete there, while the devices still belong to the fixture's frame.
    CInterfacePtr<ITavrin> lightFrame = ft.NewFrame(sink.get(), 0);
    // A minimum of 1 lets any data complete the read.
    auto NewRead = [&] {
        CInterfacePtr<IVeskIoOperation> op;
        EXPECT_EQ(lightFrame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, op.put()), S_OK);
        EXPECT_EQ(op->AllocIoBuffer(0, nullptr, 0, 0, 16, nullptr), S_OK);
        EXPECT_EQ(op->SetIoBuffer(0, 16, 1), S_OK);
        return op;
    };
    std::vector<CInterfacePtr<Device>> greedy;
    std::vector<CInterfacePtr<IVeskIoOperation>> greedyOps;
    for (size_t i = 0; i < kGreedy; ++i) {
        greedy.push_back(NewDevice());
        greedyOps.push_back(NewRead());
    }
    // Made after the 40 greedy devices, so its peer is peers[kGreedy].
    auto quiet = NewDevice();
    auto quietOp = NewRead();
    // Manual reset: once set it stays signalled, so a wait that is looked at late still finds it.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // Delay is measured in records the engine has handed out, not in time, so the bound does not
    // depend on the speed of the machine.
    std::atomic<uint64_t>& handed = ft.Impl()->Pump()->Engine()->Counters().dequeues;

    std::atomic<uint64_t> flooded{0}, greedyReads{0};
    constexpr uint64_t kNotYet = ~uint64_t{0};
    std::atomic<uint64_t> quietAt{kNotYet}, eventAt{kNotYet};
    // Captures locals by reference, so the frame must be shut down and settled before they go out
    // of scope.
    sink->handler = [&](uint32_t message, uint64_t lparam1, uint64_t lparam2, IUnknown* object) -> HRESULT {
        if (message == kFlood) {
            flooded.fetch_add(1);
        } else if (message == kReissue) {
            greedy[lparam1]->Read(greedyOps[lparam1].get());
        } else if (message == MSG_IOCOMPLETE && object == quietOp.get()) {
            quietAt = handed.load();
        } else if (message == MSG_IOCOMPLETE) {
            for (size_t i = 0; i < kGreedy; ++i) {
                // A finished read is started again by a message that carries its index in lparam1,
                // which keeps the reads going and adds one more post for each of them.
                if (object == greedyOps[i].get()) lightFrame->PostMessage(kReissue, i, 0, nullptr);
            }
            greedyReads.fetch_add(1);
        } else if (message == MSG_STATE && lparam2 == reinterpret_cast<uintptr_t>(event)) {
            eventAt = handed.load();
            return S_FALSE;  // once
        }
        return S_OK;
    };

    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        const std::string chunk(4096, 'g');
        while (!stop) {
            bool full = true;
            for (size_t i = 0; i < kGreedy; ++i) {
                WSABUF buffer{static_cast<ULONG>(chunk.size()), const_cast<char*>(chunk.data())};
                DWORD sent = 0;
                // WSASend returns nonzero on failure, so full stays true only if none of the 40
                // sockets took data, and only then does the thread pause. The &= still sends to
                // each socket in every round.
                full &= WSASend(peers[i], &buffer, 1, &sent, 0, nullptr, nullptr) != 0;
            }
            if (full) Sleep(1);
        }
    });
    std::thread flooder([&] {
        uint64_t posted = 0;
        while (!stop) {
            // Only successful posts are counted, and by this same thread, so flooded cannot be
            // ahead of posted here and the unsigned difference does not wrap.
            if (posted - flooded.load() < kDepth && lightFrame->PostMessage(kFlood, 0, 0, nullptr) == S_OK) {
                ++posted;
            } else {
                std::this_thread::yield();
            }
        }
    });
    // The quiet read and the handle wait are placed before the greedy reads start, so both are
    // already waiting when the load builds up.
    ASSERT_EQ(quiet->Read(quietOp.get()), S_FALSE);
    ASSERT_EQ(
        ft.thread->Post(nullptr, sink.get(), 0, kConsoleWait, reinterpret_cast<uintptr_t>(event), nullptr),
        S_OK);
    for (size_t i = 0; i < kGreedy; ++i) greedy[i]->Read(greedyOps[i].get());
    // Busy means 1000 flood messages and 10 * 40 = 400 greedy reads handled, so that the
    // measurement starts under full load.
    const bool busy = corefake::WaitFor([&] { return flooded >= 1000 && greedyReads >= 10 * kGreedy; });

    // Taken before the send and SetEvent, so neither service can be recorded with a smaller value
    // and the differences below cannot wrap.
    const uint64_t start = handed.load();
    Send(peers[kGreedy], "q");
    SetEvent(event);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((quietAt == kNotYet || eventAt == kNotYet) && handed - start < kGiveUp &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    feeder.join();
    flooder.join();
    // With both threads joined nothing is posted any more. The marker then passes through the
    // shared frame thread, so a handler call still running has finished before its captured locals
    // are destroyed.
    lightFrame->Shutdown();
    Settle();
    CloseHandle(event);

    // Checked only now, after the joins: an ASSERT returns from the test, and destroying a thread
    // that is still joinable ends the process.
    ASSERT_TRUE(busy) << "flooded " << flooded << ", greedy reads " << greedyReads;
    ASSERT_NE(quietAt.load(), kNotYet) << "readable socket starved for " << handed - start << " records";
    ASSERT_NE(eventAt.load(), kNotYet) << "handle wait starved for " << handed - start << " records";
    EXPECT_LE(quietAt - start, kBound);
    EXPECT_LE(eventAt - start, kBound);
}

INSTANTIATE_TEST_SUITE_P(Engines, StepTest, ::testing::Values(kPort, kApc), EngineName);

}  // namespace
