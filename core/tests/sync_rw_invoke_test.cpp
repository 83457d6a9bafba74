/*
 * Checks that a read through CSyncRwInvoke blocks its caller and returns the code the device
 * completed with, whichever kind of thread makes the call. The fixture runs two threads on
 * different engines and binds each operation to the first of them, the owner. Test bodies call
 * Read directly, from a plain std::thread, or through RunOn, which posts a message so that the
 * call runs inside a sink handler on an engine thread. A fake device supplies the completions or
 * refuses the request. Operations must be closed in TearDown before the fixture's members are
 * destroyed.
 */
#include "operation/sync_rw_invoke.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core_fakes.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "fake_io_device.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin_test/descriptor_limit.h"
#include "test_sink.h"

namespace mabrin {
namespace {

using corefake::NewDevice;
using namespace std::chrono_literals;

constexpr uint32_t kPort = ENGINE_COMPLETION_PORT;
constexpr uint32_t kApc = ENGINE_APC;
// Tells RunOn's message from others that reach the same sink, such as MSG_STATE.
constexpr uint32_t kRunHere = 9100;

class SyncRwInvokeTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesksdk::SetInstancesManager(&corefake::manager());
        ASSERT_EQ(vesksdk::CreateObject<CTavrinThreadFactory>(m_factory.put(), &corefake::manager()), S_OK);
        // The owner runs on the completion port engine and the other thread on the APC engine, so
        // both kinds of engine are tried as callers.
        m_owner = NewThread(kPort, m_ownerSink.get());
        m_other = NewThread(kApc, m_otherSink.get());
        // Operations find their owner once the threads run.
        ASSERT_TRUE(m_ownerSink->WaitCount(MSG_STATE, 1));
        ASSERT_TRUE(m_otherSink->WaitCount(MSG_STATE, 1));
    }
    void TearDown() override {
        // An operation and its record hold each other until the record is closed.
        for (auto& op : m_ops) {
            COverlappedex* record = RecordOfOperation(op.get());
            record->Close();
            record->ReleaseContents();
        }
    }
    CInterfacePtr<ITavrinThread> NewThread(uint32_t engine, corefake::Sink* sink) {
        CInterfacePtr<ITavrinThread> thread;
        EXPECT_EQ(m_factory->CreateTavrinThread(nullptr, nullptr, engine, sink, thread.put()), S_OK);
        return thread;
    }
    // Makes an operation bound to the owner's engine, with a 64-byte buffer, and records it for
    // TearDown. m_ops has no lock, so call this from the test body and not from inside RunOn.
    CInterfacePtr<IVeskIoOperation> NewOperation() {
        // The cast holds because the fixture's own CTavrinThreadFactory made the thread. SetUp has
        // already waited until it runs.
        CBaseMessagePump* engine = static_cast<CTavrinThread*>(m_owner.get())->Pump()->Engine();
        CInterfacePtr<IVeskIoOperation> op;
        EXPECT_EQ(NewVeskIoOperation(engine, m_opSink.get(), 0, nullptr, op.put()), S_OK);
        op->AllocIoBuffer(0, nullptr, 0, 0, 64, nullptr);
        op->SetIoBuffer(0, 64, 0);
        m_ops.push_back(op);
        return op;
    }
    // Runs call on the thread whose sink is given, through a message posted to it, and returns its result.
    HRESULT RunOn(ITavrinThread* thread, corefake::Sink* sink, std::function<HRESULT()> call) {
        // Starts at a value that the tested calls don't return, so any other value means that the
        // call has finished.
        std::atomic<HRESULT> result{E_PENDING_TEST};
        sink->SetHandler([&](uint32_t message, uint64_t, uint64_t, IUnknown**) {
            if (message == kRunHere) result = call();
            return S_OK;
        });
        EXPECT_EQ(thread->Post(nullptr, sink, kRunHere, 0, 0, nullptr), S_OK);
        EXPECT_TRUE(corefake::WaitFor([&] { return result.load() != E_PENDING_TEST; }));
        // The handler refers to locals of this function, so it has to be taken off the sink before
        // they go out of scope.
        sink->SetHandler(nullptr);
        return result.load();
    }

    // Must differ from each result a test expects through RunOn: 0, 10054 and 10057. A call that
    // returned this value would look unfinished.
    static constexpr HRESULT E_PENDING_TEST = static_cast<HRESULT>(0xFFFFFFF0);
    // Members are destroyed in reverse order, so the sinks, declared first, outlive the
    // operations, the threads and the factory.
    CInterfacePtr<corefake::Sink> m_ownerSink = corefake::NewSink();
    CInterfacePtr<corefake::Sink> m_otherSink = corefake::NewSink();
    CInterfacePtr<corefake::Sink> m_opSink = corefake::NewSink();
    CInterfacePtr<ITavrinThreadFactory> m_factory;
    CInterfacePtr<ITavrinThread> m_owner;
    CInterfacePtr<ITavrinThread> m_other;
    std::vector<CInterfacePtr<IVeskIoOperation>> m_ops;
};

