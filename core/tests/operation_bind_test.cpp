#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "frame_test_support.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/io_area.h"
#include "tavrin/sdk/operation_helpers.h"
#include "tavrin/wire_values.h"
#include "tavrin_test/test_device.h"

namespace {

using namespace frametest;
using namespace std::chrono_literals;

constexpr uint32_t kHandResult = 0x4;
constexpr uint32_t kShareAddress = 0x10000;
constexpr uint32_t kShareArea = 0x20000;
constexpr uint32_t kMoveDevice = 0x40000;
constexpr uint32_t kCopyEntries = 0x80000;
constexpr uint32_t kNoLink = 1u << 30;
constexpr uint32_t kDropTimeout = 1u << 31;

class BindTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        frame = ft.NewFrame(owner.get(), 2);
        // The error each operation carried when its owner saw it.
        owner->SetHandler([this](uint32_t message, uint64_t, uint64_t, IUnknown** object) {
            if (message == MSG_IOCOMPLETE && object != nullptr && *object != nullptr) {
                CInterfaceQIPtr<IVeskIoOperation> op(*object);
                std::lock_guard lock(mutex);
                delivered.emplace_back(*object, op ? ErrorOf(op.get()) : 0u);
            }
            return S_OK;
        });
    }
    void TearDown() override {
        frame->Shutdown();
        // A late delivery (a time-out falling due) must not reach this fixture once it is gone: the handler
        // goes on the frame thread, where deliveries run, so none is still running with it either.
        ft.Run([this] { owner->SetHandler(nullptr); });
    }

    CInterfacePtr<IVeskIoOperation> NewOp() {
        CInterfacePtr<IVeskIoOperation> op;
        EXPECT_EQ(frame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, op.put()), S_OK);
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
        return op;
    }
    HRESULT Bind(IVeskIoOperation* src, IVeskIoOperation* dst, uint32_t flags, int32_t timeout = 0) {
        return ft.thread->BindVeskIoOperation(src, dst, flags, timeout);
    }
    // A busy operation is refused as a source and as a destination, each with its line.
    void ExpectRefusedBothWays(IVeskIoOperation* busy, IVeskIoOperation* other) {
        corefake::lines().Clear();
        EXPECT_EQ(Bind(busy, other, 0), S_FALSE);
        EXPECT_TRUE(corefake::lines().Has(5, "Bind Src.IVeskIoOperation: "));
        corefake::lines().Clear();
        EXPECT_EQ(Bind(other, busy, 0), S_FALSE);
        EXPECT_TRUE(corefake::lines().Has(5, "Bind Dst.IVeskIoOperation: "));
    }
    // The errors of the owner's deliveries of this operation, in order.
    std::vector<uint32_t> Deliveries(IVeskIoOperation* op) {
        std::lock_guard lock(mutex);
        std::vector<uint32_t> errors;
        for (const auto& [object, error] : delivered) {
            if (object == op) errors.push_back(error);
        }
        return errors;
    }
    bool WaitDelivered(IVeskIoOperation* op) {
        return corefake::WaitFor([&] { return !Deliveries(op).empty(); });
    }
    void Settle() { SettleFrame(frame.get(), owner.get()); }
    static void SettleFrame(ITavrin* on, Sink* sink) {
        const size_t markers = sink->Count(kMarker);
        ASSERT_EQ(on->PostMessage(kMarker, 0, 0, nullptr), S_OK);
        ASSERT_TRUE(sink->WaitCount(kMarker, markers + 1));
    }
    // True once the source's time-out fell due and its frame thread has seen it (its armed mark is gone).
    static bool TimeOutFell(IVeskIoOperation* src) {
        return corefake::WaitFor([&] { return (RecordOf(src)->Flags() & mabrin::kRecTimerArmed) == 0; });
    }

    FrameThread ft{GetParam()};
    CInterfacePtr<Sink> owner = NewSink();
    CInterfacePtr<ITavrin> frame;
    std::mutex mutex;
    std::vector<std::pair<IUnknown*, uint32_t>> delivered;
};

