// IPC devices and listeners on both engines: a listener and a client of this process connect, exchange
// acknowledged packets and shared memory, and end.

#include <unistd.h>

#include <cstring>
#include <map>

#include "pindle_host.h"
#include "tavrin/results.h"

namespace {

using namespace pindle_test;

// Drives a listener and a client device inside one process through asynchronous operations: a test
// starts an operation on a device, its completion arrives at the shared sink, and the action,
// error and received bytes are then checked. Take picks one operation's completion out of that
// stream and parks the others in m_early, so a test can await its operations in whatever order
// suits it. Pair is the usual opening step: Open and Accept on the listener come before Connect on
// the client, and both completions are consumed before it returns. The suite is run once for each
// of the two engines.
constexpr uint64_t kActionConnect = 17;
// A plain positive number, not a failure HRESULT. The test with the missing pid expects it twice:
// as the return value of Connect and as the error of the completion.
constexpr HRESULT kFileNotFound = 2;

class IpcDevices : public PindleHost {
protected:
    // Drops the fixture's own references before the base class takes the host down. Left alone,
    // these members would live until the fixture's destructor, which runs after
    // PindleHost::TearDown.
    void TearDown() override {
        acceptOp = nullptr;
        connectOp = nullptr;
        m_early.clear();
        PindleHost::TearDown();
    }
    // A failed creation is reported but does not stop the test, since a gtest ASSERT cannot be
    // used in a function that returns a value; the caller then gets a null pointer. The default
    // argv gives the connection no keep-alive interval, so a test may pause without a heartbeat
    // ending it.
    CInterfacePtr<IVeskIpcDeviceListener> NewListener(const std::string& argv = "keepalive=0") {
        CInterfacePtr<IVeskIpcDeviceListener> listener;
        EXPECT_EQ(channel->CreateVeskIpcDeviceListener(Str(argv), reinterpret_cast<void**>(listener.put())),
                  0);
        if (listener) devices.push_back(CInterfacePtr<IVeskIoDevice>(listener.get()));
        return listener;
    }
    CInterfacePtr<IVeskIpcDevice> NewDevice() {
        CInterfacePtr<IVeskIpcDevice> device;
        EXPECT_EQ(channel->CreateVeskIpcDevice(reinterpret_cast<void**>(device.put())), 0);
        if (device) devices.push_back(CInterfacePtr<IVeskIoDevice>(device.get()));
        return device;
    }

    // The completion of op, whatever else completes meanwhile (kept for later).
    Completion Take(IVeskIoOperation* op, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        // Parked completions have already left the sink, so they are searched before waiting for
        // new ones.
        for (auto it = m_early.begin(); it != m_early.end(); ++it) {
            if (it->operation.get() == op) {
                // Moved out before the erase, which destroys the element that the iterator refers
                // to.
                Completion found = std::move(*it);
                m_early.erase(it);
                return found;
            }
        }
        // The deadline is fixed once, so unrelated completions do not extend the wait: with a
        // limit of 200 ms and another operation's completion after 150 ms, the next wait gets
        // about 50 ms.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            Completion done;
            // A time-out is reported as a Completion with a null operation, which is what the
            // callers test. The remaining time is cut to whole milliseconds, so less than one
            // millisecond counts as expired.
            if (left.count() <= 0 || !sink->Wait(&done, left)) return Completion{};
            if (done.operation.get() == op) return done;
            m_early.push_back(std::move(done));
        }
    }
    // True when op completes within limit (used for "not yet").
    bool CompletesWithin(IVeskIoOperation* op, std::chrono::milliseconds limit) {
        Completion done = Take(op, limit);
        if (!done.operation) return false;
        // Take removed the completion, so it is parked again; otherwise a later ExpectCompletion
        // for the same operation would wait in vain.
        m_early.push_back(std::move(done));
        return true;
    }
    // A missing completion is a fatal failure, but the ASSERT leaves only this function. A test
    // that calls it directly carries on with its next line.
    void ExpectCompletion(IVeskIoOperation* op, uint64_t action, uint32_t error, const char* what) {
        const Completion done = Take(op);
        ASSERT_TRUE(done.operation) << what << ": no completion";
        EXPECT_EQ(done.action, action) << what;
        EXPECT_EQ(ErrorOf(op), error) << what;
    }

