// The plug-in object: loading by name, its faces and holders, the factories' argument checks and trace lines,
// and the file operation with its 64-bit position.

#include "lorvit_host.h"

namespace {

using namespace lorvit_test;

using FileSystem = LorvitHost;

// These tests drive the plug-in object directly: its interfaces and speed controllers, the
// argument checks and trace lines of its factories, and the file operation it makes. The fixture
// supplies the plug-in, a frame, its thread and the log. Factory calls run from a table first, and
// the log is searched afterwards, so a refused call must leave its trace too. The other tests
// follow a position into the OVERLAPPED and a frame's refusal through the factory.
TEST_P(FileSystem, FacesHoldersAndFactoriesAnswerAsTheContract) {
    // IUnknown answers the holder face; the plug-in face has no identifier to ask for.
    CInterfacePtr<IUnknown> unknown;
    ASSERT_EQ(fs->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.put())), 0);
    CInterfacePtr<IObjectHolder> holder;
    ASSERT_EQ(fs->QueryInterface(IID_IObjectHolder, reinterpret_cast<void**>(holder.put())), 0);
    // COM identity: asking for IUnknown must give one fixed pointer per object, and here that is
    // the holder's.
    EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(holder.get()));
    void* other = nullptr;
    EXPECT_EQ(fs->QueryInterface(IID_IVeskRawDevice, &other), E_NOINTERFACE);
    CInterfacePtr<IVeskIoOperationFactory> factory;
    EXPECT_EQ(fs->QueryInterface(IID_IVeskIoOperationFactory, reinterpret_cast<void**>(factory.put())), 0);

    CInterfacePtr<ISpeedController> reads, writes;
    EXPECT_EQ(holder->Get(0, 0, IID_ISpeedController, reinterpret_cast<void**>(reads.put())), 0);
    EXPECT_EQ(holder->Get(1, 0, IID_ISpeedController, reinterpret_cast<void**>(writes.put())), 0);
    // Index 0 and index 1 must be two separate controllers, or reads and writes would be charged
    // to the same one.
    EXPECT_TRUE(reads && writes && reads.get() != writes.get());
    void* out = nullptr;
    EXPECT_EQ(holder->Get(2, 0, IID_ISpeedController, &out), E_NOTIMPL);
    EXPECT_EQ(holder->Get(0, 0, IID_ISpeedController, nullptr), E_INVALIDARG);
    // Refused even for 0 and 1, which Get serves: the plug-in's controllers can be fetched but not
    // replaced.
    for (uint32_t index : {0u, 1u, 2u}) EXPECT_EQ(holder->Set(index, 0, reads.get()), E_NOTIMPL);

    const std::string dir = root.string();
    struct Call {
        const char* trace;
        HRESULT answer;
        HRESULT (*call)(IVeskFileSystem*, ITavrin*, ITavrinThread*, const std::string&);
    };
    // The lambdas capture nothing, so they convert to plain function pointers; whatever a row
    // needs comes in through the parameters.
    const Call calls[] = {
        {"CreateVeskIoOperation: frame=", E_INVALIDARG,
         [](IVeskFileSystem* f, ITavrin*, ITavrinThread*, const std::string&) {
             void* op = nullptr;
             return f->CreateVeskIoOperation(nullptr, 0, 0, IID_IVeskIoOperation, &op);
         }},
        {"CreateVeskIoOperation: frame=", E_INVALIDARG,
         [](IVeskFileSystem* f, ITavrin* frame, ITavrinThread*, const std::string&) {
             return f->CreateVeskIoOperation(frame, 0, 0, IID_IVeskIoOperation, nullptr);
         }},
        {"CreateVeskRawDevice: ppObject=", E_INVALIDARG,
         [](IVeskFileSystem* f, ITavrin*, ITavrinThread*, const std::string&) {
             return f->CreateVeskRawDevice(nullptr);
         }},
        {"CreateVeskFile: ppObject=", E_INVALIDARG,
         [](IVeskFileSystem* f, ITavrin*, ITavrinThread*, const std::string&) {
             return f->CreateVeskFile(nullptr);
         }},
        {"CreateVeskFile: ppObject=", S_OK,
         [](IVeskFileSystem* f, ITavrin*, ITavrinThread*, const std::string&) {
             CInterfacePtr<IVeskFile> file;
             const HRESULT hr = f->CreateVeskFile(file.put());
             // Success with no object is turned into E_POINTER, so the row fails instead of
             // passing on the return code alone.
             return hr == S_OK && !file ? E_POINTER : hr;
         }},
        {"CreateVeskFileWatcher: thread=", E_INVALIDARG,
         [](IVeskFileSystem* f, ITavrin*, ITavrinThread* t, const std::string&) {
             CInterfacePtr<IVeskFileWatcher> w;
             return f->CreateVeskFileWatcher(t, Str(""), 0, 1, w.put());
         }},
        {"CreateVeskFileWatcher: thread=", E_INVALIDARG,
         [](IVeskFileSystem* f, ITavrin*, ITavrinThread*, const std::string& d) {
             CInterfacePtr<IVeskFileWatcher> w;
             return f->CreateVeskFileWatcher(nullptr, Str(d), 0, 1, w.put());
         }},
        {"CreateVeskFileWatcher: thread=", S_OK,
         [](IVeskFileSystem* f, ITavrin*, ITavrinThread* t, const std::string& d) {
             CInterfacePtr<IVeskFileWatcher> w;
             const HRESULT hr = f->CreateVeskFileWatcher(t, Str(d), 1, 1, w.put());
             return hr == S_OK && !w ? E_POINTER : hr;
         }},
    };
    for (const Call& c : calls)
        EXPECT_EQ(c.call(fs.get(), frame.get(), thread.get(), dir), c.answer) << c.trace;
    // CreateVeskRawDevice is called above only with a null pointer, so its line can be found only
    // if the refusal is traced as well.
    for (const char* trace : {"CreateVeskIoOperation: frame=", "CreateVeskRawDevice: ppObject=",
                              "CreateVeskFile: ppObject=", "CreateVeskFileWatcher: thread="}) {
        EXPECT_GE(log->CountAll({trace, "vesk_file_system.cpp"}, " I "), 1u) << trace;
    }
    // Only the watcher row that succeeds passes 1 for the subtree; the refused ones pass 0, so
    // this line must come from that row.
    EXPECT_GE(log->CountAll({"WatchSubtree=1, filter=1"}, " I "), 1u);
}

