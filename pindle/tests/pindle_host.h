/*
 * Drives a real core through one test and takes it down again. Start stages the modules,
 * initializes the core and creates a thread and a frame that share one sink. Operations are
 * created on that frame; when one completes, the sink queues it, and the test thread takes it out
 * with Wait, usually through ExpectDone. TearDown goes the other way, from devices to frame,
 * thread, channel and core, because it finally checks that nothing is left. The core library is
 * loaded once per process, while its initialization is repeated for each test.
 */
#pragma once

// A host for the IPC plug-in's tests: the core loaded from the build and started on a private system root
// with lorvit.so and pindle.so staged into it, its log captured, a frame thread of either engine whose frame
// collects completed operations, and a private pipe folder.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/ipc_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin_test/core_end_check.h"
#include "tavrin_test/host_core.h"
#include "tavrin_test/wait_until.h"

namespace pindle_test {

// As unsigned values these are 0xFFFFFFFE and 0xFFFFFFFF. The test parameter carries one of them
// into CreateTavrinThread, which is how a suite selects its engine.
inline constexpr uint32_t kEnginePort = static_cast<uint32_t>(-2);
inline constexpr uint32_t kEngineApc = static_cast<uint32_t>(-1);
// The sink receives these codes as the second long parameter of MSG_IOCOMPLETE.
inline constexpr uint64_t kActionRead = 0;
inline constexpr uint64_t kActionWrite = 1;
inline constexpr uint64_t kActionAccept = 16;
inline constexpr uint32_t kPacketCap = 65536;

inline std::string EngineName(const ::testing::TestParamInfo<uint32_t>& info) {
    return info.param == kEnginePort ? "Port" : "Apc";
}

using tavrin_test::CCaptureTransmit;
using tavrin_test::Make;
using tavrin_test::Str;
using tavrin_test::TextOf;

// Holds a reference, so the operation stays alive as long as its entry is queued or held by a
// test.
struct Completion {
    uint64_t action = 0;
    CInterfacePtr<IVeskIoOperation> operation;
};

// The frame's sink: keeps every completed operation in arrival order.
class CCompletions final
    : public vesksdk::CComObject<CCompletions, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Can be called while the test thread sits in Wait, so the queue is touched only under the
    // lock. State messages are acknowledged, and other messages except completions are answered as
    // not implemented.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
        std::scoped_lock lock(m_mutex);
        m_done.push_back(Completion{lparam2, CInterfacePtr<IVeskIoOperation>(op.get())});
        m_changed.notify_all();
        return S_OK;
    }
    void Clear() {
        std::scoped_lock lock(m_mutex);
        m_done.clear();
    }
    // Returns at once when a completion arrived before the call, since the predicate checks the
    // queue and not the signal. On a timeout it returns false and leaves out unchanged.
    bool Wait(Completion* out, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return !m_done.empty(); })) return false;
        *out = std::move(m_done.front());
        m_done.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Completion> m_done;
};

// Declines every message; the core gets it as its event receiver, while I/O completions go to
// CCompletions.
class CHostSink
    : public vesksdk::CComObject<CHostSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
};

struct CoreExports {
    HRESULT (*initialize)(IVeskMessageEvents*, IKeyvalSetter*) = nullptr;
    InstancesManager* (*manager)() = nullptr;
    HRESULT (*destroy)() = nullptr;
};

// The lookup runs on the first call and its result is kept for the process. If the library fails
// to load, the pointers stay null, and Start reports that together with the loader's error text.
inline const CoreExports& Core() {
    static const CoreExports exports = [] {
        CoreExports e;
        // Never closed: the process keeps the core until it exits.
        void* core = dlopen(CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (core == nullptr) return e;
        e.initialize = reinterpret_cast<decltype(e.initialize)>(dlsym(core, "Initialize"));
        e.manager = reinterpret_cast<decltype(e.manager)>(dlsym(core, "GetInstancesManager"));
        e.destroy = reinterpret_cast<decltype(e.destroy)>(dlsym(core, "Destory"));
        return e;
    }();
    return exports;
}

inline uint32_t ErrorOf(IVeskIoOperation* op, uint32_t* transferred = nullptr) {
    uint32_t error = 0;
    op->GetCompletedResult(&error, transferred, nullptr);
    return error;
}

// The length comes from the transferred count and not from the buffer's size: 4 bytes in a large
// buffer give a string of 4. Zero bytes inside the data are kept.
inline std::string Received(IVeskIoOperation* op) {
    uint32_t transferred = 0;
    op->GetCompletedResult(nullptr, &transferred, nullptr);
    void* data = nullptr;
    if (op->GetIoBufferObject(0, nullptr, &data) != 0 || data == nullptr) return "<no buffer>";
    return std::string(static_cast<const char*>(data), transferred);
}

// Gives op a private copy of data as its single buffer entry.
inline void Fill(IVeskIoOperation* op, const std::string& data) {
    const auto size = static_cast<uint32_t>(data.size());
    // A failed assertion here leaves only Fill, so the caller still goes on to its write with the
    // failure recorded.
    ASSERT_EQ(op->AllocIoBuffer(0, data.data(), 0, size, size, nullptr), 0);
    ASSERT_EQ(op->SetIoBuffer(0, size, size), 0);
}

// The iterator's own descriptor is counted too, so the number is meaningful only when compared
// with another call's.
inline size_t OpenFdCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// The descriptors of this process whose targets contain one of the texts, as "fd->target" words.
inline std::string OpenFdsTo(std::initializer_list<std::string_view> texts) {
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor can vanish between listing and reading. The error code keeps that from
        // throwing, and the target is then empty.
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        for (std::string_view text : texts) {
            if (target.find(text) == std::string::npos) continue;
            found += entry.path().filename().string() + "->" + target + " ";
            // Lists a descriptor once even when several texts match its target.
            break;
        }
    }
    return found;
}

