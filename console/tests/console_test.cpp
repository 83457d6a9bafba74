/*
 * Drives the console through a pseudo terminal and checks the exact bytes it shows, the commands
 * it runs and the results of its calls. A typical test registers recording commands, opens the
 * window, types a line and waits for the prompt, which marks the line as finished, before it looks
 * at the recorded calls. Take empties the collected text, so a comparison covers only what came
 * since the last one. Where no prompt follows, or a change arrives on another thread, the test
 * polls with WaitUntil.
 */
#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "console_host.h"
#include "tavrin/io_area.h"
#include "tavrin/results.h"
#include "tavrin/sdk/string_setter.h"

namespace console_test {
namespace {

using Strings = std::vector<std::string>;

double ProcessCpuSeconds() {
    rusage usage{};
    // Counts user and system time of all threads in the process, so work on the console's and the
    // core's threads is included.
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(ConsoleHost, OpensWithTitleBannerAndPromptThenIdles) {
    ASSERT_EQ(console->AllocWindow(nullptr, Str(""), 3, nullptr), 0);
    ASSERT_TRUE(pty.ReadUntilContains("frame:\\>"));
    const std::string shown = pty.Take();
    EXPECT_NE(shown.find("\x1b]2;Tavrin Command Prompt\a"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Console Windows [1.0/1.0.0.0]\r\nType help for the commands, exit to leave.\r\n\r\n"
                         "frame:\\>"),
              std::string::npos)
        << shown;
    EXPECT_NE(shown.find("\x1b[?25h"), std::string::npos) << "flags bit 1 shows the cursor";
    // As an HRESULT, 1 counts as success, so a caller that must know whether it opened the window
    // has to compare with 0.
    EXPECT_EQ(console->AllocWindow(nullptr, Str("again"), 3, nullptr), 1);

    // Waiting for keys costs nothing: a spinning wait would burn a whole core.
    const double cpu = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Less than 0.02 s over a 2 s sleep is under 1 percent of one core, for the process as a
    // whole.
    EXPECT_LT(ProcessCpuSeconds() - cpu, 0.02);
}

TEST_F(ConsoleHost, ExitShutdownAndHangUpGiveTheTerminalBack) {
    Open();
    // No prompt follows exit, so Enter waits only for the echoed line end. The window may still be
    // open at that moment, hence the poll below.
    Enter("exit", "");
    EXPECT_TRUE(tavrin_test::WaitUntil([&] { return !WindowOpen(); }));
    EXPECT_EQ(pty.Settings(), before);

    // Opened again, the window closes with the plug-in.
    Open();
    console->Print(nullptr, "\x1b[1m", 4);
    console = CInterfacePtr<IConsole>();
    Core().destroy();
    manager = nullptr;
    EXPECT_EQ(pty.Settings(), before);
}

TEST_F(ConsoleHost, HangUpClosesTheWindowAndTheProcessGoesOn) {
    Open();
    pty.CloseMaster();
    EXPECT_TRUE(tavrin_test::WaitUntil([&] { return !WindowOpen(); }));
    EXPECT_EQ(console->Print(nullptr, "x", 1), 1);
}

TEST_F(ConsoleHost, NoTerminalFailsAndLeavesNoWindow) {
    // A pipe is no terminal: the open fails with the layer's error and nothing is armed.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pal::SetConsoleTerminal(fds[0]);
    // The error comes back as the plain code cast to HRESULT, not wrapped as HRESULT_FROM_WIN32
    // would do, so it is compared with the code itself.
    EXPECT_EQ(console->AllocWindow(nullptr, Str(""), 3, nullptr), static_cast<HRESULT>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(console->Print(nullptr, nullptr, 0), 1);
    close(fds[0]);
    close(fds[1]);
    pal::SetConsoleTerminal(pty.slave());
    Open();  // and a terminal later still works
}

TEST_F(ConsoleHost, LineEditingAndWords) {
    auto say = AddCommand("say");
    auto ac = AddCommand("ac");
    Open();

    pty.Take();
    // The literal is split because \x7fc would be read as one hex escape. 0x7F erases the b, so
    // the line that runs is ac.
    pty.Type(
        "ab\x7f"
        "c\r");
    ASSERT_TRUE(pty.ReadUntilContains("frame:\\>"));
    // Erasing shows as backspace, blank, backspace. The second \r\n comes with the end of a
    // registered command; a line nobody handles gives only one, as "nobody" does in the cd test.
    EXPECT_EQ(pty.Take(), "ab\b \bc\r\n\r\nframe:\\>");
    ASSERT_EQ(ac->Calls().size(), 1u);

    struct Case {
        std::string line;
        Strings argv;
    };
    const std::vector<Case> cases = {
        {"say \"a b\" c", {"a b", "c"}},
        {"say\t\tx\ty", {"x", "y"}},  // tabs count as blanks
        {"say \"open quote", {"\"open", "quote"}},
        {"  \"say\" end\"", {"end\""}},
        {"say " + std::string(200, 'p'), {std::string(200, 'p')}},  // a paste: every key arrives
        {"say \xc3\xa9t\xc3\xa9", {"t"}},                           // bytes above 0x7E are not typed
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].line);
        Enter(cases[i].line);
        const auto calls = say->Calls();
        ASSERT_EQ(calls.size(), i + 1);
        EXPECT_EQ(calls.back().name, "say");
        EXPECT_EQ(calls.back().argv, cases[i].argv);
    }

    // A line of blanks runs nothing and writes no prompt; the next line shows it went by.
    pty.Take();
    pty.Type(
        "   \r"
        "ac\r");
    ASSERT_TRUE(pty.ReadUntilContains("frame:\\>"));
    // A prompt written for the blank line would stand between the two echoed lines, so the exact
    // comparison catches it.
    EXPECT_EQ(pty.Take(), "   \r\nac\r\n\r\nframe:\\>");
    EXPECT_EQ(say->Calls().size(), cases.size());
}

TEST_F(ConsoleHost, HelpListsTheCommandsAndMayRegisterFromInside) {
    auto late = Make<CRecordingCommand, IOsCommand>();
    auto helper = AddCommand("helper");
    helper->onExecute = [&](const CRecordingCommand::Call& call) {
        // Called under the console's lock: registering from here must not deadlock.
        if (call.name == "help") console->Register(static_cast<IOsCommand*>(late.get()), Str("late"));
    };
    Open();
    EXPECT_EQ(
        Enter("help"),
        "help\r\ncd <cmd>\r\nsetp window=0/1\r\n     logs.output=0/1\r\nexit\r\nhelp\r\nhelper\r\nframe:\\>");
    // Plain help only listed the names. Naming a command runs it under the name help, and that one
    // call registers late for the next listing.
    Enter("help helper");
    ASSERT_EQ(helper->Calls().size(), 1u);
    EXPECT_EQ(helper->Calls()[0].name, "help");
    EXPECT_EQ(helper->Calls()[0].argv, Strings{"helper"});
    EXPECT_NE(Enter("help").find("\r\nlate\r\n"), std::string::npos);

    EXPECT_EQ(console->Register(static_cast<IOsCommand*>(late.get()), Str("helper")), 1);
    EXPECT_EQ(log->Count("command[helper] is exist", " E "), 1u);
}

TEST_F(ConsoleHost, CdMovesBetweenCommandsAndRefusesPaths) {
    Open();
    // The test registers nothing as demo: cd reaches the staged command library by its name, and
    // the prompt then carries that name.
    EXPECT_EQ(Enter("cd demo", "frame:\\demo>"), "cd demo\r\nframe:\\demo>");
    EXPECT_EQ(Enter("hello there", "frame:\\demo>"), "hello there\r\ndemo:hello\r\nframe:\\demo>");
    EXPECT_EQ(Enter("cd .."), "cd ..\r\nframe:\\>");
    for (const char* path : {"cd ../demo", "cd a/b", "cd ..\\demo"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Enter(path), std::string(path) + "\r\nframe:\\>");
    }
    EXPECT_EQ(Enter("nobody"), "nobody\r\nframe:\\>");  // no command, no device: only the prompt
    EXPECT_EQ(Enter("cd"), "cd\r\nframe:\\>");
}

TEST_F(ConsoleHost, RegisteredCommandRunsOnItsOwnOperationAndEscapeCancelsIt) {
    auto work = AddCommand("work");
    work->keep = true;
    auto quick = AddCommand("quick");
    Open();

    Enter("quick 1");
    ASSERT_EQ(quick->Calls().size(), 1u);
    const auto call = quick->Calls()[0];
    CInterfacePtr<IDataTransmit> transmit;
    ASSERT_EQ(console->QueryInterface(IID_IDataTransmit, reinterpret_cast<void**>(transmit.put())), 0);
    EXPECT_EQ(call.output, static_cast<IUnknown*>(transmit.get()));
    EXPECT_TRUE(call.hadOperation);
    EXPECT_EQ(call.message, MSG_STATE);
    EXPECT_EQ(call.lparam1, 0u);
    EXPECT_EQ(call.lparam2, 0u);

    pty.Take();
    pty.Type("work\r");
    // Both the call and the echo are awaited before the text is cleared, or late bytes of the echo
    // would spoil the exact comparisons below.
    ASSERT_TRUE(tavrin_test::WaitUntil([&] { return work->Calls().size() == 1; }));
    ASSERT_TRUE(pty.ReadUntilContains("work\r\n"));
    pty.Take();
    // While it works, a line from another object only shows the prompt, and typed keys other than Escape
    // are not even echoed.
    CInterfacePtr<IOsCommand> self;
    ASSERT_EQ(console->QueryInterface(IID_IOsCommand, reinterpret_cast<void**>(self.put())), 0);
    EXPECT_EQ(self->Execute(nullptr, Str("quick"), nullptr, 0, nullptr, nullptr), 0);
    ASSERT_TRUE(pty.ReadUntilContains("frame:\\>"));
    EXPECT_EQ(pty.Take(), "frame:\\>");
    EXPECT_EQ(quick->Calls().size(), 1u);
    // The letters and the return are swallowed while work is pending. Had they been buffered,
    // quick would run after the cancel and its count would be 2.
    pty.Type("quick\r\x1b");
    ASSERT_TRUE(pty.ReadUntilContains("\r\nframe:\\>"));
    EXPECT_EQ(pty.Take(), "\r\nframe:\\>");
    EXPECT_EQ(quick->Calls().size(), 1u);
    EXPECT_TRUE(tavrin_test::WaitUntil([&] { return work->closedWith.load() != 0; }));
    EXPECT_EQ(work->closedWith.load(), static_cast<uint64_t>(ERROR_CANCELLED));  // the core's cancel

    Enter("quick");  // the console takes lines again
    EXPECT_EQ(quick->Calls().size(), 2u);
}

// An operation of the console's frame, for Print: three entries, the last one of length 0 ending at a zero.
class CPrintTarget final
    : public vesksdk::CComObject<CPrintTarget, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
public:
    // The class offers neither a string setter nor an operation, which makes it the object that
    // Print must refuse with E_INVALIDARG in the table below.
    HRESULT OnMessage(uint32_t, uint64_t, uint64_t, IUnknown**) noexcept override { return E_NOTIMPL; }
};

TEST_F(ConsoleHost, PrintAndTransmitTable) {
    CInterfacePtr<IDataTransmit> transmit;
    ASSERT_EQ(console->QueryInterface(IID_IDataTransmit, reinterpret_cast<void**>(transmit.put())), 0);
    // No window: every call gives 1.
    EXPECT_EQ(console->Print(nullptr, nullptr, 0), 1);
    EXPECT_EQ(transmit->Transmit(nullptr, "x", 1), 1);
    Open();
    pty.Take();

    CInterfacePtr<vesksdk::CStringSetter> setter = Make<vesksdk::CStringSetter, IStringSetter>();
    setter->Set(Str("from a setter"));
    auto other = Make<CPrintTarget, IVeskMessageEvents>();
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT result;
        std::string shown;
    };
    // With a null target Print's third argument is a length. With a string setter it is a colour
    // value instead, and the text comes from the setter, so the text argument can be null.
    const std::vector<Case> cases = {
        {"null target, null text", [&] { return console->Print(nullptr, nullptr, 5); }, 0, ""},
        {"length 0", [&] { return transmit->Transmit(nullptr, "x", 0); }, E_INVALIDARG, ""},
        {"bytes", [&] { return transmit->Transmit(nullptr, "bytes|", 6); }, 0, "bytes|"},
        {"setter", [&] { return console->Print(static_cast<IStringSetter*>(setter.get()), nullptr, 0); }, 0,
         "from a setter"},
        {"setter with colour",
         [&] { return console->Print(static_cast<IStringSetter*>(setter.get()), nullptr, 0x0C); }, 0,
         "\x1b[91mfrom a setter"},
        {"another object", [&] { return console->Print(other.get(), "x", 1); }, E_INVALIDARG, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.result);
        // A marker after each case shows exactly what the case wrote.
        transmit->Transmit(nullptr, "#", 1);
        // No case writes # itself, so this wait ends at the marker, even after a case that shows
        // nothing.
        ASSERT_TRUE(pty.ReadUntilContains("#"));
        EXPECT_EQ(pty.Take(), c.shown + "#");
    }
}

