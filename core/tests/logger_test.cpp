// The logger factory and its loggers: levels, the transmitted line, the dump and the log4cplus path.
#include <gtest/gtest.h>
#include <log4cplus/appender.h>
#include <log4cplus/configurator.h>
#include <log4cplus/hierarchy.h>
#include <log4cplus/initializer.h>
#include <log4cplus/logger.h>
#include <log4cplus/spi/loggingevent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log/vesk_logger_factory.h"
#include "pal/debug.h"
#include "startup_test_support.h"

namespace {

using namespace startup_test;

// log4cplus configured from a properties text, as a host's prop.txt would.
void ConfigureLog4cplus(const TempDir& dir, const std::string& properties) {
    log4cplus::initialize();
    const std::string path = dir / "prop.txt";
    WriteFile(path, properties);
    // The reset drops appenders and levels of an earlier configuration, so a test may call this
    // several times and only the last text counts. The file has to be written by then, because
    // doConfigure reads it from disk.
    log4cplus::Logger::getDefaultHierarchy().resetConfiguration();
    log4cplus::PropertyConfigurator::doConfigure(path);
}

// The pattern puts logger name, level, file, line and message between bars, so a test can search
// for a whole record such as "Foo|INFO|a.cpp|12|notice". Changing the pattern breaks those
// searches.
std::string FileAppenderProps(const TempDir& dir, const char* rootLevel = "TRACE") {
    return std::string("log4cplus.rootLogger=") + rootLevel +
           ", F\n"
           "log4cplus.appender.F=log4cplus::FileAppender\n"
           "log4cplus.appender.F.File=" +
           (dir / "out.log") +
           "\n"
           "log4cplus.appender.F.layout=log4cplus::PatternLayout\n"
           "log4cplus.appender.F.layout.ConversionPattern=%c|%p|%F|%L|%m%n\n";
}

class LoggerTest : public ::testing::Test {
protected:
    // A fresh factory has no transmit, so lines go to log4cplus until a test calls SetTransmit.
    // The logger belongs to module "mabrin", the name the level switches are tested with.
    void SetUp() override {
        factory = Make<mabrin::CVeskLoggerFactory, IVeskLoggerFactory>();
        logger = NewLogger("mabrin", "Foo");
    }
    // The log4cplus hierarchy is shared by the whole process. Resetting it here takes the file
    // appender out before the fixture's members, the temporary directory among them, are
    // destroyed.
    void TearDown() override { log4cplus::Logger::getDefaultHierarchy().resetConfiguration(); }

    CInterfacePtr<IVeskLogger> NewLogger(const char* module, const char* name) {
        CInterfacePtr<IVeskLogger> made;
        EXPECT_EQ(factory->CreateLogger(Str(module), Str(name), made.put()), 0);
        return made;
    }
    // Installing the capture replaces the log4cplus path, so a test that uses it needs no
    // properties file. The caller keeps the returned pointer to read the lines afterwards.
    CInterfacePtr<CCaptureTransmit> Capture() {
        auto capture = Make<CCaptureTransmit, IDataTransmit>();
        EXPECT_EQ(factory->SetTransmit(static_cast<IDataTransmit*>(capture.get())), 0);
        return capture;
    }