// A shell command whose output the test reads line by line; waited for at the end.
class Peer {
public:
    explicit Peer(const std::string& cmd) : m_f(popen(cmd.c_str(), "r")) { EXPECT_NE(m_f, nullptr) << cmd; }
    ~Peer() {
        // pclose waits for the command to end. A Peer leaves scope before TearDown closes the
        // devices, so a test should close its pipe itself to let the client finish.
        if (m_f != nullptr) pclose(m_f);
    }
    // Answers "<eof>" both at the end of the output and when the command never started. A line
    // longer than 511 characters comes back in pieces over several calls.
    std::string Line() {
        char buf[512] = {};
        if (m_f == nullptr || fgets(buf, sizeof buf, m_f) == nullptr) return "<eof>";
        std::string s(buf);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

private:
    FILE* m_f;
};

class PindleHost : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override { Start(true); }

    // Without the file plug-in it stops once the log is captured, leaving channel, sink, thread
    // and frame empty. A failed assertion also just returns from here, so TearDown has to cope
    // with any of these members unset.
    void Start(bool withFilePlugin) {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-pindle-XXXXXX").string();
        // mkdtemp writes the final name into pattern itself, so root can be taken from it only
        // afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        pipes = root / "pipes";
        // Set before the core is initialized. The folder is only named here, not created.
        setenv("TAVRIN_PIPE_FOLDER", pipes.c_str(), 1);
        std::filesystem::create_directories(root / "sysroot/program/com.app.pindle");
        std::filesystem::create_directories(root / "appdata");
        pindleModule = root / "sysroot/program/com.app.pindle/pindle.so";
        std::filesystem::copy_file(PINDLE_MODULE, pindleModule);
        if (withFilePlugin) {
            std::filesystem::create_directories(root / "sysroot/program/com.app.lorvit");
            std::filesystem::copy_file(LORVIT_MODULE, root / "sysroot/program/com.app.lorvit/lorvit.so");
        }
        ASSERT_NE(Core().initialize, nullptr) << dlerror();
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (root / "appdata").string());
        // The smallest packet cap, so that a packet over it stays cheap to make.
        vesksdk::SetKeyvalString(settings.get(), "pindle_maxpacket", std::to_string(kPacketCap));
        host = Make<CHostSink, IVeskMessageEvents>();
        ASSERT_EQ(Core().initialize(host.get(), settings.get()), 0);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        // Pairs with the Expect call after the core is destroyed.
        end.Watch(manager);
        log = Make<CCaptureTransmit, IDataTransmit>();
        CInterfacePtr<IVeskLoggerFactory> factory;
        ASSERT_EQ(manager->GetInstance(Str("loggerfactory"), IID_IVeskLoggerFactory,
                                       reinterpret_cast<void**>(factory.put())),
                  0);
        factory->SetTransmit(static_cast<IDataTransmit*>(log.get()));
        if (!withFilePlugin) return;
        ASSERT_EQ(manager->Verify(Str("com.app.pindle")), 0);
        ASSERT_EQ(manager->GetInstance(Str("com.app.pindle"), IID_IVeskIpcChannel,
                                       reinterpret_cast<void**>(channel.put())),
                  0);