TEST_P(BindTest, TheTimeOutDeliversTheSourceWith1460AndClosesTheDestination) {
    // Positive milliseconds and negative microseconds.
    for (int32_t timeout : {50, -50000}) {
        SCOPED_TRACE(timeout);
        auto src = NewOp();
        auto dst = NewOp();
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Bind(src.get(), dst.get(), kHandResult, timeout), S_OK);
        EXPECT_EQ(src->IsPending(), S_FALSE);  // linked to its destination
        ASSERT_TRUE(WaitDelivered(src.get()));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_GE(elapsed, 50ms);
        EXPECT_LT(elapsed, 1s);
        EXPECT_EQ(Deliveries(src.get()), std::vector<uint32_t>{ERROR_TIMEOUT});
        EXPECT_TRUE(IsClosed(dst.get()));
        EXPECT_EQ(ErrorOf(dst.get()), ERROR_CANCELLED);
        Settle();
        EXPECT_TRUE(Deliveries(dst.get()).empty());
    }
}

TEST_P(BindTest, ADestinationThatCompletesFirstLeavesNoTimeOutBehind) {
    auto src = NewOp();
    auto dst = NewOp();
    auto object = NewSink();
    ASSERT_EQ(Bind(src.get(), dst.get(), kHandResult, 50), S_OK);
    ASSERT_EQ(dst->SetCompletedObject(object.get()), S_OK);
    ASSERT_EQ(ft.thread->PostVeskIoOperation(dst.get()), S_OK);
    ASSERT_TRUE(WaitDelivered(src.get()));
    EXPECT_EQ(Deliveries(dst.get()), std::vector<uint32_t>{0});
    EXPECT_EQ(Deliveries(src.get()), std::vector<uint32_t>{0});
    CInterfacePtr<IUnknown> handed;
    ASSERT_EQ(src->GetCompletedObject(0, IID_IUnknown, reinterpret_cast<void**>(handed.put())), S_OK);
    EXPECT_EQ(handed.get(), static_cast<IUnknown*>(object.get()));

    // Back to the cache, out again and bound anew without a time-out: the old one never fires, neither on
    // the cached operation nor on its new destination.
    ASSERT_EQ(frame->Add(src.get(), 0), S_OK);
    CInterfacePtr<IVeskIoOperation> again;
    ASSERT_EQ(frame->Pop(0, again.put()), S_OK);
    ASSERT_EQ(again.get(), src.get());
    auto next = NewOp();
    ASSERT_EQ(Bind(again.get(), next.get(), kHandResult, 0), S_OK);
    std::this_thread::sleep_for(120ms);
    Settle();
    EXPECT_EQ(Deliveries(src.get()), std::vector<uint32_t>{0});
    EXPECT_FALSE(IsClosed(next.get()));
    EXPECT_EQ(again->IsPending(), S_FALSE);  // still waiting for its new destination
}

TEST_P(BindTest, RefusalsAndTheSourceKeptUntouched) {
    auto src = NewOp();
    auto dst = NewOp();
    EXPECT_EQ(Bind(nullptr, dst.get(), 0), E_INVALIDARG);

    // Bit 0: the destination's completion leaves the source alone, and the source stays reachable from it.
    ASSERT_EQ(Bind(src.get(), dst.get(), 0x1), S_OK);
    ASSERT_EQ(ft.thread->PostVeskIoOperation(dst.get()), S_OK);
    ASSERT_TRUE(WaitDelivered(dst.get()));
    Settle();
    EXPECT_TRUE(Deliveries(src.get()).empty());
    CInterfacePtr<IVeskIoOperation> source;
    ASSERT_EQ(dst->Get(HOLDER_OP_LINKED, 0, IID_IVeskIoOperation, reinterpret_cast<void**>(source.put())),
              S_OK);
    EXPECT_EQ(source.get(), src.get());

    // Queued: posted on the frame thread, so it stays queued while the bind runs there.
    auto fresh = NewOp();
    ft.Run([&] {
        ASSERT_EQ(ft.thread->PostVeskIoOperation(src.get()), S_OK);
        ExpectRefusedBothWays(src.get(), fresh.get());
    });
    // Closed.
    auto closed = NewOp();
    ASSERT_EQ(frame->CancelVeskIoOperation(closed.get()), S_OK);
    ExpectRefusedBothWays(closed.get(), fresh.get());
    // Without a destination a second time-out on a source that has one is refused.
    ASSERT_EQ(Bind(fresh.get(), nullptr, 0, 10000), S_OK);
    EXPECT_EQ(Bind(fresh.get(), nullptr, 0, 50), S_FALSE);
    ASSERT_EQ(Bind(fresh.get(), nullptr, kDropTimeout, 0), S_FALSE);  // still refused: it is armed
    EXPECT_FALSE(IsClosed(fresh.get()));
}

