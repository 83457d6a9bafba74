// The raw device on a real frame thread of either engine: FIFOs and /dev/zero, the order of each direction,
// the states of open and close, Close with queued reads, Transmit, a refused step and Clone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lorvit_host.h"
#include "pal/handles.h"
#include "pal/ioport.h"
#include "tavrin_test/wait_until.h"

namespace {

using namespace lorvit_test;

constexpr uint32_t kNoBuffering = 0;

// Adds a FIFO and a list of plain descriptors to the host, so that a test can act as the other end
// of the device's pipe.
class RawDevice : public LorvitHost {
protected:
    void SetUp() override {
        LorvitHost::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked before root is used.
        if (HasFatalFailure()) return;
        fifo = File("fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    }
    void TearDown() override {
        // A test that closes a recorded descriptor itself must also remove it from fds. Otherwise
        // it is closed twice, and the number may belong to something else by then.
        for (int fd : fds) close(fd);
        LorvitHost::TearDown();
    }
    // For a FIFO the order of opening matters. A nonblocking open for reading succeeds at once,
    // but one for writing fails while there is no reader. Tests that write through OpenFd
    // therefore open the device for reading first.
    int OpenFd(const std::string& path, int flags) {
        const int fd = open(path.c_str(), flags | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    // Open is checked with EXPECT, so the device is returned even if it could not be opened.
    CInterfacePtr<IVeskRawDevice> Opened(const std::string& path, uint32_t access, uint32_t flags = 0) {
        CInterfacePtr<IVeskRawDevice> device = NewDevice();
        EXPECT_EQ(device->Open(thread.get(), Str(path), access, 7, nullptr, OPEN_EXISTING, flags), 0) << path;
        return device;
    }
    // What a nonblocking reader fd holds now, after count bytes came or a bounded wait.
    static std::string Drain(int fd, size_t count) {
        // Polls up to 6000 times with 10 ms pauses, about a minute in all. It stops once count
        // bytes are there, but may return more because each read takes up to 256. A count of 0
        // returns an empty string without reading.
        std::string got;
        for (int i = 0; i < 6000 && got.size() < count; ++i) {
            char buf[256];
            // Both an empty pipe (-1) and a pipe without a writer (0) mean waiting, since the
            // writer may still come.
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        return got;
    }

    std::string fifo;
    std::vector<int> fds;
};

TEST_P(RawDevice, ASecondReadWaitsForTheFirstAndBytesArriveInOrder) {
    CInterfacePtr<IVeskRawDevice> device = Opened(fifo, GENERIC_READ);
    // Opened after the device, because the device is the reader this nonblocking open needs.
    const int writer = OpenFd(fifo, O_WRONLY | O_NONBLOCK);
    CInterfacePtr<IVeskFileIoOperation> first = NewOp();
    CInterfacePtr<IVeskFileIoOperation> second = NewOp();
    EXPECT_LE(device->Read(first.get()), 1);   // started: done at once or under way
    EXPECT_EQ(device->Read(second.get()), 1);  // waits its turn
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sink->Count(), 0u) << "nothing written yet";
    ASSERT_EQ(write(writer, "first", 5), 5);
    // The first read ends with the 5 bytes that came and does not wait to fill its buffer. The
    // second read stays pending until the next write.
    ExpectDone(first.get(), IO_READ, 0);
    EXPECT_EQ(Received(first.get()), "first");
    ASSERT_EQ(write(writer, "second", 6), 6);
    ExpectDone(second.get(), IO_READ, 0);
    EXPECT_EQ(Received(second.get()), "second");
    // The writer leaves: the next read ends with the broken pipe.
    close(writer);
    // The writer was just closed by hand, so it is taken off the list before TearDown closes what
    // is left there.
    fds.clear();
    // The operation is used again after its completion has been taken; no new one is needed for
    // each read.
    EXPECT_LE(device->Read(first.get()), 1);
    ExpectDone(first.get(), IO_READ, ERROR_BROKEN_PIPE);

    CInterfacePtr<IStringSetter> kind(new vesksdk::CStringSetter(1), false);
    // IsOpened answers 0 for an open device and also writes its kind into the setter.
    EXPECT_EQ(device->IsOpened(kind.get()), 0);
    EXPECT_EQ(TextOf(kind.get()), "device");
    uint32_t block = 0;
    EXPECT_EQ(device->GetBlockSize(&block), 0);
    EXPECT_EQ(block, static_cast<uint32_t>(sysconf(_SC_PAGESIZE)));
}

TEST_P(RawDevice, WritesGoOutInQueueOrder) {
    // The reader must exist before the device opens the FIFO for writing.
    const int reader = OpenFd(fifo, O_RDONLY | O_NONBLOCK);
    CInterfacePtr<IVeskRawDevice> device = Opened(fifo, GENERIC_WRITE);
    std::vector<CInterfacePtr<IVeskFileIoOperation>> ops;
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        // Each block has its own letter and length, so a swap or a mix shows up in both the text
        // and the counts. For i = 2 it is 1002 times the letter c.
        const std::string data(static_cast<size_t>(1000 + i), static_cast<char>('a' + i));
        expected += data;
        ops.push_back(NewOp());
        Fill(ops.back().get(), data);
        const HRESULT hr = device->Write(ops.back().get(), 0);
        // Only the first write may report 0, done at once. The later ones must report 1 even if
        // the first has already finished.
        EXPECT_TRUE(hr == 1 || (i == 0 && hr == 0)) << i << ": " << hr;
    }
    for (size_t i = 0; i < ops.size(); ++i) {
        uint32_t transferred = 0;
        ExpectDone(ops[i].get(), IO_WRITE, 0, &transferred);
        EXPECT_EQ(transferred, 1000u + i);
    }
    // The blocks add up to 5010 bytes, which fits into a pipe's usual capacity. All five writes
    // can therefore complete before anything is read.
    EXPECT_EQ(Drain(reader, expected.size()), expected);
}

TEST_P(RawDevice, ZeroDeviceReadsFillTheDefaultBuffer) {
    CInterfacePtr<IVeskRawDevice> device = Opened("/dev/zero", GENERIC_READ, kNoBuffering);
    // No buffer is given to the operation, so the read has to provide one, and its size of 1024
    // bytes is what the test checks.
    CInterfacePtr<IVeskFileIoOperation> op = NewOp();
    EXPECT_LE(device->Read(op.get()), 1);
    uint32_t transferred = 0;
    ExpectDone(op.get(), IO_READ, 0, &transferred);
    EXPECT_EQ(transferred, 1024u);
    EXPECT_EQ(Received(op.get()), std::string(1024, '\0'));
}

TEST_P(RawDevice, OpenAttachCloseAndTheHandlesFollowTheStates) {
    CInterfacePtr<IVeskRawDevice> device = NewDevice();
    CInterfacePtr<IVeskFileIoOperation> op = NewOp();
    // Closing a device that was never opened answers 1, not an error.
    EXPECT_EQ(device->Close(0), 1);
    // An unopened device refuses the two directions with different codes: access denied for
    // reading, an invalid handle for writing. A null operation is refused before the state
    // matters.
    EXPECT_EQ(device->Read(op.get()), E_ACCESSDENIED);
    EXPECT_EQ(device->Write(op.get(), 0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(device->Read(nullptr), E_INVALIDARG);

    // Read-only: no write handle.
    ASSERT_EQ(device->Open(thread.get(), Str("/dev/zero"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0), 0);
    uint64_t handles[2] = {};
    EXPECT_EQ(device->GetHandle(0, &handles[0]), 0);
    // A missing direction answers 1 and still stores INVALID_HANDLE_VALUE. An index out of range,
    // as with 2 below, leaves the caller's variable alone, which the value 77 makes visible.
    EXPECT_EQ(device->GetHandle(1, &handles[1]), 1);
    EXPECT_EQ(handles[1], reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(device->Write(op.get(), 0), ERROR_INVALID_HANDLE);
    uint64_t untouched = 77;
    EXPECT_EQ(device->GetHandle(2, &untouched), E_INVALIDARG);
    EXPECT_EQ(untouched, 77u);

    // Open again changes nothing; Attach completes its operation and answers 1.
    EXPECT_EQ(device->Open(thread.get(), Str("/dev/null"), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0), 1);
    uint64_t again = 0;
    device->GetHandle(0, &again);
    EXPECT_EQ(again, handles[0]);
    // No Read or Write prepares this operation, so the test sets the message and the action its
    // completion will carry. Without them ExpectDone could not match it.
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_READ);
    EXPECT_EQ(device->Attach(thread.get(), 0, 0, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, op.get()), 1);
    ExpectDone(op.get(), IO_READ, 0);
    // Only the first Close finds something to close. After it the same device object can be opened
    // again, as the next steps do.
    EXPECT_EQ(device->Close(0), 0);
    EXPECT_EQ(device->Close(0), 1);

    // A directory opened for listing uses its one handle both ways.
    ASSERT_EQ(device->Open(thread.get(), Str(root.string()), 1, 7, nullptr, OPEN_EXISTING, 0x02000000), 0);
    EXPECT_EQ(device->GetHandle(0, &handles[0]), 0);
    EXPECT_EQ(device->GetHandle(1, &handles[1]), 0);
    EXPECT_EQ(handles[0], handles[1]);
    EXPECT_EQ(device->Close(0), 0);

    // Adopted with copy 1: Close leaves the handle open; with copy 0 it is closed.
    for (uint32_t copy : {1u, 0u}) {
        HANDLE h = CreateFileA("/dev/zero", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(device->Attach(thread.get(), 0, copy, h, h, nullptr), 0);
        EXPECT_EQ(device->Close(0), 0);
        // CloseHandle serves as the probe. With copy 1 the handle is still open and the call
        // succeeds; with copy 0 the device has already closed it and the call fails.
        EXPECT_EQ(CloseHandle(h) != 0, copy == 1) << copy;
    }
}

TEST_P(RawDevice, OpenWithoutAThreadClosesTheHandleItMade) {
    CInterfacePtr<IVeskRawDevice> device;
    ASSERT_EQ(fs->CreateVeskRawDevice(device.put()), 0);
    // Taken after the device is created, so that only descriptors left over from the failed Open
    // would change the count.
    const size_t before = OpenFdCount();
    EXPECT_EQ(device->Open(nullptr, Str("/dev/zero"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0),
              E_INVALIDARG);
    EXPECT_EQ(OpenFdCount(), before);
    EXPECT_EQ(device->Open(thread.get(), Str(""), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0), E_INVALIDARG);
    // A missing file is reported with the plain code ERROR_FILE_NOT_FOUND, which is 2. The same
    // number is expected in the error line of the log.
    EXPECT_EQ(device->Open(thread.get(), Str(File("none")), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0),
              ERROR_FILE_NOT_FOUND);
    EXPECT_GE(log->CountAll({"open ", "none, dwDesiredAccess: ", ", lErrorCode: 2"}, " E "), 1u);
    EXPECT_GE(log->CountAll({"Open: thread=", "vesk_raw_device.cpp"}, " I "), 1u);
}

TEST_P(RawDevice, CloseReleasesQueuedReadsWithoutCompletionAndLeaksNothing) {
    // The layer's process-wide readiness driver may start during the test and keeps its one epoll for the
    // process's life: one more epoll descriptor is allowed, nothing else.
    const auto count = [] {
        // Counts one arrow per descriptor. The text "3->/dev/null 5->anon_inode:[eventpoll] "
        // gives 2 descriptors and 1 epoll.
        const std::string targets = FdTargets();
        size_t all = 0, polls = 0;
        for (size_t at = targets.find("->"); at != std::string::npos; at = targets.find("->", at + 2)) ++all;
        for (size_t at = targets.find("[eventpoll]"); at != std::string::npos;
             at = targets.find("[eventpoll]", at + 1))
            ++polls;
        return std::pair<size_t, size_t>(all, polls);
    };
    const auto [fdsBefore, pollsBefore] = count();
    const std::string targetsBefore = FdTargets();
    {
        // Made directly from fs and not by NewDevice, whose list would hold a reference until
        // TearDown and so keep the device among the live objects.
        CInterfacePtr<IVeskRawDevice> device;
        ASSERT_EQ(fs->CreateVeskRawDevice(device.put()), 0);
        ASSERT_EQ(device->Open(thread.get(), Str(fifo), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0), 0);
        // Opened without OpenFd, because this descriptor has to be closed inside the block, before
        // the descriptors are counted again.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        std::vector<CInterfacePtr<IVeskFileIoOperation>> ops;
        for (int i = 0; i < 4; ++i) {
            ops.push_back(NewOp());
            const HRESULT hr = device->Read(ops.back().get());
            // Nothing is ever written, so the first read cannot finish with data and the other
            // three stay queued behind it.
            EXPECT_TRUE(hr == 1 || (i == 0 && hr == 0)) << i << ": " << hr;
        }
        EXPECT_EQ(device->Close(0), 0);
        // The read in flight ends with the device's frame (a step not yet run is refused with an error); the
        // queued ones are let go without a completion.
        Completion done;
        // Either outcome is accepted: no completion at all, or one for the first read with a
        // nonzero error. A second completion would mean that a queued read was reported.
        if (sink->Wait(&done, std::chrono::milliseconds(300))) {
            EXPECT_EQ(done.operation.get(), static_cast<IVeskIoOperation*>(ops[0].get()));
            EXPECT_NE(ErrorOf(done.operation.get()), 0u);
            // Drops the reference to the operation, which would otherwise last through the second
            // wait.
            done = Completion{};
            EXPECT_FALSE(sink->Wait(&done, std::chrono::milliseconds(300)));
        }
        for (auto& op : ops) EXPECT_EQ(op->IsPending(), 0) << "still owned by its frame";
        close(writer);
        device = CInterfacePtr<IVeskRawDevice>();
        // The host's frame closes the operations it made.
        frame->Shutdown();
        // With frame null, TearDown skips its own Shutdown, so the frame is not shut down twice.
        frame = CInterfacePtr<ITavrin>();
    }
    // The last step may still be closing its handle on the frame thread.
    EXPECT_TRUE(tavrin_test::WaitUntil(
        [&] {
            const auto [fds, polls] = count();
            // With 20 descriptors and no epoll before, 21 descriptors with one epoll pass. 21
            // without a new epoll fail, because then something else was left open.
            return fds - (polls > pollsBefore ? 1 : 0) == fdsBefore;
        },
        std::chrono::seconds(10)))
        << "before: " << targetsBefore << "; now: " << FdTargets();
    CInterfacePtr<IStringSetter> report(new vesksdk::CStringSetter(1), false);
    IVeskMessageObject* leaker = nullptr;  // borrowed: handed out without a reference
    ASSERT_EQ(
        manager->GetInstance(Str("objectsleaker"), IID_IVeskMessageObject, reinterpret_cast<void**>(&leaker)),
        0);
    // Asks for a report on lorvit.so alone. The two class names must be absent from it once all
    // pointers in the block above are gone.
    leaker->Notify(Str("lorvit.so"), 0, 0, 0, report.get());
    const std::string live = TextOf(report.get());
    EXPECT_EQ(live.find("CVeskRawDevice"), std::string::npos) << live;
    EXPECT_EQ(live.find("CVeskFileIoOperation"), std::string::npos) << live;
}

TEST_P(RawDevice, TransmitCopiesItsDataAndRefusesWhatItCannotSend) {
    const int reader = OpenFd(fifo, O_RDONLY | O_NONBLOCK);
    // Declared outside the block so that the sends below go through this interface after the local
    // device pointer is gone.
    CInterfacePtr<IDataTransmit> transmit;
    {
        CInterfacePtr<IVeskRawDevice> device = Opened(fifo, GENERIC_WRITE);
        ASSERT_EQ(device->QueryInterface(IID_IDataTransmit, reinterpret_cast<void**>(transmit.put())), 0);
    }
    // Three ways to send follow: plain bytes, the text of a string object with no data pointer,
    // and bytes tied to the caller's operation.
    EXPECT_LE(transmit->Transmit(nullptr, "abc", 3), 1);
    CInterfacePtr<IStringSetter> text(new vesksdk::CStringSetter(1, "-text"), false);
    EXPECT_LE(transmit->Transmit(text.get(), nullptr, 0), 1);
    CInterfacePtr<IVeskFileIoOperation> op = NewOp();
    EXPECT_LE(transmit->Transmit(op.get(), "-op", 3), 1);
    // This must be the first completion to arrive. The two sends before it have no operation of
    // the caller's, so they must not show up in the sink.
    ExpectDone(op.get(), IO_WRITE, 0);
    // 3 + 5 + 3 bytes make 11, and their order shows that all three sends share one queue.
    EXPECT_EQ(Drain(reader, 11), "abc-text-op");

    // The sink is neither a text nor an operation, so it is refused even though the data itself is
    // valid. The next calls refuse a length without data and data without a length.
    EXPECT_EQ(transmit->Transmit(sink.get(), "x", 1), E_INVALIDARG);
    EXPECT_EQ(transmit->Transmit(nullptr, nullptr, 3), E_INVALIDARG);
    EXPECT_EQ(transmit->Transmit(nullptr, "x", 0), E_INVALIDARG);
    EXPECT_EQ(transmit->Transmit(op.get(), "x", 0), E_INVALIDARG);
    // Never cut to the low 32 bits: 4 GiB + 3 would send 3 bytes.
    EXPECT_EQ(transmit->Transmit(nullptr, "abc", (uint64_t{1} << 32) + 3), E_INVALIDARG);
    CInterfacePtr<IVeskIoObject> object;
    // Reaches the same device through another of its interfaces, so closing it here also ends
    // sending through transmit.
    ASSERT_EQ(transmit->QueryInterface(IID_IVeskIoObject, reinterpret_cast<void**>(object.put())), 0);
    EXPECT_EQ(object->Close(0), 0);
    // After Close, Transmit answers E_INVALIDARG, unlike Write, which reports ERROR_INVALID_HANDLE
    // on a closed device.
    EXPECT_EQ(transmit->Transmit(nullptr, "abc", 3), E_INVALIDARG);
    EXPECT_EQ(Drain(reader, 0), "");
}

TEST_P(RawDevice, ARefusedStepCompletesWithItsErrorAndTheQueueGoesOn) {
    // Held open for the whole test so that the FIFO has a reader when the device opens it for
    // writing.
    const int reader = OpenFd(fifo, O_RDONLY | O_NONBLOCK);
    (void)reader;
    CInterfacePtr<IVeskRawDevice> device = Opened(fifo, GENERIC_WRITE);
    uint64_t h = 0;
    ASSERT_EQ(device->GetHandle(1, &h), 0);
    // Closes the handle without telling the device, which still counts itself as open and goes on
    // accepting writes.
    ASSERT_TRUE(CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(h))));
    CInterfacePtr<IVeskFileIoOperation> first = NewOp();
    CInterfacePtr<IVeskFileIoOperation> second = NewOp();
    Fill(first.get(), "one");
    Fill(second.get(), "two");
    // The return values are not checked here; the error is expected in each operation's
    // completion.
    device->Write(first.get(), 0);
    device->Write(second.get(), 0);
    ExpectDone(first.get(), IO_WRITE, ERROR_INVALID_HANDLE);
    // The second completion shows that a failed step does not block the queue. Both failures must
    // also be logged, with code 6, which is ERROR_INVALID_HANDLE.
    ExpectDone(second.get(), IO_WRITE, ERROR_INVALID_HANDLE);
    EXPECT_GE(log->CountAll({"post opdata: ", " to send, hDevice: ", ", lErrorCode: 6"}, " E "), 2u);

    // A made-up handle adopted from a caller fails the same way and touches nothing else.
    CInterfacePtr<IVeskRawDevice> adopted = NewDevice();
    const auto madeUp = reinterpret_cast<HANDLE>(uintptr_t{0x7777000000001234});
    // Copy is 1, so closing the device leaves this value alone and does not try to close it.
    ASSERT_EQ(adopted->Attach(thread.get(), 0, 1, madeUp, madeUp, nullptr), 0);
    EXPECT_LE(adopted->Read(first.get()), 1);
    ExpectDone(first.get(), IO_READ, ERROR_INVALID_HANDLE);
}

TEST_P(RawDevice, ACloneIsUnopenedAndSharesTheFirstObjectsOfTheControllers) {
    CInterfacePtr<IVeskRawDevice> device = Opened("/dev/zero", GENERIC_READ);
    CInterfacePtr<ISpeedController> own[2];
    for (uint32_t direction = 0; direction < 2; ++direction) {
        ASSERT_EQ(manager->NewInstance(nullptr, 0, IID_ISpeedController,
                                       reinterpret_cast<void**>(own[direction].put())),
                  0);
        // Set takes 2 and 3 here where Get below takes 0 and 1. For direction 1 the controller
        // goes in at 3 and is found as the first object of the controller that Get returns for 1.
        ASSERT_EQ(device->Set(2 + direction, 0, own[direction].get()), 0);
    }
    CInterfacePtr<IVeskRawDevice> clone;
    ASSERT_EQ(device->Clone(nullptr, IID_IVeskRawDevice, reinterpret_cast<void**>(clone.put())), 0);
    // The clone does not come from NewDevice, so it is added by hand for TearDown to close.
    devices.push_back(clone);
    CInterfacePtr<IStringSetter> kind(new vesksdk::CStringSetter(1), false);
    // The clone has not taken over the open state of its source, yet it already reports its kind.
    EXPECT_EQ(clone->IsOpened(kind.get()), 1);
    EXPECT_EQ(TextOf(kind.get()), "device");
    for (uint32_t direction = 0; direction < 2; ++direction) {
        CInterfacePtr<ISpeedController> mine, theirs, first;
        device->Get(direction, 0, IID_ISpeedController, reinterpret_cast<void**>(mine.put()));
        ASSERT_EQ(clone->Get(direction, 0, IID_ISpeedController, reinterpret_cast<void**>(theirs.put())), 0);
        EXPECT_NE(mine.get(), theirs.get()) << "the controllers themselves are not shared";
        // Item 0 inside the clone's controller must be the very object that was set on the source
        // device.
        ASSERT_EQ(theirs->Get(0, 0, IID_ISpeedController, reinterpret_cast<void**>(first.put())), 0);
        EXPECT_EQ(first.get(), own[direction].get());
    }
    // The clone opens on the same thread without being given one.
    EXPECT_EQ(clone->Open(nullptr, Str("/dev/zero"), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0), 0);
    CInterfacePtr<IUnknown> same;
    EXPECT_EQ(device->Clone(clone.get(), IID_IUnknown, reinterpret_cast<void**>(same.put())), 0);
    EXPECT_EQ(device->Clone(nullptr, IID_IUnknown, nullptr), E_INVALIDARG);
}

// Runs each test above twice, once per engine, with a newly started host each time.
INSTANTIATE_TEST_SUITE_P(Engines, RawDevice, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
