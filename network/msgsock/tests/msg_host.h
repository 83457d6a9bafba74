/*
 * Gives a gtest fixture a running core and collects its asynchronous results. Operations made by
 * NewOp belong to the frame; their completions reach CCompletions::OnMessage, which queues them
 * under a lock, and Done on the test's thread takes the matching one out and returns its error.
 * StartHost has to succeed before the socket helpers are used, since they go through the network,
 * thread and frame it fills in. TearDown undoes that in order: sockets, frame, thread, network,
 * core, then the directory. Peer shares nothing with the core and supplies the other end of a
 * connection as a process.
 */
#pragma once

// A host for the message sockets' tests: the built core started on a private system root with the socket
// plug-in and the protocol module staged, a real frame thread whose sink keeps every completion, and peers
// run as child processes that print what they saw.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "tavrin/codes.h"
#include "tavrin/device_interfaces.h"
#include "tavrin/net_interfaces.h"
#include "tavrin/sdk/frame_thread_start.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/out_param.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin_test/core_end_check.h"
#include "tavrin_test/host_core.h"
#include "tavrin_test/wait_until.h"

// Handed to posix_spawn so that a peer inherits the test's environment.
extern "C" char** environ;

namespace msg_test {

using tavrin_test::Make;
using tavrin_test::Str;

// Loaded at the first call and then shared by the tests of the process; the language makes the
// initialisation of a local static safe across threads.
inline const tavrin_test::CoreExports& Core() {
    static const tavrin_test::CoreExports exports = tavrin_test::LoadCore(CORE_LIBRARY);
    return exports;
}

// action is the message's lparam2, which Done compares with the expected IO_ code. The interface
// pointer keeps the operation alive while it is queued.
struct Completion {
    uint64_t action = 0;
    CInterfacePtr<IVeskIoOperation> operation;
};

class CCompletions final
    : public vesksdk::CComObject<CCompletions, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Runs on the caller's thread while a test may be blocked in Wait, hence the lock. State
    // messages are accepted and dropped; other messages get E_NOTIMPL.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
        std::scoped_lock lock(m_mutex);
        m_done.push_back(Completion{lparam2, CInterfacePtr<IVeskIoOperation>(op.get())});
        // Waiters may look for different operations, so waking just one could wake the wrong one
        // and leave the right one asleep.
        m_changed.notify_all();
        return S_OK;
    }
    // The next completion of op; the others stay queued.
    bool Wait(IVeskIoOperation* op, Completion* out, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        auto it = m_done.end();
        // Scans from the start on each wake-up, because a push_back invalidates deque iterators.
        // On a match it stays on the entry, and the lock is still held after the wait, so the
        // entry can be moved out and erased.
        auto found = [&] {
            for (it = m_done.begin(); it != m_done.end(); ++it) {
                if (it->operation.get() == op) return true;
            }
            return false;
        };
        // The predicate is tested before sleeping, so a completion that came before this call is
        // found at once.
        if (!m_changed.wait_for(lock, limit, found)) return false;
        *out = std::move(*it);
        m_done.erase(it);
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Completion> m_done;
};

inline uint32_t ErrorOf(IVeskIoOperation* op, uint32_t* transferred = nullptr) {
    uint32_t error = 0;
    op->GetCompletedResult(&error, transferred, nullptr);
    return error;
}

// The length comes from the transferred count, so zero bytes inside the data survive. A missing
// buffer gives a marker text that shows up in a failed comparison.
inline std::string Received(IVeskIoOperation* op) {
    uint32_t transferred = 0;
    op->GetCompletedResult(nullptr, &transferred, nullptr);
    if (transferred == 0) return "";
    void* data = nullptr;
    if (op->GetIoBufferObject(0, nullptr, &data) != 0 || data == nullptr) return "<no buffer>";
    return std::string(static_cast<const char*>(data), transferred);
}

