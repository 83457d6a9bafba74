/*
 * Starts the core in a fresh directory tree for each test, opens TLS sockets through it and runs
 * them against peer programs. Work goes out from the test's thread as operations bound to the
 * frame; their completions arrive on the frame thread in CHost, which queues them under a mutex
 * until Wait or WaitFor takes them out. TlsHost builds on this with calls that start an operation,
 * wait for it and return its error or bytes. A peer has to be listening, as StartServer makes sure
 * by waiting for its port, before ConnectTo is called. TearDown undoes SetUp roughly in reverse,
 * with the sockets closed while the frame still exists.
 */
#pragma once

// A host of the TLS socket as an application has it: the core, telvor.so and ssl.so from a private system
// root, a frame thread of either engine whose sink collects completions and answers the host events, and
// OpenSSL, socat and curl peers on loopback.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "pal/winsock.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/frame_thread_start.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/string_setter.h"
#include "tavrin/tavrin.h"
#include "tavrin_test/core_end_check.h"
#include "tavrin_test/host_core.h"
#include "tavrin_test/test_certs.h"
#include "tavrin_test/wait_until.h"

extern "C" char** environ;

namespace tls_test {

using tavrin_test::Str;
using tavrin_test::TestCerts;

inline constexpr uint32_t kDisconnected = 10101;
inline constexpr uint32_t kConnectionReset = 10054;
// A message of the test's own that keeps the frame thread in the host's sink.
inline constexpr uint32_t kHoldMessage = 20000;

// A peer program with its output (stdout and stderr) in a file and, when asked, a pipe as its input.
class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    // SIGKILL cannot be caught or ignored, so the blocking waitpid in Stop does not hang on a
    // stubborn program.
    ~Peer() { Stop(SIGKILL); }

