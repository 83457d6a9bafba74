/*
 * Starts real programs through COsProcess on a live frame thread and checks what they inherit, how
 * they end and what is reported. The fixture builds factory, thread, runner and output in that
 * order, and its Execute splits a word list into program and arguments. S_FALSE means the child
 * runs and its end will complete the operation that was passed in. Settings travel in one key
 * list: keys that begin with ';' steer the runner, others become the child's variables. Many
 * children leave a file in the temporary folder, which proves that they ran or, by its absence,
 * that they did not.
 */
#include "process/os_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core_fakes.h"
#include "engine/message_pump.h"
#include "engine/tavrin_thread.h"
#include "engine/thread_factory.h"
#include "operation/overlapped_record.h"
#include "operation/vesk_io_operation.h"
#include "startup_test_support.h"
#include "tavrin/codes.h"
#include "tavrin/results.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"
#include "test_sink.h"

namespace mabrin {
namespace {

using namespace std::chrono_literals;
using startup_test::TempDir;

constexpr uint32_t kPort = ENGINE_COMPLETION_PORT;

// Keeps the texts it is given through string setters.
class COutput final : public vesksdk::CComObject<COutput, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    HRESULT Transmit(IUnknown* object, const void*, uint64_t) noexcept override {
        // Empty when the object does not offer IStringSetter, in which case the text is refused.
        CInterfaceQIPtr<IStringSetter> text(object);
        tagSTRING value{0, nullptr};
        if (!text || text->Get(&value) != S_OK) return E_INVALIDARG;
        std::lock_guard lock(m_mutex);
        m_texts.emplace_back(vesksdk::ViewOf(value));
        return S_OK;
    }
    // Returns a copy made under the lock, so a caller can compare it while further texts arrive.
    std::vector<std::string> Texts() {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
};

std::string ReadAll(int fd) {
    std::string all;
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            // Reads on until the end of the file, which for a pipe means that the last write end
            // is closed. An interrupted read is repeated; any other error ends the loop with what
            // has come so far.
            all.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return all;
        }
    }
}

// A file that cannot be opened gives an empty string, so a comparison fails instead of the helper.
std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Puts `fd` in place of one of this process's standard fds for a scope; the child spawned meanwhile gets it.
class StdRedirect {
public:
    // The copy made by dup2 does not carry close-on-exec, so a file opened with O_CLOEXEC reaches
    // the child as a standard fd and not under its own number.
    StdRedirect(int target, int fd) : m_target(target), m_saved(dup(target)) { dup2(fd, target); }
    // Putting the saved fd back also closes the redirected copy. Output depends on that, since
    // this copy is a write end of its pipe.
    ~StdRedirect() {
        dup2(m_saved, m_target);
        close(m_saved);
    }
    // A copied object would restore the target twice and close the saved number twice, by then
    // perhaps another file's.
    StdRedirect(const StdRedirect&) = delete;
    StdRedirect& operator=(const StdRedirect&) = delete;

private:
    int m_target;
    int m_saved;
};

class OsProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesksdk::SetInstancesManager(&corefake::manager());
        corefake::lines().Clear();
        // The factory makes the thread, and the runner and the operations are made on that thread,
        // so the order is fixed.
        ASSERT_EQ(vesksdk::CreateObject<CTavrinThreadFactory>(m_factory.put(), &corefake::manager()), S_OK);
        ASSERT_EQ(m_factory->CreateTavrinThread(nullptr, nullptr, kPort, m_threadSink.get(), m_thread.put()),
                  S_OK);
        ASSERT_EQ(vesksdk::CreateObject<COsProcess>(m_runner.put(), m_thread.get()), S_OK);
        ASSERT_EQ(vesksdk::CreateObject<COutput>(m_output.put()), S_OK);
        m_op = NewOperation();
        ASSERT_TRUE(m_op);
    }

    void TearDown() override {
        // An operation and its record hold each other until the record is closed.
        for (auto& op : m_ops) {
            // The list has the operations a test has already closed as well, so Close can run a
            // second time on the same record.
            COverlappedex* record = RecordOfOperation(op.get());
            record->Close();
            record->ReleaseContents();
        }
    }

    // Made directly on the thread's engine, without a frame; completions go to m_opSink. The list
    // keeps a reference, so a caller may pass on the raw pointer of the returned temporary.
    CInterfacePtr<IVeskIoOperation> NewOperation() {
        CBaseMessagePump* engine = static_cast<CTavrinThread*>(m_thread.get())->Pump()->Engine();
        CInterfacePtr<IVeskIoOperation> op;
        EXPECT_EQ(NewVeskIoOperation(engine, m_opSink.get(), 0, nullptr, op.put()), S_OK);
        m_ops.push_back(op);
        return op;
    }

    // The word list must not be empty: the first word is the program and the rest its arguments,
    // so {"sh", "-c", "exit 3"} runs sh with two.
    HRESULT Execute(const std::vector<std::string>& words, IKeyvalSetter* env, IUnknown* object) {
        std::vector<tagSTRING> args;
        for (size_t i = 1; i < words.size(); ++i) args.push_back(vesksdk::MakeStringPair(words[i]));
        return m_runner->Execute(static_cast<IDataTransmit*>(m_output.get()),
                                 vesksdk::MakeStringPair(words[0]), args.data(),
                                 static_cast<uint32_t>(args.size()), env, object);
    }

    // Runs a program whose stdout is a pipe (";pipe" 2 is set) and returns what it wrote until it ended.
    std::string Output(const std::vector<std::string>& words, IKeyvalSetter* env) {
        vesksdk::SetKeyvalString(env, ";pipe", "2");
        int fds[2];
        // With close-on-exec on both ends, the child gets the pipe only as the redirected fd 1.
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        HRESULT hr;
        {
            StdRedirect out(1, fds[1]);
            // ReadAll returns only when no write end is left. This closes the original, the end of
            // the scope closes the copy on fd 1, and the child's goes when the child ends.
            close(fds[1]);
            hr = Execute(words, env, NewOperation().get());
        }
        EXPECT_EQ(hr, S_FALSE);
        std::string text = ReadAll(fds[0]);
        close(fds[0]);
        return text;
    }

    // The folder under ";root" becomes the child's current directory, which is why scripts can
    // name their files without a path.
    CInterfacePtr<IKeyvalSetter> NewEnv() {
        CInterfacePtr<IKeyvalSetter> env(vesksdk::CKeyvalSetter::New(), false);
        vesksdk::SetKeyvalString(env.get(), ";root", m_tmp.path().string());
        return env;
    }

    // Scripts whose file is read back write it under a temporary name and rename it, so a file
    // that exists under the final name is complete.
    bool WaitForFile(const std::string& name) {
        return corefake::WaitFor([&] { return std::filesystem::exists(m_tmp / name); });
    }

    // Declared first and so destroyed last: the folder is still there while the runner and the
    // thread are released.
    TempDir m_tmp;
    CInterfacePtr<corefake::Sink> m_threadSink = corefake::NewSink();
    CInterfacePtr<corefake::Sink> m_opSink = corefake::NewSink();
    CInterfacePtr<ITavrinThreadFactory> m_factory;
    CInterfacePtr<ITavrinThread> m_thread;
    CInterfacePtr<IOsCommand> m_runner;
    CInterfacePtr<COutput> m_output;
    std::vector<CInterfacePtr<IVeskIoOperation>> m_ops;
    CInterfacePtr<IVeskIoOperation> m_op;
};

