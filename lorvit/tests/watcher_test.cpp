// The directory watcher on a real frame thread of either engine: a table of scripted changes and the records
// they give, the same changes as inotifywait sees them, overflow, errors and release with a request armed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "lorvit_host.h"
#include "tavrin_test/wait_until.h"

namespace {

using namespace lorvit_test;
namespace fsys = std::filesystem;

// The rows combine these bits with |; the write row's kFileName | kLastWrite is 0x11. A kind of
// change whose bit is left out is expected to give no record.
constexpr uint32_t kFileName = 0x1;
constexpr uint32_t kDirName = 0x2;
constexpr uint32_t kLastWrite = 0x10;
constexpr uint32_t kUtf8 = 65001;
// As an unsigned 32-bit value this is 4294967295, the text the log check at the end of the table
// test looks for.
constexpr uint32_t kSystemRecords = static_cast<uint32_t>(-1);
constexpr uint32_t kEnumDir = 1022;
// RecordsOf drops names that begin with this, so no scripted file may start with it. A probe
// inside a subfolder would not be dropped, since its name would begin with the folder.
constexpr char kProbe[] = "probe-";

// One record as the tests compare it. The table shows the actions: 1 added, 2 removed, 3 written,
// 4 the old name and 5 the new name of a rename. Vectors of these compare element by element, so
// the order of records counts too.
struct Change {
    uint32_t action;
    std::string name;
    bool operator==(const Change&) const = default;
};

// Lets a failed comparison print its records as "4 old.txt" instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Change& c) { return out << c.action << " " << c.name; }

// Opened for append, so a missing file is created and an existing one keeps its content. With no
// data, a call on an existing file writes nothing. The stream closes on return, so data has
// reached the file before the next step runs.
void Touch(const std::string& path, const std::string& data = {}) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << data;
}