    // A listener on name and a client connected to it.
    void Pair(const std::string& name, CInterfacePtr<IVeskIpcDeviceListener>* server,
              CInterfacePtr<IVeskIpcDevice>* client, const std::string& argv = "keepalive=0") {
        *server = NewListener(argv);
        // Open has to come before Accept, which refuses an unopened listener with E_INVALIDARG.
        ASSERT_EQ((*server)->Open(thread.get(), Str(name)), 0);
        acceptOp = NewOp();
        const HRESULT accepted = (*server)->Accept(acceptOp.get());
        // Both 0 and 1 count as a started operation; whether it succeeded is read from its
        // completion.
        ASSERT_TRUE(accepted == 0 || accepted == 1) << accepted;
        *client = NewDevice();
        connectOp = NewOp();
        const HRESULT connected =
            (*client)->Connect(thread.get(), Str(name), static_cast<uint32_t>(getpid()), connectOp.get(), 0);
        ASSERT_TRUE(connected == 0 || connected == 1) << connected;
        // The two completions may arrive in either order: if the accept comes first, Take parks it
        // and the next line finds it there.
        ExpectCompletion(connectOp.get(), kActionConnect, 0, "connect");
        ExpectCompletion(acceptOp.get(), kActionAccept, 0, "accept");
    }

    CInterfacePtr<IVeskIpcIoOperation> StartRead(IVeskIoDevice* device) {
        // The caller has to keep the returned operation, because its address identifies the
        // completion and its buffer holds the received bytes.
        CInterfacePtr<IVeskIpcIoOperation> op = NewOp();
        const HRESULT hr = device->Read(op.get());
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        return op;
    }
    CInterfacePtr<IVeskIpcIoOperation> StartWrite(IVeskIoDevice* device, const std::string& data,
                                                  uint64_t lparam1 = 0) {
        CInterfacePtr<IVeskIpcIoOperation> op = NewOp();
        // With empty data the operation keeps no buffer at all, which is how the tests make an
        // empty write.
        if (!data.empty()) Fill(op.get(), data);
        // The value travels in the packet: the reader finds it on its own operation with Param1.
        op->SetOpParam1(lparam1);
        const HRESULT hr = device->Write(op.get(), 0);
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        return op;
    }
    static uint64_t Param1(IVeskIoOperation* op) {
        uint64_t lparam1 = 0;
        op->GetOpParams(nullptr, &lparam1, nullptr);
        return lparam1;
    }
    // Works for an accept and for a connect operation: either one carries the name and pid of the
    // other end once it has completed.
    static std::pair<std::string, uint32_t> PeerOf(IVeskIpcIoOperation* op) {
        auto name = Make<vesksdk::CStringSetter, IStringSetter>();
        uint32_t pid = 0;
        EXPECT_EQ(op->GetPeerAddress(static_cast<IStringSetter*>(name.get()), &pid), 0);
        return {TextOf(static_cast<IStringSetter*>(name.get())), pid};
    }

    // Pair leaves both operations here after they complete, so that a test can still ask them for
    // the peer's address.
    CInterfacePtr<IVeskIpcIoOperation> acceptOp;
    CInterfacePtr<IVeskIpcIoOperation> connectOp;
    // Completions that arrived while another was awaited, in order of arrival. An entry stays
    // until Take is asked for its operation or the test ends.
    std::deque<Completion> m_early;
};

std::string ExecutableName() {
    char path[4096] = {};
    // readlink writes no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string name = n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is kept; this
    // also covers the empty string of a failed readlink. For "/usr/bin/demo" the last slash is at
    // 8 and the result is "demo". The cut to 32 matches how much of a name an address carries.
    return name.substr(name.rfind('/') + 1).substr(0, 32);
}

