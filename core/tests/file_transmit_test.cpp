// The file transmit: NewInstance(IDataTransmit, "file") over a real file in a private folder.
#include "operation/file_transmit.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>

#include "fake_io_device.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "startup_test_support.h"
#include "test_sink.h"

namespace {

using namespace startup_test;

class FileTransmitTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_NE(Start(), nullptr);
    }
    HRESULT Open(const std::string& path, uint64_t offset, CInterfacePtr<IDataTransmit>* out) {
        CInterfacePtr<IStringSetter> kind;
        CInterfacePtr<IStringSetter> where;
        vesksdk::CreateObject<vesksdk::CStringSetter>(kind.put(), 0, "file");
        vesksdk::CreateObject<vesksdk::CStringSetter>(where.put(), 0, path.c_str());
        IUnknown* objects[2] = {kind.get(), where.get()};
        return manager->NewInstance(objects, offset, IID_IDataTransmit, reinterpret_cast<void**>(out->put()));
    }
};

TEST_F(FileTransmitTest, BytesLandFromTheStartOffsetWithoutTruncating) {
    const std::string path = dir / "out.bin";
    WriteFile(path, "0123456789");
    CInterfacePtr<IDataTransmit> file;
    ASSERT_EQ(Open(path, 4, &file), 0);
    EXPECT_EQ(file->Transmit(nullptr, "ab", 0), E_INVALIDARG);
    EXPECT_EQ(file->Transmit(nullptr, "ab", 2), 0);
    CInterfacePtr<IStringSetter> text;
    vesksdk::CreateObject<vesksdk::CStringSetter>(text.put(), 0, "cd");
    EXPECT_EQ(file->Transmit(text.get(), nullptr, 0), 0);
    EXPECT_EQ(file->Transmit(nullptr, nullptr, 0), 0);  // flush
    // Neither bytes, a text nor an operation.
    CInterfacePtr<IDataTransmit> other;
    ASSERT_EQ(Open(dir / "other.bin", 0, &other), 0);
    EXPECT_EQ(file->Transmit(other.get(), nullptr, 0), E_INVALIDARG);
    file = nullptr;
    EXPECT_EQ(ReadFile(path), "0123abcd89");
}

TEST_F(FileTransmitTest, AMissingFolderGivesItsErrnoAndALine) {
    auto log = CaptureLog();
    const std::string path = dir / "missing/out.bin";
    CInterfacePtr<IDataTransmit> file;
    EXPECT_EQ(Open(path, 0, &file), ENOENT);
    EXPECT_FALSE(file);
    EXPECT_TRUE(Contains(log->Texts(), "]open " + path + ", error: No such file or directory"));
}

// Moves at most three bytes a call and is interrupted every other call.
ssize_t ShortWrite(int fd, const void* data, size_t length) {
    static thread_local int calls = 0;
    if (++calls % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return ::write(fd, data, std::min<size_t>(length, 3));
}

ssize_t FullDisk(int, const void*, size_t) {
    errno = ENOSPC;
    return -1;
}

CInterfacePtr<IDataTransmit> OverWriter(const std::string& path,
                                        mabrin::CDataTransmit_file::WriteFunction write) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    CInterfacePtr<IDataTransmit> file;
    EXPECT_EQ(vesksdk::CreateObject<mabrin::CDataTransmit_file>(file.put(), fd, write), 0);
    return file;
}

// An operation without a frame thread whose area holds entries; closed again at the end.
struct Operation {
    Operation() { EXPECT_EQ(mabrin::NewVeskIoOperation(nullptr, nullptr, 0, nullptr, op.put()), 0); }
    ~Operation() {
        mabrin::COverlappedex* record = mabrin::RecordOfOperation(op.get());
        record->Close();
        record->ReleaseContents();
    }
    CInterfacePtr<IVeskIoOperation> op;
};