    // The program, args[0], is looked up in PATH. False means that the output file, the pipe or
    // the process could not be made.
    bool Start(const std::vector<std::string>& args, bool withInput = false) {
        // An array and not a literal, because mkstemp writes the real name over the X characters.
        char path[] = "/tmp/tavrin-tls-peer-XXXXXX";
        const int out = mkstemp(path);
        if (out < 0) return false;
        m_path = path;
        int in[2] = {-1, -1};
        if (withInput && pipe(in) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both streams share one open file and so one offset; they append after each other instead
        // of overwriting.
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_adddup2(&actions, out, 2);
        if (withInput) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
            // The child must not keep the write end of its own input, or it would never see the
            // end of input after CloseInput.
            posix_spawn_file_actions_addclose(&actions, in[1]);
        } else {
            // A program that reads its input meets the end at once and does not take the terminal
            // of the test run.
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        }
        // The pointers lead into args, which outlives the spawn call; the list has to end with a
        // null pointer.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copies by now. Only the write end of the pipe stays open here, for
        // Send and CloseInput.
        close(out);
        if (withInput) {
            close(in[0]);
            m_input = in[1];
        }
        return rc == 0;
    }
    // Reads the whole file anew at each call, so it can follow a program that is still running.
    // After Stop the file is gone and the result is empty.
    std::string Output() const {
        std::ifstream in(m_path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Searches all output since the start, so text printed before this call counts too.
    bool WaitOutput(const std::string& part,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
        return tavrin_test::WaitUntil([&] { return Output().find(part) != std::string::npos; }, limit);
    }
    // The port after "marker" and the last ':' of that word ("ACCEPT 127.0.0.1:4433").
    uint16_t WaitPort(const std::string& marker) const {
        uint16_t port = 0;
        tavrin_test::WaitUntil([&] {
            const std::string out = Output();
            const size_t at = out.find(marker);
            if (at == std::string::npos) return false;
            const size_t end = out.find_first_of(" \r\n", at + marker.size());
            if (end == std::string::npos) return false;
            const std::string word = out.substr(at + marker.size(), end - at - marker.size());
            const size_t colon = word.rfind(':');
            if (colon == std::string::npos) return false;
            port = static_cast<uint16_t>(std::stoi(word.substr(colon + 1)));
            return true;
        });
        return port;
    }
    void Send(const std::string& text) {
        // Does nothing for a peer started without input or after CloseInput. The odd cast and
        // negation silence the warning about an unused result.
        if (m_input >= 0) (void)!write(m_input, text.data(), text.size());
    }
    void CloseInput() {
        if (m_input >= 0) close(m_input);
        m_input = -1;
    }
    // Waits for the exit; -1 when it did not end in time.
    int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        int status = -1;
        if (m_pid <= 0) return -1;
        // WNOHANG lets the wait poll and keep its limit, where a plain waitpid would block for as
        // long as the program runs.
        const bool ended =
            tavrin_test::WaitUntil([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit);
        if (!ended) return -1;
        // The process is reaped and its number may be given to another one, so Stop must not
        // signal it any more.
        m_pid = 0;
        // A program ended by a signal answers 128 plus its number, as shells do: SIGKILL, 9, gives
        // 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // Can be called again: each resource is marked as gone once released. The input is closed
    // first, then the process is signalled and reaped, and the output file goes last.
    void Stop(int signal) {
        CloseInput();
        if (m_pid > 0) {
            kill(m_pid, signal);
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
        if (!m_path.empty()) unlink(m_path.c_str());
        m_path.clear();
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = 0;
    int m_input = -1;
    std::string m_path;
};

// "openssl s_server" with the test leaf (or another certificate) and extra arguments; ready when it listens.
inline uint16_t StartServer(Peer* peer, const std::vector<std::string>& extra,
                            const std::string& leaf = "leaf", bool withInput = true) {
    const TestCerts& certs = TestCerts::Get();
    std::vector<std::string> args = {"openssl",  "s_server",
                                     "-accept",  "127.0.0.1:0",
                                     "-naccept", "1",
                                     "-cert",    certs.Path(leaf + ".pem"),
                                     "-key",     certs.Path(leaf + ".key")};
    // These two leaves are sent together with their intermediate certificate; the others go out
    // alone.
    if (leaf == "leaf" || leaf == "otherleaf") {
        args.push_back("-cert_chain");
        args.push_back(certs.Path(leaf == "leaf" ? "int.pem" : "other.pem"));
    }
    args.insert(args.end(), extra.begin(), extra.end());
    if (!peer->Start(args, withInput)) return 0;
    return peer->WaitPort("ACCEPT ");
}

// One completed operation and its action.
struct Completion {
    uint64_t action = 0;
    CInterfacePtr<IVeskIoOperation> operation;
};

// The host's frame sink: collects completions, records "type context-length" of each host event and answers
// it with a chosen result (after an optional call of the test's).
class CHost final : public vesksdk::CComObject<CHost, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // Handles three kinds of message: host events, the hold message and completions. The test's
    // thread reads the same members, so they are touched only under m_mutex.
    HRESULT OnMessage(uint32_t message, uint64_t, uint64_t lparam2, IUnknown** object) noexcept override {
        if (message == MSG_REQUEST && object != nullptr) {
            CInterfaceQIPtr<IKeyvalSetter> set(*object);
            if (!set) return E_NOTIMPL;
            std::string type;
            vesksdk::GetKeyvalString(set.get(), ";dattype", &type);
            vesksdk::CStringSetter context(1);
            const bool hasContext = set->Get(Str(";context"), 0, 0, &context) == 0;
            std::function<HRESULT(IKeyvalSetter*, ISsl*)> call;
            HRESULT answer = E_NOTIMPL;
            {
                // The lock covers just the record and the copies. The callback runs after it is
                // released, so it may call Events or SetAnswer without a deadlock.
                std::scoped_lock lock(m_mutex);
                m_events.push_back(type + (hasContext ? " ;context" : ""));
                call = onEvent;
                answer = this->answer;
            }
            // The callback's result replaces the fixed answer.
            if (call) answer = call(set.get(), reinterpret_cast<ISsl*>(lparam2));
            return answer;
        }
        if (message == kHoldMessage) {
            // Tells Hold that the thread has arrived, then sleeps; the wait gives up the mutex
            // meanwhile, so Unhold and the readers can take it.
            std::unique_lock lock(m_mutex);
            m_held = true;
            m_changed.notify_all();
            m_changed.wait(lock, [&] { return !m_holding; });
            return S_OK;
        }
        if (message != MSG_IOCOMPLETE) return message == MSG_STATE ? S_OK : E_NOTIMPL;
        CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? *object : nullptr);
        std::scoped_lock lock(m_mutex);
        // The queue holds a reference to the operation until a waiter takes the entry out.
        m_done.push_back(Completion{lparam2, CInterfacePtr<IVeskIoOperation>(op.get())});
        m_changed.notify_all();
        return S_OK;
    }
    // Takes the oldest completion, whichever operation it belongs to; on a timeout *out stays
    // untouched.
    bool Wait(Completion* out, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, limit, [&] { return !m_done.empty(); })) return false;
        *out = std::move(m_done.front());
        m_done.pop_front();
        return true;
    }
    // The completion of op, leaving the others in order.
    bool WaitFor(IVeskIoOperation* op, Completion* out,
                 std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(m_mutex);
        auto it = m_done.end();
        // The search starts over at each wake-up because adding to the deque makes earlier
        // iterators invalid. The one found stays good, as the mutex is held from there to the
        // erase.
        const bool found = m_changed.wait_for(lock, limit, [&] {
            it = std::find_if(m_done.begin(), m_done.end(),
                              [&](const Completion& c) { return c.operation.get() == op; });
            return it != m_done.end();
        });
        if (!found) return false;
        *out = std::move(*it);
        m_done.erase(it);
        return true;
    }
    // Keeps the frame thread of frame in this sink until Unhold.
    void Hold(ITavrin* frame) {
        {
            std::scoped_lock lock(m_mutex);
            m_holding = true;
            m_held = false;
        }
        frame->PostMessage(kHoldMessage, 0, 0, nullptr);
        std::unique_lock lock(m_mutex);
        // Returns after 60 seconds even when the frame thread did not arrive.
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_held; });
    }
    void Unhold() {
        std::scoped_lock lock(m_mutex);
        m_holding = false;
        m_changed.notify_all();
    }
    size_t Count() {
        std::scoped_lock lock(m_mutex);
        return m_done.size();
    }
    std::vector<std::string> Events() {
        std::scoped_lock lock(m_mutex);
        return m_events;
    }
    // Both values change under one lock, so an event sees a matching pair. Leaving out call
    // removes an earlier callback.
    void SetAnswer(HRESULT value, std::function<HRESULT(IKeyvalSetter*, ISsl*)> call = {}) {
        std::scoped_lock lock(m_mutex);
        answer = value;
        onEvent = std::move(call);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Completion> m_done;
    std::vector<std::string> m_events;
    HRESULT answer = E_NOTIMPL;
    std::function<HRESULT(IKeyvalSetter*, ISsl*)> onEvent;
    bool m_holding = false;
    bool m_held = false;
};