    TempDir dir;
    CInterfacePtr<mabrin::CVeskLoggerFactory> factory;
    CInterfacePtr<IVeskLogger> logger;
};

// IsEnabled answers 0 for on and 1 for off. Levels run from 1 to 7: 0 and 8 are outside and count
// as off, and 6 and 7 stay on even with the root logger at OFF.
TEST_F(LoggerTest, LevelsAndModuleSwitchMatchedByCharacters) {
    ConfigureLog4cplus(dir, "log4cplus.rootLogger=OFF\n");
    EXPECT_EQ(logger->IsEnabled(0), 1);
    EXPECT_EQ(logger->IsEnabled(8), 1);
    for (uint32_t level = 1; level <= 5; ++level) EXPECT_EQ(logger->IsEnabled(level), 1) << level;
    EXPECT_EQ(logger->IsEnabled(6), 0);
    EXPECT_EQ(logger->IsEnabled(7), 0);

    ConfigureLog4cplus(dir, "log4cplus.rootLogger=TRACE\n");
    for (uint32_t level = 1; level <= 7; ++level) EXPECT_EQ(logger->IsEnabled(level), 0) << level;

    // Another buffer with the same characters, and a length that stops before a trailing byte.
    const std::string tag = "mabrinX";
    // The second argument 0 turns levels 1 to 5 of this module off although the root is at TRACE,
    // while 6 stays on. Module "telvor" is not affected, and the later call with 1 turns "mabrin"
    // on again.
    EXPECT_EQ(factory->SetLevel({6, tag.data()}, 0), 0);
    for (uint32_t level = 1; level <= 5; ++level) EXPECT_EQ(logger->IsEnabled(level), 1) << level;
    EXPECT_EQ(logger->IsEnabled(6), 0);
    auto other = NewLogger("telvor", "Foo");
    EXPECT_EQ(other->IsEnabled(3), 0);
    EXPECT_EQ(factory->SetLevel(Str("mabrin"), 1), 0);
    EXPECT_EQ(logger->IsEnabled(3), 0);

    // The module is on again here, so the answer 1 comes from the level being outside 1 to 7. It
    // is a success code, not a failing HRESULT.
    EXPECT_EQ(logger->Write(0, Str("f"), 1, Str("x")), 1);
    EXPECT_EQ(logger->Write(8, Str("f"), 1, Str("x")), 1);
    EXPECT_EQ(logger->WriteEx(8, Str("n"), Str("x")), 1);
}

// Keeps the line and level of every event it is given.
class CaptureAppender : public log4cplus::Appender {
public:
    // log4cplus requires the most derived appender to call destructorImpl itself: it calls the
    // virtual close(), which must happen while this class is still whole.
    ~CaptureAppender() override { destructorImpl(); }
    void close() override {}
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
        events.emplace_back(event.getLine(), event.getLogLevel());
    }
    std::vector<std::pair<int, int>> events;
};

TEST_F(LoggerTest, Log4cplusPathKeepsLevelsFileAndLine) {
    ConfigureLog4cplus(dir, FileAppenderProps(dir));
    // The shared pointer built on the next line owns the appender; the raw pointer only reads its
    // events and stays valid until the hierarchy is reset. It has to be added after
    // ConfigureLog4cplus, whose reset would remove it.
    auto* capture = new CaptureAppender;
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(capture));
    EXPECT_EQ(logger->Write(7, Str("a.cpp"), 12, Str("notice")), 0);
    EXPECT_EQ(logger->Write(5, Str("b.cpp"), 34, Str("bad\nline")), 0);
    // WriteEx takes a name and data but no file or line, so the record has an empty file field and
    // line -1. The two bytes of "AB" appear below the name as the hex pairs 41 and 42.
    EXPECT_EQ(logger->WriteEx(3, Str("dump"), Str("AB")), 0);
    const std::string log = ReadFile(dir / "out.log");
    EXPECT_NE(log.find("Foo|INFO|a.cpp|12|notice\n"), std::string::npos) << log;
    // The newline inside the message becomes a dot, so one Write cannot look like two records in
    // the file.
    EXPECT_NE(log.find("Foo|ERROR|b.cpp|34|bad.line\n"), std::string::npos) << log;
    // The layout prints no line for -1; the event itself carries it.
    EXPECT_NE(log.find("Foo|INFO|||dump\n\t41 42 "), std::string::npos) << log;
    ASSERT_EQ(capture->events.size(), 3u);
    EXPECT_EQ(capture->events[2].first, -1);
    // Level 7 has no counterpart of its own in log4cplus: it arrives with 20000, the value that
    // prints as INFO, just as level 3 does.
    EXPECT_EQ(capture->events[0], std::make_pair(12, 20000));
}

