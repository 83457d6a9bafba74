/*
 * Starts the core afresh for each test and hands the test a working file system object, frame
 * thread and frame. SetUp builds a temporary folder tree, initializes the core on it and creates
 * the thread and the frame with one shared CCompletions sink. Operations made by NewOp belong to
 * that frame, and their completions are queued in the sink under a mutex. The test's own thread
 * takes them out one at a time through Wait or ExpectDone, so checks must follow arrival order.
 * TearDown undoes this in reverse: devices, frame, thread, file system, and last the core and the
 * folder.
 */
#pragma once

// A host for the file plug-in's tests: the core loaded from the build and started on a private system root
// with lorvit.so staged into it, its log captured, and a frame thread of either engine whose frame collects
// completed operations.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin_test/host_core.h"

namespace lorvit_test {

// The two engine values are -2 and -1 as unsigned numbers, 4294967294 and 4294967295. They are the
// test parameter, which SetUp passes unchanged to CreateTavrinThread.
inline constexpr uint32_t kEnginePort = static_cast<uint32_t>(-2);
inline constexpr uint32_t kEngineApc = static_cast<uint32_t>(-1);

// Becomes the last part of a test's name, as in Engines/RawDevice.WritesGoOutInQueueOrder/Port. A
// value other than kEnginePort is shown as Apc, so a third engine needs its own name here.
inline std::string EngineName(const ::testing::TestParamInfo<uint32_t>& info) {
    return info.param == kEnginePort ? "Port" : "Apc";
}

using tavrin_test::CCaptureTransmit;
using tavrin_test::Make;
using tavrin_test::Str;
using tavrin_test::TextOf;

// The action is the message's second parameter, for example IO_READ, and tells a test which kind
// of step ended.
struct Completion {
    uint64_t action = 0;
    CInterfacePtr<IVeskIoOperation> operation;
};

// The frame's sink: keeps every completed operation in arrival order.
class CCompletions final
    : public vesksdk::CComObject<CCompletions, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Only MSG_IOCOMPLETE is queued. MSG_STATE is accepted without effect, and other messages are
    // answered as not implemented. A missing object is turned into a null pointer before the
    // query, so it is not dereferenced.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
        std::scoped_lock lock(m_mutex);
        m_done.push_back(Completion{lparam2, CInterfacePtr<IVeskIoOperation>(op.get())});
        m_changed.notify_all();
        return S_OK;
    }
    // Takes the oldest completion. The predicate is checked before sleeping, so one that arrived
    // before the call is returned at once. On a timeout the result is false and out is left as it
    // was.
    bool Wait(Completion* out, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return !m_done.empty(); })) return false;
        *out = std::move(m_done.front());
        m_done.pop_front();
        return true;
    }
    // Counts completions that have arrived but have not yet been taken by Wait.
    size_t Count() {
        std::scoped_lock lock(m_mutex);
        return m_done.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Completion> m_done;
};

// The message sink given to the core itself. It handles nothing, and completions go to
// CCompletions instead.
class CHostSink
    : public vesksdk::CComObject<CHostSink, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
};

// Entry points looked up by name in the core library. They stay null if the library cannot be
// loaded, and SetUp catches that by testing initialize before calling it.
struct CoreExports {
    HRESULT (*initialize)(IVeskMessageEvents*, IKeyvalSetter*) = nullptr;
    InstancesManager* (*manager)() = nullptr;
    HRESULT (*destroy)() = nullptr;
};

// The static local loads the library on the first call only. Later tests in the same process reuse
// the pointers, while initialize and destroy run again for each test.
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

// Reads the final error of a completed operation, and its byte count too if the caller passes a
// place for it.
inline uint32_t ErrorOf(IVeskIoOperation* op, uint32_t* transferred = nullptr) {
    uint32_t error = 0;
    op->GetCompletedResult(&error, transferred, nullptr);
    return error;
}

// Cuts buffer 0 to the transferred count, so unused space behind the data is not returned and zero
// bytes are kept. The marker text makes a missing buffer show up in a failed comparison.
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
    // A failed ASSERT leaves only this function. The calling test goes on unless it checks
    // HasFatalFailure itself.
    ASSERT_EQ(op->AllocIoBuffer(0, data.data(), 0, size, size, nullptr), 0);
    ASSERT_EQ(op->SetIoBuffer(0, size, size), 0);
}

// The fds of this process, from /proc/self/fd.
inline size_t OpenFdCount() {
    // The iterator's own descriptor is in the listing, so 10 open descriptors give 11. Two counts
    // can still be compared because both include it.
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What the open descriptors are, for a failure message.
inline std::string FdTargets() {
    std::string out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be gone before its link is read. With the error code its target is then
        // empty, where the other overload would throw.
        std::error_code ec;
        out += entry.path().filename().string() + "->" +
               std::filesystem::read_symlink(entry.path(), ec).string() + " ";
    }
    return out;
}