// A device call that started its operation.
inline bool Started(HRESULT hr) { return hr == 0 || hr == 1; }

inline uint32_t ErrorOf(IVeskIoOperation* op, uint32_t* transferred = nullptr) {
    uint32_t error = 0;
    op->GetCompletedResult(&error, transferred, nullptr);
    return error;
}

// The buffer may be far larger than what arrived, so the string is cut to the transferred count:
// 10 bytes read into a buffer of 65536 give 10 characters.
inline std::string Received(IVeskIoOperation* op) {
    uint32_t transferred = 0;
    op->GetCompletedResult(nullptr, &transferred, nullptr);
    void* data = nullptr;
    if (op->GetIoBufferObject(0, nullptr, &data) != 0 || data == nullptr) return "";
    return std::string(static_cast<const char*>(data), transferred);
}

// Repeatable test data: with seed 1 the first bytes are 7, 138 and 13 (269 & 0xFF). The term i /
// 4099 breaks the period of 256 that i * 131 alone would have, so a block misplaced by 4096 bytes
// shows up in a comparison.
inline std::string Pattern(size_t size, int seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 4099 + seed * 7) & 0xFF);
    return data;
}

const tavrin_test::CoreExports& Core();

// The parameter is the engine of the frame thread, so each test runs once for every engine it is
// instantiated with.
class TlsHost : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        TestCerts::Get();  // made before the core counts threads
        // mkdtemp fills in the name in place, so root is set only after it succeeded.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-tls-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "sysroot/program/com.app.telvor");
        std::filesystem::create_directories(root / "appdata");
        // The modules are copied to the places below ;sysroot where this core is to find them, so
        // the test uses these builds and not installed ones.
        std::filesystem::copy_file(TELVOR_MODULE, root / "sysroot/program/com.app.telvor/telvor.so");
        std::filesystem::copy_file(SSL_MODULE, root / "sysroot/program/ssl.so");
        ASSERT_NE(Core().initialize, nullptr);
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (root / "appdata").string());
        // Settings is virtual and called from SetUp, when the object is complete, so an override
        // in a derived fixture takes effect.
        for (const auto& [key, value] : Settings()) vesksdk::SetKeyvalString(settings.get(), key, value);
        auto plain = tavrin_test::Make<tavrin_test::CHostSink, IVeskMessageEvents>();
        // The core gets a plain sink of its own; the CHost made further down serves the frame
        // thread and the frame.
        ASSERT_EQ(Core().initialize(plain.get(), settings.get()), 0);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        end.Watch(manager);
        log = tavrin_test::CaptureLog(manager);
        ASSERT_EQ(manager->Verify(Str("com.app.telvor")), 0);
        ASSERT_EQ(
            manager->GetInstance(Str("telvor"), IID_IVeskNetwork, reinterpret_cast<void**>(network.put())),
            0);
        host = tavrin_test::Make<CHost, IVeskMessageEvents>();
        ASSERT_EQ(vesksdk::StartFrameThread(manager, GetParam(), host.get(), thread.put()), 0);
        ASSERT_EQ(thread->CreateTavrin(host.get(), 8, frame.put()), 0);
    }
    // Also runs when an ASSERT in SetUp stopped early, hence the null checks on log, frame and
    // manager.
    void TearDown() override {
        if (HasFailure() && log) {
            for (const auto& line : log->Texts()) std::cerr << line;
        }
        // Closed while the frame and its thread still exist, since their pending operations
        // complete through them.
        for (auto& s : sockets) s->Close(0);
        sockets.clear();
        if (frame) frame->Shutdown();
        // The frame, thread and network references are dropped before the core is destroyed, so
        // their release does not run against a core that is gone.
        frame = CInterfacePtr<ITavrin>();
        thread = CInterfacePtr<ITavrinThread>();
        network = CInterfacePtr<IVeskNetwork>();
        vesksdk::SetInstancesManager(nullptr);
        if (manager != nullptr) Core().destroy();
        std::error_code ignored;
        // The overload with an error code does not throw, so leftovers in the temporary directory
        // do not fail the test.
        std::filesystem::remove_all(root, ignored);
        // Comes last, after everything the core owned has had its chance to end.
        end.Expect();
    }

    // Settings given to the core at start-up; the test CA is trusted unless a test says otherwise.
    virtual std::map<std::string, std::string> Settings() {
        return {{"ssl_ca_file", TestCerts::Get().Path("ca.pem")}};
    }

    // A TLS socket over a new lower socket, opened on the test's thread (closed at the end of the test).
    CInterfacePtr<ISsl> NewTls(IUnknown* lower = nullptr, const char* protocol = "tls", bool open = true) {
        CInterfacePtr<IVeskTcpSocket> tcp;
        if (lower == nullptr) {
            EXPECT_EQ(network->CreateVeskTcpSocket(tcp.put()), 0);
            lower = tcp.get();
        }
        void* made = nullptr;
        EXPECT_EQ(network->CreateVeskPtlSocket(Str("ssl"), &lower, Str(protocol), &made), 0);
        CInterfacePtr<ISsl> ssl(static_cast<ISsl*>(made), false);
        if (ssl && open) {
            EXPECT_EQ(ssl->Open(thread.get(), 2, SOCK_STREAM, 6), 0);
            // The list keeps a reference, so TearDown can close the socket even when a failed
            // ASSERT leaves the test early.
            sockets.push_back(ssl);
        }
        return ssl;
    }
    // The operation is bound to the frame, whose sink is host; that is how its completion reaches
    // Wait and WaitFor.
    CInterfacePtr<IVeskIoOperation> NewOp() {
        CInterfacePtr<IVeskNetIoOperation> op;
        EXPECT_EQ(network->CreateVeskIoOperation(frame.get(), 0, 0, IID_IVeskNetIoOperation,
                                                 reinterpret_cast<void**>(op.put())),
                  0);
        return CInterfacePtr<IVeskIoOperation>(op.get());
    }
    // An operation that reads up to size bytes and completes with at least one.
    CInterfacePtr<IVeskIoOperation> ReadOp(uint32_t size = 65536) {
        auto op = NewOp();
        EXPECT_EQ(op->AllocIoBuffer(0, nullptr, 0, 0, size, nullptr), 0);
        EXPECT_EQ(op->SetIoBuffer(0, size, 1), 0);
        return op;
    }
    CInterfacePtr<IVeskIoOperation> WriteOp(const std::string& data) {
        auto op = NewOp();
        const auto n = static_cast<uint32_t>(data.size());
        // Empty data gives an operation without a buffer.
        if (n == 0) return op;
        EXPECT_EQ(op->AllocIoBuffer(0, data.data(), 0, n, n, nullptr), 0);
        // Minimum and maximum are both n, so the operation is complete only when all bytes are
        // written; ReadOp asks for at least 1 instead.
        EXPECT_EQ(op->SetIoBuffer(0, n, n), 0);
        return op;
    }
    // Writes data with op; the write is under way (0 or 1).
    void Send(ISsl* ssl, IVeskIoOperation* op) {
        const HRESULT hr = ssl->Write(op, 0);
        EXPECT_TRUE(hr == 0 || hr == 1) << hr;
    }
    // Waits for op's completion and answers its error (0xFFFFFFFF when it never came).
    uint32_t Done(IVeskIoOperation* op, uint64_t* action = nullptr,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        Completion c;
        if (!host->WaitFor(op, &c, limit)) return 0xFFFFFFFFu;
        if (action != nullptr) *action = c.action;
        return ErrorOf(op);
    }
    // Connects ssl to a local port with the name given; the Connect's error.
    uint32_t ConnectTo(ISsl* ssl, const char* name, uint16_t port) {
        CInterfaceQIPtr<IVeskTcpSocket> tcp(ssl);
        auto op = NewOp();
        const HRESULT hr = tcp->Connect(Str(name), port, 0, op.get(), 30000);
        // A Connect refused at once has no completion to wait for, so its HRESULT is returned in
        // place of an operation's error.
        if (hr != 0 && hr != 1) return static_cast<uint32_t>(hr);
        uint64_t action = 0;
        const uint32_t error = Done(op.get(), &action);
        EXPECT_EQ(action, IO_CONNECT);
        return error;
    }
    // Reads until count bytes came or a read failed; the bytes, and the failing error in *error.
    std::string ReadBytes(ISsl* ssl, size_t count, uint32_t* error = nullptr) {
        std::string data;
        uint32_t last = 0;
        while (data.size() < count) {
            auto op = ReadOp();
            const HRESULT hr = ssl->Read(op.get());
            if (hr != 0 && hr != 1) {
                last = static_cast<uint32_t>(hr);
                break;
            }
            last = Done(op.get());
            if (last != 0) break;
            data += Received(op.get());
        }
        if (error != nullptr) *error = last;
        return data;
    }

    tavrin_test::CoreEndCheck end;
    std::filesystem::path root;
    CInterfacePtr<tavrin_test::CCaptureTransmit> log;
    InstancesManager* manager = nullptr;
    CInterfacePtr<IVeskNetwork> network;
    CInterfacePtr<CHost> host;
    CInterfacePtr<ITavrinThread> thread;
    CInterfacePtr<ITavrin> frame;
    std::vector<CInterfacePtr<ISsl>> sockets;
};

// Test names may hold only letters and digits, so the engine is named by a word; any value but
// ENGINE_COMPLETION_PORT is named Apc.
inline std::string EngineName(const ::testing::TestParamInfo<uint32_t>& info) {
    return info.param == ENGINE_COMPLETION_PORT ? "Port" : "Apc";
}

}  // namespace tls_test