TEST_P(BindTest, BitThirtyOneDeletesAnArmedTimeOut) {
    auto src = NewOp();
    auto dst = NewOp();
    auto other = NewOp();
    ASSERT_EQ(Bind(src.get(), dst.get(), kHandResult, 50), S_OK);
    // Bound anew with bit 31: the first destination is unlinked and the time-out gone.
    ASSERT_EQ(Bind(src.get(), other.get(), kHandResult | kDropTimeout, 0), S_OK);
    CInterfacePtr<IVeskIoOperation> above;
    EXPECT_EQ(dst->Get(HOLDER_OP_LINKED, 0, IID_IVeskIoOperation, reinterpret_cast<void**>(above.put())),
              S_FALSE);
    std::this_thread::sleep_for(120ms);
    Settle();
    EXPECT_TRUE(Deliveries(src.get()).empty());
    EXPECT_FALSE(IsClosed(other.get()));
    EXPECT_FALSE(IsClosed(dst.get()));
}

TEST_P(BindTest, ATimeOutThatFallsDueAfterTheSourceWasTakenLeavesItToTheTaker) {
    constexpr uint32_t kCode = 10054;
    // Taken from its destination to be completed (as CompleteLinkedVeskIoOperation does), completed later.
    {
        auto src = NewOp();
        auto dst = NewOp();
        CInterfacePtr<IVeskIoOperation> taken;
        // On the frame thread, so the time-out cannot fall due before the source is taken.
        ft.Run([&] {
            ASSERT_EQ(Bind(src.get(), dst.get(), kHandResult, 20), S_OK);
            ASSERT_TRUE(vesksdk::GetLinkedVeskIoOperation(dst.get(), true, IID_IVeskIoOperation,
                                                          reinterpret_cast<void**>(taken.put())));
        });
        ASSERT_EQ(taken.get(), src.get());
        ASSERT_TRUE(TimeOutFell(src.get()));
        Settle();
        EXPECT_TRUE(Deliveries(src.get()).empty());
        EXPECT_FALSE(IsClosed(dst.get()));
        ASSERT_EQ(vesksdk::CompleteVeskIoOperation(src.get(), kCode, nullptr), S_OK);
        ASSERT_TRUE(WaitDelivered(src.get()));
        Settle();
        EXPECT_EQ(Deliveries(src.get()), std::vector<uint32_t>{kCode});
    }
    // The destination, on another frame thread, is being delivered (its owner's sink holds) when it falls
    // due.
    {
        FrameThread other(GetParam());
        auto holder = NewSink();
        auto otherFrame = other.NewFrame(holder.get(), 2);
        auto src = NewOp();
        CInterfacePtr<IVeskIoOperation> dst;
        ASSERT_EQ(otherFrame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, dst.put()), S_OK);
        dst->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
        std::atomic<bool> entered{false};
        holder->SetHandler([&](uint32_t message, uint64_t, uint64_t, IUnknown**) {
            if (message != MSG_IOCOMPLETE) return S_OK;
            entered = true;
            EXPECT_TRUE(TimeOutFell(src.get()));
            return S_OK;
        });
        ft.Run([&] {
            ASSERT_EQ(Bind(src.get(), dst.get(), kHandResult, 20), S_OK);
            ASSERT_EQ(other.thread->PostVeskIoOperation(dst.get()), S_OK);
            ASSERT_TRUE(corefake::WaitFor([&] { return entered.load(); }));
        });
        ASSERT_TRUE(WaitDelivered(src.get()));
        SettleFrame(otherFrame.get(), holder.get());
        Settle();
        EXPECT_EQ(Deliveries(src.get()), std::vector<uint32_t>{0});
        EXPECT_FALSE(IsClosed(dst.get()));
        otherFrame->Shutdown();
    }
}