TEST_F(ConsoleHost, OperationIsWrittenEntryByEntryAndCompleted) {
    CInterfacePtr<ITavrinThreadFactory> threads;
    ASSERT_EQ(manager->GetInstance(Str("threadfactory"), IID_ITavrinThreadFactory,
                                   reinterpret_cast<void**>(threads.put())),
              0);
    struct CDone final : vesksdk::CComObject<CDone, vesksdk::CMultiThreadModelObject, IVeskMessageEvents> {
        HRESULT OnMessage(uint32_t message, uint64_t, uint64_t, IUnknown**) noexcept override {
            if (message == MSG_IOCOMPLETE || message == MSG_STATE) ++done;
            return S_OK;
        }
        std::atomic<int> done{0};
    };
    auto sink = Make<CDone, IVeskMessageEvents>();
    CInterfacePtr<ITavrinThread> thread;
    ASSERT_EQ(threads->CreateTavrinThread(nullptr, nullptr, ENGINE_COMPLETION_PORT, sink.get(), thread.put()),
              0);
    CInterfacePtr<ITavrin> frame;
    ASSERT_EQ(thread->CreateTavrin(sink.get(), 2, frame.put()), 0);
    CInterfacePtr<IVeskIoOperation> op;
    ASSERT_EQ(frame->CreateVeskIoOperation(0, 0, op.put()), 0);
    char* data = nullptr;
    ASSERT_EQ(op->AllocIoBuffer(0, "one|two|three\0tail", 0, 18, 18, reinterpret_cast<void**>(&data)), 0);
    ASSERT_NE(data, nullptr);
    // Each entry is a length and a start: "one|", "two|", and a length of 0 that runs to the zero
    // byte after "three". That makes 4 + 4 + 5 = 13 bytes transferred, and "tail" behind the zero
    // must not show.
    const IoBufferEntry entries[3] = {{4, data}, {4, data + 4}, {0, data + 8}};
    ASSERT_EQ(op->SetIoBuffers(entries, 3, 0), 0);

    Open();
    pty.Take();
    EXPECT_EQ(console->Print(op.get(), nullptr, 0), 0);
    ASSERT_TRUE(pty.ReadUntilContains("three"));
    EXPECT_EQ(pty.Take(), "one|two|three");
    uint32_t transferred = 0;
    op->GetCompletedResult(nullptr, &transferred, nullptr);
    EXPECT_EQ(transferred, 13u);
    frame->Shutdown();
}

