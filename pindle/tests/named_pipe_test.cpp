// The named pipe device on both engines, against socat and the file plug-in's raw device as clients.

#include <sys/stat.h>

#include "pal/handles.h"
#include "pal/ioport.h"
#include "pal/pipes.h"
#include "pindle_host.h"

namespace {

using namespace pindle_test;

constexpr uint32_t kDuplex = PIPE_ACCESS_DUPLEX;

// The suite runs once per engine. Its helpers start one operation on the test thread and then take
// the next entry from the fixture's shared sink. Completions of both ends of a connection land in
// that one queue, so a test must collect them in the order they arrive.
class NamedPipe : public PindleHost {
protected:
    // Hands back the raw result instead of asserting on it, so a test can also expect 1 for a pipe
    // that is already open.
    HRESULT Open(IVeskNamedPipe* pipe, const std::string& rest, uint32_t mode = kDuplex,
                 uint32_t isStream = 1) {
        return pipe->Open(thread.get(), Str(PipeName(rest)), mode, isStream, 1, 0, 0, 0, nullptr);
    }
    // Reads once through the pipe and answers what arrived.
    std::string ReadOnce(IVeskIoDevice* device) {
        CInterfacePtr<IVeskIpcIoOperation> op = NewOp();
        const HRESULT hr = device->Read(op.get());
        // Both 0 and 1 count as a started read. The outcome is judged from the completion, which
        // is awaited in either case.
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        Completion done;
        // On a timeout done holds no operation, so the marker text is returned before anything
        // dereferences it, and the caller's comparison fails with a readable value.
        if (!sink->Wait(&done)) return "<no completion>";
        EXPECT_EQ(done.action, kActionRead);
        EXPECT_EQ(ErrorOf(done.operation.get()), 0u);
        // Copies the bytes out first, so got no longer depends on the operation's buffer when the
        // result is set below.
        std::string got = Received(done.operation.get());
        op->SetCompletedResult(0);
        return got;
    }
    void WriteOnce(IVeskIoDevice* device, const std::string& data) {
        CInterfacePtr<IVeskIpcIoOperation> op = NewOp();
        Fill(op.get(), data);
        const HRESULT hr = device->Write(op.get(), 0);
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
        // Also checks that the completion belongs to this very operation, so a leftover from an
        // earlier step fails here.
        ExpectDone(op.get(), kActionWrite, 0);
        op->SetCompletedResult(0);
    }
    // Waits for an accept's completion with action code 16.
    void ExpectAccepted(IVeskIoOperation* op) { ExpectDone(op, kActionAccept, 0); }
};

TEST_P(NamedPipe, AcceptsSocatAndBytesFlowBothWays) {
    CInterfacePtr<IVeskNamedPipe> pipe = NewPipe();
    ASSERT_TRUE(pipe);
    CInterfacePtr<IVeskIpcIoOperation> accept = NewOp();
    // The same operation is posted again once the pipe is open, so a refused accept has to leave
    // it usable.
    EXPECT_EQ(pipe->Accept(accept.get()), E_ACCESSDENIED) << "an accept before Open";
    ASSERT_EQ(Open(pipe.get(), "socat"), 0);
    EXPECT_EQ(Open(pipe.get(), "socat"), 1) << "Open on an open pipe";
    auto kind = Make<vesksdk::CStringSetter, IStringSetter>();
    EXPECT_EQ(pipe->IsOpened(kind.get()), 0);
    EXPECT_EQ(TextOf(static_cast<IStringSetter*>(kind.get())), "pipe");
    EXPECT_EQ(pipe->GetBlockSize(nullptr), 0);

    const HRESULT posted = pipe->Accept(accept.get());
    EXPECT_TRUE(posted == 0 || posted == 1) << posted;
    // If this refused accept still completed, its entry would reach the sink before socat
    // connects, and ExpectAccepted would then see the wrong operation.
    EXPECT_EQ(pipe->Accept(NewOp().get()), E_ACCESSDENIED) << "a second accept";
    // socat's input ends right after "ping". The -t 30 keeps the opposite direction open for up to
    // 30 seconds after that, long enough for the answer, and 2>&1 makes socat's own errors
    // readable through Line.
    Peer socat("printf ping | timeout 60 socat -t 30 - UNIX-CONNECT:" + PathOf("socat") + " 2>&1");
    ExpectAccepted(accept.get());
    EXPECT_EQ(ReadOnce(pipe.get()), "ping");
    // The newline matters: Line reads with fgets, which would otherwise wait for more text while
    // socat stays connected.
    WriteOnce(pipe.get(), "pong\n");
    EXPECT_EQ(socat.Line(), "pong");
    // Close leaves socat at the end of the stream: it ends.
    EXPECT_EQ(pipe->Close(0), 0);
    EXPECT_EQ(socat.Line(), "<eof>");
    EXPECT_EQ(pipe->Close(0), 1);
    accept->SetCompletedResult(0);
}

TEST_P(NamedPipe, AOneWayPipeAcceptsOnEitherEngine) {
    struct Case {
        const char* name;
        uint32_t mode;
        // The socket path is appended directly to this text, so it has to end in "UNIX-CONNECT:".
        // The outbound case gets a further " -" after the path, because there the socket is the
        // source and standard output the target.
        const char* socat;  // what the client does
    };
    const Case cases[] = {
        {"inbound", PIPE_ACCESS_INBOUND, "printf in | socat -t 30 -u - UNIX-CONNECT:"},
        {"outbound", PIPE_ACCESS_OUTBOUND, "socat -t 30 -u UNIX-CONNECT:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CInterfacePtr<IVeskNamedPipe> pipe = NewPipe();
        ASSERT_EQ(Open(pipe.get(), c.name, c.mode), 0);
        CInterfacePtr<IVeskIpcIoOperation> accept = NewOp();
        // The result is not looked at here; ExpectAccepted below decides whether the accept
        // worked.
        pipe->Accept(accept.get());
        const bool inbound = c.mode == PIPE_ACCESS_INBOUND;
        Peer socat(std::string(c.socat) + PathOf(c.name) + (inbound ? "" : " -") + " 2>&1");
        ExpectAccepted(accept.get());
        if (inbound) {
            CInterfacePtr<IVeskIpcIoOperation> write = NewOp();
            Fill(write.get(), "x");
            // The refusal comes back from the call itself. A completion queued for it as well
            // would be met by ReadOnce, which expects a read.
            EXPECT_EQ(pipe->Write(write.get(), 0), 6) << "a write on an inbound pipe";
            EXPECT_EQ(ReadOnce(pipe.get()), "in");
            write->SetCompletedResult(0);
        } else {
            WriteOnce(pipe.get(), "out\n");
            EXPECT_EQ(socat.Line(), "out");
        }
        pipe->Close(0);
        accept->SetCompletedResult(0);
    }
}

TEST_P(NamedPipe, AMessagePipeReportsItsBlockSizeAndClonesClosed) {
    CInterfacePtr<IVeskNamedPipe> pipe = NewPipe();
    ASSERT_EQ(Open(pipe.get(), "msg", kDuplex, 0), 0);
    // With isStream 0 the block size is 1, while the stream pipe of the first test answers 0.
    EXPECT_EQ(pipe->GetBlockSize(nullptr), 1);
    struct stat st {};
    ASSERT_EQ(stat(PathOf("msg").c_str(), &st), 0);
    // The pipe shows up in the private folder under its own name as a Unix socket, which is why
    // socat can reach it by path.
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    CInterfacePtr<IVeskNamedPipe> clone;
    ASSERT_EQ(pipe->Clone(nullptr, IID_IVeskNamedPipe, reinterpret_cast<void**>(clone.put())), 0);
    ASSERT_TRUE(clone);
    EXPECT_NE(clone.get(), pipe.get());
    // The clone takes over the message setting but not the open state.
    EXPECT_EQ(clone->IsOpened(nullptr), 1);
    EXPECT_EQ(clone->GetBlockSize(nullptr), 1);

    // IUnknown is the transmit face, the holder's index 5 the pipe itself.
    CInterfacePtr<IUnknown> unknown;
    ASSERT_EQ(pipe->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.put())), 0);
    CInterfacePtr<IDataTransmit> transmit;
    ASSERT_EQ(pipe->QueryInterface(IID_IDataTransmit, reinterpret_cast<void**>(transmit.put())), 0);
    // The interface types differ, so the comparison is made on plain addresses.
    EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(transmit.get()));
    CInterfacePtr<IVeskNamedPipe> self;
    ASSERT_EQ(pipe->Get(5, 0, IID_IVeskNamedPipe, reinterpret_cast<void**>(self.put())), 0);
    EXPECT_EQ(self.get(), pipe.get());
}

