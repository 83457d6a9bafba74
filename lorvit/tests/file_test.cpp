// The file object on a real frame thread of either engine: opening by path, walking reads, sizes and block
// reservation, flushes, transmits at a position and clones with their own limiters.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lorvit_host.h"
#include "pal/file_info.h"
#include "pal/ioport.h"
#include "tavrin/sdk/folders.h"
#include "tavrin/wire_values.h"
#include "tavrin_test/wait_until.h"

namespace {

using namespace lorvit_test;

// Real files are opened, read, resized, flushed, written and cloned through the plug-in's file
// object, and the results are checked on disk and in the log. Files made by NewFile are also kept
// in the fixture's device list, and operations queued on them come back as completions through the
// sink. ReadOnce and ExpectFinished each take the next completion, so a test has to collect one
// operation's completion before it waits for another's. Calls without an operation answer at once
// and leave nothing to collect.
constexpr uint32_t kReadWrite = GENERIC_READ | GENERIC_WRITE;
constexpr uint64_t kMiB = 1024 * 1024;
const tagSTRING kNoPath{0, nullptr};

// Each run of 26 bytes holds every letter once, since 7 and 26 share no factor, and the next run
// is shifted by one letter. The data repeats only after 676 bytes, so a read from a wrong offset
// shows: byte 0 is 'a', byte 26 is 'b' and byte 1024 is 'f'.
std::string Pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return data;
}

// Replaces whatever the file held. The stream closes on return, so the data can be read through
// another handle right after the call.
void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened gives an empty string, which lets a polling caller simply try
// again.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class VeskFile : public LorvitHost {
protected:
    // The device list holds a second reference, so dropping the returned pointer does not close
    // the file. Tests that need it closed call Close themselves.
    CInterfacePtr<IVeskFile> NewFile() {
        CInterfacePtr<IVeskFile> file;
        EXPECT_EQ(fs->CreateVeskFile(file.put()), 0);
        if (file) devices.push_back(CInterfacePtr<IVeskRawDevice>(file.get()));
        return file;
    }
    // A failed open is recorded but the file is still returned, so later checks in the test fail
    // too. With the default create value the file must already exist; tests that make a new one
    // pass CREATE_ALWAYS.
    CInterfacePtr<IVeskFile> Opened(const std::string& path, uint32_t access = kReadWrite,
                                    uint32_t create = OPEN_EXISTING) {
        CInterfacePtr<IVeskFile> file = NewFile();
        EXPECT_EQ(file->Open(thread.get(), Str(path), access, 7, nullptr, create, 0), 0) << path;
        return file;
    }
    // The next completion, which must be op's with error.
    void ExpectFinished(IVeskIoOperation* op, uint32_t error, uint32_t* transferred = nullptr) {
        // An ASSERT in a helper leaves only the helper: after a timeout the test itself goes on.
        Completion done;
        ASSERT_TRUE(sink->Wait(&done)) << "no completion";
        EXPECT_EQ(done.operation.get(), op);
        EXPECT_EQ(ErrorOf(done.operation.get(), transferred), error);
    }
    // One read with op at its position: the bytes it brought, and its error.
    std::string ReadOnce(IVeskFile* file, IVeskIoOperation* op, uint32_t* error) {
        // Both 0 and 1 are accepted here, as the outcome of the read is taken from the completion.
        EXPECT_LE(file->Read(op), 1);
        Completion done;
        EXPECT_TRUE(sink->Wait(&done)) << "no completion";
        // After a timeout there is no operation to ask, so error keeps the caller's old value.
        if (!done.operation) return {};
        EXPECT_EQ(done.operation.get(), op);
        *error = ErrorOf(op);
        return Received(op);
    }
};

