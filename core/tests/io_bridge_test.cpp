// One-way and two-way I/O bridges over scripted devices on a frame thread of either engine.
#include <gtest/gtest.h>

#include <string>

#include "fake_io_device.h"
#include "frame_test_support.h"
#include "tavrin/io_area.h"

namespace {

using corefake::FakeDevice;
using corefake::NewDevice;
using namespace frametest;

// A one-way target that keeps every entry of the operation and completes it through its owner, as the
// file transmit does: without stamping an action of its own.
class CollectingSink final
    : public vesksdk::CComObject<CollectingSink, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    HRESULT Transmit(IUnknown* object, const void*, uint64_t) noexcept override {
        CInterfaceQIPtr<IVeskIoOperation> op(object);
        if (!op) return E_INVALIDARG;
        void* raw = nullptr;
        op->GetIoParams(2, &raw);
        const auto* area = static_cast<tag_OSBUFFER_IOAREA*>(raw);
        uint32_t n = 0;
        {
            std::lock_guard lock(mutex);
            for (uint32_t i = 0; i < area->count; ++i) {
                written.append(static_cast<const char*>(area->entries[i].pointer), area->entries[i].length);
                n += area->entries[i].length;
            }
            fileBytes.push_back(area->fileBytes);
        }
        op->SetTransferred(n);
        return vesksdk::CompleteVeskIoOperation(op.get(), 0, nullptr);
    }
    std::string Written() {
        std::lock_guard lock(mutex);
        return written;
    }

    std::mutex mutex;
    std::string written;
    std::vector<uint32_t> fileBytes;
};

class IoBridgeTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { ASSERT_EQ(vesksdk::CreateObject<CollectingSink>(m_sink.put()), S_OK); }
    // A bridge that ends inside a delivery drops the frame thread's last reference on that thread, which then
    // stops on its own: the thread's sink (held without a reference) must outlive the stop message.
    void TearDown() override {
        Settle();
        ft.thread = nullptr;
        EXPECT_TRUE(ft.threadSink->WaitCount(MSG_STATE, 2));
    }

    CInterfacePtr<IVeskIoBridge> OneWay(FakeDevice* source) {
        CInterfacePtr<IVeskIoBridge> bridge;
        EXPECT_EQ(
            ft.thread->CreateVeskIoBridge(source, static_cast<IDataTransmit*>(m_sink.get()), 0, bridge.put()),
            S_OK);
        return bridge;
    }
    CInterfacePtr<IVeskIoBridge> TwoWay(FakeDevice* source, FakeDevice* target) {
        CInterfacePtr<IVeskIoBridge> bridge;
        EXPECT_EQ(ft.thread->CreateVeskIoBridge(source, static_cast<IVeskIoDevice*>(target), 1, bridge.put()),
                  S_OK);
        return bridge;
    }
    // The host's sink answers `answer` to every offered chunk.
    static CInterfacePtr<Sink> Host(HRESULT answer) {
        auto host = NewSink();
        host->SetHandler([answer](uint32_t message, uint64_t, uint64_t, IUnknown**) {
            return message == MSG_REQUEST ? answer : S_OK;
        });
        return host;
    }
    // Returns once the frame thread delivered everything queued before this call.
    void Settle() {
        ft.Run([] {});
    }

    FrameThread ft{GetParam()};
    CInterfacePtr<CollectingSink> m_sink;
};

TEST_P(IoBridgeTest, CreationRefusesMissingOrWrongArguments) {
    auto device = NewDevice(0, {});
    IUnknown* asDevice = static_cast<IVeskIoDevice*>(device.get());
    CInterfacePtr<IVeskIoBridge> bridge;
    EXPECT_EQ(ft.thread->CreateVeskIoBridge(nullptr, asDevice, 1, bridge.put()), E_INVALIDARG);
    EXPECT_EQ(ft.thread->CreateVeskIoBridge(device.get(), nullptr, 0, bridge.put()), E_INVALIDARG);
    EXPECT_EQ(ft.thread->CreateVeskIoBridge(device.get(), asDevice, 1, nullptr), E_INVALIDARG);
    // A device is no transmit sink, a transmit sink no device.
    EXPECT_EQ(ft.thread->CreateVeskIoBridge(device.get(), asDevice, 0, bridge.put()), E_INVALIDARG);
    EXPECT_EQ(ft.thread->CreateVeskIoBridge(device.get(), static_cast<IDataTransmit*>(m_sink.get()), 1,
                                            bridge.put()),
              E_INVALIDARG);
    EXPECT_FALSE(bridge);
    EXPECT_EQ(device->Closes(), 0u);
}

