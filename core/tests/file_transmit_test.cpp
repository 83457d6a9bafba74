// The file transmit: NewInstance(IDataTransmit, "file") over a real file in a private folder.
#include "file_transmit.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "overlapped_record.h"
#include "startup_test_support.h"
#include "vesk_io_operation.h"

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

}  // namespace
