// Each trap in a child process: which kind reaches the host, what the answer does, and the dump.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

// Runs a small program in a child process for each scenario and judges it from outside, by its
// output, its exit status and the dump file it leaves. The fixture names a fresh folder,
// RunProgram spawns the child and fills an Outcome, and Reports, Field and FaultTid pick the
// printed values out of its text. For dumps, ReadAll loads the file, Streams indexes it, and
// ExpectWholeDump checks that its parts lie inside it. Runs within one test share the folder, so a
// dump has to be removed before a later run can be judged by whether one exists.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// One of exitCode and signal is set once the child has been reaped. If the spawn failed, both keep
// their defaults, so -1 with signal 0 means that no child ran.
struct Outcome {
    std::string output;
    int exitCode = -1;  // when it exited
    int signal = 0;     // when a signal ended it
};

// The sanitizers leave the fault signals to the crash handler in the children.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    // Appended after inherited options rather than put in their place: for a flag given twice the
    // sanitizer runtimes take the later value, so these win while unrelated options stay in force.
    const std::string own =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0:allow_user_segv_"
        "handler=1:"
        "allocator_may_return_null=1:detect_leaks=0";
    bool asan = false;
    bool tsan = false;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: an entry named MY_ASAN_OPTIONS is passed on unchanged.
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            entry += ":" + own;
            asan = true;
        } else if (entry.rfind("TSAN_OPTIONS=", 0) == 0) {
            entry += ":" + own;
            tsan = true;
        }
        env.push_back(entry);
    }
    if (!asan) env.push_back("ASAN_OPTIONS=" + own);
    if (!tsan) env.push_back("TSAN_OPTIONS=" + own);
    // Nothing here replaces an inherited entry of the same name; both would reach the child.
    for (const auto& e : extra) env.push_back(e);
    return env;
}

// Standard output goes through a pipe and is read until the child closes it, then the child is
// reaped. Standard error is not redirected and mixes with the test's own. On a failed spawn the
// default Outcome comes back with a test failure recorded.
Outcome RunProgram(const char* program, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnv) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // These pointers lead into the strings of argv, so argv must not change or go away before
    // posix_spawn. The null at the end marks the end of the list; env and cenv follow the same
    // rule.
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env = ChildEnvironment(extraEnv);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both original pipe ends out of the child. The copy that dup2 puts on
    // descriptor 1 does not inherit the flag and stays open there.
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno, which is why rc is
    // what gets printed.
    const int rc = posix_spawn(&pid, program, &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end, or the read below would never see the end of the
    // output, even after the child is gone.
    close(out[1]);
    Outcome outcome;
    if (rc != 0) {
        close(out[0]);
        ADD_FAILURE() << "spawn failed: " << rc;
        return outcome;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        // The one-second limit lets the loop reach the deadline check although the child prints
        // nothing. A closed pipe also wakes poll, and the read then returns 0 and ends the loop.
        if (poll(&p, 1, 1000) > 0) {
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            outcome.output.append(buffer, static_cast<size_t>(n));
        }
        if (std::chrono::steady_clock::now() > until) {
            // Without the kill, the waitpid below would block for as long as the child hangs. The
            // outcome then carries SIGKILL as its signal.
            kill(pid, SIGKILL);
            ADD_FAILURE() << "child hung: " << outcome.output;
            break;
        }
    }
    close(out[0]);
    int status = 0;
    // Collects the status and leaves no zombie behind. It comes after the pipe is drained, since a
    // child blocked on a full pipe could not exit.
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

Outcome RunChild(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    return RunProgram(CRASH_CHILD, args, extraEnv);
}

// Cuts out each piece from "report " to the end of its line. Output of "report kind=11", "alive"
// on two lines gives one entry, "report kind=11". The tests use the size of the result as the
// number of times the host was called.
std::vector<std::string> Reports(const std::string& output) {
    std::vector<std::string> out;
    std::regex line("report [^\n]*");
    // The iterator refers to both the text and the regex, so the regex needs a name that outlives
    // the loop. A default-built iterator is the end mark.
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator();
         ++it)
        out.push_back(it->str());
    return out;
}