// "f1 f2 f3" of the message an operation completed with; "<none>" without one.
inline std::string StartLineOf(IVeskIoOperation* op, CInterfacePtr<INetmsg>* keep = nullptr) {
    CInterfacePtr<INetmsg> msg;
    if (op->GetCompletedObject(0, IID_INetmsg, vesksdk::PutVoid(msg)) != 0 || !msg) return "<none>";
    tagSTRING a{}, b{}, c{};
    msg->GetStartLine(&a, &b, &c);
    if (keep != nullptr) *keep = msg;
    return std::string(vesksdk::ViewOf(a)) + "|" + std::string(vesksdk::ViewOf(b)) + "|" +
           std::string(vesksdk::ViewOf(c));
}

// The marker tells an absent header from one that is present but empty.
inline std::string Header(INetmsg* msg, const char* name) {
    std::string value;
    if (vesksdk::GetKeyvalString(msg, name, &value) != 0) return "<missing>";
    return value;
}

// A child process whose standard output is read line by line.
class Peer {
public:
    Peer() = default;
    // A copy would signal the same process and close the same descriptor a second time.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() { Stop(); }

    // args[0] must be the program's path, as posix_spawn does not search PATH. Call it once, or
    // again after Stop, because it overwrites the process id and the descriptor.
    bool Start(const std::vector<std::string>& args) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // While the parent holds the write end, read would never report the end of output after
        // the child exits.
        close(fds[1]);
        m_out = fds[0];
        // The id is unspecified after a failed spawn; zero keeps Stop from signalling it. The read
        // end stays in m_out for Stop to close.
        if (rc != 0) m_pid = 0;
        return rc == 0;
    }
    // The next line of its output without the line end; false when none came in time.
    bool Line(std::string* line, int limitMs = 60000) {
        // Fixed once, so output trickling in without a line end cannot extend the limit.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        for (;;) {
            // One read can bring several lines: "a\nb\nc" yields "a" and "b" from the buffer, and
            // "c" waits for its line end.
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                *line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char chunk[4096];
            const ssize_t n = read(m_out, chunk, sizeof chunk);
            // End of output or an error. A last piece without a line end stays in the buffer and
            // is not returned.
            if (n <= 0) return false;
            m_buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // The next line that starts with prefix.
    bool LineWith(const std::string& prefix, std::string* line, int limitMs = 60000) {
        // Lines that do not match are consumed and lost to later calls. The limit applies to each
        // line anew, not to the whole search.
        while (Line(line, limitMs)) {
            if (line->rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    void Stop() {
        // The guard matters: kill with process id 0 would signal the test's own process group.
        // Clearing the id and descriptor afterwards lets the destructor follow an explicit Stop.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
        if (m_out >= 0) close(m_out);
        m_out = -1;
    }

private:
    pid_t m_pid = 0;
    int m_out = -1;
    std::string m_buffer;
};

// An ASSERT inside StartHost leaves just that function, so a test should check for a fatal failure
// before going on.
class MsgHost : public ::testing::Test {
protected:
    // module: the built protocol module, staged as program/<name>.
    void StartHost(const char* module, const char* name) {
        // mkdtemp replaces the X characters in place, so the string must be writable; each run
        // gets its own directory.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-msg-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "sysroot/program/com.app.telvor");
        std::filesystem::create_directories(root / "appdata");
        std::filesystem::copy_file(TELVOR_MODULE, root / "sysroot/program/com.app.telvor/telvor.so");
        std::filesystem::copy_file(module, root / "sysroot/program" / name);
        ASSERT_NE(Core().initialize, nullptr);
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (root / "appdata").string());
        host = Make<tavrin_test::CHostSink, IVeskMessageEvents>();
        ASSERT_EQ(Core().initialize(host.get(), settings.get()), 0);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        end.Watch(manager);
        // Installed before Verify, so that lines logged during it are captured too.
        log = tavrin_test::CaptureLog(manager);
        ASSERT_EQ(manager->Verify(Str("com.app.telvor")), 0);
        ASSERT_EQ(vesksdk::GetInstanceInto(manager, "telvor", &network), 0);
        sink = Make<CCompletions, IVeskMessageEvents>();
        ASSERT_EQ(vesksdk::StartFrameThread(manager, ENGINE_COMPLETION_PORT, sink.get(), thread.put()), 0);
        ASSERT_EQ(thread->CreateTavrin(sink.get(), 8, frame.put()), 0);
    }
    void TearDown() override {
        if (HasFailure() && log) {
            for (const auto& line : log->Texts()) std::cerr << line;
        }
        // Sockets close while their frame and thread still exist. The null checks here cover a
        // StartHost that stopped early.
        for (auto& device : devices) device->Close(0);
        devices.clear();
        if (frame) frame->Shutdown();
        frame = CInterfacePtr<ITavrin>();
        thread = CInterfacePtr<ITavrinThread>();
        network = CInterfacePtr<IVeskNetwork>();
        if (manager != nullptr) Core().destroy();
        std::error_code ignored;
        if (!root.empty()) std::filesystem::remove_all(root, ignored);
        end.Expect();
    }

    // Every line of module, trace included, goes to the captured log.
    void TraceModule(const char* module) {
        CInterfacePtr<IVeskLoggerFactory> factory;
        ASSERT_EQ(vesksdk::GetInstanceInto(manager, "loggerfactory", &factory), 0);
        ASSERT_EQ(factory->SetLevel(Str(module), 1), 0);
    }
    bool LogHolds(const std::string& part) {
        for (const auto& line : log->Texts()) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

    // A requested size of 0 leaves the operation's buffer size untouched.
    CInterfacePtr<IVeskNetIoOperation> NewOp(uint32_t requested = 0) {
        CInterfacePtr<IVeskNetIoOperation> op;
        EXPECT_EQ(
            network->CreateVeskIoOperation(frame.get(), 0, 0, IID_IVeskNetIoOperation, vesksdk::PutVoid(op)),
            0);
        if (op && requested != 0) op->SetIoBufferSize(requested);
        return op;
    }
    // A protocol socket over a new TCP socket, opened on the test's thread.
    CInterfacePtr<INet> NewSocket(const char* owner, const char* protocol, HRESULT* result = nullptr) {
        CInterfacePtr<IVeskTcpSocket> tcp;
        EXPECT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
        IUnknown* lower = tcp.get();
        void* made = nullptr;
        // A refusal is no test failure here: result receives the code and the returned pointer is
        // null.
        const HRESULT hr = network->CreateVeskPtlSocket(Str(owner), &lower, Str(protocol), &made);
        if (result != nullptr) *result = hr;
        CInterfacePtr<IUnknown> object(static_cast<IUnknown*>(made), false);
        CInterfacePtr<INet> net;
        if (hr != 0) return net;
        EXPECT_EQ(vesksdk::QueryInto(object.get(), &net), 0);
        if (net) {
            EXPECT_EQ(net->Open(thread.get(), 2, 1, 6), 0);
            CInterfaceQIPtr<IVeskIoObject> io(net.get());
            // Remembered for TearDown, which closes the socket.
            devices.push_back(CInterfacePtr<IVeskIoObject>(io.get()));
        }
        return net;
    }
    // Waits for op's completion with action; its error.
    uint32_t Done(IVeskIoOperation* op, uint64_t action) {
        Completion done;
        // On a timeout UINT32_MAX comes back, so a caller comparing with an expected error fails
        // as well.
        if (!sink->Wait(op, &done)) {
            ADD_FAILURE() << "no completion";
            return UINT32_MAX;
        }
        EXPECT_EQ(done.action, action);
        return ErrorOf(op);
    }
    uint32_t ConnectTo(INet* net, uint16_t port) {
        CInterfaceQIPtr<IVeskTcpSocket> tcp(net);
        auto op = NewOp();
        EXPECT_EQ(tcp->Connect(Str("127.0.0.1"), port, 0, op.get(), 0), 0);
        return Done(op.get(), IO_CONNECT);
    }

    // Declared first and therefore destroyed last, after the interface pointers below.
    tavrin_test::CoreEndCheck end;
    std::filesystem::path root;
    CInterfacePtr<tavrin_test::CHostSink> host;
    CInterfacePtr<tavrin_test::CCaptureTransmit> log;
    // A plain pointer, valid from StartHost until TearDown destroys the core.
    InstancesManager* manager = nullptr;
    CInterfacePtr<IVeskNetwork> network;
    CInterfacePtr<CCompletions> sink;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
    std::vector<CInterfacePtr<IVeskIoObject>> devices;
};

}  // namespace msg_test