TEST_P(IpcDevices, ConnectCarriesBothAddressesAndLongNamesMeet) {
    CInterfacePtr<IVeskIpcDeviceListener> server;
    CInterfacePtr<IVeskIpcDevice> client;
    // Longer than the 32 bytes an address carries. The two ends must still find one another by
    // this name, while the name reported to the client is cut.
    const std::string longName(40, 'q');
    ASSERT_NO_FATAL_FAILURE(Pair(longName, &server, &client));
    const uint32_t pid = static_cast<uint32_t>(getpid());
    // Both ends live in this process, so the pid is the same in both views and only the names
    // differ: the listener sees the executable's name, the client the name it connected to.
    EXPECT_EQ(PeerOf(acceptOp.get()), std::make_pair(ExecutableName(), pid)) << "the listener's view of us";
    EXPECT_EQ(PeerOf(connectOp.get()), std::make_pair(longName.substr(0, 32), pid)) << "the client's view";

    CInterfacePtr<IVeskIpcIoOperation> again = NewOp();
    // Connecting a connected device again answers 1, which the started operations also return, so
    // the return value alone does not tell the two apart.
    EXPECT_EQ(client->Connect(thread.get(), Str(longName), pid, again.get(), 0), 1) << "a second Connect";
    EXPECT_EQ(server->Accept(NewOp().get()), E_ACCESSDENIED) << "a second Accept";

    auto kind = Make<vesksdk::CStringSetter, IStringSetter>();
    EXPECT_EQ(server->IsOpened(static_cast<IStringSetter*>(kind.get())), 0);
    EXPECT_EQ(TextOf(static_cast<IStringSetter*>(kind.get())), "pipe");
    EXPECT_EQ(server->GetBlockSize(nullptr), 1);
    EXPECT_EQ(client->GetBlockSize(nullptr), 1);
    uint64_t handle = 0;
    // The casts give both ends one common type, which the braced list needs for its elements.
    for (IVeskIoDevice* device :
         {static_cast<IVeskIoDevice*>(server.get()), static_cast<IVeskIoDevice*>(client.get())}) {
        EXPECT_EQ(device->GetHandle(0, &handle), E_NOTIMPL);
        EXPECT_EQ(device->Attach(thread.get(), 0, 0, nullptr, nullptr, nullptr), E_NOTIMPL);
        EXPECT_EQ(device->Detach(0), E_NOTIMPL);
    }
}

TEST_P(IpcDevices, RefusalsBeforeAndWithoutAPeer) {
    CInterfacePtr<IVeskIpcDevice> lonely = NewDevice();
    // StartWrite accepts only 0 or 1, so the write must be taken even though there is no
    // connection; the refusal comes through the completion.
    CInterfacePtr<IVeskIpcIoOperation> write = StartWrite(lonely.get(), "early");
    ExpectCompletion(write.get(), kActionWrite, 1, "a write before Connect");
    CInterfaceQIPtr<IDataTransmit> transmit(lonely.get());
    ASSERT_TRUE(transmit);
    // The same null first argument goes through on a connected client in a later test; this device
    // has not been connected yet.
    EXPECT_EQ(transmit->Transmit(nullptr, "x", 1), E_INVALIDARG) << "a transmit without a frame";

    CInterfacePtr<IVeskIpcIoOperation> connect = NewOp();
    // The pid is 2147483632, far above the largest one Linux hands out, so no running process can
    // have it. The failure is both returned and delivered as a completion, and the latter has to
    // be consumed too.
    const HRESULT missing = lonely->Connect(thread.get(), Str("nobody"), 0x7FFFFFF0u, connect.get(), 0);
    EXPECT_EQ(missing, kFileNotFound);
    ExpectCompletion(connect.get(), kActionConnect, kFileNotFound, "a connect to a missing pid");

    CInterfacePtr<IVeskIpcDeviceListener> unopened = NewListener();
    EXPECT_EQ(unopened->Accept(NewOp().get()), E_INVALIDARG) << "an accept before Open";

    // One listener per name in a process: the second fails while the first waits for its client.
    CInterfacePtr<IVeskIpcDeviceListener> first = NewListener();
    ASSERT_EQ(first->Open(thread.get(), Str("twice")), 0);
    // Kept in a variable so that the pending operation outlives the second listener's attempt; no
    // client comes for it in this test.
    CInterfacePtr<IVeskIpcIoOperation> waiting = NewOp();
    const HRESULT accepted = first->Accept(waiting.get());
    EXPECT_TRUE(accepted == 0 || accepted == 1) << accepted;
    CInterfacePtr<IVeskIpcDeviceListener> second = NewListener();
    EXPECT_EQ(second->Open(thread.get(), Str("twice")), 5);
}