TEST_P(BindTest, EveryBoundSourceCompletesOnceWhileItsTimeOutRacesItsCompletion) {
    constexpr int kRounds = 40;
    constexpr int kPairs = 24;
    constexpr uint32_t kCode = 10054;
    // Destinations on a thread of their own: their deliveries race the sources' time-outs too.
    FrameThread other(GetParam());
    auto others = NewSink();
    auto otherFrame = other.NewFrame(others.get(), 2);
    std::mt19937 random(20261217u);
    struct Pair {
        CInterfacePtr<IVeskIoOperation> src, dst;
        bool linked;  // completed through the link; else the destination completes and hands over
        std::chrono::microseconds timeout, at;
        HRESULT completed = S_OK;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard lock(mutex);
            delivered.clear();  // operations of earlier rounds may come back at the same addresses
        }
        std::vector<Pair> pairs(kPairs);
        for (Pair& p : pairs) {
            p.src = NewOp();
            ASSERT_EQ(otherFrame->CreateVeskIoOperation(OP_TYPE_DEFAULT, 0, p.dst.put()), S_OK);
            p.dst->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
            p.linked = random() % 2 == 0;
            p.timeout = std::chrono::microseconds(500 + random() % 2000);
            // Around the due time, a little before or after it.
            p.at = p.timeout + std::chrono::microseconds(static_cast<int>(random() % 600) - 300);
        }
        const auto start = std::chrono::steady_clock::now();
        for (Pair& p : pairs)
            ASSERT_EQ(Bind(p.src.get(), p.dst.get(), kHandResult, -static_cast<int32_t>(p.timeout.count())),
                      S_OK);
        std::vector<Pair*> order;
        for (Pair& p : pairs) order.push_back(&p);
        std::sort(order.begin(), order.end(), [](Pair* a, Pair* b) { return a->at < b->at; });
        std::thread completer([&] {
            for (Pair* p : order) {
                std::this_thread::sleep_until(start + p->at);
                p->completed = p->linked
                                   ? vesksdk::CompleteLinkedVeskIoOperation(p->dst.get(), kCode, nullptr)
                                   : other.thread->PostVeskIoOperation(p->dst.get());
            }
        });
        completer.join();
        for (Pair& p : pairs) ASSERT_TRUE(WaitDelivered(p.src.get()));
        // A second delivery would come before these markers: the destinations' thread posts to ours.
        SettleFrame(otherFrame.get(), others.get());
        Settle();
        for (Pair& p : pairs) {
            const auto got = Deliveries(p.src.get());
            ASSERT_EQ(got.size(), 1u) << (p.linked ? "linked" : "destination");
            const bool timedOut = got[0] == ERROR_TIMEOUT;
            EXPECT_EQ(IsClosed(p.dst.get()), timedOut);
            // Completed through the link: the code given there; by the destination: its result, 0.
            if (p.linked) {
                EXPECT_EQ(p.completed == S_OK, !timedOut);
            }
            EXPECT_EQ(got[0], timedOut ? ERROR_TIMEOUT : p.linked ? kCode : 0u);
            frame->CancelVeskIoOperation(p.src.get());
            otherFrame->CancelVeskIoOperation(p.dst.get());
        }
    }
    otherFrame->Shutdown();
}

IUnknown* AddressOf(IVeskIoOperation* op) {
    CInterfacePtr<IBuffer> address;
    op->Get(HOLDER_OP_ADDRESS, 0, IID_IBuffer, reinterpret_cast<void**>(address.put()));
    return address.get();
}

tag_OSBUFFER_IOAREA* AreaOf(IVeskIoOperation* op) {
    void* area = nullptr;
    op->GetIoParams(2, &area);
    return static_cast<tag_OSBUFFER_IOAREA*>(area);
}

