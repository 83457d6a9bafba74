// The plug-in object: loading after the file plug-in, its faces, the factories' argument checks and trace
// lines, IPC operations with their peer address, the keep-alive setting and the pipe name of a server.

#include <cstring>

#include "keep_alive.h"
#include "pindle_host.h"
#include "pipe_name.h"
#include "tavrin/sdk/interface_stubs.h"
#include "vesk_ipc_channel.h"

namespace {

using namespace pindle_test;

using Channel = PindleHost;

TEST_P(Channel, StartsAfterTheFilePluginAndAnswersItsFaces) {
    CInterfacePtr<IVeskFileSystem> files;
    EXPECT_EQ(manager->GetInstance(Str("com.app.lorvit"), IID_IVeskFileSystem,
                                   reinterpret_cast<void**>(files.put())),
              0)
        << "the file plug-in was not started with the IPC plug-in";
    CInterfacePtr<IUnknown> unknown;
    ASSERT_EQ(channel->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.put())), 0);
    // The addresses are compared, not just the answers: IUnknown and the operation factory have to
    // be the very face that the channel pointer already holds.
    EXPECT_EQ(static_cast<void*>(unknown.get()), static_cast<void*>(channel.get()));
    CInterfacePtr<IVeskIoOperationFactory> factory;
    ASSERT_EQ(channel->QueryInterface(IID_IVeskIoOperationFactory, reinterpret_cast<void**>(factory.put())),
              0);
    EXPECT_EQ(static_cast<void*>(factory.get()), static_cast<void*>(channel.get()));
    for (const IID* other : {&IID_IVeskFileSystem, &IID_IVeskNamedPipe, &IID_IObjectHolder}) {
        // Starting from a junk pointer proves that a refused query clears it. With null as the
        // start, the check below would pass even if nothing were written.
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(channel->QueryInterface(*other, &out), E_NOINTERFACE);
        EXPECT_EQ(out, nullptr);
    }
}

TEST_P(Channel, FactoriesCheckTheirArgumentsAndTraceEveryCall) {
    // One row per factory call: a piece of the trace line it has to leave, the answer expected,
    // and the call itself. The rows with a null pointer show that a refused call is traced too.
    struct Call {
        const char* trace;
        HRESULT answer;
        HRESULT (*call)(IVeskIpcChannel*, ITavrin*);
    };
    const Call calls[] = {
        {"CreateVeskIoOperation: frame=0000000000000000", E_INVALIDARG,
         [](IVeskIpcChannel* c, ITavrin*) {
             void* op = nullptr;
             return c->CreateVeskIoOperation(nullptr, 0, 0, IID_IVeskIoOperation, &op);
         }},
        {"ppObject=0000000000000000", E_INVALIDARG,
         [](IVeskIpcChannel* c, ITavrin* frame) {
             return c->CreateVeskIoOperation(frame, 0, 0, IID_IVeskIoOperation, nullptr);
         }},
        {"CreateVeskNamedPipe: ppObject=0000000000000000", E_INVALIDARG,
         [](IVeskIpcChannel* c, ITavrin*) { return c->CreateVeskNamedPipe(nullptr); }},
        {"CreateVeskIpcDevice: ppObject=0000000000000000", E_INVALIDARG,
         [](IVeskIpcChannel* c, ITavrin*) { return c->CreateVeskIpcDevice(nullptr); }},
        {"CreateVeskIpcDevice: ppObject=", S_OK,
         [](IVeskIpcChannel* c, ITavrin*) {
             void* device = nullptr;
             const HRESULT hr = c->CreateVeskIpcDevice(&device);
             if (device != nullptr) static_cast<IVeskIpcDevice*>(device)->Release();
             // A success that hands out no object is turned into E_POINTER, so the row fails even
             // though the factory answered S_OK.
             return device != nullptr ? hr : E_POINTER;
         }},
        {"CreateVeskIpcDeviceListener: argv=keepalive=1, ppObject=0000000000000000", E_INVALIDARG,
         [](IVeskIpcChannel* c, ITavrin*) {
             return c->CreateVeskIpcDeviceListener(Str("keepalive=1"), nullptr);
         }},
        {"CreateVeskIpcDeviceListener: argv=keepalive=-5, ppObject=", S_OK,
         [](IVeskIpcChannel* c, ITavrin*) {
             void* listener = nullptr;
             // A negative keep-alive is no reason to refuse: the listener is still made, and the
             // warning is checked after the loop.
             const HRESULT hr = c->CreateVeskIpcDeviceListener(Str("keepalive=-5"), &listener);
             if (listener != nullptr) static_cast<IVeskIpcDeviceListener*>(listener)->Release();
             return listener != nullptr ? hr : E_POINTER;
         }},
    };
    for (const Call& c : calls) {
        EXPECT_EQ(c.call(channel.get(), frame.get()), c.answer) << c.trace;
        // At least one line and not exactly one, because the pieces overlap: "CreateVeskIpcDevice:
        // ppObject=" is also the start of the line that the null row leaves.
        EXPECT_GE(log->CountAll({c.trace, "vesk_ipc_channel.cpp"}, " I "), 1u) << c.trace;
    }
    // Exactly one warning, since a single row passes -5. It has to name 500 as well, the default
    // interval that takes the place of the bad value.
    EXPECT_EQ(log->CountAll({"keepalive=-5", "500"}, " W "), 1u) << "a negative keep-alive went unreported";
}