TEST_P(IpcDevices, AWriteCompletesOnlyWhenThePeersReadTookIt) {
    CInterfacePtr<IVeskIpcDeviceListener> server;
    CInterfacePtr<IVeskIpcDevice> client;
    ASSERT_NO_FATAL_FAILURE(Pair("data", &server, &client));
    CInterfacePtr<IVeskIpcIoOperation> write = StartWrite(client.get(), "0123456789", 7);
    // A negative check costs its full limit, here 200 ms, as nothing else is due to complete.
    EXPECT_FALSE(CompletesWithin(write.get(), std::chrono::milliseconds(200))) << "completed before any read";
    CInterfacePtr<IVeskIpcIoOperation> read = StartRead(server.get());
    ExpectCompletion(read.get(), kActionRead, 0, "read");
    EXPECT_EQ(Received(read.get()), "0123456789");
    EXPECT_EQ(Param1(read.get()), 7u);
    ExpectCompletion(write.get(), kActionWrite, 0, "the acknowledged write");

    // The other way, two in a row and an empty one between: each completes on its own acknowledgement, the
    // empty one at once and unseen by the peer.
    CInterfacePtr<IVeskIpcIoOperation> one = StartWrite(server.get(), "one", 1);
    // Started while "one" is still unread, so its completion shows that an empty write does not
    // queue behind an unacknowledged one.
    CInterfacePtr<IVeskIpcIoOperation> empty = StartWrite(server.get(), "", 5);
    ExpectCompletion(empty.get(), kActionWrite, 0, "the empty write");
    CInterfacePtr<IVeskIpcIoOperation> two = StartWrite(server.get(), "two", 2);
    CInterfacePtr<IVeskIpcIoOperation> first = StartRead(client.get());
    ExpectCompletion(first.get(), kActionRead, 0, "first read");
    EXPECT_EQ(Received(first.get()), "one");
    ExpectCompletion(one.get(), kActionWrite, 0, "first write");
    // The read of "one" must release that write alone. If one acknowledgement covered all packets
    // in flight, this write would have completed as well.
    EXPECT_FALSE(CompletesWithin(two.get(), std::chrono::milliseconds(100))) << "acknowledged unread";
    CInterfacePtr<IVeskIpcIoOperation> second = StartRead(client.get());
    ExpectCompletion(second.get(), kActionRead, 0, "second read");
    EXPECT_EQ(Received(second.get()), "two");
    EXPECT_EQ(Param1(second.get()), 2u);
    ExpectCompletion(two.get(), kActionWrite, 0, "second write");

    // The packet cap: a write over it is refused and sends nothing; one at it goes.
    CInterfacePtr<IVeskIpcIoOperation> over = NewOp();
    Fill(over.get(), std::string(kPacketCap + 1, 'o'));
    // Refused by the return value, so no completion is awaited. Had the packet gone out after all,
    // the next read at the server would get 'o' bytes in place of the 'c' packet.
    EXPECT_EQ(client->Write(over.get(), 0), E_INVALIDARG);
    CInterfacePtr<IVeskIpcIoOperation> atCap = StartWrite(client.get(), std::string(kPacketCap, 'c'));
    CInterfacePtr<IVeskIpcIoOperation> big = StartRead(server.get());
    ExpectCompletion(big.get(), kActionRead, 0, "the read of a packet at the cap");
    EXPECT_EQ(Received(big.get()), std::string(kPacketCap, 'c'));
    ExpectCompletion(atCap.get(), kActionWrite, 0, "the write at the cap");

    // A transmit sends from an operation of the device's own frame.
    CInterfaceQIPtr<IDataTransmit> transmit(client.get());
    ASSERT_TRUE(transmit);
    // The test holds no operation for this send, so the proof that it went is the packet arriving
    // at the server.
    const HRESULT sent = transmit->Transmit(nullptr, "tx", 2);
    EXPECT_TRUE(sent == 0 || sent == 1) << sent;
    CInterfacePtr<IVeskIpcIoOperation> third = StartRead(server.get());
    ExpectCompletion(third.get(), kActionRead, 0, "the transmitted packet's read");
    EXPECT_EQ(Received(third.get()), "tx");
}