TEST_P(IoBridgeTest, OneWayLimitCutsTheSecondReadAndEndsAfterIt) {
    auto source = NewDevice(0, {{std::string(60, 'a')}, {std::string(60, 'b')}, {std::string(60, 'c')}});
    auto host = Host(S_OK);
    auto bridge = OneWay(source.get());
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->Invoke(100, host.get()), S_OK);
    ASSERT_TRUE(host->WaitCount(MSG_STATE, 1));
    Settle();
    // Each chunk written exactly once: the sink's completion comes back as a write, not as another read.
    EXPECT_EQ(m_sink->Written(), std::string(60, 'a') + std::string(40, 'b'));
    // The limit caps each request: all of it first, then what is left of it.
    EXPECT_EQ(source->Requested(), (std::vector<uint32_t>{100, 40}));
    const auto got = host->All();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, MSG_REQUEST);
    EXPECT_EQ(got[0].lparam2, 60u);
    EXPECT_EQ(got[1].lparam2, 40u);
    EXPECT_EQ(got[2].message, MSG_STATE);
    EXPECT_EQ(got[2].lparam1, reinterpret_cast<uintptr_t>(bridge.get()));
    EXPECT_EQ(got[2].lparam2, 0u);
    // The bridge's operations, by index.
    CInterfacePtr<IVeskIoOperation> read;
    EXPECT_EQ(bridge->Get(2, 0, IID_IVeskIoOperation, reinterpret_cast<void**>(read.put())), S_OK);
    EXPECT_TRUE(read);
    EXPECT_EQ(bridge->Get(9, 0, IID_IUnknown, reinterpret_cast<void**>(read.put())), E_NOTIMPL);
    read = nullptr;
    bridge = nullptr;
    EXPECT_EQ(source->Closes(), 1u);
}

TEST_P(IoBridgeTest, HostAnswersDecideWhetherTheChunkIsWritten) {
    const struct {
        HRESULT answer;
        const char* written;
        size_t states;
    } cases[] = {
        {S_OK, "firstsecond", 1},  // everything, then the end of the stream
        {S_FALSE, "first", 1},     // written, then the direction ends
        {E_NOTIMPL, "", 0},        // refused: nothing written, nothing more read
    };
    for (const auto& c : cases) {
        auto source = NewDevice(1500, {{"first"}, {"second"}});
        ASSERT_EQ(vesksdk::CreateObject<CollectingSink>(m_sink.put()), S_OK);
        auto host = Host(c.answer);
        auto bridge = OneWay(source.get());
        ASSERT_EQ(bridge->Invoke(0, host.get()), S_OK);
        ASSERT_TRUE(host->WaitCount(MSG_REQUEST, 1));
        if (c.states != 0) {
            ASSERT_TRUE(host->WaitCount(MSG_STATE, c.states));
        }
        Settle();
        EXPECT_EQ(m_sink->Written(), c.written) << c.answer;
        EXPECT_EQ(host->Count(MSG_STATE), c.states) << c.answer;
        EXPECT_EQ(source->Requested().size(), c.answer == S_OK ? 3u : 1u) << c.answer;
    }
}

TEST_P(IoBridgeTest, BufferSizeFollowsTheReadersBlockSize) {
    const struct { uint32_t block, size; } cases[] = {{0, 12000}, {100, 800}, {8195, 65560}, {9000, 9000}};
    for (const auto& c : cases) {
        auto source = NewDevice(c.block, {});
        auto host = Host(S_OK);
        auto bridge = OneWay(source.get());
        ASSERT_EQ(bridge->Invoke(0, host.get()), S_OK);
        ASSERT_TRUE(host->WaitCount(MSG_STATE, 1));  // end of stream at once
        EXPECT_EQ(source->Requested(), std::vector<uint32_t>{c.size}) << c.block;
    }
}