// Gives the digits as text, so decimal and hexadecimal fields share one function: "kind=11" yields
// "11" and "code=C00000FD" yields "C00000FD". The match stops at the first character that is not a
// digit or an upper-case A to F. A missing field yields an empty string.
std::string Field(const std::string& report, const std::string& name) {
    std::smatch m;
    if (std::regex_search(report, m, std::regex(name + "=([0-9A-F]+)"))) return m[1];
    return "";
}

// Reads the thread number the child prints itself, which gives the tests a value to hold against
// the record's tid that does not come from the record.
std::string FaultTid(const std::string& output) {
    std::smatch m;
    if (std::regex_search(output, m, std::regex("fault tid=([0-9]+)"))) return m[1];
    return "";
}

// Each test gets its own temporary folder. SetUp names appdata but does not create it, so where a
// test checks the folder's mode, the folder was made during the child's run.
class CrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so it needs this writable string, which
        // holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "tavrin-wrackle-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
        appdata = root / "appdata";
    }
    void TearDown() override {
        // The error_code form does not throw, so a failed cleanup does not fail the test.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path Dump() const { return appdata / "wrackle_crash_child.dmp"; }
    // The child's arguments in order: which trap to cause, how its host answers, and the folder
    // for the dump.
    Outcome Run(const std::string& what, const std::string& answer) {
        return RunChild({what, answer, appdata.string()});
    }

    fs::path root;
    fs::path appdata;
};

struct KindCase {
    const char* what;
    unsigned kind;
    const char* value;  // expected record value, or null to skip
    bool faultTid;      // the record names the faulting thread printed by the child
};

// The sanitizers' allocators report a failed new themselves and end the process; it never throws there, so
// the allocation-failure case runs in the plain build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kNewCanFail = false;
#else
constexpr bool kNewCanFail = true;
#endif

TEST_F(CrashTest, EachTrapReachesTheHostAsItsKind) {
    // The kind depends on the thread as well as on the signal: segv is 11 while segv-thread is 0.
    // It does not name one cause either, as noexcept and pure share 3. The value is 1 for fpe and
    // 0 elsewhere.
    const KindCase cases[] = {
        {"segv", 11, "0", true},     {"segv-thread", 0, "0", true}, {"fpe", 8, "1", true},
        {"trap", 9, "0", false},     {"abort", 7, "0", false},      {"sigint", 10, "0", false},
        {"sigterm", 12, "0", false}, {"noexcept", 3, "0", false},   {"pure", 3, "0", false},
        {"new", 6, "0", false},
    };
    for (const auto& c : cases) {
        if (std::string_view(c.what) == "new" && !kNewCanFail) continue;
        SCOPED_TRACE(c.what);
        // Answer 1: the process ends with exit code 1 after one report and writes nothing.
        const Outcome outcome = Run(c.what, "1");
        const auto reports = Reports(outcome.output);
        // Has to be an ASSERT, because reports[0] is read next. It leaves the whole test, so the
        // remaining cases do not run after it fails.
        ASSERT_EQ(reports.size(), 1u) << outcome.output;
        EXPECT_EQ(Field(reports[0], "kind"), std::to_string(c.kind)) << reports[0];
        EXPECT_EQ(Field(reports[0], "context"), "1") << "the ;context bytes differ from the record";
        EXPECT_NE(Field(reports[0], "pid"), "0");
        EXPECT_NE(Field(reports[0], "tid"), "0");
        if (c.value != nullptr) {
            EXPECT_EQ(Field(reports[0], "value"), c.value);
        }
        if (c.faultTid) {
            EXPECT_EQ(Field(reports[0], "tid"), FaultTid(outcome.output));
        }
        EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
        // The cases share one folder, so a dump left by one would fail the later ones too.
        EXPECT_FALSE(fs::exists(Dump()));
    }
}