TEST_P(IpcDevices, APeersCloseEndsEveryWaitingRead) {
    CInterfacePtr<IVeskIpcDeviceListener> server;
    CInterfacePtr<IVeskIpcDevice> client;
    ASSERT_NO_FATAL_FAILURE(Pair("close", &server, &client));
    // Two reads wait at once, so an end that releases just the first of them is caught.
    CInterfacePtr<IVeskIpcIoOperation> reads[] = {StartRead(server.get()), StartRead(server.get())};
    CInterfacePtr<IVeskIpcIoOperation> unread = StartWrite(server.get(), "never read");
    // Closed without having read, so the server's write is still unacknowledged at this point.
    EXPECT_EQ(client->Close(0), 0);
    for (auto& read : reads) {
        ExpectCompletion(read.get(), kActionRead, 1, "a read waiting at the close");
        // Starts at a value that cannot be right, so that the 0 checked below has to come from the
        // operation.
        uint32_t transferred = 99;
        ErrorOf(read.get(), &transferred);
        EXPECT_EQ(transferred, 0u);
    }
    ExpectCompletion(unread.get(), kActionWrite, 1, "a write the closed peer never acknowledged");
    // Operations can still be started after the end: they are accepted with 0 or 1 and then
    // complete with error 1.
    CInterfacePtr<IVeskIpcIoOperation> late = StartWrite(server.get(), "late");
    ExpectCompletion(late.get(), kActionWrite, 1, "a write after the end");
    CInterfacePtr<IVeskIpcIoOperation> lateRead = StartRead(server.get());
    ExpectCompletion(lateRead.get(), kActionRead, 1, "a read after the end");
}

TEST_P(IpcDevices, ASharedBufferCrossesAsTheSameMemory) {
    CInterfacePtr<IVeskIpcDeviceListener> server;
    CInterfacePtr<IVeskIpcDevice> client;
    ASSERT_NO_FATAL_FAILURE(Pair("shared", &server, &client));
    constexpr uint32_t kSize = 1u << 20;
    constexpr uint32_t kOffset = 4096;
    constexpr uint32_t kLength = 100;
    CInterfacePtr<IBuffer> shared;
    ASSERT_EQ(manager->NewInstance(nullptr, 1, IID_IBuffer, reinterpret_cast<void**>(shared.put())), 0);
    // Gives the buffer its size before its address is taken; the text copied below reaches up to
    // byte 4103.
    ASSERT_EQ(shared->Write(nullptr, 0, 0, kSize), 0);
    void* base = nullptr;
    ASSERT_EQ(shared->GetData(&base, nullptr), 0);
    std::memcpy(static_cast<char*>(base) + kOffset, "shared!", 7);
    // The offset crosses with the packet. The reader's pointer already includes it, so data[0]
    // over there is base[4096] here.
    ASSERT_EQ(shared->SetOffset(kOffset), 0);
    // Counted once the connection and the shared buffer exist, so a later surplus comes from the
    // exchange itself.
    const size_t fdsBefore = OpenFdCount();

    CInterfacePtr<IVeskIpcIoOperation> write = NewOp();
    ASSERT_EQ(write->SetIoBufferObject(0, shared.get()), 0);
    // The packet offers 100 bytes from the offset on, not the whole 1 MiB buffer.
    ASSERT_EQ(write->SetIoBuffer(0, kLength, kLength), 0);
    write->SetOpParam1(42);
    const HRESULT hr = client->Write(write.get(), 0);
    EXPECT_TRUE(hr == 0 || hr == 1) << hr;
    CInterfacePtr<IVeskIpcIoOperation> read = StartRead(server.get());
    ExpectCompletion(read.get(), kActionRead, 0, "the handle packet's read");
    ExpectCompletion(write.get(), kActionWrite, 0, "the handle packet's write");
    uint32_t transferred = 0;
    ErrorOf(read.get(), &transferred);
    // The reader is told the 100 bytes that were offered, not the size of the small handle payload
    // that went over the wire.
    EXPECT_EQ(transferred, kLength);
    EXPECT_EQ(Param1(read.get()), 42u);
    CInterfacePtr<IBuffer> mapped;
    void* data = nullptr;
    ASSERT_EQ(read->GetIoBufferObject(0, mapped.put(), &data), 0);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(data), 7), "shared!");
    uint32_t offset = 0;
    mapped->GetOffset(&offset);
    EXPECT_EQ(offset, kOffset);
    // The same memory, not a copy: a later change by the writer shows at the reader.
    static_cast<char*>(base)[kOffset] = 'S';
    EXPECT_EQ(static_cast<const char*>(data)[0], 'S');
    mapped = nullptr;
    // The read operation holds the buffer as well, so both references must go before the
    // descriptor count can fall back.
    read->SetIoBufferObject(0, nullptr);
    // Waited for: the frame threads may still be letting go of a descriptor of their own.
    EXPECT_TRUE(tavrin_test::WaitUntil([&] { return OpenFdCount() <= fdsBefore; }))
        << "the received section is held past its buffer";
}

