/*
 * Runs the console layer against a pseudo-terminal: a test types bytes on the master side and
 * reads them back as key records, or calls a console function and compares the escape sequences
 * that reach the master. The fixture points the console at the slave before opening it and keeps
 * the earlier terminal settings, so a test can check that closing gives them back exactly. Cases
 * that need a process to exit or to have no terminal run in a forked child and report through its
 * exit status.
 */
#include "pal/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pal/handles.h"
#include "pal/process.h"
#include "pal/synch.h"
#include "tavrin_test/pty.h"
#include "tavrin_test/wait_until.h"

namespace {

using tavrin_test::CPty;

// A console opened on a fresh pty, closed at the end.
class ConsoleOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        // Must come before AllocConsole, which changes the settings that closing has to restore.
        before = pty.Settings();
        pal::SetConsoleTerminal(pty.slave());
        ASSERT_TRUE(AllocConsole()) << GetLastError();
        in = GetStdHandle(STD_INPUT_HANDLE);
        out = GetStdHandle(STD_OUTPUT_HANDLE);
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
    }
    void TearDown() override {
        // The result is ignored, since a test may already have closed the console itself.
        FreeConsole();
        pal::SetConsoleTerminal(-1);
    }

    // Types bytes and collects the key-down records they give.
    std::vector<KEY_EVENT_RECORD> KeysOf(std::string_view bytes, size_t expected) {
        pty.Type(bytes);
        std::vector<KEY_EVENT_RECORD> keys;
        // Polls until enough key-downs have come or ten seconds have passed. A key-up still queued
        // on return does no harm to the next call, which drops such records.
        tavrin_test::WaitUntil(
            [&] {
                DWORD count = 0;
                if (!GetNumberOfConsoleInputEvents(in, &count) || count == 0) return keys.size() >= expected;
                INPUT_RECORD records[16];
                DWORD read = 0;
                if (!ReadConsoleInputA(in, records, 16, &read)) return true;
                for (DWORD i = 0; i < read; ++i) {
                    EXPECT_EQ(records[i].EventType, KEY_EVENT);
                    if (records[i].Event.KeyEvent.bKeyDown) keys.push_back(records[i].Event.KeyEvent);
                }
                return keys.size() >= expected;
            },
            std::chrono::seconds(10));
        return keys;
    }

    CPty pty;
    std::string before;
    HANDLE in = nullptr;
    HANDLE out = nullptr;
};

TEST_F(ConsoleOnPty, RawWhileOpenAndGivenBackByteForByte) {
    termios t{};
    ASSERT_EQ(tcgetattr(pty.slave(), &t), 0);
    // Without these flags bytes arrive unechoed and without waiting for a whole line, and Ctrl-C
    // arrives as byte 3 instead of raising SIGINT.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    // ICRNL off keeps CR distinct from LF, and IXON off lets Ctrl-S and Ctrl-Q through as input.
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL), 0u);
    // Output processing stays on, so a plain LF from a child process still reaches the terminal as
    // CR LF.
    EXPECT_NE(t.c_oflag & OPOST, 0u);
    struct sigaction hup {};
    sigaction(SIGHUP, nullptr, &hup);
    EXPECT_EQ(hup.sa_handler, SIG_IGN);

    EXPECT_FALSE(AllocConsole());  // one console per process
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(GetConsoleWindow(), nullptr);

    ASSERT_TRUE(FreeConsole());
    EXPECT_EQ(pty.Settings(), before);
    sigaction(SIGHUP, nullptr, &hup);
    EXPECT_EQ(hup.sa_handler, SIG_DFL);
    EXPECT_EQ(GetStdHandle(STD_INPUT_HANDLE), nullptr);
    ASSERT_TRUE(AllocConsole());  // open again after a close
}