        CInterfacePtr<ITavrinThreadFactory> threads;
        ASSERT_EQ(manager->GetInstance(Str("threadfactory"), IID_ITavrinThreadFactory,
                                       reinterpret_cast<void**>(threads.put())),
                  0);
        // One sink serves both the thread and the frame, so a test has a single queue to watch.
        sink = Make<CCompletions, IVeskMessageEvents>();
        ASSERT_EQ(threads->CreateTavrinThread(nullptr, nullptr, GetParam(), sink.get(), thread.put()), 0);
        ASSERT_EQ(thread->CreateTavrin(sink.get(), 8, frame.put()), 0);
        // The new thread names itself its engine's owner only once it runs.
        CInterfacePtr<IVeskIoOperation> probe;
        // The probe is never posted; it exists only to be asked for its owner thread until one is
        // reported.
        ASSERT_EQ(frame->CreateVeskIoOperation(0, 2, probe.put()), 0);
        ASSERT_TRUE(tavrin_test::WaitUntil([&] {
            CInterfacePtr<ITavrinThread> owner;
            probe->GetOwnerThread(reinterpret_cast<void**>(owner.put()));
            return static_cast<bool>(owner);
        })) << "the frame thread never started";
    }

    void TearDown() override {
        if (HasFailure() && log) {
            for (const auto& line : log->Texts()) std::cerr << line;
        }
        // Devices a test has already closed are closed again; a closed pipe just answers 1.
        for (auto& device : devices) device->Close(0);
        devices.clear();
        if (frame) frame->Shutdown();
        // Comes after Shutdown, so completions that arrive during it are dropped as well.
        if (sink) sink->Clear();  // completions nobody took hold their operations
        frame = CInterfacePtr<ITavrin>();
        thread = CInterfacePtr<ITavrinThread>();
        channel = CInterfacePtr<IVeskIpcChannel>();
        vesksdk::SetInstancesManager(nullptr);
        // Stays null when Start failed before the core was up, and then there is nothing to
        // destroy or check.
        if (manager != nullptr) {
            Core().destroy();
            // No operation, buffer, device or frame thread outlives the core.
            end.Expect();
        }
        unsetenv("TAVRIN_PIPE_FOLDER");
        std::error_code ignored;
        // The error code form keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(root, ignored);
    }

    // Windows-style name of a pipe whose socket PathOf locates: for "socat" they give
    // \\.\pipe\socat and the file socat in the private folder.
    std::string PipeName(const std::string& rest) const { return "\\\\.\\pipe\\" + rest; }
    std::string PathOf(const std::string& rest) const { return (pipes / rest).string(); }

    CInterfacePtr<IVeskNamedPipe> NewPipe() {
        CInterfacePtr<IVeskNamedPipe> pipe;
        EXPECT_EQ(channel->CreateVeskNamedPipe(reinterpret_cast<void**>(pipe.put())), 0);
        // This second reference keeps the pipe alive until TearDown, so letting the returned
        // pointer go out of scope does not close it.
        if (pipe) devices.push_back(CInterfacePtr<IVeskIoDevice>(pipe.get()));
        return pipe;
    }

    CInterfacePtr<IVeskIpcIoOperation> NewOp(uint32_t type = 0) {
        CInterfacePtr<IVeskIpcIoOperation> op;
        // Creating the operation on the frame is what routes its completion to the sink.
        EXPECT_EQ(channel->CreateVeskIoOperation(frame.get(), type, 0, IID_IVeskIpcIoOperation,
                                                 reinterpret_cast<void**>(op.put())),
                  0);
        return op;
    }

    // The next completion, which must be op's with action and error.
    void ExpectDone(IVeskIoOperation* op, uint64_t action, uint32_t error) {
        Completion done;
        // Takes the front of the queue without searching for op, so completions must be expected
        // in arrival order. On a timeout the assertion returns before the empty operation is used.
        ASSERT_TRUE(sink->Wait(&done)) << "no completion";
        EXPECT_EQ(done.operation.get(), op);
        EXPECT_EQ(done.action, action);
        EXPECT_EQ(ErrorOf(done.operation.get()), error);
    }

    tavrin_test::CoreEndCheck end;
    std::filesystem::path root;
    std::filesystem::path pipes;
    std::filesystem::path pindleModule;
    CInterfacePtr<CHostSink> host;
    CInterfacePtr<CCaptureTransmit> log;
    // A plain pointer obtained from the core; no reference is released for it, and it must not be
    // used once the core is destroyed.
    InstancesManager* manager = nullptr;
    CInterfacePtr<IVeskIpcChannel> channel;
    CInterfacePtr<CCompletions> sink;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
    // Everything TearDown has to close before it shuts the frame down.
    std::vector<CInterfacePtr<IVeskIoDevice>> devices;
};

}  // namespace pindle_test