// Many writes in flight each complete once, in the order they were read.
TEST_P(IpcDevices, ManyWritesInFlightCompleteOnceAndArriveInOrder) {
    CInterfacePtr<IVeskIpcDeviceListener> server;
    CInterfacePtr<IVeskIpcDevice> client;
    ASSERT_NO_FATAL_FAILURE(Pair("wrap", &server, &client));
    constexpr int kWrites = 300;
    constexpr int kWindow = 32;
    // Keyed by the raw pointer that a completion reports; the value keeps the operation alive
    // while it is in flight, so its address cannot be given to another one.
    std::map<IVeskIoOperation*, CInterfacePtr<IVeskIpcIoOperation>> writes;
    std::map<IVeskIoOperation*, CInterfacePtr<IVeskIpcIoOperation>> reads;
    int sent = 0;
    int acknowledged = 0;
    int received = 0;
    uint64_t expected = 0;
    bool inOrder = true;
    // Refills both windows after each completion, so up to 32 writes and 32 reads are in flight at
    // once.
    auto top = [&] {
        while (sent < kWrites && static_cast<int>(writes.size()) < kWindow) {
            // Writes are numbered 0 to 299 in their parameter, which the reading side uses to
            // check the order.
            auto op = StartWrite(client.get(), "w", static_cast<uint64_t>(sent++));
            writes.emplace(op.get(), op);
        }
        // Reads in flight never exceed the packets still to come: with 290 received at most 10 are
        // started. No read is left waiting when the loop ends.
        while (static_cast<int>(reads.size()) < kWindow &&
               received + static_cast<int>(reads.size()) < kWrites) {
            auto op = StartRead(server.get());
            reads.emplace(op.get(), op);
        }
    };
    top();
    while (acknowledged < kWrites || received < kWrites) {
        Completion done;
        // Taken straight from the sink, since any operation may be next and Take looks for one
        // that is known in advance.
        ASSERT_TRUE(sink->Wait(&done, std::chrono::seconds(30)))
            << acknowledged << " acknowledged, " << received << " received";
        ASSERT_EQ(ErrorOf(done.operation.get()), 0u);
        if (done.action == kActionWrite) {
            ASSERT_EQ(writes.erase(done.operation.get()), 1u) << "a write completed twice";
            ++acknowledged;
        } else {
            // Erasing drops the map's reference, but done still holds one, so the parameter can be
            // read on the next line.
            ASSERT_EQ(reads.erase(done.operation.get()), 1u) << "a read completed twice";
            // Once false it stays false, so a single packet out of place is remembered until the
            // check after the loop.
            inOrder = inOrder && Param1(done.operation.get()) == expected;
            ++expected;
            ++received;
        }
        top();
    }
    EXPECT_TRUE(inOrder);
}

INSTANTIATE_TEST_SUITE_P(Engines, IpcDevices, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