TEST_P(NamedPipe, AttachOnAnOpenPipeAdoptsNothingAndDetachKeepsTheHandle) {
    CInterfacePtr<IVeskNamedPipe> pipe = NewPipe();
    ASSERT_EQ(Open(pipe.get(), "attach"), 0);
    // Counted after Open but before the two extra pipes exist, so the count must return to this
    // value once both are closed.
    const size_t fds = OpenFdCount();
    const HANDLE first = CreateNamedPipeA(PipeName("other1").c_str(), kDuplex, 0, 1, 0, 0, 0, nullptr);
    const HANDLE second = CreateNamedPipeA(PipeName("other2").c_str(), kDuplex, 0, 1, 0, 0, 0, nullptr);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    CInterfacePtr<IVeskIpcIoOperation> op = NewOp();
    // Attach completes the operation even though it adopts nothing; the action set here is the one
    // the sink is expected to report.
    op->SetOpParams(MSG_IOCOMPLETE, nullptr, kActionRead);
    EXPECT_EQ(pipe->Attach(thread.get(), 0, 0, first, second, op.get()), 1);
    ExpectDone(op.get(), kActionRead, 0);
    uint64_t held = 0;
    ASSERT_EQ(pipe->GetHandle(0, &held), 0);
    EXPECT_NE(held, reinterpret_cast<uint64_t>(first)) << "the open pipe took a new handle";
    // The caller still owns both: closing them leaves no descriptor behind.
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(CloseHandle(second));
    // Polls instead of comparing once, as the count may take a moment to settle.
    EXPECT_TRUE(tavrin_test::WaitUntil([&] { return OpenFdCount() == fds; })) << "descriptors leaked";

    EXPECT_EQ(pipe->Detach(0), 0);
    EXPECT_EQ(pipe->IsOpened(nullptr), 1);
    EXPECT_EQ(pipe->Detach(0), 1);
    // Detach closed the pipe object but left this handle open, so the test now owns it and closes
    // it below.
    const auto handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(held));
    ULONG pid = 0;
    EXPECT_FALSE(GetNamedPipeClientProcessId(handle, &pid));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED) << "the detached handle is gone";
    EXPECT_TRUE(CloseHandle(handle));
    op->SetCompletedResult(0);
}