TEST_F(CrashTest, AnswerZeroLetsRecoverableEventsGoOnAndFaultsEndByTheirSignal) {
    for (const char* what : {"sigint", "sigterm", "new"}) {
        if (std::string_view(what) == "new" && !kNewCanFail) continue;
        SCOPED_TRACE(what);
        const Outcome outcome = Run(what, "0");
        EXPECT_EQ(Reports(outcome.output).size(), 1u) << outcome.output;
        // The child prints this word after the trap, which together with exit code 0 shows that it
        // carried on past the answer.
        EXPECT_NE(outcome.output.find("alive"), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.exitCode, 0);
    }
    if (kNewCanFail) {
        EXPECT_NE(Run("new", "0").output.find("caught bad_alloc"), std::string::npos);
    }
    // A fault must not come back for ever: after the answer the process ends by its signal.
    const auto started = std::chrono::steady_clock::now();
    // Answer 0 cannot resume a fault, because the same instruction would fault again.
    const Outcome fault = Run("segv", "0");
    EXPECT_EQ(Reports(fault.output).size(), 1u) << fault.output;
    EXPECT_EQ(fault.signal, SIGSEGV) << fault.output;
    // The bound lies well under the 60 seconds after which RunProgram kills the child, so a child
    // that keeps faulting fails here as well.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(CrashTest, UnansweredReportWritesAPrivateDumpAndExitsOne) {
    // Two ways to leave a report unanswered, with the same result expected: a host that returns
    // "not implemented" and no host sink.
    for (const char* answer : {"notimpl", "nosink"}) {
        SCOPED_TRACE(answer);
        const Outcome outcome = Run("segv", answer);
        EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
        ASSERT_TRUE(fs::exists(Dump())) << outcome.output;
        struct stat file {};
        struct stat folder {};
        ASSERT_EQ(stat(Dump().c_str(), &file), 0);
        ASSERT_EQ(stat(appdata.c_str(), &folder), 0);
        // The mask drops the file type bits and keeps the permissions: read and write for the
        // owner, nothing for others. The folder adds the owner's search bit.
        EXPECT_EQ(file.st_mode & 0777, 0600u);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
        EXPECT_GT(file.st_size, 1024);
        // Removed so that the second answer has to produce a dump of its own.
        fs::remove(Dump());
    }
}