// The parameter selects the engine of the frame thread, so each test body is written once and runs
// on both.
class LorvitHost : public ::testing::TestWithParam<uint32_t> {
protected:
    // An ASSERT that fails here returns at once and leaves the later members null. TearDown still
    // runs, which is why it tests pointers before using them.
    void SetUp() override {
        // mkdtemp replaces the six X characters in place, so the string must be writable and
        // afterwards holds the real folder name.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-lorvit-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "sysroot/program/com.app.lorvit");
        std::filesystem::create_directories(root / "appdata");
        std::filesystem::create_directories(root / "files");
        std::filesystem::copy_file(LORVIT_MODULE, root / "sysroot/program/com.app.lorvit/lorvit.so");
        ASSERT_NE(Core().initialize, nullptr) << dlerror();
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (root / "appdata").string());
        // Called before initialize, so that a derived fixture's settings are in place when the
        // core starts.
        AddSettings(settings.get());
        host = Make<CHostSink, IVeskMessageEvents>();
        ASSERT_EQ(Core().initialize(host.get(), settings.get()), 0);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        // The capture is installed before the module is verified and used, so log lines from those
        // steps are kept as well.
        log = Make<CCaptureTransmit, IDataTransmit>();
        CInterfacePtr<IVeskLoggerFactory> factory;
        ASSERT_EQ(manager->GetInstance(Str("loggerfactory"), IID_IVeskLoggerFactory,
                                       reinterpret_cast<void**>(factory.put())),
                  0);
        factory->SetTransmit(static_cast<IDataTransmit*>(log.get()));
        // The name is that of the folder under program into which the module was copied above; the
        // two must stay the same.
        ASSERT_EQ(manager->Verify(Str("com.app.lorvit")), 0);
        ASSERT_EQ(
            manager->GetInstance(Str("lorvit"), IID_IVeskFileSystem, reinterpret_cast<void**>(fs.put())), 0);

        CInterfacePtr<ITavrinThreadFactory> threads;
        ASSERT_EQ(manager->GetInstance(Str("threadfactory"), IID_ITavrinThreadFactory,
                                       reinterpret_cast<void**>(threads.put())),
                  0);
        sink = Make<CCompletions, IVeskMessageEvents>();
        ASSERT_EQ(threads->CreateTavrinThread(nullptr, nullptr, GetParam(), sink.get(), thread.put()), 0);
        ASSERT_EQ(thread->CreateTavrin(sink.get(), 8, frame.put()), 0);
        // The new thread names itself its engine's owner only once it runs.
        CInterfacePtr<IVeskIoOperation> probe;
        ASSERT_EQ(frame->CreateVeskIoOperation(0, 2, probe.put()), 0);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Polls until the probe operation reports an owner thread, for at most 60 seconds. Without
        // this wait a test could use the thread before it has started running.
        for (;;) {
            CInterfacePtr<ITavrinThread> owner;
            probe->GetOwnerThread(reinterpret_cast<void**>(owner.put()));
            if (owner) break;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the frame thread never started";
            std::this_thread::yield();
        }
    }

    void TearDown() override {
        // The captured log is printed only for a failed test, and only if SetUp got far enough to
        // create it.
        if (HasFailure() && log) {
            for (const auto& line : log->Texts()) std::cerr << line;
        }
        // Devices are closed while their frame and thread still exist; the frame is shut down only
        // after that.
        for (auto& device : devices) device->Close(0);
        devices.clear();
        if (frame) frame->Shutdown();
        frame = CInterfacePtr<ITavrin>();
        thread = CInterfacePtr<ITavrinThread>();
        fs = CInterfacePtr<IVeskFileSystem>();
        vesksdk::SetInstancesManager(nullptr);
        // A null manager means SetUp stopped before the core was up, so there is nothing to
        // destroy.
        if (manager != nullptr) Core().destroy();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Start-up settings of a fixture beyond the folders.
    virtual void AddSettings(IKeyvalSetter*) {}

    // Gives a path only; the file itself is not created.
    std::string File(const std::string& name) const { return (root / "files" / name).string(); }

    // The device is also recorded in devices, so TearDown closes it even when a test stops early.
    // That list holds a reference until then, which matters to a test that counts live objects.
    CInterfacePtr<IVeskRawDevice> NewDevice() {
        CInterfacePtr<IVeskRawDevice> device;
        EXPECT_EQ(fs->CreateVeskRawDevice(device.put()), 0);
        if (device) devices.push_back(device);
        return device;
    }

    CInterfacePtr<IVeskFileIoOperation> NewOp() {
        CInterfacePtr<IVeskFileIoOperation> op;
        EXPECT_EQ(fs->CreateVeskIoOperation(frame.get(), 0, 0, IID_IVeskFileIoOperation,
                                            reinterpret_cast<void**>(op.put())),
                  0);
        return op;
    }

    // The next completion, which must be op's with action and error.
    void ExpectDone(IVeskIoOperation* op, uint64_t action, uint32_t error, uint32_t* transferred = nullptr) {
        // Takes exactly one completion from the sink. A completion that comes out of order
        // therefore fails here and is not put back for a later call.
        Completion done;
        ASSERT_TRUE(sink->Wait(&done)) << "no completion";
        EXPECT_EQ(done.operation.get(), op);
        EXPECT_EQ(done.action, action);
        EXPECT_EQ(ErrorOf(done.operation.get(), transferred), error);
    }

    std::filesystem::path root;
    CInterfacePtr<CHostSink> host;
    CInterfacePtr<CCaptureTransmit> log;
    // A plain pointer that is not released here; it must not be used after destroy.
    InstancesManager* manager = nullptr;
    CInterfacePtr<IVeskFileSystem> fs;
    CInterfacePtr<CCompletions> sink;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
    std::vector<CInterfacePtr<IVeskRawDevice>> devices;
};

}  // namespace lorvit_test