// The records in buffer 0: the host's (next = 16 + name length) or, for code page -1, the system's.
std::vector<Change> RecordsOf(IVeskIoOperation* op, uint32_t codepage, bool keepProbes = false) {
    std::vector<Change> out;
    void* data = nullptr;
    if (op->GetIoBufferObject(0, nullptr, &data) != 0 || data == nullptr) {
        ADD_FAILURE() << "no buffer 0";
        return out;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    // Follows the next offsets until one is 0. The limits of 200 records and 2048 bytes stop a
    // broken chain from keeping the loop going.
    for (size_t at = 0, n = 0; n < 200 && at < 2048; ++n) {
        uint32_t next = 0, action = 0, length = 0;
        // Copied instead of read through a pointer because the host's records are not aligned:
        // after "a.txt" the next one starts at byte 21.
        std::memcpy(&next, p + at, 4);
        std::memcpy(&action, p + at + 4, 4);
        std::memcpy(&length, p + at + 8, 4);
        std::string name;
        if (codepage == kSystemRecords) {
            // The length counts bytes of two-byte characters, so "a.txt" has length 10 and gives
            // five characters. Only the low byte of each is kept, which is enough for the ASCII
            // names used here.
            for (uint32_t i = 0; i < length / 2; ++i) name.push_back(static_cast<char>(p[at + 12 + 2 * i]));
            // System records start on four-byte boundaries. The last record has next 0 and no
            // distance to check.
            if (next != 0) {
                EXPECT_EQ(next % 4, 0u);
            }
        } else {
            name.assign(reinterpret_cast<const char*>(p + at + 12), length);
            if (next != 0) {
                EXPECT_EQ(next, 16 + length) << name;
            }
        }
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test.
        if (keepProbes || name.rfind(kProbe, 0) != 0) out.push_back(Change{action, name});
        if (next == 0) break;
        at += next;
    }
    return out;
}

class Watcher : public LorvitHost {
protected:
    // A failure is recorded but does not end the test, so the caller has to check the pointer
    // before using it.
    CInterfacePtr<IVeskFileWatcher> Watch(const std::string& dir, uint32_t subtree, uint32_t filter) {
        CInterfacePtr<IVeskFileWatcher> watcher;
        EXPECT_EQ(fs->CreateVeskFileWatcher(thread.get(), Str(dir), subtree, filter, watcher.put()), 0)
            << dir;
        return watcher;
    }
    // The next completion, which must be op's; its error.
    uint32_t Finished(IVeskIoOperation* op, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        // Takes whichever completion comes next, so a test may have only one request outstanding
        // when it calls this. A timeout returns ~0u, which equals none of the errors the tests
        // expect (0, 5 and 1022).
        Completion done;
        if (!sink->Wait(&done, limit)) {
            ADD_FAILURE() << "no completion";
            return ~0u;
        }
        EXPECT_EQ(done.operation.get(), op);
        EXPECT_EQ(done.action, IO_READ);
        return ErrorOf(op);
    }
    // Commits until a probe file made after the request went out is reported: the watches exist from then
    // on. Later probe records are left out by RecordsOf.
    void Arm(IVeskFileWatcher* watcher, IVeskIoOperation* op, uint32_t codepage, const std::string& dir) {
        ASSERT_LE(watcher->Commit(op, codepage), 1);
        Completion done;
        // Each round makes a file with a new name, because touching an existing one would create
        // nothing to report. A probe made before the watch exists may be missed, hence the
        // repeats: 1200 waits of 50 ms give the watch about a minute.
        for (int i = 0; i < 1200; ++i) {
            Touch(dir + "/" + kProbe + std::to_string(i));
            if (sink->Wait(&done, std::chrono::milliseconds(50))) break;
        }
        // A failed assertion leaves only this helper, not the test, so callers check
        // HasFatalFailure() after it.
        ASSERT_TRUE(done.operation) << "the watch never reported";
        ASSERT_EQ(ErrorOf(op), 0u);
    }
    // One full round: request, completion, decoded records. The tests make their changes before
    // calling this, so they rely on the watcher keeping what happens while no request is armed.
    // The result can be empty when the buffer held only probes.
    std::vector<Change> Next(IVeskFileWatcher* watcher, IVeskIoOperation* op, uint32_t codepage) {
        EXPECT_LE(watcher->Commit(op, codepage), 1);
        EXPECT_EQ(Finished(op), 0u);
        return RecordsOf(op, codepage);
    }
};

// Each row runs in four stages: prepare the folders, create the watcher, arm it with probes, then
// run the script and compare the records of a single request.
TEST_P(Watcher, ScriptedChangesGiveTheirRecords) {
    using Step = std::function<void(const std::string& dir, const std::string& outside)>;
    // A real function that does nothing, because calling an empty std::function would throw.
    const Step nothing = [](const std::string&, const std::string&) {};
    // What before does happens ahead of the watcher's creation and must leave no record; what
    // script does comes after arming and must give exactly expected, in that order.
    struct Row {
        const char* what;
        uint32_t subtree;
        uint32_t filter;
        uint32_t codepage;
        Step before;
        Step script;
        std::vector<Change> expected;
    };
    const std::vector<Row> rows = {
        {"create",
         0,
         kFileName,
         kUtf8,
         nothing,
         [](const std::string& d, const std::string&) { Touch(d + "/a.txt"); },
         {{1, "a.txt"}}},
        {"two together",
         0,
         kFileName,
         kUtf8,
         nothing,
         [](const std::string& d, const std::string&) {
             // Both files exist before the request is made, so one buffer has to carry two
             // records, the second starting 16 + 5 = 21 bytes after the first.
             Touch(d + "/a.txt");
             Touch(d + "/bb.txt");
         },
         {{1, "a.txt"}, {1, "bb.txt"}}},
        {"rename",
         0,
         kFileName,
         kUtf8,
         [](const std::string& d, const std::string&) { Touch(d + "/old.txt"); },
         [](const std::string& d, const std::string&) { fsys::rename(d + "/old.txt", d + "/new.txt"); },
         {{4, "old.txt"}, {5, "new.txt"}}},
        {"delete",
         0,
         kFileName,
         kUtf8,
         [](const std::string& d, const std::string&) { Touch(d + "/d.txt"); },
         [](const std::string& d, const std::string&) { fsys::remove(d + "/d.txt"); },
         {{2, "d.txt"}}},
        {"move out",
         0,
         kFileName,
         kUtf8,
         [](const std::string& d, const std::string&) { Touch(d + "/m.txt"); },
         [](const std::string& d, const std::string& o) { fsys::rename(d + "/m.txt", o + "/m.txt"); },
         {{2, "m.txt"}}},
        {"move in",
         0,
         kFileName,
         kUtf8,
         [](const std::string&, const std::string& o) { Touch(o + "/i.txt"); },
         [](const std::string& d, const std::string& o) { fsys::rename(o + "/i.txt", d + "/i.txt"); },
         {{1, "i.txt"}}},
        {"write",
         0,
         kFileName | kLastWrite,
         kUtf8,
         [](const std::string& d, const std::string&) { Touch(d + "/w.txt"); },
         [](const std::string& d, const std::string&) {
             // Two writes to the same file are expected as a single record, so equal changes in a
             // row must be merged.
             Touch(d + "/w.txt", "one");
             Touch(d + "/w.txt", "two");
         },
         {{3, "w.txt"}}},
        {"system records",
         0,
         kFileName,
         kSystemRecords,
         nothing,
         [](const std::string& d, const std::string&) { Touch(d + "/a.txt"); },
         {{1, "a.txt"}}},
        {"code page 0",
         0,
         kFileName,
         0,
         nothing,
         [](const std::string& d, const std::string&) { Touch(d + "/a.txt"); },
         {{1, "a.txt"}}},
        {"new folder with a file",
         1,
         kFileName,
         kUtf8,
         nothing,
         [](const std::string& d, const std::string&) {
             // The file may be made before the new folder has a watch of its own, and its record
             // must come all the same. The folder gives none, since the filter lacks kDirName.
             // Names are relative to the watched folder, with a slash between the parts.
             fsys::create_directory(d + "/sub");
             Touch(d + "/sub/f.txt");
         },
         {{1, "sub/f.txt"}}},
        {"folder renamed",
         1,
         kFileName | kDirName,
         kUtf8,
         [](const std::string& d, const std::string&) { fsys::create_directory(d + "/old"); },
         [](const std::string& d, const std::string&) {
             // The file made after the rename must be reported under new, which fails if the
             // watcher still holds the folder's old path.
             fsys::rename(d + "/old", d + "/new");
             Touch(d + "/new/g.txt");
         },
         {{4, "old"}, {5, "new"}, {1, "new/g.txt"}}},
        {"link out",
         1,
         kFileName,
         kUtf8,
         [](const std::string& d, const std::string& o) { fsys::create_directory_symlink(o, d + "/link"); },
         [](const std::string& d, const std::string& o) {
             // A change behind the link must not be reported even with subtree set. The second
             // file gives the request something to finish with; had the link been followed, x.txt
             // would stand before it in the records.
             Touch(o + "/x.txt");
             Touch(d + "/in.txt");
         },
         {{1, "in.txt"}}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        // A pair of folders for each row, such as w3 and o3, keeps one row's files out of
        // another's records.
        const std::string dir = File("w" + std::to_string(i));
        const std::string outside = File("o" + std::to_string(i));
        fsys::create_directories(dir);
        fsys::create_directories(outside);
        // Must come before the watcher is created, or the prepared files would show up as
        // additions.
        row.before(dir, outside);
        CInterfacePtr<IVeskFileWatcher> watcher = Watch(dir, row.subtree, row.filter);
        ASSERT_TRUE(watcher);
        CInterfacePtr<IVeskIoOperation> op;
        ASSERT_EQ(frame->CreateVeskIoOperation(0, 0, op.put()), 0);
        // When this returns, the request has completed, so the same operation is free for the next
        // Commit.
        Arm(watcher.get(), op.get(), row.codepage, dir);
        if (HasFatalFailure()) return;
        row.script(dir, outside);
        EXPECT_EQ(Next(watcher.get(), op.get(), row.codepage), row.expected);
        if (row.codepage == 0) {
            // No second request was armed by the completion: a later change waits for the next Commit.
            Touch(dir + "/late.txt");
            // The wait of 300 ms has to run out. The request that follows then shows that the
            // change was kept, not lost.
            Completion early;
            EXPECT_FALSE(sink->Wait(&early, std::chrono::milliseconds(300)));
            EXPECT_EQ(Next(watcher.get(), op.get(), 0), (std::vector<Change>{{1, "late.txt"}}));
        }
    }
    EXPECT_GE(log->CountAll({"Commit: lpVeskIoOperation=", "Codepage=4294967295"}, " I "), 1u);
}

// What inotifywait prints for the events the watcher reports.
TEST_P(Watcher, InotifywaitSeesTheSameSequence) {
    const std::string dir = File("compare");
    fsys::create_directories(dir);
    // Subtree and both name filters cover the same events as inotifywait's -r with create, delete
    // and the two move kinds.
    CInterfacePtr<IVeskFileWatcher> watcher = Watch(dir, 1, kFileName | kDirName);
    CInterfacePtr<IVeskIoOperation> op;
    ASSERT_EQ(frame->CreateVeskIoOperation(0, 0, op.put()), 0);
    Arm(watcher.get(), op.get(), kUtf8, dir);
    if (HasFatalFailure()) return;

    // -q keeps its set-up lines out; a probe it reports shows that its watches stand.
    int pipeFds[2];
    // The child keeps only the copy made on its standard output, as the duplicate does not carry
    // the close-on-exec flag. Both original ends close when the program starts.
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // Gives the event names, a blank and the full path, such as "CREATE /t/compare/a.txt"; the
    // parsing below depends on this form.
    const std::string format = "%e %w%f";
    const char* argv[] = {
        "inotifywait", "-m",           "-r",        "-q",   "-e", "create,delete,moved_from,moved_to",
        "--format",    format.c_str(), dir.c_str(), nullptr};
    pid_t child = -1;
    const int spawned =
        posix_spawnp(&child, "inotifywait", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held a write end open, reading would not reach the end of the stream after
    // inotifywait exits.
    close(pipeFds[1]);
    ASSERT_EQ(spawned, 0) << "inotifywait (package inotify-tools) is needed";
    FILE* out = fdopen(pipeFds[0], "r");
    ASSERT_NE(out, nullptr);
    // Stops and collects the child however the test is left, a failed assertion included. The
    // signal goes first, since inotifywait with -m runs until it is stopped and waitpid would
    // block.
    struct Reaper {
        pid_t pid;
        FILE* out;
        ~Reaper() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            fclose(out);
        }
    } reaper{child, out};
    // Blocks until a line arrives; an empty string means that the stream has ended.
    const auto line = [&]() -> std::string {
        char buf[4096];
        if (fgets(buf, sizeof buf, out) == nullptr) return {};
        std::string text(buf);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    };
    std::vector<std::string> seen;
    // Probes from another thread until inotifywait reports one: its watches are in place.
    std::atomic<bool> watching{false};
    // A thread of its own is needed because the main one blocks reading the pipe. It uses locals
    // by reference, so it must be joined before they go.
    std::thread prober([&] {
        for (int i = 0; i < 1200 && !watching.load(); ++i) {
            Touch(dir + "/" + kProbe + "w" + std::to_string(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Also ends when inotifywait has exited, so the prober is joined on that path too; the first
    // step then fails on its empty line.
    for (;;) {
        const std::string got = line();
        if (got.empty() || got.find(kProbe) != std::string::npos) break;
    }
    // Set before the join, which would otherwise wait for all 1200 rounds.
    watching = true;
    prober.join();
    // One step at a time, each waited for in inotifywait's output, so its own watch of a new folder exists
    // before anything is made in it.
    const std::vector<std::pair<std::function<void()>, int>> steps = {
        {[&] { Touch(dir + "/a.txt"); }, 1},
        {[&] { fsys::rename(dir + "/a.txt", dir + "/b.txt"); }, 2},
        {[&] { fsys::remove(dir + "/b.txt"); }, 1},
        {[&] { fsys::create_directory(dir + "/sub"); }, 1},
        {[&] { Touch(dir + "/sub/f.txt"); }, 1},
        {[&] { fsys::rename(dir + "/sub/f.txt", dir + "/g.txt"); }, 2},
    };
    // The watcher is asked for each step's records before the next step too: it adds its watch of a new
    // folder when it reads that folder's creation, and what is made in the folder before then is found by its
    // scan instead, as an addition of its own.
    std::vector<Change> got;
    // The number beside each step is how many lines inotifywait prints for it; a rename counts as
    // two, one for each name.
    for (const auto& [step, lines] : steps) {
        step();
        for (int n = 0; n < lines;) {
            const std::string text = line();
            ASSERT_FALSE(text.empty()) << "inotifywait ended";
            // Probes made before the prober stopped may still be in the pipe and do not count as
            // lines of the step.
            if (text.find(kProbe) != std::string::npos) continue;
            seen.push_back(text);
            ++n;
        }
        // The total over all steps so far: 1 after the first, 3 after the rename. Several requests
        // may be needed, as one may bring only leftover probes or part of the records.
        const size_t want = seen.size();
        for (int i = 0; i < 10 && got.size() < want; ++i) {
            const std::vector<Change> more = Next(watcher.get(), op.get(), kUtf8);
            // Stops at the first timeout, instead of waiting up to a minute for each of ten
            // requests.
            ASSERT_FALSE(HasFailure());
            got.insert(got.end(), more.begin(), more.end());
        }
    }

    std::vector<Change> expected;
    for (const std::string& event : seen) {
        const size_t space = event.find(' ');
        const std::string kinds = event.substr(0, space);
        // Skips the blank, the folder and its slash. With "CREATE /t/compare/a.txt" the blank is
        // at 6 and the folder has 10 characters, so the name starts at 6 + 1 + 10 + 1 = 18.
        const std::string name = event.substr(space + 1 + dir.size() + 1);
        // Only the start is compared, because events on folders carry a suffix, as in
        // "CREATE,ISDIR". An unknown kind becomes 0, which equals no expected action.
        const uint32_t action = kinds.rfind("CREATE", 0) == 0       ? 1
                                : kinds.rfind("DELETE", 0) == 0     ? 2
                                : kinds.rfind("MOVED_FROM", 0) == 0 ? 4
                                : kinds.rfind("MOVED_TO", 0) == 0   ? 5
                                                                    : 0;
        expected.push_back(Change{action, name});
    }
    // The steps' line counts add up to 1 + 2 + 1 + 1 + 1 + 2 = 8.
    ASSERT_EQ(expected.size(), 8u);
    EXPECT_EQ(got, expected);
}

// One operation is used for each outcome in turn: overflow, a normal result, then the end of the
// folder. The removal has to come last, since nothing can be watched after it.
TEST_P(Watcher, OverflowErrorsAndRefusals) {
    const std::string dir = File("flood");
    fsys::create_directories(dir);
    CInterfacePtr<IVeskFileWatcher> watcher = Watch(dir, 0, kFileName);
    CInterfacePtr<IVeskIoOperation> op;
    ASSERT_EQ(frame->CreateVeskIoOperation(0, 0, op.put()), 0);
    Arm(watcher.get(), op.get(), kUtf8, dir);
    if (HasFatalFailure()) return;
    // No request is armed during the flood, so everything piles up in the watcher. At 16 bytes
    // plus the name, the records would take about 209,000 bytes.
    for (int i = 0; i < 10000; ++i) {
        const int fd = open((dir + "/n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    EXPECT_LE(watcher->Commit(op.get(), kUtf8), 1);
    EXPECT_EQ(Finished(op.get()), kEnumDir);
    // Emptied: the next request brings only what happens after.
    Touch(dir + "/fresh.txt");
    EXPECT_EQ(Next(watcher.get(), op.get(), kUtf8), (std::vector<Change>{{1, "fresh.txt"}}));

    // The watched folder removed ends the next request with 5.
    fsys::remove_all(dir);
    EXPECT_LE(watcher->Commit(op.get(), kUtf8), 1);
    // The files left from the flood are deleted along with the folder, yet the request must end
    // with the error and not with their removals.
    EXPECT_EQ(Finished(op.get()), 5u);

    EXPECT_EQ(watcher->Commit(nullptr, kUtf8), E_INVALIDARG);
    // A live object of another kind: Commit must find out that it is not an operation instead of
    // relying on the pointer's type.
    EXPECT_EQ(watcher->Commit(reinterpret_cast<IVeskIoOperation*>(sink.get()), kUtf8), E_INVALIDARG);
    Touch(File("plain.txt"));
    for (const auto& [path, error] :
         std::vector<std::pair<std::string, HRESULT>>{{File("missing"), 2}, {File("plain.txt"), 267}}) {
        // Starts as a non-null value that is never followed, so finding null afterwards shows that
        // the failing call itself cleared it.
        IVeskFileWatcher* stored = reinterpret_cast<IVeskFileWatcher*>(1);
        EXPECT_EQ(fs->CreateVeskFileWatcher(thread.get(), Str(path), 0, kFileName, &stored), error) << path;
        EXPECT_EQ(stored, nullptr) << path;
    }
}

// Drops the watcher and the operation with a request outstanding, shuts the frame down, then
// checks that the process's descriptors and the module's list of live objects return to where they
// should be.
TEST_P(Watcher, ReleasingWithARequestArmedLeaksNothing) {
    const std::string dir = File("armed");
    fsys::create_directories(dir);
    // The layer's process-wide readiness driver may start during the test and keeps its one epoll for the
    // process's life: one more epoll descriptor is allowed, nothing else.
    const auto count = [] {
        // Each descriptor shows as an arrow in the text, so arrows are counted for the total;
        // epoll descriptors are in that total and are also counted apart.
        const std::string targets = FdTargets();
        size_t all = 0, polls = 0;
        for (size_t at = targets.find("->"); at != std::string::npos; at = targets.find("->", at + 2)) ++all;
        for (size_t at = targets.find("[eventpoll]"); at != std::string::npos;
             at = targets.find("[eventpoll]", at + 1))
            ++polls;
        return std::pair<size_t, size_t>(all, polls);
    };
    // Taken while the fixture's frame is still running. Shutting that down may free descriptors of
    // its own, so the later check accepts fewer than before.
    const auto [fdsBefore, pollsBefore] = count();
    const std::string targetsBefore = FdTargets();
    {
        CInterfacePtr<IVeskFileWatcher> watcher = Watch(dir, 1, kFileName);
        CInterfacePtr<IVeskIoOperation> op;
        ASSERT_EQ(frame->CreateVeskIoOperation(0, 0, op.put()), 0);
        Arm(watcher.get(), op.get(), kUtf8, dir);
        if (HasFatalFailure()) return;
        // Nothing waits for this request. Both pointers go at the closing brace with it still
        // armed, which is the case under test.
        EXPECT_LE(watcher->Commit(op.get(), kUtf8), 1);
    }
    // The request ends with the folder's frame; the host's frame closes the operation it made.
    frame->Shutdown();
    frame = CInterfacePtr<ITavrin>();
    EXPECT_TRUE(tavrin_test::WaitUntil(
        [&] {
            const auto [fds, polls] = count();
            // With 20 descriptors before, 21 now pass if one more of them is an epoll, and fail if
            // the extra one is anything else.
            return fds - (polls > pollsBefore ? 1 : 0) <= fdsBefore;
        },
        std::chrono::seconds(10)))
        << "before: " << targetsBefore << "; now: " << FdTargets();
    CInterfacePtr<IStringSetter> report(new vesksdk::CStringSetter(1), false);
    IVeskMessageObject* leaker = nullptr;  // borrowed
    ASSERT_EQ(
        manager->GetInstance(Str("objectsleaker"), IID_IVeskMessageObject, reinterpret_cast<void**>(&leaker)),
        0);
    EXPECT_TRUE(tavrin_test::WaitUntil(
        [&] {
            // A new setter for each try, so the text searched is that try's answer alone. It is
            // kept outside the lambda so that a failure can print the last one.
            report = CInterfacePtr<IStringSetter>(new vesksdk::CStringSetter(1), false);
            leaker->Notify(Str("lorvit.so"), 0, 0, 0, report.get());
            const std::string live = TextOf(report.get());
            return live.find("CVeskFileWatcher") == std::string::npos &&
                   live.find("CVeskRawDevice") == std::string::npos;
        },
        std::chrono::seconds(10)))
        << TextOf(report.get());
}

// Runs each test above once per engine, so an expected record must hold for both.
INSTANTIATE_TEST_SUITE_P(Engines, Watcher, ::testing::Values(kEnginePort, kEngineApc), EngineName);

}  // namespace