TEST_F(SyncRwInvokeTest, EveryKindOfCallerGetsTheErrorCodeOfTheCompletion) {
    // One success and one failure. The device's code comes back unchanged: 10054 is expected as
    // the number 10054, not turned into a negative HRESULT.
    for (uint32_t code : {0u, 10054u}) {
        // Three completions, one for each of the three callers below.
        auto device = NewDevice(0, {{"one", code}, {"two", code}, {"three", code}});
        CInterfacePtr<IDataRwInvoke> invoke;
        ASSERT_EQ(vesksdk::CreateObject<CSyncRwInvoke>(invoke.put(), device.get(), m_factory.get()), S_OK);
        auto fromPlain = NewOperation();
        EXPECT_EQ(invoke->Read(fromPlain.get()), static_cast<HRESULT>(code));
        auto fromOwner = NewOperation();
        // The hardest case: the blocked thread is the one whose engine the operation belongs to. A
        // wait that needed this thread to return to its message loop would not end, and RunOn
        // would report a timeout.
        EXPECT_EQ(RunOn(m_owner.get(), m_ownerSink.get(), [&] { return invoke->Read(fromOwner.get()); }),
                  static_cast<HRESULT>(code));
        auto fromOther = NewOperation();
        EXPECT_EQ(RunOn(m_other.get(), m_otherSink.get(), [&] { return invoke->Read(fromOther.get()); }),
                  static_cast<HRESULT>(code));
        // Each Read made one request to the device; none was repeated or answered without it.
        EXPECT_EQ(device->Requested().size(), 3u);
    }
    // The completions went to the callers, not to the operation's sink.
    EXPECT_EQ(m_opSink->Count(MSG_IOCOMPLETE), 0u);
}

TEST_F(SyncRwInvokeTest, APlainThreadAtTheDescriptorLimitStillGetsItsCompletion) {
    TAVRIN_SKIP_AT_DESCRIPTOR_LIMIT_UNDER_ASAN();  // run in the default and the TSan configurations
    auto device = NewDevice(0, {{"one", 10054u}});
    CInterfacePtr<IDataRwInvoke> invoke;
    ASSERT_EQ(vesksdk::CreateObject<CSyncRwInvoke>(invoke.put(), device.get(), m_factory.get()), S_OK);
    auto op = NewOperation();
    std::atomic<HRESULT> result{E_PENDING_TEST};
    // A plain bool is enough, since it is read after join().
    bool full = false;
    std::thread caller([&] {
        // Lives inside the thread's function, so the descriptors are free again before the test
        // goes on. While it is full, Read can't depend on opening a new descriptor for its wait.
        tavrin_test::FullDescriptorTable table;
        full = table.Full();
        result = invoke->Read(op.get());
    });
    caller.join();
    // Without this check the test could pass with descriptors still to spare.
    ASSERT_TRUE(full);
    EXPECT_EQ(result.load(), static_cast<HRESULT>(10054));
    EXPECT_EQ(m_opSink->Count(MSG_IOCOMPLETE), 0u);
}

TEST_F(SyncRwInvokeTest, RefusedCallsAndArguments) {
    auto device = NewDevice(0, {});
    // The device now turns requests down at once with this code, and no completion follows.
    device->refuse = 10057;
    CInterfacePtr<IDataRwInvoke> invoke;
    ASSERT_EQ(vesksdk::CreateObject<CSyncRwInvoke>(invoke.put(), device.get(), m_factory.get()), S_OK);
    EXPECT_EQ(invoke->Read(nullptr), E_INVALIDARG);
    EXPECT_EQ(invoke->Write(nullptr, 0), E_INVALIDARG);
    auto op = NewOperation();
    EXPECT_EQ(invoke->Read(op.get()), static_cast<HRESULT>(10057));  // a refusal needs no wait
    auto fromOther = NewOperation();
    EXPECT_EQ(RunOn(m_other.get(), m_otherSink.get(), [&] { return invoke->Read(fromOther.get()); }),
              static_cast<HRESULT>(10057));

    void* made = nullptr;
    EXPECT_EQ(NewSyncRwInvokeInstance(nullptr, nullptr, IID_IDataRwInvoke, &made), E_INVALIDARG);
    // A valid object of the wrong kind: the sink is an IUnknown but not an IVeskIoDevice, and the
    // creator must notice that by asking for the interface.
    IUnknown* notDevice[1] = {static_cast<IVeskMessageEvents*>(m_opSink.get())};
    EXPECT_EQ(NewSyncRwInvokeInstance(notDevice, nullptr, IID_IDataRwInvoke, &made), E_INVALIDARG);
    IUnknown* objects[1] = {static_cast<IVeskIoDevice*>(device.get())};
    ASSERT_EQ(NewSyncRwInvokeInstance(objects, nullptr, IID_IDataRwInvoke, &made), S_OK);
    // The creator hands over a reference through a void pointer. The cast has to name the
    // interface that was asked for, IDataRwInvoke, before it is released.
    static_cast<IDataRwInvoke*>(made)->Release();
}

}  // namespace
}  // namespace mabrin