TEST_F(ConsoleOnPty, HostDescriptorStaysBlockingAndTakesAMegabyte) {
    // The flag belongs to the open file description, so setting it here would change every
    // descriptor and process sharing that description.
    EXPECT_EQ(fcntl(pty.slave(), F_GETFL) & O_NONBLOCK, 0);
    std::atomic<size_t> received{0};
    // Must run while the writer does: a pty buffers far less than a megabyte, and the blocking
    // write would otherwise wait for ever.
    std::thread drain([&] {
        char buffer[65536];
        while (received < (1u << 20)) {
            const ssize_t n = read(pty.master(), buffer, sizeof buffer);
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
    });
    // No LF in the block, so output processing adds no CR and the received count can equal the
    // written one.
    const std::string block(1u << 20, 'x');
    size_t written = 0;
    while (written < block.size()) {
        const ssize_t n = write(pty.slave(), block.data() + written, block.size() - written);
        if (n <= 0) break;  // a non-blocking descriptor would stop here with EAGAIN
        written += static_cast<size_t>(n);
    }
    drain.join();
    EXPECT_EQ(written, block.size());
    EXPECT_EQ(received.load(), block.size());
}

TEST(ConsoleTerminal, GivenBackAtProcessExit) {
    CPty pty;
    ASSERT_TRUE(pty.ok());
    const std::string before = pty.Settings();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pal::SetConsoleTerminal(pty.slave());
        // std::exit runs exit handlers and static destructors, which _exit would skip; the
        // terminal has to be restored on that path.
        std::exit(AllocConsole() ? 0 : 3);  // no FreeConsole
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The settings live in the terminal and not in the child, so a change left behind would show
    // here.
    EXPECT_EQ(pty.Settings(), before);
}

TEST(ConsoleTerminal, NoTerminalFailsAndChangesNothing) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A new session has no controlling terminal, and /dev/null stands where the terminal would be.
        setsid();
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        const int flags = fcntl(1, F_GETFL);
        // Each check has its own exit status, so the value the parent reports names the step that
        // failed.
        if (AllocConsole()) _exit(1);
        if (GetLastError() != ERROR_INVALID_HANDLE) _exit(2);
        if (GetStdHandle(STD_INPUT_HANDLE) != nullptr) _exit(3);
        if (fcntl(1, F_GETFL) != flags) _exit(4);
        struct sigaction hup {};
        sigaction(SIGHUP, nullptr, &hup);
        _exit(hup.sa_handler == SIG_DFL ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ConsoleOnPty, BytesBecomeKeys) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::pair<WORD, char>> keys;  // virtual key, character
    };
    // The cases share one console and run in order. A letter after a sequence, such as the x in CR
    // LF x, shows that the sequence gave no extra key: a second Enter would take its place in the
    // list.
    const std::vector<Case> cases = {
        {"BS", "\x08", {{VK_BACK, '\b'}}},
        {"DEL", "\x7f", {{VK_BACK, '\b'}}},
        {"LF", "\n", {{VK_RETURN, '\r'}}},
        // LF comes first: an LF read any time after a CR is the second half of CR LF.
        {"CR", "\r", {{VK_RETURN, '\r'}}},
        {"CRLF is one Enter", "\r\nx", {{VK_RETURN, '\r'}, {'X', 'x'}}},
        {"Tab", "\t", {{VK_TAB, '\t'}}},
        {"lone ESC", "\x1b", {{VK_ESCAPE, '\x1b'}}},
        {"ESC[A is one key", "\x1b[Ay", {{VK_UP, 0}, {'Y', 'y'}}},
        {"ESC O P is one key", "\x1bOPz", {{VK_F1, 0}, {'Z', 'z'}}},
        {"unknown CSI is skipped whole", "\x1b[12;5Xq", {{'Q', 'q'}}},
        {"UTF-8 bytes are keys the console ignores", "\xc3\xa9", {{0, '\xc3'}, {0, '\xa9'}}},
        {"Ctrl-C is a key, not a signal", "\x03", {{'C', '\x03'}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keys = KeysOf(c.bytes, c.keys.size());
        ASSERT_EQ(keys.size(), c.keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(keys[i].wVirtualKeyCode, c.keys[i].first) << i;
            EXPECT_EQ(keys[i].uChar.AsciiChar, c.keys[i].second) << i;
        }
    }
}

TEST_F(ConsoleOnPty, EachKeyIsADownAndAnUpRecordAndBurstsArriveWhole) {
    pty.Type(std::string(200, 'k'));
    size_t downs = 0;
    size_t ups = 0;
    tavrin_test::WaitUntil(
        [&] {
            DWORD count = 0;
            if (GetNumberOfConsoleInputEvents(in, &count) && count > 0) {
                INPUT_RECORD records[16];
                DWORD read = 0;
                // 200 keys make 400 records, so the queue takes at least 25 reads of 16 to empty.
                ReadConsoleInputA(in, records, count < 16 ? count : 16, &read);
                for (DWORD i = 0; i < read; ++i) {
                    (records[i].Event.KeyEvent.bKeyDown ? downs : ups) += 1;
                    EXPECT_EQ(records[i].Event.KeyEvent.uChar.AsciiChar, 'k');
                }
            }
            return ups >= 200;
        },
        std::chrono::seconds(10));
    EXPECT_EQ(downs, 200u);
    EXPECT_EQ(ups, 200u);
}

TEST_F(ConsoleOnPty, AttributesTitlesAndCursorAsSequences) {
    struct Case {
        const char* name;
        std::function<BOOL()> call;
        std::string shown;
    };
    // The low four bits are the foreground and the next four the background. Win32 numbers blue 1
    // and red 4, the terminal the reverse: 0x1F is bright white, 97, on blue, 44. Order matters,
    // as 0x0A gives 49 just because the case before it set a blue background.
    const std::vector<Case> cases = {
        {"grey", [&] { return SetConsoleTextAttribute(out, 0x07); }, "\x1b[37m"},
        {"bright red", [&] { return SetConsoleTextAttribute(out, 0x0C); }, "\x1b[91m"},
        {"bright white on blue", [&] { return SetConsoleTextAttribute(out, 0x1F); }, "\x1b[97;44m"},
        {"black background after blue", [&] { return SetConsoleTextAttribute(out, 0x0A); }, "\x1b[92;49m"},
        {"title without control bytes",
         [&] {
             // Split in two because \x01b would be read as the single byte 0x1b. Both control
             // bytes are dropped from the title.
             return SetConsoleTitleA(
                 "a\x01"
                 "b\x7f");
         },
         "\x1b]2;ab\a"},
        {"cursor off",
         [&] {
             // The size of 25 leaves no trace in the output; the 25 in the sequence is the
             // terminal's number for cursor visibility.
             CONSOLE_CURSOR_INFO info{25, 0};
             return SetConsoleCursorInfo(out, &info);
         },
         "\x1b[?25l"},
        {"cursor on",
         [&] {
             CONSOLE_CURSOR_INFO info{100, 1};
             return SetConsoleCursorInfo(out, &info);
         },
         "\x1b[?25h"},
        {"bytes pass through", [&] { return WriteConsoleA(out, "\xc3\xa9\x01", 3, nullptr, nullptr); },
         "\xc3\xa9\x01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pty.Take();
        ASSERT_TRUE(c.call());
        ASSERT_TRUE(pty.ReadUntil([&](const std::string& s) { return s.size() >= c.shown.size(); }));
        EXPECT_EQ(pty.Take(), c.shown);
    }
    // A colour set is reset when the console closes.
    ASSERT_TRUE(FreeConsole());
    ASSERT_TRUE(pty.ReadUntilContains("\x1b[0m"));
}

std::atomic<int> g_closeEvents{0};
BOOL CountClose(DWORD event) {
    if (event == CTRL_CLOSE_EVENT) g_closeEvents++;
    return 1;
}

TEST_F(ConsoleOnPty, HangUpReachesTheHandlerOnceAndEndsInput) {
    g_closeEvents = 0;
    ASSERT_TRUE(SetConsoleCtrlHandler(CountClose, 1));
    pty.CloseMaster();
    DWORD count = 0;
    ASSERT_TRUE(WaitForSingleObject(in, 10000) == WAIT_OBJECT_0);  // a hang-up wakes a wait on the input
    EXPECT_FALSE(GetNumberOfConsoleInputEvents(in, &count));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    INPUT_RECORD record{};
    DWORD read = 0;
    EXPECT_FALSE(ReadConsoleInputA(in, &record, 1, &read));
    // The wait and both failed calls have met the hang-up by now, yet the handler must have run
    // just once.
    EXPECT_EQ(g_closeEvents.load(), 1);
    EXPECT_TRUE(SetConsoleCtrlHandler(CountClose, 0));
}

TEST_F(ConsoleOnPty, ChildOutputGoesToTheConsole) {
    const char* argv[] = {"/bin/echo", "from-child", nullptr};
    const pal::StdStream streams[3] = {pal::StdStream::DevNull, pal::StdStream::Console,
                                       pal::StdStream::Console};
    HANDLE process = nullptr;
    ASSERT_TRUE(pal::CreateProcessArgv(argv, nullptr, 0, nullptr, streams, 0, &process, nullptr));
    EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
    CloseHandle(process);
    // echo ends its line with LF alone; the CR comes from the terminal's output processing.
    EXPECT_TRUE(pty.ReadUntilContains("from-child\r\n"));
}

}  // namespace