IBuffer* BufferOf(IVeskIoOperation* op) {
    CInterfacePtr<IBuffer> buffer;
    op->GetIoBufferObject(0, buffer.put(), nullptr);
    return buffer.get();
}

TEST_P(BindTest, WhatTheDestinationTakesByFlag) {
    struct Case {
        const char* name;
        uint32_t flags;
        bool sharesAddress, sharesArea, attachesBuffer, sharesBuffer, movesDevice, copiesEntries, linked;
    };
    const Case cases[] = {
        {"plain", kHandResult, false, false, false, false, false, false, true},
        {"address", kShareAddress, true, false, false, false, false, false, true},
        {"addressMoved", kShareAddress | kNoLink, true, false, false, false, false, false, false},
        {"area", kShareArea, false, true, false, true, false, false, true},
        {"attach", 0x2, false, false, true, false, false, false, true},
        {"buffer", 0x2 | kShareArea, false, false, false, true, false, false, true},
        {"device", kMoveDevice, false, false, false, false, true, false, true},
        {"entries", kCopyEntries, false, false, false, false, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto src = NewOp();
        auto dst = NewOp();
        char one[8] = {}, two[16] = {};
        const IoBufferEntry entries[] = {{8, one}, {16, two}};
        ASSERT_EQ(src->SetIoBuffers(entries, 2, 10), S_OK);
        ASSERT_NE(AddressOf(src.get()), nullptr);
        IUnknown* address = AddressOf(src.get());
        tag_OSBUFFER_IOAREA* area = AreaOf(src.get());
        IBuffer* buffer = BufferOf(src.get());
        // A device without a socket, only to watch it move.
        CInterfacePtr<testdevice::Device> device;
        vesksdk::CreateObject<testdevice::Device>(device.put(), ft.thread.get(), nullptr, INVALID_SOCKET,
                                                  false);
        ASSERT_EQ(src->Set(HOLDER_OP_DEVICE, 0, static_cast<IVeskIoDevice*>(device.get())), S_OK);

        ASSERT_EQ(Bind(src.get(), dst.get(), c.flags), S_OK);
        EXPECT_EQ(src->IsPending() == S_FALSE, c.linked);
        EXPECT_EQ(AddressOf(dst.get()) == address, c.sharesAddress);
        if ((c.flags & kNoLink) != 0) {
            EXPECT_NE(AddressOf(src.get()), address) << "moved, not shared";
        }
        EXPECT_EQ(AreaOf(dst.get()) == area, c.sharesArea);
        CInterfacePtr<IUnknown> attached;
        BufferOf(dst.get())->GetObject(0xFFFFFFFFu, reinterpret_cast<void**>(attached.put()));
        EXPECT_EQ(attached.get() == static_cast<IUnknown*>(buffer), c.attachesBuffer);
        EXPECT_EQ(BufferOf(dst.get()) == buffer, c.sharesBuffer);
        CInterfacePtr<IVeskIoDevice> moved;
        dst->Get(HOLDER_OP_DEVICE, 0, IID_IVeskIoDevice, reinterpret_cast<void**>(moved.put()));
        EXPECT_EQ(moved.get() == static_cast<IVeskIoDevice*>(device.get()), c.movesDevice);
        if (c.copiesEntries) {
            tag_OSBUFFER_IOAREA* copy = AreaOf(dst.get());
            ASSERT_NE(copy, area);
            EXPECT_EQ(copy->count, 2u);
            EXPECT_EQ(copy->size, 24u);
            EXPECT_EQ(copy->minimum, 10u);
            EXPECT_GE(copy->capacity, 3u);
            EXPECT_EQ(copy->entries[1].pointer, static_cast<void*>(two));
        }
        // The source's own area is left as it was.
        EXPECT_EQ(AreaOf(src.get())->count, 2u);
        frame->CancelVeskIoOperation(src.get());
        frame->CancelVeskIoOperation(dst.get());
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, BindTest, ::testing::Values(kPort, kApc), EngineName);

}  // namespace