TEST_P(FileSystem, AFileOperationKeepsA64BitPosition) {
    CInterfacePtr<IVeskFileIoOperation> op = NewOp();
    ASSERT_TRUE(op);
    // 2 to the power of 32 is the smallest position that does not fit 32 bits: cut short it would
    // read back as 0. Split over the OVERLAPPED it gives OffsetHigh 1 and Offset 0.
    EXPECT_EQ(op->SetPosition(uint64_t{1} << 32), 0);
    uint64_t position = 0;
    EXPECT_EQ(op->GetPosition(&position), 0);
    EXPECT_EQ(position, uint64_t{1} << 32);
    OVERLAPPED* ov = nullptr;
    ASSERT_EQ(op->GetIoParams(0, reinterpret_cast<void**>(&ov)), 0);
    EXPECT_EQ(ov->OffsetHigh, 1u);
    EXPECT_EQ(ov->Offset, 0u);
    EXPECT_EQ(op->GetPosition(nullptr), E_INVALIDARG);
    CInterfacePtr<IVeskIoOperation> plain;
    ASSERT_EQ(op->QueryInterface(IID_IVeskIoOperation, reinterpret_cast<void**>(plain.put())), 0);
    // Both interfaces share one address, so a completion that carries the plain operation can be
    // compared by pointer with the file operation that was queued.
    EXPECT_EQ(static_cast<void*>(plain.get()), static_cast<void*>(op.get()));
    EXPECT_GE(log->CountAll({"SetPosition: nPosition=4294967296"}, " I "), 1u);
    op->SetCompletedResult(0);  // the frame's operation lets go of its wrapper
}

// A frame that makes no base operation: the factory answers its refusal and makes nothing.
TEST_P(FileSystem, AFrameThatRefusesTheBaseOperationMakesTheFactoryAnswerIt) {
    // A frame that is shut down refuses new operations.
    CInterfacePtr<ITavrin> closed;
    // A second frame on the same thread, so that shutting it down leaves the fixture's own frame
    // working.
    ASSERT_EQ(thread->CreateTavrin(sink.get(), 8, closed.put()), 0);
    closed->Shutdown();
    CInterfacePtr<IVeskIoOperation> direct;
    // The refusal is taken from the frame itself and compared below, so the test holds whichever
    // code the frame uses.
    const HRESULT refusal = closed->CreateVeskIoOperation(0, 0, direct.put());
    ASSERT_NE(refusal, 0) << "a shut-down frame still makes operations";
    // Starts as a non-null value, so the null check below proves that the factory cleared the
    // output on failure.
    void* op = reinterpret_cast<void*>(1);
    EXPECT_EQ(fs->CreateVeskIoOperation(closed.get(), 0, 0, IID_IVeskIoOperation, &op), refusal);
    EXPECT_EQ(op, nullptr);
}

// Runs each test above once per engine; EngineName supplies the suffix that tells the runs apart.
INSTANTIATE_TEST_SUITE_P(Engines, FileSystem, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