TEST_P(IoBridgeTest, TwoWayCopiesBothDirectionsAndItsLastReleaseClosesBoth) {
    auto left = NewDevice(1500, {{"ping"}});
    auto right = NewDevice(1500, {{"pong"}, {"pong2"}});
    auto host = Host(S_OK);
    auto bridge = TwoWay(left.get(), right.get());
    ASSERT_EQ(bridge->Invoke(0, host.get()), S_OK);
    ASSERT_TRUE(host->WaitCount(MSG_STATE, 2));  // each direction ends with its stream
    EXPECT_EQ(right->Written(), "ping");
    EXPECT_EQ(left->Written(), "pongpong2");
    for (const auto& r : host->All()) {
        if (r.message == MSG_STATE) {
            EXPECT_EQ(r.lparam2, 0u);
        }
    }
    Settle();  // the delivery that reported the end holds the bridge until it returns
    bridge = nullptr;
    EXPECT_EQ(left->Closes(), 1u);
    EXPECT_EQ(right->Closes(), 1u);
}

TEST_P(IoBridgeTest, AnErrorOnOneDirectionCancelsTheOtherAndIsReportedOnce) {
    const struct {
        uint32_t rightError;  // 0: the right device's read stays pending
    } cases[] = {{0}, {10053}};
    for (const auto& c : cases) {
        auto left = NewDevice(1500, {{"", 10054}});
        auto right = c.rightError == 0 ? NewDevice(1500, {}, true) : NewDevice(1500, {{"", c.rightError}});
        auto host = Host(S_OK);
        auto bridge = TwoWay(left.get(), right.get());
        // Both reads complete before the first completion is handled: the bridge holds its lock in Invoke.
        ASSERT_EQ(bridge->Invoke(0, host.get()), S_OK);
        ASSERT_TRUE(host->WaitCount(MSG_STATE, 1));
        CInterfacePtr<IVeskIoOperation> otherRead;
        ASSERT_EQ(bridge->Get(2, 1, IID_IVeskIoOperation, reinterpret_cast<void**>(otherRead.put())), S_OK);
        EXPECT_TRUE(IsClosed(otherRead.get())) << c.rightError;
        if (c.rightError == 0) {
            // The pending read coming back late finds its operation cancelled.
            ASSERT_EQ(right->held.size(), 1u);
            EXPECT_NE(vesksdk::CompleteVeskIoOperation(right->held[0].get(), 0, nullptr), S_OK);
        }
        Settle();
        const auto got = host->All();
        ASSERT_EQ(got.size(), 1u) << c.rightError;
        EXPECT_EQ(got[0].lparam2, 10054u);
        EXPECT_EQ(left->Written(), "");
        EXPECT_EQ(right->Written(), "");
        otherRead = nullptr;
        right->held.clear();
    }
}

TEST_P(IoBridgeTest, CloseLeavesOpenWhatItIsAskedTo) {
    const struct {
        uint32_t how;
        size_t leftCloses, rightCloses;
    } cases[] = {{0, 1, 1}, {1, 0, 1}, {2, 1, 0}};
    for (const auto& c : cases) {
        auto left = NewDevice(1500, {}, true);
        auto right = NewDevice(1500, {}, true);
        auto bridge = TwoWay(left.get(), right.get());
        ASSERT_EQ(bridge->Invoke(0, nullptr), S_OK);
        EXPECT_EQ(bridge->Close(c.how), S_OK);
        EXPECT_EQ(bridge->Close(0), S_FALSE);
        EXPECT_EQ(bridge->Invoke(0, nullptr), S_FALSE);
        bridge = nullptr;
        EXPECT_EQ(left->Closes(), c.leftCloses) << c.how;
        EXPECT_EQ(right->Closes(), c.rightCloses) << c.how;
        left->held.clear();
        right->held.clear();
    }
}

TEST_P(IoBridgeTest, TheHostsLastReleaseInsideADeliveryClosesTheBridge) {
    auto source = NewDevice(1500, {{"only"}});
    auto host = NewSink();
    CInterfacePtr<IVeskIoBridge> bridge = OneWay(source.get());
    IVeskIoBridge* held = bridge.Detach();
    host->SetHandler([&held](uint32_t message, uint64_t, uint64_t, IUnknown**) {
        if (message == MSG_STATE) std::exchange(held, nullptr)->Release();
        return S_OK;
    });
    ASSERT_EQ(held->Invoke(0, host.get()), S_OK);
    ASSERT_TRUE(host->WaitCount(MSG_STATE, 1));
    Settle();
    EXPECT_EQ(m_sink->Written(), "only");
    EXPECT_EQ(source->Closes(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Engines, IoBridgeTest, ::testing::Values(kPort, kApc), EngineName);

}  // namespace