TEST_P(VeskFile, OpensEveryFormOfPathAndReopensTheStoredOne) {
    std::string cwd;
    vesksdk::GetCurrentFolder(&cwd);
    // The process id keeps test processes that share a current folder from using each other's
    // file.
    const std::string relative = "lorvit-relative-" + std::to_string(getpid()) + ".bin";
    struct Row {
        std::string given;   // what the host passes
        std::string target;  // the file the test made
    };
    // The backslash must stay an ordinary character of the name, and the Latin-1 byte must reach
    // the file system unchanged. A path that was split or converted would miss the file made under
    // the target name.
    const std::vector<Row> rows = {
        {"file://" + File("abs.bin"), File("abs.bin")},
        {File("plain.bin"), File("plain.bin")},
        {relative, cwd + "/" + relative},
        {File("back\\slash.bin"), File("back\\slash.bin")},
        {File("caf\xe9.bin"), File("caf\xe9.bin")},  // Latin-1: not valid UTF-8
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        WriteFile(row.target, std::string(i + 1, 'x'));  // each target known by its size
        CInterfacePtr<IVeskFile> file = Opened(row.given, GENERIC_READ);
        uint64_t size = 0;
        EXPECT_EQ(file->GetFileSize(&size), 0) << row.given;
        EXPECT_EQ(size, i + 1) << row.given;
        // Needed because the device list still refers to the file; leaving the loop body would not
        // close it.
        file->Close(0);
    }
    // The relative target lies in the current folder, not among the files made through File, so
    // the test removes it itself.
    std::remove((cwd + "/" + relative).c_str());

    CInterfacePtr<IVeskFile> file = Opened(File("plain.bin"), GENERIC_READ);
    // Opening an open file answers 1 and must not store the new path. The reopen below shows this:
    // plain.bin was the second row and holds 2 bytes, abs.bin only 1.
    EXPECT_EQ(file->Open(thread.get(), Str(File("abs.bin")), GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0), 1);
    CInterfacePtr<IStringSetter> kind(new vesksdk::CStringSetter(1), false);
    EXPECT_EQ(file->IsOpened(kind.get()), 0);
    EXPECT_EQ(TextOf(kind.get()), "file");
    EXPECT_EQ(file->Close(0), 0);
    EXPECT_EQ(file->Open(thread.get(), kNoPath, GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0), 0);
    uint64_t size = 0;
    EXPECT_EQ(file->GetFileSize(&size), 0);
    EXPECT_EQ(size, 2u) << "the stored path is plain.bin";

    CInterfacePtr<IVeskFile> fresh = NewFile();
    // Without an earlier open there is no stored path to fall back on.
    EXPECT_EQ(fresh->Open(thread.get(), kNoPath, GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0), E_INVALIDARG);
}