TEST_P(NamedPipe, TheFilePluginsRawDeviceIsAClient) {
    CInterfacePtr<IVeskFileSystem> files;
    ASSERT_EQ(manager->GetInstance(Str("com.app.lorvit"), IID_IVeskFileSystem,
                                   reinterpret_cast<void**>(files.put())),
              0);
    const auto newClient = [&] {
        CInterfacePtr<IVeskRawDevice> client;
        EXPECT_EQ(files->CreateVeskRawDevice(client.put()), 0);
        // The extra reference lets TearDown close the client even when an assertion ends the test
        // early.
        if (client) devices.push_back(CInterfacePtr<IVeskIoDevice>(client.get()));
        return client;
    };
    // Against a pipe device in this process.
    CInterfacePtr<IVeskNamedPipe> pipe = NewPipe();
    ASSERT_EQ(Open(pipe.get(), "local"), 0);
    CInterfacePtr<IVeskIpcIoOperation> accept = NewOp();
    pipe->Accept(accept.get());
    CInterfacePtr<IVeskRawDevice> client = newClient();
    // Connecting through the same pipe name is what completes the pending accept.
    ASSERT_EQ(client->Open(thread.get(), Str(PipeName("local")), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           OPEN_EXISTING, 0),
              0);
    ExpectAccepted(accept.get());
    WriteOnce(client.get(), "to server");
    EXPECT_EQ(ReadOnce(pipe.get()), "to server");
    WriteOnce(pipe.get(), "to client");
    EXPECT_EQ(ReadOnce(client.get()), "to client");
    client->Close(0);
    pipe->Close(0);
    accept->SetCompletedResult(0);

    // Against socat as the server.
    ASSERT_EQ(mkdir(pipes.c_str(), 0700) == 0 || errno == EEXIST, true);
    // The roles are swapped: socat listens and sends "hello" to whoever connects. The folder has
    // to exist beforehand because socat creates just the socket.
    Peer socat("printf hello | timeout 60 socat -t 30 UNIX-LISTEN:" + PathOf("socat") + " - 2>&1");
    ASSERT_TRUE(tavrin_test::WaitUntil([&] {
        struct stat st {};
        return stat(PathOf("socat").c_str(), &st) == 0;
    })) << "socat never listened";
    CInterfacePtr<IVeskRawDevice> other = newClient();
    // socat names its socket before it listens: until then the name answers busy.
    HRESULT opened = ERROR_PIPE_BUSY;
    ASSERT_TRUE(tavrin_test::WaitUntil([&] {
        opened = other->Open(thread.get(), Str(PipeName("socat")), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_EXISTING, 0);
        // Any result other than busy ends the polling, so a real error shows up at once in the
        // assertion below rather than as a timeout.
        return opened != ERROR_PIPE_BUSY;
    }));
    ASSERT_EQ(opened, 0);
    EXPECT_EQ(ReadOnce(other.get()), "hello");
    WriteOnce(other.get(), "world\n");
    EXPECT_EQ(socat.Line(), "world");
    other->Close(0);
}

INSTANTIATE_TEST_SUITE_P(Engines, NamedPipe, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