TEST_F(FileTransmitTest, ShortWritesStillWriteEverything) {
    const std::string path = dir / "short.bin";
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    auto file = OverWriter(path, &ShortWrite);
    EXPECT_EQ(file->Transmit(nullptr, data.data(), data.size()), 0);

    // An operation's entries, in order; its count becomes the sum and it completes with 0.
    Operation operation;
    char first[] = "first,";
    char second[] = "second";
    const IoBufferEntry entries[] = {{6, first}, {6, second}};
    ASSERT_EQ(operation.op->SetIoBuffers(entries, 2, 0), 0);
    EXPECT_EQ(file->Transmit(operation.op.get(), nullptr, 0), 0);
    uint32_t error = 1;
    uint32_t transferred = 0;
    operation.op->GetCompletedResult(&error, &transferred, nullptr);
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(transferred, 12u);
    file = nullptr;
    EXPECT_EQ(ReadFile(path), data + "first,second");
}

TEST_F(FileTransmitTest, AFailedWriteCompletesTheOperationWithItsErrno) {
    auto file = OverWriter(dir / "full.bin", &FullDisk);
    EXPECT_EQ(file->Transmit(nullptr, "x", 1), ENOSPC);
    Operation empty;
    EXPECT_EQ(file->Transmit(empty.op.get(), nullptr, 0), E_INVALIDARG);
    Operation operation;
    char bytes[] = "abc";
    const IoBufferEntry entry{3, bytes};
    ASSERT_EQ(operation.op->SetIoBuffers(&entry, 1, 0), 0);
    EXPECT_EQ(file->Transmit(operation.op.get(), nullptr, 0), ENOSPC);
    uint32_t error = 0;
    operation.op->GetCompletedResult(&error, nullptr, nullptr);
    EXPECT_EQ(error, static_cast<uint32_t>(ENOSPC));
}

TEST_F(FileTransmitTest, ABridgeCopiesAStreamIntoTheFileByteForByteOnce) {
    // 1 MiB of varied bytes in chunks of uneven sizes, none above the bridge's 12000-byte reads.
    constexpr size_t kTotal = size_t{1} << 20;
    std::string stream;
    std::deque<corefake::FakeDevice::Chunk> chunks;
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    while (stream.size() < kTotal) {
        std::string chunk(std::min<size_t>(1 + next() % 12000, kTotal - stream.size()), '\0');
        for (char& ch : chunk) ch = static_cast<char>(next() >> 24);
        stream += chunk;
        chunks.push_back({std::move(chunk)});
    }
    const size_t count = chunks.size();
    auto source = corefake::NewDevice(0, std::move(chunks));

    const std::string path = dir / "copy.bin";
    CInterfacePtr<IDataTransmit> file;
    ASSERT_EQ(Open(path, 0, &file), 0);
    // A frame thread of the manager's factory, used once it runs: operations find their owner from then on.
    auto threadSink = corefake::NewSink();
    IUnknown* objects[1] = {threadSink.get()};
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(manager->NewInstance(objects, 0, IID_ITavrinThread, reinterpret_cast<void**>(thread.put())),
              S_OK);
    ASSERT_TRUE(threadSink->WaitCount(MSG_STATE, 1));
    auto streamSink = corefake::NewSink();
    CInterfacePtr<IVeskIoBridge> bridge;
    ASSERT_EQ(thread->CreateVeskIoBridge(source.get(), file.get(), 0, bridge.put()), S_OK);
    ASSERT_EQ(bridge->Invoke(0, streamSink.get()), S_OK);
    ASSERT_TRUE(streamSink->WaitCount(MSG_STATE, 1, std::chrono::seconds(120)));
    // Every chunk offered once, then the end of the stream; one end reported, without an error.
    EXPECT_EQ(streamSink->Count(MSG_REQUEST), count + 1);
    ASSERT_EQ(streamSink->Count(MSG_STATE), 1u);
    EXPECT_EQ(streamSink->All().back().lparam2, 0u);
    // The last reference closes the source, here or in the delivery that reported the end.
    bridge = nullptr;
    file = nullptr;
    EXPECT_TRUE(corefake::WaitFor([&] { return source->Closes() == 1; }));
    EXPECT_TRUE(ReadFile(path) == stream);  // not printed: a megabyte
    // The thread may stop on its own later: its sink, held without a reference, outlives the stop message.
    thread = nullptr;
    EXPECT_TRUE(threadSink->WaitCount(MSG_STATE, 2));
}

}  // namespace