// A frame that records the type it was asked for and makes its operations through a real frame, or refuses.
class CRecordingFrame final
    : public vesksdk::CComObject<CRecordingFrame, vesksdk::CMultiThreadModelObject, ITavrin> {
public:
    HRESULT Get(uint32_t, uint32_t, REFIID, void**) noexcept override { return E_NOTIMPL; }
    HRESULT Set(uint32_t, uint32_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT SendMessage(uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT PostMessage(uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT CreateTimer(uint64_t, uint64_t, uint32_t, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT DeleteTimer(uint64_t) noexcept override { return E_NOTIMPL; }
    HRESULT CreateVeskIoOperation(uint32_t type, uint32_t flags, IVeskIoOperation** out) noexcept override {
        // Recorded before the refusal is looked at, so the type can be checked for a refused call
        // too.
        askedType = type;
        if (refusal != 0) return refusal;
        return real->CreateVeskIoOperation(type, flags, out);
    }
    HRESULT CancelVeskIoOperation(IVeskIoOperation*) noexcept override { return E_NOTIMPL; }
    HRESULT Cancel(uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Add(IVeskIoOperation*, uint32_t) noexcept override { return E_NOTIMPL; }
    HRESULT Pop(uint32_t, IVeskIoOperation**) noexcept override { return E_NOTIMPL; }
    HRESULT Shutdown() noexcept override { return S_OK; }

    CInterfacePtr<ITavrin> real;
    // Starts as a number that the tests never ask for, so a 0 found later must come from a real
    // call.
    uint32_t askedType = 12345;
    HRESULT refusal = 0;
};

// Fetches the address block straight from the operation, with the same parameter number 1 that the
// wrapper uses. The tests can then see and change raw bytes that GetPeerAddress would not show.
IpcPeerAddress* BlockOf(IVeskIoOperation* op) {
    void* block = nullptr;
    EXPECT_EQ(op->GetIoParams(1, &block), 0);
    return static_cast<IpcPeerAddress*>(block);
}

std::string NameOf(IVeskIpcIoOperation* op, uint32_t* pid) {
    auto name = Make<vesksdk::CStringSetter, IStringSetter>();
    EXPECT_EQ(op->GetPeerAddress(name.get(), pid), 0);
    return TextOf(static_cast<IStringSetter*>(name.get()));
}

TEST_P(Channel, OperationsCarryAPeerAddress) {
    auto recorder = Make<CRecordingFrame, ITavrin>();
    // The recorder passes calls on to the fixture's frame, so the wrappers sit on real operations
    // with a real address block.
    recorder->real = frame;
    const auto make = [&](uint32_t type) {
        CInterfacePtr<IVeskIpcIoOperation> op;
        EXPECT_EQ(channel->CreateVeskIoOperation(static_cast<ITavrin*>(recorder.get()), type, 0,
                                                 IID_IVeskIpcIoOperation, reinterpret_cast<void**>(op.put())),
                  0);
        return op;
    };
    // -1 asks the frame for its default type and leaves the block as the frame made it.
    CInterfacePtr<IVeskIpcIoOperation> untouched = make(static_cast<uint32_t>(-1));
    ASSERT_TRUE(untouched);
    // The -1 never reaches the frame: it is translated to 0 on the way.
    EXPECT_EQ(recorder->askedType, 0u);
    // Any start value but 0 would do; it shows that the getter really writes the 0 expected below.
    uint32_t pid = 99;
    EXPECT_EQ(NameOf(untouched.get(), &pid), "");
    EXPECT_EQ(pid, 0u);

    CInterfacePtr<IVeskIpcIoOperation> op = make(0);
    ASSERT_TRUE(op);
    EXPECT_EQ(NameOf(op.get(), &pid), "");
    // Type 0 reaches the frame just as -1 did, yet here the block holds the calling process's id.
    // The difference lies in what the channel asked of the wrapper, not in the frame.
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));

    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    IpcPeerAddress* block = BlockOf(op.get());
    // Bytes 52-55 of the name share the block's last word, which says where the block lives: left alone.
    std::memset(block->name, 'x', 48);
    // The filler bytes make leftovers visible: if the setter copied the name without clearing the
    // field, an x would remain behind it and the check for zeros would fail.
    EXPECT_EQ(op->SetPeerAddress(Str(forty), 4321), 0);
    EXPECT_EQ(block->reserved, 0u);
    EXPECT_EQ(block->pid, 4321u);
    EXPECT_EQ(std::string(block->name, kIpcNameUsed), forty.substr(0, kIpcNameUsed));
    EXPECT_EQ(std::string(block->name + kIpcNameUsed, kIpcNameField - kIpcNameUsed),
              std::string(kIpcNameField - kIpcNameUsed, '\0'));
    // The getter returns the cut name, so a long name does not survive the round trip whole.
    EXPECT_EQ(NameOf(op.get(), &pid), forty.substr(0, kIpcNameUsed));

    // A process id of 0 stands for the caller's own, so the getter answers getpid() and not 0. The
    // shorter name also replaces the long one completely.
    EXPECT_EQ(op->SetPeerAddress(Str("svc"), 0), 0);
    EXPECT_EQ(NameOf(op.get(), &pid), "svc");
    EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
    // Six bytes are copied: a, b, a zero, c, d and the literal's own terminator. The name ends at
    // the first zero, so the getter finds length 2 and answers "ab". The null pid pointer in the
    // next call is allowed.
    std::memcpy(block->name, "ab\0cd", 6);
    EXPECT_EQ(NameOf(op.get(), nullptr), "ab");
    // Two ways to have no name: a length of 0, and a length of 3 without any text. Both are
    // refused before the block is touched.
    EXPECT_EQ(op->SetPeerAddress(Str(""), 1), E_INVALIDARG);
    EXPECT_EQ(op->SetPeerAddress(tagSTRING{3, nullptr}, 1), E_INVALIDARG);
    EXPECT_GE(log->CountAll({"SetPeerAddress: Name=svc, nPid=0", "vesk_ipc_io_operation.cpp"}, " I "), 1u);

    // The wrapper answers the operation's faces; completions carry it.
    for (const IID* iid : {&IID_IVeskIoOperation, &IID_IObjectHolder, &IID_IUnknown}) {
        CInterfacePtr<IUnknown> face;
        EXPECT_EQ(op->QueryInterface(*iid, reinterpret_cast<void**>(face.put())), 0);
    }

    // A frame that makes no base operation: its answer, and nothing made.
    recorder->refusal = static_cast<HRESULT>(0x8007000Eu);
    // The channel has to clear this pointer itself, since the wrapper's New returns before doing
    // so when it has no base operation.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(channel->CreateVeskIoOperation(static_cast<ITavrin*>(recorder.get()), 0, 0,
                                             IID_IVeskIoOperation, &none),
              recorder->refusal);
    EXPECT_EQ(none, nullptr);
    // Neither operation was ever handed to a device, so nothing else would complete them before
    // they are released.
    for (IVeskIpcIoOperation* made : {untouched.get(), op.get()}) made->SetCompletedResult(0);
}

// The suite runs once on each engine, because they wait differently: through a completion port, or
// through an event on the APC engine.
INSTANTIATE_TEST_SUITE_P(Engines, Channel, ::testing::Values(kEnginePort, kEngineApc), EngineName);

// Without the file plug-in the IPC plug-in refuses to start and the manager lets it go.
class ChannelAlone : public PindleHost {
protected:
    void SetUp() override { Start(false); }
};

TEST_P(ChannelAlone, WithoutTheFilePluginStartupFailsAndTheModuleIsUnloaded) {
    EXPECT_NE(manager->Verify(Str("com.app.pindle")), 0);
    CInterfacePtr<IVeskIpcChannel> none;
    EXPECT_NE(manager->GetInstance(Str("com.app.pindle"), IID_IVeskIpcChannel,
                                   reinterpret_cast<void**>(none.put())),
              0);
    // RTLD_NOLOAD loads nothing: dlopen then gives a handle only if the module is still in the
    // process. Null therefore proves that it was unloaded, which the failed GetInstance alone
    // would not.
    EXPECT_EQ(dlopen(pindleModule.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "the refused module stays loaded";
}

INSTANTIATE_TEST_SUITE_P(Engines, ChannelAlone, ::testing::Values(kEnginePort), EngineName);

// A file system that makes no raw device: the pipe factory answers its refusal and makes nothing.
class CRefusingFileSystem final
    : public vesksdk::CComObject<CRefusingFileSystem, vesksdk::CMultiThreadModelObject, IVeskFileSystem> {
public:
    HRESULT CreateVeskIoOperation(ITavrin*, uint32_t, uint32_t, REFIID, void**) noexcept override {
        return E_NOTIMPL;
    }
    HRESULT CreateVeskRawDevice(IVeskRawDevice** out) noexcept override {
        *out = nullptr;
        return static_cast<HRESULT>(0x80070008u);
    }
    HRESULT CreateVeskFile(IVeskFile**) noexcept override { return E_NOTIMPL; }
    HRESULT CreateVeskFileWatcher(ITavrinThread*, tagSTRING, uint32_t, uint32_t,
                                  IVeskFileWatcher**) noexcept override {
        return E_NOTIMPL;
    }
};

TEST(ChannelOver, AFileSystemThatRefusesARawDeviceMakesNoPipe) {
    auto files = Make<CRefusingFileSystem, IVeskFileSystem>();
    CInterfacePtr<IVeskIpcChannel> channel;
    // The channel is built straight over the fake file system, so this test needs no plug-in
    // manager and no engine.
    ASSERT_EQ(pindle::CVeskIpcChannel::NewOver(files.get(), channel.put()), 0);
    void* pipe = reinterpret_cast<void*>(1);
    // The file system's own code has to come through unchanged; some general failure in its place
    // would not pass.
    EXPECT_EQ(channel->CreateVeskNamedPipe(&pipe), static_cast<HRESULT>(0x80070008u));
    EXPECT_EQ(pipe, nullptr);
}

TEST(KeepAlive, TheIntervalStaysWithinItsBounds) {
    struct Case {
        const char* argv;
        uint32_t interval;
        bool negative;
    };
    // Values are held between 100 and 3'600'000 ms, one hour, so 20 becomes 100 and 99999999
    // becomes 3'600'000. Zero is exempt from the lower bound, and text without digits reads as
    // zero. A missing setting gives 500, and so does a negative one, which also sets the flag. The
    // 23-digit number would overflow 64 bits and has to end at the upper bound instead of
    // wrapping. Settings are split at colons, so keepalive is found between others.
    const Case cases[] = {
        {"keepalive=1000", 1000, false},
        {"", 500, false},
        {"keepalive=0", 0, false},
        {"keepalive=-5", 500, true},
        {"keepalive=20", 100, false},
        {"keepalive=99999999", 3'600'000, false},
        {"keepalive=abc", 0, false},
        {"other=7:keepalive=250:x=1", 250, false},
        {"keepalive=12345678901234567890123", 3'600'000, false},
    };
    for (const Case& c : cases) {
        const pindle::KeepAlive k = pindle::ParseKeepAlive(Str(c.argv));
        EXPECT_EQ(k.interval, c.interval) << c.argv;
        EXPECT_EQ(k.negative, c.negative) << c.argv;
    }
}

TEST(PipeName, AServerListensOnItsNameAndProcess) {
    // Each doubled backslash is one character, so the name reads \\.\pipe\ipc.svc.1234, where the
    // dot stands for the local machine.
    EXPECT_EQ(pindle::BuildIpcPipeName(".", 1234, "svc"), "\\\\.\\pipe\\ipc.svc.1234");
    // Dots in the name are kept as they are, so "a.b" with process 7 ends in a.b.7 and only the
    // last dot separates the process id.
    EXPECT_EQ(pindle::BuildIpcPipeName("host", 7, "a.b"), "\\\\host\\pipe\\ipc.a.b.7");
}

}  // namespace