TEST_F(LoggerTest, TransmittedLineLayout) {
    auto capture = Capture();
    EXPECT_EQ(logger->Write(3, Str("Foo"), 42, Str("x")), 0);
    // Unterminated record with bytes that would forge a line; a NUL inside the length ends the text.
    auto raw = std::make_unique<char[]>(8);
    // The bytes are a, newline, b, 0x01, tab, c, NUL and z. Newline and 0x01 turn into dots, the
    // tab stays and the text stops at the NUL, which gives "a.b.\tc" without the z. The block has
    // exactly eight bytes, so AddressSanitizer would report a read past the length.
    std::memcpy(raw.get(), "a\nb\x01\tc\0z", 8);
    EXPECT_EQ(logger->Write(4, Str("F"), 12345, {8, raw.get()}), 0);
    auto partial = std::make_unique<char[]>(3);
    std::memcpy(partial.get(), "abc", 3);
    // File name "a" and message "bc" lie side by side in one three-byte block without a NUL
    // between or after them, so only the two lengths keep them apart.
    EXPECT_EQ(logger->Write(5, {1, partial.get()}, 1, {2, partial.get() + 1}), 0);

    const auto texts = capture->Texts();
    ASSERT_EQ(texts.size(), 3u);
    const std::string tid = std::to_string(gettid());
    // A line holds the date with milliseconds, the id of the writing thread, a level letter, the
    // file, the line number and the text. The number is right-aligned in four places: 42 gets two
    // spaces and 1 gets three, while 12345 is wider and is printed in full.
    const std::regex shape(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d,\d{3} )" + tid + R"( I Foo\[  42\] x\n$)");
    EXPECT_TRUE(std::regex_match(texts[0], shape)) << texts[0];
    EXPECT_EQ(texts[1].substr(texts[1].find(" W ")), " W F[12345] a.b.\tc\n");
    EXPECT_EQ(texts[2].substr(texts[2].find(" E ")), " E a[   1] bc\n");
}

TEST_F(LoggerTest, DumpOfSeventeenBytes) {
    auto capture = Capture();
    const std::string data =
        "0123456789ABCDE\x1F"
        "Z";
    ASSERT_EQ(data.size(), 17u);
    EXPECT_EQ(logger->WriteEx(2, Str("name\r"), Str(data)), 0);
    const auto texts = capture->Texts();
    ASSERT_EQ(texts.size(), 1u);
    // A row shows 16 bytes, so the seventeenth gets a row of its own. Its 15 missing bytes are
    // filled with 15 * 3 = 45 spaces in the hex part and 15 in the text part, which keeps the
    // columns aligned. The control bytes 0x1F and "\r" show as dots, and an empty line ends the
    // dump.
    const std::string expected =
        " D name.\n"
        "\t30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 1F  0123456789ABCDE.\n"
        "\t5A " +
        std::string(45, ' ') + " Z" + std::string(15, ' ') + "\n\n";
    EXPECT_EQ(texts[0].substr(texts[0].find(" D ")), expected);
}

// A sink that is also a console gets a separate "\r\n" after every line.
class CConsoleSink
    : public vesksdk::CComObject<CConsoleSink, vesksdk::CMultiThreadModelObject, IDataTransmit, IConsole> {
public:
    HRESULT Transmit(IUnknown* object, const void*, uint64_t) noexcept override {
        texts.push_back(TextOf(object));
        return 0;
    }
    // The remaining console methods exist because the interface demands them; they answer
    // E_NOTIMPL and record nothing.
    HRESULT Register(IUnknown*, tagSTRING) noexcept override { return E_NOTIMPL; }
    HRESULT Unregister(IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT Notify(tagSTRING, uint32_t, uint64_t, uint64_t, IUnknown*) noexcept override { return E_NOTIMPL; }
    HRESULT AllocWindow(ITavrinThread*, tagSTRING, uint32_t, IUnknown*) noexcept override {
        return E_NOTIMPL;
    }
    // Print shares the list with Transmit, so the test sees the output in order whichever of the
    // two the logger calls.
    HRESULT Print(IUnknown* object, const void* data, uint64_t length) noexcept override {
        return Transmit(object, data, length);
    }
    std::vector<std::string> texts;
};

// The local date and time of now, as a line shows it.
// The precise clock the lines use: time() reads a coarse clock that may lag it by a tick.
std::string DateText() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t now = ts.tv_sec;
    tm local{};
    // Several test threads call this at once, and localtime_r fills the caller's own tm where
    // localtime would share a static one.
    localtime_r(&now, &local);
    char text[32];
    // strftime returns the number of characters written, 10 + 1 + 8 = 19, which fits in the 32 and
    // gives the string its length.
    return std::string(text, strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local));
}

