/*
 * Gives each test a fresh temporary root, a started core, a console object and a terminal that the
 * test types into and reads back. SetUp stages the modules, starts the core, gets the console and
 * attaches the pty last; TearDown releases the console before the core is destroyed. The helpers
 * build on each other: Open must come before Enter, and a command from AddCommand records what the
 * typed lines ran. They share the pty, whose collected text is emptied by Take.
 */
#pragma once

// A host for the console's tests: the core loaded from the build and started on a private system root with
// console.so and the "demo" command library staged into it, its log captured, and a pty standing in for the
// terminal.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <termios.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "pal/console.h"
#include "pal/handles.h"
#include "pal/synch.h"
#include "tavrin/codes.h"
#include "tavrin/sdk/com_object.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/logger_client.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/wire_values.h"
#include "tavrin_test/host_core.h"
#include "tavrin_test/pty.h"
#include "tavrin_test/wait_until.h"

namespace console_test {

using tavrin_test::CCaptureTransmit;
using tavrin_test::Make;
using tavrin_test::Str;

// Loaded on the first call and kept for the whole process; each fixture starts and destroys the
// core through these same exports.
inline const tavrin_test::CoreExports& Core() {
    static const tavrin_test::CoreExports exports = tavrin_test::LoadCore(CORE_LIBRARY);
    return exports;
}

// A registered command that records its calls. With keep, it leaves its operation pending on a wait that
// never fires, linked to the operation, and records how that wait was closed.
class CRecordingCommand final
    : public vesksdk::CComObject<CRecordingCommand, vesksdk::CMultiThreadModelObject, IOsCommand,
                                 IVeskMessageEvents> {
public:
    struct Call {
        std::string name;
        std::vector<std::string> argv;
        // Kept without a reference, so it is good for comparing addresses only.
        IUnknown* output = nullptr;
        uint32_t message = 0;
        // Starts at 1, so a 0 seen by a test proves that GetOpParams wrote it.
        uint64_t lparam1 = 1;
        uint64_t lparam2 = 1;
        bool hadOperation = false;
    };

    HRESULT Execute(IUnknown* output, tagSTRING name, const tagSTRING* argv, uint32_t argc, IKeyvalSetter*,
                    IUnknown* object) noexcept override {
        Call call;
        call.name = std::string(vesksdk::ViewOf(name));
        for (uint32_t i = 0; i < argc; ++i) call.argv.emplace_back(vesksdk::ViewOf(argv[i]));
        call.output = output;
        CInterfaceQIPtr<IVeskIoOperation> op(object);
        if (op) {
            call.hadOperation = true;
            op->GetOpParams(&call.message, &call.lparam1, &call.lparam2);
        }
        {
            std::scoped_lock lock(m_mutex);
            m_calls.push_back(call);
        }
        // Runs after the lock is released, so the callback may use Calls() without a deadlock.
        if (onExecute) onExecute(call);
        if (keep && op) {
            CInterfacePtr<IThread> thread;
            op->GetOwnerThread(reinterpret_cast<void**>(thread.put()));
            if (!thread) return E_FAIL;
            // Nothing sets this event, so the posted wait stays pending until the operation is
            // closed. The handle is kept for the destructor because the wait still uses it after
            // this call returns.
            m_never = CreateEventA(nullptr, 1, 0, nullptr);
            return thread->Post(op.get(), static_cast<IVeskMessageEvents*>(this), 0, STEP_WAIT,
                                reinterpret_cast<uintptr_t>(m_never), op.get());
        }
        return S_OK;
    }
    // The wait's close: closedWith is the operation's error then.
    HRESULT OnMessage(uint32_t message, uint64_t lparam1, uint64_t, IUnknown** object) noexcept override {
        // A MSG_STATE with an lparam1 of 0 is not a close, so it is accepted without being
        // recorded.
        if (message != MSG_STATE || lparam1 == 0) return S_OK;
        CInterfaceQIPtr<IVeskIoOperation> op(object != nullptr ? object[0] : nullptr);
        uint32_t error = 0;
        if (op) op->GetCompletedResult(&error, nullptr, nullptr);
        // An error of 0 is stored as 1, since tests poll closedWith for a nonzero value to learn
        // that the close has arrived.
        closedWith = error != 0 ? error : 1;
        return S_OK;
    }
    ~CRecordingCommand() {
        if (m_never != nullptr) CloseHandle(m_never);
    }

    std::vector<Call> Calls() {
        std::scoped_lock lock(m_mutex);
        return m_calls;
    }

    bool keep = false;
    std::function<void(const Call&)> onExecute;
    std::atomic<uint64_t> closedWith{0};

private:
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    HANDLE m_never = nullptr;
};

class ConsoleHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-console-XXXXXX").string();
        // mkdtemp writes the chosen name over the X's in place, so root can be set only after it.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        std::filesystem::create_directories(root / "sysroot/program/com.app.console");
        std::filesystem::create_directories(root / "appdata");
        std::filesystem::copy_file(CONSOLE_MODULE, root / "sysroot/program/com.app.console/console.so");
        std::filesystem::copy_file(DEMO_COMMAND, root / "sysroot/program/demo.so");
        ASSERT_NE(Core().initialize, nullptr) << dlerror();
        CInterfacePtr<IKeyvalSetter> settings(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(settings.get(), ";sysroot", (root / "sysroot").string());
        vesksdk::SetKeyvalString(settings.get(), ";appdata", (root / "appdata").string());
        host = Make<tavrin_test::CHostSink, IVeskMessageEvents>();
        ASSERT_EQ(Core().initialize(host.get(), settings.get()), 0);
        manager = Core().manager();
        ASSERT_NE(manager, nullptr);
        log = tavrin_test::CaptureLog(manager);
        ASSERT_EQ(manager->Verify(Str("com.app.console")), 0);
        ASSERT_EQ(manager->GetInstance(Str("console"), IID_IConsole, reinterpret_cast<void**>(console.put())),
                  0);
        // The console writes its own "\r\n": without ONLCR the test sees the bytes as written.
        termios t{};
        ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
        t.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
        ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &t), 0);
        // Saved after ONLCR is cleared and before the console gets the terminal, so tests can
        // compare against it for an exact restore.
        before = pty.Settings();
        pal::SetConsoleTerminal(pty.slave());
    }

    void TearDown() override {
        if (HasFailure()) {
            std::cerr << "terminal: " << pty.seen() << "\n";
            if (log) {
                for (const auto& line : log->Texts()) std::cerr << line;
            }
        }
        // The core is destroyed only after this reference is gone. A test that destroys the core
        // itself sets manager to null, which prevents a second destroy here.
        console = CInterfacePtr<IConsole>();
        if (manager != nullptr) Core().destroy();
        pal::SetConsoleTerminal(-1);
        // With an error code argument, a file that cannot be removed does not throw out of
        // TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // Opens the window as the reference host does and waits for the first prompt.
    void Open() {
        ASSERT_EQ(console->AllocWindow(nullptr, Str(""), 3, nullptr), 0);
        ASSERT_TRUE(pty.ReadUntilContains("frame:\\>"));
    }

    // Types a line and returns what the terminal showed up to and including the prompt that follows.
    std::string Enter(const std::string& line, const std::string& prompt = "frame:\\>") {
        // Drops earlier output, so an old prompt cannot satisfy the wait below.
        pty.Take();
        pty.Type(line + "\r");
        EXPECT_TRUE(pty.ReadUntil([&](const std::string& s) {
            // The prompt is searched for from the echo's line end on. An empty prompt matches
            // right there, so Enter("exit", "") waits for the echoed line only.
            const size_t end = s.find("\r\n");
            return end != std::string::npos && s.find(prompt, end) != std::string::npos;
        })) << "after "
            << line;
        return pty.Take();
    }

    // With no target, no text and length 0, Print writes nothing and gives 0 while there is a
    // window, 1 otherwise.
    bool WindowOpen() { return console->Print(nullptr, nullptr, 0) == 0; }

    CInterfacePtr<CRecordingCommand> AddCommand(const char* name) {
        auto command = Make<CRecordingCommand, IOsCommand>();
        EXPECT_EQ(console->Register(static_cast<IOsCommand*>(command.get()), Str(name)), 0);
        return command;
    }

    tavrin_test::CPty pty;
    std::string before;
    std::filesystem::path root;
    CInterfacePtr<tavrin_test::CHostSink> host;
    CInterfacePtr<CCaptureTransmit> log;
    InstancesManager* manager = nullptr;
    CInterfacePtr<IConsole> console;
};

}  // namespace console_test