TEST_F(CrashTest, PlantedLinkAtTheDumpPathIsNotFollowed) {
    fs::create_directories(appdata);
    const fs::path target = root / "elsewhere";
    // The link points to a file that does not exist. A writer that followed it would create
    // "elsewhere", so the absence of that file afterwards is the proof. The exit code must still
    // be 1.
    fs::create_symlink(target, Dump());
    const Outcome outcome = Run("segv", "notimpl");
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(CrashTest, FaultsOutsideStartupTakeTheDefaultAction) {
    for (const char* what : {"before", "after"}) {
        SCOPED_TRACE(what);
        // Answer 1 would give exit code 1 if the host were asked. An empty report list and an end
        // by SIGSEGV show that it was not.
        const Outcome outcome = Run(what, "1");
        EXPECT_TRUE(Reports(outcome.output).empty()) << outcome.output;
        EXPECT_EQ(outcome.signal, SIGSEGV) << outcome.output;
    }
}

TEST_F(CrashTest, StackOverflowIsReportedFromTheDeliveryThread) {
    for (const char* what : {"overflow", "overflow-thread"}) {
        SCOPED_TRACE(what);
        const Outcome outcome = Run(what, "notimpl");
        const auto reports = Reports(outcome.output);
        ASSERT_EQ(reports.size(), 1u) << outcome.output;
        // Unlike a plain segv, an overflow has kind 0 on both threads; the code field is what sets
        // it apart.
        EXPECT_EQ(Field(reports[0], "kind"), "0");
        EXPECT_EQ(Field(reports[0], "code"), "C00000FD");
        EXPECT_EQ(Field(reports[0], "tid"), FaultTid(outcome.output));
        // The tid field names the thread that overflowed, while "on" names the one that ran the
        // report. They must differ, since the overflowed thread has no stack left to run the
        // host's code.
        EXPECT_NE(Field(reports[0], "on"), FaultTid(outcome.output));
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_TRUE(fs::exists(Dump()));
        fs::remove(Dump());
    }
}

TEST_F(CrashTest, ConcurrentFaultsGiveOneReportAndNestedFaultsExitAtOnce) {
    const Outcome four = Run("four", "notimpl");
    EXPECT_EQ(Reports(four.output).size(), 1u) << four.output;
    EXPECT_EQ(four.exitCode, 1);
    EXPECT_TRUE(fs::exists(Dump()));
    // Must go before the nested cases, which expect that no dump exists.
    fs::remove(Dump());
    for (const char* what : {"segv", "noexcept"}) {
        SCOPED_TRACE(what);
        // With this answer the host itself faults while it handles the report. The second fault
        // must give neither another report nor a dump.
        const Outcome nested = Run(what, "fault");
        EXPECT_EQ(Reports(nested.output).size(), 1u) << nested.output;
        EXPECT_EQ(nested.exitCode, 1) << nested.output;
        EXPECT_FALSE(fs::exists(Dump()));
    }
}

TEST_F(CrashTest, ReportTimeoutEndsTheWaitingThread) {
    // The host never answers: with a limit the trapped thread gives up and the process exits 1, no dump.
    const Outcome outcome = RunChild({"segv", "hang", appdata.string()}, {"CHILD_REPORT_TIMEOUT=200"});
    EXPECT_EQ(Reports(outcome.output).size(), 1u) << outcome.output;
    EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
    EXPECT_FALSE(fs::exists(Dump()));
}

TEST_F(CrashTest, SecondThreadTrapperIsRefusedAndShutdownRestoresEveryHandler) {
    // The child makes these checks itself and prints a 1 for each that held, so the test looks for
    // the two marks and a normal exit.
    const Outcome outcome = Run("twice", "1");
    EXPECT_NE(outcome.output.find("second=1"), std::string::npos) << outcome.output;
    EXPECT_NE(outcome.output.find("restored=1"), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.exitCode, 0);
}

}  // namespace

namespace {

// The command goes through the shell, so callers quote paths and add 2>&1 where they want the
// error text too. The exit status is dropped and a failed popen gives an empty string, so callers
// have to test the text.
std::string Capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

// A missing file gives an empty string, which ExpectWholeDump rejects by its size check.
std::string ReadAll(const fs::path& path) {
    std::string out;
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return out;
    char buffer[65536];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) out.append(buffer, n);
    fclose(file);
    return out;
}

// Copies the bytes because an offset in the dump need not be aligned for T. A read that would pass
// the end gives zero, so a count taken from a truncated dump becomes 0 and its loop does not run.
template <class T>
T At(const std::string& data, size_t offset) {
    T value{};
    if (offset + sizeof value <= data.size()) std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

// The dump's streams by type: {size, offset}.
std::map<uint32_t, std::pair<uint32_t, uint32_t>> Streams(const std::string& dump) {
    std::map<uint32_t, std::pair<uint32_t, uint32_t>> out;
    const auto count = At<uint32_t>(dump, 8);
    const auto directory = At<uint32_t>(dump, 12);
    for (uint32_t i = 0; i < count; ++i) {
        // A directory entry is 12 bytes: type, size, offset. With the directory at 32, entry 2
        // starts at 56, its size is at 60 and its offset at 64. A repeated type would keep the
        // last entry.
        const size_t entry = directory + 12 * i;
        out[At<uint32_t>(dump, entry)] = {At<uint32_t>(dump, entry + 4), At<uint32_t>(dump, entry + 8)};
    }
    return out;
}

}  // namespace