TEST_F(LoggerTest, EachLineCarriesItsOwnThreadAndTheCurrentSecond) {
    auto capture = Capture();
    constexpr int kThreads = 3;
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> expected(kThreads);  // per thread: "<date>|<date after>|<tid>"
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. Each thread
        // appends only to its own element of expected, whose outer size is already fixed, so no
        // lock is needed.
        threads.emplace_back([&, t] {
            // Two lines per thread a second boundary apart: the second must not reuse the first one's date.
            for (int line = 0; line < 2; ++line) {
                if (line == 1) {
                    const std::string first = DateText();
                    while (DateText() == first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                // The second may change while Write runs, so the date is taken before and after it
                // and the check accepts either.
                const std::string before = DateText();
                logger->Write(3, Str("t.cpp"), static_cast<uint32_t>(t * 10 + line), Str("x"));
                expected[t].push_back(before + "|" + DateText() + "|" + std::to_string(gettid()));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto texts = capture->Texts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(kThreads * 2));
    const std::regex shape(R"(^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d),\d{3} (\d+) I t\.cpp\[ *(\d+)\] x\n$)");
    for (const auto& text : texts) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, shape)) << text;
        const int number = std::stoi(match[3].str());
        const std::string& want = expected[number / 10][number % 10];
        const std::string date = match[1].str();
        EXPECT_TRUE(want.starts_with(date + "|") || want.find("|" + date + "|") != std::string::npos)
            << text << " expected one of " << want;
        EXPECT_TRUE(want.ends_with("|" + match[2].str())) << text << " expected the id of " << want;
    }
}

TEST_F(LoggerTest, ConsoleTransmitGetsItsOwnLineEnd) {
    auto console = Make<CConsoleSink, IDataTransmit>();
    EXPECT_EQ(factory->SetTransmit(static_cast<IDataTransmit*>(console.get())), 0);
    EXPECT_EQ(logger->Write(7, Str("c"), 1, Str("hello")), 0);
    // One Write causes two transmits, the line with its own "\n" and then the "\r\n" as a separate
    // text.
    ASSERT_EQ(console->texts.size(), 2u);
    EXPECT_NE(console->texts[0].find(" N c[   1] hello\n"), std::string::npos);
    EXPECT_EQ(console->texts[1], "\r\n");

    // Dropping the transmit sends lines back to log4cplus.
    ConfigureLog4cplus(dir, FileAppenderProps(dir));
    EXPECT_EQ(factory->SetTransmit(nullptr), 0);
    EXPECT_EQ(logger->Write(3, Str("c"), 2, Str("back")), 0);
    // The count staying at 2 shows that the console is no longer called; finding the text in the
    // file alone would not rule out that both received it.
    EXPECT_EQ(console->texts.size(), 2u);
    EXPECT_NE(ReadFile(dir / "out.log").find("back"), std::string::npos);
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
    auto capture = Capture();
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Digit and letter belong together: thread 3 writes "thread 3" followed by forty times
            // "d". A text mixed from two threads breaks either the run of equal letters or this
            // pairing.
            const std::string text = "thread " + std::to_string(t) + std::string(40, 'a' + t);
            for (int i = 0; i < kLines; ++i) logger->Write(3, Str("m.cpp"), i, Str(text));
        });
    }
    for (auto& thread : threads) thread.join();
    const auto texts = capture->Texts();
    ASSERT_EQ(texts.size(), static_cast<size_t>(kThreads * kLines));
    // The group takes one letter and \2{39} the same letter 39 times more, which makes the forty.
    // [^\n]+ keeps the whole header on the same line.
    const std::regex shape(R"(^[^\n]+ I m\.cpp\[ *\d+\] thread (\d)([a-h])\2{39}\n$)");
    for (const auto& text : texts) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(text, match, shape)) << text;
        EXPECT_EQ(match[2].str()[0], 'a' + std::stoi(match[1].str()));
    }
}