TEST_F(OsProcessTest, HelpAnswersAndRefusedCallsStartNothing) {
    // Help needs neither settings nor an operation, and it ends with S_OK because nothing was
    // started.
    EXPECT_EQ(Execute({"help"}, nullptr, nullptr), S_OK);
    EXPECT_EQ(m_output->Texts(), std::vector<std::string>{"program argv"});

    // A runner without a thread still answers help, even with no output to write to, but below it
    // refuses to start a program.
    CInterfacePtr<IOsCommand> threadless;
    ASSERT_EQ(vesksdk::CreateObject<COsProcess>(threadless.put(), nullptr), S_OK);
    EXPECT_EQ(threadless->Execute(nullptr, vesksdk::MakeStringPair("help"), nullptr, 0, nullptr, nullptr),
              S_OK);

    const std::vector<std::string> touch = {"sh", "-c", "touch started"};
    auto env = NewEnv();
    // Refused in turn: an empty program name, no operation, and an object that is not an
    // operation.
    EXPECT_EQ(Execute({""}, env.get(), m_op.get()), E_INVALIDARG);
    EXPECT_EQ(Execute(touch, env.get(), nullptr), E_INVALIDARG);
    EXPECT_EQ(Execute(touch, env.get(), static_cast<IVeskMessageEvents*>(m_opSink.get())), E_INVALIDARG);
    const tagSTRING name = vesksdk::MakeStringPair("sh");
    EXPECT_EQ(threadless->Execute(nullptr, name, nullptr, 0, env.get(), m_op.get()), E_INVALIDARG);

    // Pairs that would add variables to the child's block.
    using namespace std::string_view_literals;
    // The variables form a block of key=value entries ended by zero bytes. Key "A=B" with "x"
    // would read as A with the value "B=x", and the zero in "v\0w" would end K's entry and make w
    // one of its own. The sv suffix keeps the zero byte, at which a plain literal would be cut.
    const std::pair<std::string_view, std::string_view> bad[] = {
        {"A=B", "x"}, {"A\0B"sv, "x"}, {"K", "v\0w"sv}};
    for (const auto& [key, value] : bad) {
        auto badEnv = NewEnv();
        ASSERT_EQ(badEnv->Set(vesksdk::MakeStringPair(key), 0, vesksdk::MakeValuePair(value)), S_OK);
        EXPECT_EQ(Execute(touch, badEnv.get(), m_op.get()), E_INVALIDARG) << key;
    }
    // Time for a child that was started in spite of the refusal to create its file.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(m_tmp / "started"));
    EXPECT_EQ(m_output->Texts().size(), 1u);  // refusals tell the output nothing
}

TEST_F(OsProcessTest, ChildExitCodeCompletesTheOperationOnItsFrameThread) {
    ASSERT_TRUE(m_threadSink->WaitCount(MSG_STATE, 1));  // the frame thread's start
    const uint32_t frameThread = m_threadSink->All().front().threadId;
    // An exit code is passed on unchanged; a child ended by a signal reports 128 plus the signal's
    // number, so TERM, 15, gives 143.
    const struct {
        const char* script;
        uint32_t code;
    } cases[] = {{"exit 3", 3}, {"exit 0", 0}, {"kill -TERM $$", 128 + 15}};
    size_t completions = 0;
    for (const auto& c : cases) {
        auto op = NewOperation();
        const uint64_t owners = 77;
        op->SetOpParams(MSG_IOCOMPLETE, &owners, 0);  // the owner's message triple comes back with it
        EXPECT_EQ(Execute({"sh", "-c", c.script}, NewEnv().get(), op.get()), S_FALSE);
        // Waits for the first, second and third completion in turn, so the last message kept by
        // the sink is the one of this case.
        ASSERT_TRUE(m_opSink->WaitCount(MSG_IOCOMPLETE, ++completions)) << c.script;
        const corefake::Received got = m_opSink->All().back();
        EXPECT_EQ(got.threadId, frameThread);
        EXPECT_EQ(got.lparam1, 77u);
        EXPECT_EQ(got.object, static_cast<IUnknown*>(op.get()));
        // Starts at a value no case expects; otherwise the check for exit code 0 would pass even
        // if nothing were written.
        uint32_t error = 0xFFFF;
        op->GetCompletedResult(&error, nullptr, nullptr);
        EXPECT_EQ(error, c.code) << c.script;
    }
}