namespace {

// The header, the streams a debugger needs and never the environment's; every stream, thread context and
// stack lies inside the file.
void ExpectWholeDump(const std::string& dump) {
    // Covers the 32-byte header. In a helper an ASSERT leaves only the helper, so the calling test
    // goes on after a failure.
    ASSERT_GT(dump.size(), 32u);
    EXPECT_EQ(dump.substr(0, 4), "MDMP");
    // Only the low half of the version word is fixed by the format; the high half is up to the
    // writer, so it is masked off.
    EXPECT_EQ(At<uint32_t>(dump, 4) & 0xFFFF, 0xA793u);
    const auto streams = Streams(dump);
    for (uint32_t type : {3u, 4u, 5u, 6u, 7u, 15u, 0x47670004u, 0x47670006u, 0x47670008u, 0x47670009u}) {
        EXPECT_EQ(streams.count(type), 1u) << std::hex << type;
    }
    EXPECT_EQ(streams.count(0x47670007u), 0u);
    for (const auto& [type, where] : streams) {
        // Added in 64 bits, because a 32-bit sum could wrap: 0xFFFFFFF0 + 0x20 would become 0x10
        // and pass.
        EXPECT_LE(uint64_t{where.second} + where.first, dump.size()) << std::hex << type;
    }
    // The EXPECTs above do not stop the function, and at() below would throw for a missing stream.
    if (streams.count(3) == 0 || streams.count(5) == 0) return;
    const uint32_t threads = At<uint32_t>(dump, streams.at(3).second);
    EXPECT_GE(threads, 1u);
    for (uint32_t i = 0; i < threads; ++i) {
        // The list is a 4-byte count followed by 48-byte entries. With the list at 1000, thread 2
        // starts at 1100, and its context size and offset are at 1140 and 1144.
        const size_t thread = streams.at(3).second + 4 + 48 * i;
        EXPECT_EQ(At<uint32_t>(dump, thread + 40), 1232u);  // the AMD64 context
        EXPECT_LE(uint64_t{At<uint32_t>(dump, thread + 44)} + 1232, dump.size());
    }
    const uint32_t ranges = At<uint32_t>(dump, streams.at(5).second);
    EXPECT_GE(ranges, 1u);
    for (uint32_t i = 0; i < ranges; ++i) {
        // Here the entries are 16 bytes, with the size at +8 and the file offset at +12. With the
        // list at 2000, range 1 starts at 2020 and its size is at 2028.
        const size_t range = streams.at(5).second + 4 + 16 * i;
        EXPECT_LE(uint64_t{At<uint32_t>(dump, range + 12)} + At<uint32_t>(dump, range + 8), dump.size());
    }
}

}  // namespace