TEST_P(VeskFile, ReadsWalkTheFileFromTheOperationsPosition) {
    const std::string data = Pattern(6000);
    WriteFile(File("walk.bin"), data);
    CInterfacePtr<IVeskFile> file = Opened(File("walk.bin"), GENERIC_READ);
    CInterfacePtr<IVeskFileIoOperation> op = NewOp();
    // Starts at a value no check expects, so a read that never reported would not pass for
    // success.
    uint32_t error = 99;
    // The core carries the position back: the second read goes on where the first ended.
    EXPECT_EQ(ReadOnce(file.get(), op.get(), &error), data.substr(0, 1024));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(ReadOnce(file.get(), op.get(), &error), data.substr(1024, 1024));
    uint64_t position = 0;
    EXPECT_EQ(op->GetPosition(&position), 0);
    // Two reads of 1024 bytes each, with no SetPosition in between.
    EXPECT_EQ(position, 2048u);

    op->SetPosition(5000);
    // Only 1000 of the 6000 bytes remain from here, so the read comes back short with exactly the
    // tail.
    EXPECT_EQ(ReadOnce(file.get(), op.get(), &error), data.substr(5000));
    // A fresh operation: one that moved bytes before reports a read of nothing as success.
    CInterfacePtr<IVeskFileIoOperation> atEnd = NewOp();
    atEnd->SetPosition(6000);
    EXPECT_EQ(ReadOnce(file.get(), atEnd.get(), &error), "");
    EXPECT_EQ(error, 1u) << "a read at the end moves nothing";

    // A sparse file past 4 GiB.
    const uint64_t far = (uint64_t{4} << 30) + 10;
    {
        const int fd = open(File("big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Writing far past the end leaves a hole, so the file has a size above 4 GiB but needs
        // little disk space.
        ASSERT_EQ(pwrite(fd, "far away", 8, static_cast<off_t>(far)), 8);
        close(fd);
    }
    CInterfacePtr<IVeskFile> big = Opened(File("big.bin"), GENERIC_READ);
    uint64_t size = 0;
    EXPECT_EQ(big->GetFileSize(&size), 0);
    EXPECT_EQ(size, far + 8);
    CInterfacePtr<IVeskFileIoOperation> farOp = NewOp();
    // The low 32 bits of this position are just 10. An offset cut to 32 bits would read zeros from
    // the hole instead of the text.
    farOp->SetPosition(far);
    EXPECT_EQ(ReadOnce(big.get(), farOp.get(), &error), "far away");
}

TEST_P(VeskFile, SetFileSizeReservesZerosCutsAndRefusesAClosedFile) {
    for (bool posted : {false, true}) {
        SCOPED_TRACE(posted ? "with an operation" : "at once");
        const std::string path = File(posted ? "posted.bin" : "direct.bin");
        CInterfacePtr<IVeskFile> file = Opened(path, kReadWrite, CREATE_ALWAYS);
        // Made in both passes, but handed to the file only in the posted one.
        CInterfacePtr<IVeskFileIoOperation> op = NewOp();
        if (posted) {
            EXPECT_LE(file->SetFileSize(kMiB, op.get()), 1);
            // The size may be looked at only after the completion; before it the posted step may
            // still be running. The wait also frees op for the cut to 100 bytes.
            ExpectFinished(op.get(), 0);
        } else {
            EXPECT_EQ(file->SetFileSize(kMiB, nullptr), 0);
        }
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), kMiB);
        // st_blocks counts units of 512 bytes, so 1 MiB needs at least 2048 of them. The size
        // alone would not tell reserved space from a hole.
        EXPECT_GE(static_cast<uint64_t>(st.st_blocks) * 512, kMiB) << "the blocks are reserved";
        EXPECT_EQ(ReadAll(path), std::string(kMiB, '\0'));
        if (posted) {
            EXPECT_LE(file->SetFileSize(100, op.get()), 1);
            ExpectFinished(op.get(), 0);
        } else {
            EXPECT_EQ(file->SetFileSize(100, nullptr), 0);
        }
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 100);
        file->Close(0);
        // A closed file refuses in the return value even when an operation is passed, so there is
        // no completion to wait for here.
        EXPECT_EQ(file->SetFileSize(kMiB, posted ? op.get() : nullptr), ERROR_INVALID_HANDLE);
    }

    // A file system that cannot reserve: the size is still set, without a failure line.
    pal::RefuseFileAllocation(true);
    CInterfacePtr<IVeskFile> plain = Opened(File("plain.bin"), kReadWrite, CREATE_ALWAYS);
    // The answer is kept and checked only after the refusal is switched off again, so no assertion
    // can end the test with it still on.
    const HRESULT hr = plain->SetFileSize(kMiB, nullptr);
    pal::RefuseFileAllocation(false);
    EXPECT_EQ(hr, 0);
    struct stat st {};
    ASSERT_EQ(stat(File("plain.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kMiB);
    EXPECT_EQ(log->CountAll({"alloc filesize"}, " E "), 0u);
}

TEST_P(VeskFile, FlushAndSizeAnswerForOpenReadOnlyAndClosedFiles) {
    CInterfacePtr<IVeskFile> file = Opened(File("flush.bin"), kReadWrite, CREATE_ALWAYS);
    EXPECT_EQ(file->FlushBuffer(nullptr), 0);
    CInterfacePtr<IVeskFileIoOperation> op = NewOp();
    // The same flush in its posted form: the result arrives with the operation's completion.
    EXPECT_LE(file->FlushBuffer(op.get()), 1);
    ExpectFinished(op.get(), 0);
    EXPECT_EQ(file->GetFileSize(nullptr), E_INVALIDARG);
    file->Close(0);
    uint64_t size = 0;
    EXPECT_EQ(file->GetFileSize(&size), ERROR_INVALID_HANDLE);
    EXPECT_EQ(file->FlushBuffer(nullptr), ERROR_INVALID_HANDLE);

    CInterfacePtr<IVeskFile> readOnly = Opened(File("flush.bin"), GENERIC_READ);
    // Flushing goes through the write handle, so a file opened only for reading answers just as a
    // closed one does.
    EXPECT_EQ(readOnly->FlushBuffer(nullptr), ERROR_INVALID_HANDLE) << "no write handle";
    for (const char* trace : {"FlushBuffer: lpVeskIoOperation=", "GetFileSize: pFileSize="}) {
        EXPECT_GE(log->CountAll({trace, "vesk_file.cpp"}, " I "), 1u) << trace;
    }
}

TEST_P(VeskFile, TransmitWritesTextsAndOperationsAtTheirPositions) {
    const std::string path = File("transmit.bin");
    CInterfacePtr<IVeskFile> file = Opened(path, kReadWrite, CREATE_ALWAYS);
    CInterfacePtr<IDataTransmit> transmit;
    ASSERT_EQ(file->QueryInterface(IID_IDataTransmit, reinterpret_cast<void**>(transmit.put())), 0);
    // No object, no data and a zero count together ask for a flush. Data with a zero count, or an
    // object that is neither text nor operation, is refused.
    EXPECT_EQ(transmit->Transmit(nullptr, nullptr, 0), 0) << "a flush";
    EXPECT_EQ(transmit->Transmit(nullptr, "data", 0), E_INVALIDARG);
    EXPECT_EQ(transmit->Transmit(sink.get(), nullptr, 0), E_INVALIDARG);

    CInterfacePtr<IStringSetter> text(new vesksdk::CStringSetter(1, "text"), false);
    // No completion is collected for the text. If its write reported one to the sink, the next
    // ExpectFinished would receive it in place of own and fail.
    EXPECT_LE(transmit->Transmit(text.get(), nullptr, 100), 1);
    // A file operation writes at its own position, whatever the argument says.
    CInterfacePtr<IVeskFileIoOperation> own = NewOp();
    Fill(own.get(), "own");
    own->SetPosition(200);
    // The 999 must be ignored in favour of the operation's 200; a write at 999 would make the file
    // longer than the expected 305 bytes.
    EXPECT_LE(transmit->Transmit(own.get(), nullptr, 999), 1);
    ExpectFinished(own.get(), 0);
    // A plain operation is bound to a file operation at the position; its owner hears of the write.
    CInterfacePtr<IVeskIoOperation> plain;
    ASSERT_EQ(frame->CreateVeskIoOperation(0, 0, plain.put()), 0);
    Fill(plain.get(), "bound");
    plain->SetOpParams(MSG_IOCOMPLETE, nullptr, IO_WRITE);  // what its owner is told
    EXPECT_LE(transmit->Transmit(plain.get(), nullptr, 300), 1);
    // The completion must carry the plain operation itself, not the file operation that it was
    // bound to for the write.
    ExpectFinished(plain.get(), 0);

    // The last write ends at 300 + 5 = 305. The gaps between the three writes were never written
    // and read back as zeros.
    std::string expected(305, '\0');
    expected.replace(100, 4, "text");
    expected.replace(200, 3, "own");
    expected.replace(300, 5, "bound");
    // Polled, because nothing above waited for the text's write to finish.
    EXPECT_TRUE(tavrin_test::WaitUntil([&] { return ReadAll(path) == expected; }, std::chrono::seconds(30)))
        << "file holds " << ReadAll(path).size() << " bytes";
}

TEST_P(VeskFile, AClonesReadsChargeItsOwnLimiterAndThePluginsBoth) {
    WriteFile(File("clone.bin"), Pattern(4096));
    CInterfacePtr<IVeskFile> file = Opened(File("clone.bin"), GENERIC_READ);
    CInterfacePtr<IVeskFile> clone;
    // The clone starts out closed: it takes over the path but has to be opened on its own below.
    ASSERT_EQ(file->Clone(nullptr, IID_IVeskFile, reinterpret_cast<void**>(clone.put())), 0);
    devices.push_back(CInterfacePtr<IVeskRawDevice>(clone.get()));
    EXPECT_EQ(clone->Open(thread.get(), kNoPath, GENERIC_READ, 7, nullptr, OPEN_EXISTING, 0), 0)
        << "the clone keeps the path";

    CInterfacePtr<IVeskFileIoOperation> op = NewOp();
    uint32_t error = 0;
    EXPECT_EQ(ReadOnce(file.get(), op.get(), &error).size(), 1024u);
    // Position 3796 leaves 300 bytes, a count that differs from the first read's 1024, so the two
    // files' charges cannot be confused. The operation can move to the other file because its
    // first read has completed.
    op->SetPosition(4096 - 300);
    EXPECT_EQ(ReadOnce(clone.get(), op.get(), &error).size(), 300u);

    // Reads the byte total of a holder's controller, or of a part inside that controller when
    // inner is not ~0u. If either cannot be fetched it returns the largest 64-bit value, which
    // matches no expected total.
    const auto total = [](IObjectHolder* holder, uint32_t index, uint32_t inner) -> uint64_t {
        CInterfacePtr<ISpeedController> controller;
        holder->Get(index, 0, IID_ISpeedController, reinterpret_cast<void**>(controller.put()));
        if (!controller) return ~uint64_t{0};
        if (inner != ~0u) {
            CInterfacePtr<ISpeedController> part;
            controller->Get(inner, 0, IID_ISpeedController, reinterpret_cast<void**>(part.put()));
            if (!part) return ~uint64_t{0};
            controller = part;
        }
        uint64_t bytes = 0;
        uint32_t speed = 0;
        controller->GetSpeed(&bytes, &speed);
        return bytes;
    };
    EXPECT_EQ(total(file.get(), HOLDER_READ_CONTROLLER, HOLDER_SPEED_OWN), 1024u);
    EXPECT_EQ(total(clone.get(), HOLDER_READ_CONTROLLER, HOLDER_SPEED_OWN), 300u);
    CInterfacePtr<IObjectHolder> plugin;
    ASSERT_EQ(fs->QueryInterface(IID_IObjectHolder, reinterpret_cast<void**>(plugin.put())), 0);
    // 1024 + 300: the plug-in's controller is charged for both files, while each file's own part
    // counts only its own reads.
    EXPECT_EQ(total(plugin.get(), HOLDER_READ_CONTROLLER, ~0u), 1324u);
}

INSTANTIATE_TEST_SUITE_P(Engines, VeskFile, ::testing::Values(kEnginePort, kEngineApc), EngineName);

// The switch read at start-up: growing sets the size and leaves the file sparse.
class PlainAllocation : public VeskFile {
protected:
    // Called by the fixture to add settings; the value has to be there before the plug-in starts,
    // as it is read only then.
    void AddSettings(IKeyvalSetter* settings) override {
        vesksdk::SetKeyvalString(settings, "lorvit_fastalloc", "0");
    }
};

TEST_P(PlainAllocation, GrowingLeavesTheFileSparse) {
    const std::string path = File("sparse.bin");
    CInterfacePtr<IVeskFile> file = Opened(path, kReadWrite, CREATE_ALWAYS);
    EXPECT_EQ(file->SetFileSize(kMiB, nullptr), 0);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), kMiB);
    // The reverse of the reservation check in the VeskFile test: the size is the full 1 MiB, but
    // fewer blocks than that are in use.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, kMiB);
}

// Only tests declared with PlainAllocation run here; those of the base fixture are not repeated
// with the changed setting.
INSTANTIATE_TEST_SUITE_P(Engines, PlainAllocation, ::testing::Values(kEnginePort), EngineName);

}  // namespace