TEST_F(OsProcessTest, PipeBitsChooseTheInheritedStandardFds) {
    const std::string in = m_tmp / "in", out = m_tmp / "out", err = m_tmp / "err";
    const int fds[3] = {open(in.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600),
                        open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
                        open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    for (int pipeBits = 0; pipeBits <= 3; ++pipeBits) {
        auto env = NewEnv();
        vesksdk::SetKeyvalString(env.get(), ";pipe", std::to_string(pipeBits));
        // A name per round, so that the wait below cannot be satisfied by the file of an earlier
        // one.
        const std::string result = "fds" + std::to_string(pipeBits);
        // The shell applies a command's own redirections to itself first; a pipeline's writer leaves its fds
        // be.
        const std::string script = "readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cat > " + result +
                                   ".tmp; mv " + result + ".tmp " + result;
        HRESULT hr;
        auto op = NewOperation();
        op->SetOpParams(MSG_IOCOMPLETE, nullptr, 0);
        {
            // The result is checked only after this scope, when the standard fds are restored, so
            // the test's own messages do not end up in these files.
            StdRedirect r0(0, fds[0]), r1(1, fds[1]), r2(2, fds[2]);
            hr = Execute({"sh", "-c", script}, env.get(), op.get());
        }
        ASSERT_EQ(hr, S_FALSE);
        ASSERT_TRUE(WaitForFile(result));
        // The child's end too, so that no completion is still on its way when the test ends.
        ASSERT_TRUE(m_opSink->WaitCount(MSG_IOCOMPLETE, static_cast<size_t>(pipeBits) + 1));
        const std::string null = "/dev/null";
        // Bit 1 passes on stdin, bit 2 passes on stdout and stderr together, and what is not
        // passed on becomes /dev/null. With 1 the child sees in, /dev/null, /dev/null; with 2 it
        // sees /dev/null, out, err.
        const std::string expected = ((pipeBits & 1) != 0 ? in : null) + "\n" +
                                     ((pipeBits & 2) != 0 ? out : null) + "\n" +
                                     ((pipeBits & 2) != 0 ? err : null) + "\n";
        EXPECT_EQ(FileText(m_tmp / result), expected) << ";pipe " << pipeBits;
    }
    for (int fd : fds) close(fd);
}

TEST_F(OsProcessTest, ChildSeesItsFolderEnvironmentAndArgumentsVerbatim) {
    EXPECT_EQ(Output({"pwd"}, NewEnv().get()), m_tmp.path().string() + "\n");

    auto env = NewEnv();
    vesksdk::SetKeyvalString(env.get(), "A", "1");
    // An exact match: neither this process's own variables nor the ';' keys reach the child.
    EXPECT_EQ(Output({"env"}, env.get()), "A=1\n");

    // Quotes, $(id) and ;ls arrive as plain text, one argument each, because no shell stands
    // between the runner and the program.
    EXPECT_EQ(Output({"printf", "[%s]\\n", "a\" \"b", "$(id)", ";ls"}, NewEnv().get()),
              "[a\" \"b]\n[$(id)]\n[;ls]\n");
    // fds 0-2 and the listing's own.
    EXPECT_EQ(Output({"ls", "/proc/self/fd"}, NewEnv().get()), "0\n1\n2\n3\n");
}

TEST_F(OsProcessTest, MissingProgramReturnsTheErrorAndSaysSo) {
    // The system's error code, 2, comes back as it is. It is positive, so FAILED would not see it
    // as an error; a caller has to compare with S_FALSE to know that a child runs.
    EXPECT_EQ(Execute({"no-such-program-anywhere"}, NewEnv().get(), m_op.get()), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(m_output->Texts(), std::vector<std::string>{"execute failed"});
    EXPECT_TRUE(
        corefake::lines().Has(5, "call CreateProcess: no-such-program-anywhere return 0, lErrorCode: 2"));
}

TEST_F(OsProcessTest, ChildThatCannotBeWatchedIsTerminated) {
    RecordOfOperation(m_op.get())->Close();  // a closed operation takes no wait
    const std::string script = "sleep 1; touch unwatched";
    // The child is already running when its wait is refused, so the runner has to end it before it
    // returns the refusal, ERROR_CANCELLED, which is the 1223 in the log line.
    EXPECT_EQ(Execute({"sh", "-c", script}, NewEnv().get(), m_op.get()), ERROR_CANCELLED);
    EXPECT_EQ(m_output->Texts(), std::vector<std::string>{"execute failed"});
    EXPECT_TRUE(corefake::lines().Has(5, ".Post return 1223"));
    std::this_thread::sleep_for(2s);  // an unwatched child would have touched its file by now
    EXPECT_FALSE(std::filesystem::exists(m_tmp / "unwatched"));
}

// The child of a wait that is closed goes with it, reaped.
TEST_F(OsProcessTest, ClosingTheWaitKillsTheChild) {
    // The round that stops the thread must come last, since it gives up the runner and the thread
    // that the other round still needs.
    for (bool byThreadStop : {false, true}) {
        corefake::lines().Clear();
        // Both rounds share one folder, so a common name would let the second round read the first
        // child's number.
        const std::string pidFile = byThreadStop ? "pid-stop" : "pid-close";
        const std::string script =
            "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile + "; exec sleep 100";
        ASSERT_EQ(Execute({"sh", "-c", script}, NewEnv().get(), m_op.get()), S_FALSE);
        ASSERT_TRUE(WaitForFile(pidFile));
        // The shell writes its own process number and then replaces itself with sleep by exec, so
        // the number stays that of the child being watched. The newline from echo is cut off.
        const std::string proc =
            "/proc/" + FileText(m_tmp / pidFile).substr(0, FileText(m_tmp / pidFile).find('\n'));
        EXPECT_TRUE(std::filesystem::exists(proc));
        if (byThreadStop) {
            // The last references: the frame thread stops and closes the waits it still has.
            m_runner = nullptr;
            m_op = nullptr;
            m_thread = nullptr;
        } else {
            RecordOfOperation(m_op.get())->Close();
        }
        // A process that has ended but was not waited for keeps its /proc entry, so the entry's
        // disappearance shows that the child was reaped as well as killed.
        EXPECT_TRUE(corefake::WaitFor([&] { return !std::filesystem::exists(proc); })) << proc;
        EXPECT_TRUE(corefake::lines().Has(4, "kill process["));
        // A closed operation takes no further wait, so the next round needs a new one.
        if (!byThreadStop) m_op = NewOperation();
    }
}

TEST(OsCommandInstance, RowForCmd) {
    // Without a place for the result the call is refused, and so it is below when the first
    // object, the command's name, is null.
    EXPECT_EQ(NewCommandInstance(nullptr, IID_IOsCommand, nullptr), E_INVALIDARG);
    IUnknown* none[2] = {nullptr, nullptr};
    void* out = nullptr;
    EXPECT_EQ(NewCommandInstance(none, IID_IOsCommand, &out), E_INVALIDARG);
    vesksdk::CStringSetter other(1, "vim");
    IUnknown* library[2] = {static_cast<IStringSetter*>(&other), nullptr};
    // A name this row does not serve gives S_FALSE instead of an error; only "cmd" creates the
    // runner.
    EXPECT_EQ(NewCommandInstance(library, IID_IOsCommand, &out), S_FALSE);
    vesksdk::CStringSetter cmd(1, "cmd");
    IUnknown* runner[2] = {static_cast<IStringSetter*>(&cmd), nullptr};
    ASSERT_EQ(NewCommandInstance(runner, IID_IVeskMessageEvents, &out), S_OK);
    auto* command = static_cast<IVeskMessageEvents*>(out);
    CInterfaceQIPtr<IOsCommand> face(command);
    EXPECT_TRUE(face);
    // Gives back the reference that came through out; face has its own and keeps the object until
    // the end of the test.
    command->Release();
}

}  // namespace
}  // namespace mabrin