TEST_F(CrashTest, DumpReadsInTheDebuggerWithEveryThreadAndNoEnvironment) {
    // The process number makes the text specific to this run, so finding it in the dump can only
    // mean that it came from the child's environment.
    const std::string secret = "tavrin-secret-" + std::to_string(getpid()) + "-value";
    const Outcome outcome = RunChild({"segv", "notimpl", appdata.string()}, {"CHILD_SECRET=" + secret});
    ASSERT_EQ(outcome.exitCode, 1) << outcome.output;
    const std::string dump = ReadAll(Dump());
    ExpectWholeDump(dump);
    const auto streams = Streams(dump);
    // Each count is 0 or 1, so a sum of 3 means all three are there and the at() calls below
    // cannot throw.
    ASSERT_EQ(streams.count(7) + streams.count(6) + streams.count(3), 3u);
    EXPECT_EQ(At<uint16_t>(dump, streams.at(7).second), 9u);            // AMD64
    EXPECT_EQ(At<uint32_t>(dump, streams.at(7).second + 20), 0x8201u);  // Linux
    const uint32_t exception = streams.at(6).second;
    // The record holds the Linux signal number as its exception code.
    EXPECT_EQ(At<uint32_t>(dump, exception + 8), static_cast<uint32_t>(SIGSEGV));
    EXPECT_EQ(At<uint64_t>(dump, exception + 24), 16u);  // the address the child wrote to
    // The whole file is searched, not just the streams, because Linux keeps the environment texts
    // at the top of the main thread's stack, and a copied stack could carry them along.
    EXPECT_EQ(dump.find(secret), std::string::npos) << "the environment reached the dump";
    const uint32_t threads = At<uint32_t>(dump, streams.at(3).second);

    const std::string lldb = Capture("lldb-16 --batch -c '" + Dump().string() +
                                     "' -o 'thread backtrace all' -o 'image list' 2>&1");
    EXPECT_NE(lldb.find("CrashHere"), std::string::npos) << lldb;
    // lldb prints a frame as module`function, so the backtick ties the match to a frame in main
    // and not to some other text.
    EXPECT_NE(lldb.find("`main"), std::string::npos) << lldb;
    EXPECT_NE(lldb.find("stop reason = signal SIGSEGV"), std::string::npos) << lldb;
    size_t listed = 0;
    // Moving on by one character after each hit counts every heading of the backtrace. The total
    // must equal the thread count read from the dump itself.
    for (size_t at = lldb.find("thread #"); at != std::string::npos; at = lldb.find("thread #", at + 1))
        ++listed;
    EXPECT_EQ(listed, threads) << lldb;

    // The program's build-id as the debugger shows it is the one its ELF notes hold.
    std::smatch id;
    const std::string notes = Capture(std::string("readelf -n '") + CRASH_CHILD + "'");
    ASSERT_TRUE(std::regex_search(notes, id, std::regex("Build ID: ([0-9a-f]+)"))) << notes;
    std::smatch row;
    // Picks the child's own row from the image list. The pattern cannot cross a line end, so the
    // id belongs to the same row as the name.
    ASSERT_TRUE(
        std::regex_search(lldb, row, std::regex("\\] ([0-9A-F-]+) 0x[0-9a-f]+ [^\n]*wrackle_crash_child")))
        << lldb;
    std::string shown = row[1];
    // lldb shows the id in upper case with dashes, readelf in lower case without: 1A2B-3C becomes
    // 1a2b3c before the comparison.
    shown.erase(std::remove(shown.begin(), shown.end(), '-'), shown.end());
    std::transform(shown.begin(), shown.end(), shown.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(shown, id[1].str());
}

// The report may come from a broken heap: once the host has answered, nothing until the process ends may
// allocate. The child's malloc ends it on the reporting thread, on the delivery thread and on the own one.
TEST_F(CrashTest, DumpIsWholeWhenTheReportingThreadMayNotAllocate) {
    const fs::path dumpPath = appdata / "wrackle_nomalloc_child.dmp";
    for (const char* what : {"segv", "noexcept"}) {
        SCOPED_TRACE(what);
        // A different program, hence RunProgram itself and a dump path with another name.
        const Outcome outcome = RunProgram(NOMALLOC_CHILD, {what, "nomalloc", appdata.string()}, {});
        EXPECT_EQ(Reports(outcome.output).size(), 1u) << outcome.output;
        EXPECT_EQ(outcome.output.find("malloc while the dump is written"), std::string::npos)
            << outcome.output;
        EXPECT_EQ(outcome.exitCode, 1) << outcome.output;
        ExpectWholeDump(ReadAll(dumpPath));
        const std::string lldb =
            Capture("lldb-16 --batch -c '" + dumpPath.string() + "' -o 'thread backtrace' 2>&1");
        EXPECT_NE(lldb.find("`main"), std::string::npos) << lldb;
        fs::remove(dumpPath);
    }
}