TEST_F(ConsoleHost, LogsShowOnTheConsoleWhileAsked) {
    auto dup = Make<CRecordingCommand, IOsCommand>();
    // The returned pointer is dropped at once, so the name stays taken only through the console's
    // own reference.
    AddCommand("taken");
    Open();
    Enter("setp logs.output=1");
    console->Register(static_cast<IOsCommand*>(dup.get()), Str("taken"));
    EXPECT_TRUE(pty.ReadUntilContains("command[taken] is exist"));
    Enter("setp logs.output=0");
    pty.Take();
    console->Register(static_cast<IOsCommand*>(dup.get()), Str("taken"));
    // The next prompt closes the stretch of output that is searched; without something to wait
    // for, a missing log line would prove nothing.
    const std::string after = Enter("nobody");
    EXPECT_EQ(after.find("is exist"), std::string::npos) << after;
}

TEST_F(ConsoleHost, ProgramsOfCmdWriteToTheConsole) {
    Open();
    Enter("cd cmd", "frame:\\cmd>");
    pty.Take();
    pty.Type("uname -s\r");
    // The typed line does not hold the word Linux, so this match must come from the program's
    // output and not from the echo.
    ASSERT_TRUE(pty.ReadUntilContains("Linux"));
    ASSERT_TRUE(pty.ReadUntilContains("frame:\\cmd>"));
    Enter("cd ..");
}

}  // namespace
}  // namespace console_test