// A transmit that logs through the same logger: the inner line must not come back to it.
class CLoggingTransmit
    : public vesksdk::CComObject<CLoggingTransmit, vesksdk::CMultiThreadModelObject, IDataTransmit> {
public:
    HRESULT Transmit(IUnknown*, const void*, uint64_t) noexcept override {
        ++calls;
        if (logger) logger->Write(3, Str("inner"), 1, Str("from transmit"));
        return 0;
    }
    // This holds no reference. The test points it at the fixture's logger, which outlives the test
    // body, before it installs the transmit.
    IVeskLogger* logger = nullptr;
    std::atomic<int> calls{0};
};

TEST_F(LoggerTest, TransmitThatLogsDoesNotRecurse) {
    ConfigureLog4cplus(dir, FileAppenderProps(dir));
    auto transmit = Make<CLoggingTransmit, IDataTransmit>();
    transmit->logger = logger.get();
    EXPECT_EQ(factory->SetTransmit(static_cast<IDataTransmit*>(transmit.get())), 0);
    EXPECT_EQ(logger->Write(3, Str("outer"), 1, Str("line")), 0);
    // Two lines were written but only the outer one arrived here; the inner one, written during
    // the transmit, went to log4cplus and is looked up in the file.
    EXPECT_EQ(transmit->calls.load(), 1);
    EXPECT_NE(ReadFile(dir / "out.log").find("inner|1|from transmit"), std::string::npos);
    EXPECT_EQ(factory->SetTransmit(nullptr), 0);
}

// The sink below is a lambda without captures, so it reaches the test's vector through this
// pointer. It is set before the sink is installed and cleared after the previous one is back,
// since a line in between would go through null.
std::vector<std::string>* g_debugLines = nullptr;

TEST_F(LoggerTest, DefaultTransmitIsTheDebuggerOutput) {
    std::vector<std::string> lines;
    g_debugLines = &lines;
    const auto previous = pal::SetDebugOutputSink([](const char* text) { g_debugLines->push_back(text); });
    // The value 1 is a marker and not an object: it selects the pal debug output and must not be
    // used as a pointer.
    EXPECT_EQ(factory->SetTransmit(reinterpret_cast<IUnknown*>(1)), 0);
    EXPECT_EQ(logger->Write(6, Str("d.cpp"), 7, Str("to the debugger")), 0);
    EXPECT_EQ(factory->SetTransmit(nullptr), 0);
    pal::SetDebugOutputSink(previous);
    g_debugLines = nullptr;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].find(" F ")), " F d.cpp[   7] to the debugger\n");
}

TEST_F(LoggerTest, TransmitMustBeADataTransmit) {
    auto notATransmit = Make<mabrin::CVeskLoggerFactory, IVeskLoggerFactory>();
    // A real object without IDataTransmit is refused with E_NOINTERFACE, so SetTransmit has to
    // query for the interface and not rely on the pointer it is given.
    EXPECT_EQ(factory->SetTransmit(static_cast<IVeskLoggerFactory*>(notATransmit.get())), E_NOINTERFACE);
    EXPECT_EQ(factory->CreateLogger(Str("m"), Str("n"), nullptr), E_INVALIDARG);
}

}  // namespace
