/*
 * Runs the hosts-file reader and the host zone against a temporary folder and a clock that moves
 * only when a test moves it. Text written to a file goes through ReadHostsFile into tables,
 * ReplaceHosts hands these to the zone, and Add puts timed or fixed answers beside them; Ask looks
 * a name up and flattens the result for comparison. The clock is process-wide state, installed
 * before the zone is made and put back afterwards. The last tests cover how the path text is
 * converted and how an edited file is told from its earlier state.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "dns_host_zone.h"
#include "hosts_file.h"
#include "resolver_tick.h"
#include "tavrin/sdk/interface_ptr.h"
#include "tavrin/sdk/string_pair.h"
#include "tavrin/sdk/string_setter.h"

namespace {

using namespace std::string_literals;
using telvor::CDnsHostZone;
using vesksdk::MakeStringPair;

// Counts milliseconds, while the lifetimes given to Add are in seconds: an answer added at 1000
// with a lifetime of 30 ends at 31000.
std::atomic<uint64_t> g_now{0};
uint64_t FakeTick() noexcept { return g_now.load(); }

// What a look-up answers: the stack's name, then its addresses in the order Pop hands them out.
using Answer = std::vector<std::string>;

// A name without an answer gives nullopt, and the look-up must then leave the out pointer null.
// Popping empties the returned stack but not the zone's entry: the rotation test gets all
// addresses again on its next look-up.
std::optional<Answer> Ask(IDnsHostZone* zone, std::string_view name, uint32_t index) {
    IStringsStack* raw = nullptr;
    const HRESULT hr = zone->Lookup(MakeStringPair(name), index, &raw);
    if (hr == S_FALSE) {
        EXPECT_EQ(raw, nullptr);
        return std::nullopt;
    }
    EXPECT_EQ(hr, S_OK);
    CInterfacePtr<IStringsStack> stack;
    // Attach takes over the reference that Lookup handed out, so it is released once, when stack
    // goes out of scope.
    stack.Attach(raw);
    tagSTRING host{};
    EXPECT_EQ(stack->Get(&host), S_OK);
    Answer out{std::string(vesksdk::ViewOf(host))};
    vesksdk::CStringSetter setter(1);
    while (stack->Pop(&setter) == S_OK) out.push_back(setter.Text());
    return out;
}

// Each test gets its own folder and zone. The zone is a raw pointer holding one reference, which
// TearDown releases.
class HostsZone : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/hosts-zone-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // The fake clock goes in before the zone exists, so the zone never sees real time. The
        // former source is kept for TearDown, since later tests in the process would otherwise run
        // on a stopped clock.
        m_previous = telvor::SetResolverTickSource(&FakeTick);
        g_now = 1000;
        m_zone = CDnsHostZone::New();
        ASSERT_NE(m_zone, nullptr);
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT in SetUp, when there may be no zone yet.
        if (m_zone != nullptr) m_zone->Release();
        telvor::SetResolverTickSource(m_previous);
        std::filesystem::remove_all(m_dir);
    }

    std::string Write(const std::string& text) {
        const std::string path = m_dir + "/hosts";
        // The stream is a temporary, so the text is flushed and the file closed by the end of this
        // statement, before a reader opens the path. Each call replaces the earlier content.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        return path;
    }
    void Load(const std::string& text) {
        telvor::HostTables tables = telvor::ReadHostsFile(Write(text));
        m_zone->ReplaceHosts(tables);
    }
    // A lifetime of 0 or 0xFFFFFFFF makes the answer fixed. With no canonical name, the answer is
    // headed by the name asked for.
    void AddAnswer(std::string_view name, uint32_t index, std::vector<std::string> addresses, uint32_t ttl,
                   std::string_view canonical = {}) {
        // These descriptors point into the strings of addresses, which therefore have to live
        // until Add returns.
        std::vector<tagSTRING> texts;
        for (const std::string& a : addresses) texts.push_back(MakeStringPair(a));
        ASSERT_EQ(m_zone->Add(MakeStringPair(name), index, MakeStringPair(canonical), texts.data(),
                              static_cast<uint32_t>(texts.size()), ttl),
                  S_OK);
    }
    std::optional<Answer> Ask(std::string_view name, uint32_t index = 0) {
        // The member hides the free function of the same name, so the call needs the global
        // qualifier to compile.
        return ::Ask(m_zone, name, index);
    }

    std::string m_dir;
    telvor::TickSource m_previous = nullptr;
    CDnsHostZone* m_zone = nullptr;
};

TEST_F(HostsZone, ReaderKeepsTheFirstValidLineOfEachNameAndTheDefaults) {
    std::string longNames;  // far past the old 1022-byte read, so its tail would have been a line of its own
    // Ten names of 3 characters, ninety of 4 and two hundred of 5, spaces included, come to 1390
    // characters.
    for (int i = 0; i < 300; ++i) longNames += " n" + std::to_string(i);
    // Each name carries the line's length at that moment. The address has 8 characters, so the
    // first name is h8; it lies before the cut and must still be found.
    std::string hugeLine = "10.0.0.5";  // past 64 KiB: the rest of it is dropped, the next line still read
    while (hugeLine.size() < 70 * 1024) hugeLine += " h" + std::to_string(hugeLine.size());
    // The s suffix keeps the bytes behind the embedded NUL, which a plain C string would lose. The
    // text appended after hugeLine continues that same line, so "tail" lies in the part that is
    // dropped.
    Load(
        "10.0.0.1 Alpha\tbeta # gamma\n"
        "10.0.0.2 alpha\n"
        "fe80::1%lo linklocal\n"
        "192.168.1.5 localhost\n"
        "10.0.0.3" +
        longNames +
        "\n"
        "10.0.0.300 badv4\n"
        "not-an-address badtext\n"
        "10.0.0.1:80 badport\n"
        "10.0.0.4 crlf\r\n"
        "10.0.0.6 nul\0ignored\n"s
        "onetoken\n" +
        hugeLine +
        " 10.9.9.9 tail\n"
        "10.0.0.7 after\n");
    struct Case {
        const char* name;
        uint32_t index;
        std::optional<Answer> answer;
    };
    // Index 0 is the IPv4 table and 1 the IPv6 one. An answer is headed by the first name of its
    // line, so beta answers as alpha. The file's IPv4 line for localhost replaces that default but
    // leaves the IPv6 one standing. The address of badport has a colon, as IPv6 texts do, so it is
    // asked for under index 1.
    const Case cases[] = {
        {"alpha", 0, Answer{"alpha", "10.0.0.1"}},
        {"beta", 0, Answer{"alpha", "10.0.0.1"}},
        {"Alpha", 0, std::nullopt},  // names are kept lowered; callers lower theirs
        {"gamma", 0, std::nullopt},
        {"linklocal", 1, Answer{"linklocal", "fe80::1%lo"}},
        {"linklocal", 0, std::nullopt},
        {"localhost", 0, Answer{"localhost", "192.168.1.5"}},
        {"localhost.localdomain", 0, Answer{"localhost.localdomain", "127.0.0.1"}},
        {"localhost", 1, Answer{"localhost", "::1"}},
        {"n0", 0, Answer{"n0", "10.0.0.3"}},
        {"n150", 0, Answer{"n0", "10.0.0.3"}},
        {"n299", 0, Answer{"n0", "10.0.0.3"}},
        {"badv4", 0, std::nullopt},
        {"badtext", 0, std::nullopt},
        {"badport", 1, std::nullopt},
        {"crlf", 0, Answer{"crlf", "10.0.0.4"}},
        {"nul", 0, Answer{"nul", "10.0.0.6"}},
        {"ignored", 0, std::nullopt},
        {"onetoken", 0, std::nullopt},
        {"h8", 0, Answer{"h8", "10.0.0.5"}},
        {"tail", 0, std::nullopt},
        {"after", 0, Answer{"after", "10.0.0.7"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Ask(c.name, c.index), c.answer) << c.name << "/" << c.index;
}

TEST_F(HostsZone, MissingOrNoFileGivesTheFourDefaultsOnly) {
    // An absent file and an empty path are both no error: they give the two localhost names in
    // each family.
    for (const std::string& path : {m_dir + "/absent", std::string()}) {
        telvor::HostTables tables = telvor::ReadHostsFile(path);
        EXPECT_EQ(tables.byIndex[0].size(), 2u);
        EXPECT_EQ(tables.byIndex[1].size(), 2u);
        m_zone->ReplaceHosts(tables);
        EXPECT_EQ(Ask("localhost.localdomain", 1), (Answer{"localhost.localdomain", "::1"}));
        EXPECT_EQ(Ask("localhost", 0), (Answer{"localhost", "127.0.0.1"}));
    }
}

// A FIFO given as the hosts file is passed over at once (the defaults only), never waited on for a writer.
TEST_F(HostsZone, AFifoAsHostsFileGivesTheDefaultsAtOnce) {
    const std::string fifo = m_dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read runs on its own thread because opening a FIFO for reading normally blocks until a
    // writer comes. The path is captured by value, so the thread has its own copy.
    std::future<size_t> read = std::async(std::launch::async, [fifo] {
        const telvor::HostTables tables = telvor::ReadHostsFile(fifo);
        return tables.byIndex[0].size() + tables.byIndex[1].size();
    });
    const bool finished = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Unblock a reader stuck in open so that the test ends either way.
    for (int i = 0; !finished && i < 200; ++i) {
        if (read.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
        // With O_NONBLOCK this open fails at once when no reader is waiting, so the test cannot
        // block here itself. Opening and closing the write end lets a stuck reader go on to the
        // end of the file. Without that, get and the future's destructor would wait for ever.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) close(writer);
    }
    EXPECT_TRUE(finished) << "a FIFO held the hosts reader";
    // Two defaults in each of the two families.
    EXPECT_EQ(read.get(), 4u);
}

TEST_F(HostsZone, AnswersRotateAndCanonicalNamesStay) {
    AddAnswer("multi", 0, {"a", "b", "c"}, 30, "canon.example");
    // Each look-up moves the first address to the end for the next one, so three addresses are
    // back in their first order at the fourth look-up. The canonical name takes no part in this.
    EXPECT_EQ(Ask("multi"), (Answer{"canon.example", "a", "b", "c"}));
    EXPECT_EQ(Ask("multi"), (Answer{"canon.example", "b", "c", "a"}));
    EXPECT_EQ(Ask("multi"), (Answer{"canon.example", "c", "a", "b"}));
    EXPECT_EQ(Ask("multi"), (Answer{"canon.example", "a", "b", "c"}));
    EXPECT_EQ(Ask("multi", 1), std::nullopt);  // each family has its own tables
    AddAnswer("v6", 1, {"::2"}, 0);
    EXPECT_EQ(Ask("v6", 1), (Answer{"v6", "::2"}));
    EXPECT_EQ(Ask("v6", 0), std::nullopt);

    IStringsStack* stack = nullptr;
    EXPECT_EQ(m_zone->Lookup(MakeStringPair("multi"), 0, nullptr), E_INVALIDARG);
    // Refused are a count without an address array and, below, an array with a count of zero. The
    // final look-up shows that neither call left an entry behind.
    EXPECT_EQ(m_zone->Add(MakeStringPair("x"), 0, MakeStringPair(""), nullptr, 1, 30), E_INVALIDARG);
    const tagSTRING one = MakeStringPair("1.2.3.4");
    EXPECT_EQ(m_zone->Add(MakeStringPair("x"), 0, MakeStringPair(""), &one, 0, 30), E_INVALIDARG);
    EXPECT_EQ(m_zone->Lookup(MakeStringPair("x"), 0, &stack), S_FALSE);
}

TEST_F(HostsZone, CachedAnswersExpireByTheInjectedClockAndFixedOnesNever) {
    AddAnswer("fixed0", 0, {"1.1.1.1"}, 0);
    AddAnswer("fixedmax", 0, {"2.2.2.2"}, 0xFFFFFFFF);
    AddAnswer("short", 0, {"3.3.3.3"}, 30);
    AddAnswer("renewed", 0, {"4.4.4.4"}, 30);
    AddAnswer("renewed", 0, {"5.5.5.5"}, 60);  // replaces the answer and its expiry
    // The clock goes from 1000 to 30999, the last millisecond of the 30-second answer. One more
    // reaches 31000, and an answer is already gone at the exact moment of its expiry.
    g_now += 29999;
    EXPECT_TRUE(Ask("short").has_value());
    g_now += 1;
    EXPECT_EQ(Ask("short"), std::nullopt);
    EXPECT_EQ(Ask("renewed"), (Answer{"renewed", "5.5.5.5"}));
    // Now at 61000, where the 60 seconds of the second Add end. Had the first expiry been kept,
    // the look-up before this would have failed.
    g_now += 30000;
    EXPECT_EQ(Ask("renewed"), std::nullopt);
    // About 31 years in milliseconds, far beyond what a long but finite lifetime in place of
    // "fixed" would be likely to survive.
    g_now += 1000ull * 1000 * 1000 * 1000;
    EXPECT_TRUE(Ask("fixed0").has_value());
    EXPECT_TRUE(Ask("fixedmax").has_value());
}

TEST_F(HostsZone, NoExpiryWrapsAtThirtyTwoBits) {
    g_now = 0xFFFFFFFFull - 10000;  // a 32-bit millisecond count would wrap within this answer's life
    AddAnswer("late", 0, {"6.6.6.6"}, 30);
    // The answer was added at 4294957295 and ends at 4294987295, past 2 to the 32nd. Cut to 32
    // bits, that expiry would be 19999 and the answer would already look stale here.
    g_now += 29999;
    EXPECT_TRUE(Ask("late").has_value());
    g_now += 1;
    EXPECT_EQ(Ask("late"), std::nullopt);
}

TEST_F(HostsZone, ClearEmptiesTheCacheOnly) {
    Load("10.0.0.9 fromfile\n");
    // Clear tells by its result whether it removed something; entries from the hosts file do not
    // count.
    EXPECT_EQ(m_zone->Clear(0), S_FALSE);
    AddAnswer("fixed", 0, {"7.7.7.7"}, 0);
    EXPECT_EQ(m_zone->Clear(0), S_FALSE);  // a fixed answer is no cache entry
    AddAnswer("cached", 0, {"10.8.4.4"}, 30);
    AddAnswer("cached6", 1, {"::3"}, 30);
    // The argument picks the family, so the IPv6 answer survives clearing index 0.
    EXPECT_EQ(m_zone->Clear(0), S_OK);
    EXPECT_EQ(Ask("cached"), std::nullopt);
    EXPECT_TRUE(Ask("cached6", 1).has_value());
    EXPECT_TRUE(Ask("fixed").has_value());
    EXPECT_TRUE(Ask("fromfile").has_value());
    EXPECT_EQ(m_zone->Clear(0), S_FALSE);
}

// A detector that takes every text for Western European (1252) with the given confidence.
class CWesternDetector final
    : public vesksdk::CComObject<CWesternDetector, vesksdk::CSingleThreadModelObject, IMultiLanguage2> {
public:
    // The object lives on the stack. The reference it takes on itself keeps the count from
    // reaching zero, and the object from being deleted, when a user releases its own.
    explicit CWesternDetector(int32_t confidence) : m_confidence(confidence) { AddRef(); }
    HRESULT DetectInputCodepage(uint32_t, uint32_t, char*, int32_t*, DetectEncodingInfo* results,
                                int32_t* count) noexcept override {
        // The fields are language, code page, share of the text in percent and confidence; exactly
        // one candidate is reported.
        results[0] = {0, 1252, 100, m_confidence};
        *count = 1;
        return S_OK;
    }

private:
    int32_t m_confidence;
};

TEST_F(HostsZone, HostsPathTextIsConvertedFromItsDetectedCodePage) {
    // Byte E9 is é in code page 1252 and is not valid UTF-8 before an "s". Converted, it becomes
    // the two bytes C3 A9.
    const tagSTRING latin1 = MakeStringPair("/tmp/h\xe9sts");
    CWesternDetector sure(90);
    EXPECT_EQ(telvor::HostsPathOf(&latin1, &sure), "/tmp/h\xc3\xa9sts");
    CWesternDetector unsure(40);  // an undetected text stays as it is
    EXPECT_EQ(telvor::HostsPathOf(&latin1, &unsure), "/tmp/h\xe9sts");
}

TEST_F(HostsZone, HostsPathAndStamp) {
    // No text at all means the system's file, while an empty text stays empty, which the reader
    // takes as no file.
    EXPECT_EQ(telvor::HostsPathOf(nullptr, nullptr), "/etc/hosts");
    const tagSTRING empty = MakeStringPair("");
    EXPECT_EQ(telvor::HostsPathOf(&empty, nullptr), "");
    const tagSTRING plain = MakeStringPair("/tmp/h\xc3\xa9sts");
    EXPECT_EQ(telvor::HostsPathOf(&plain, nullptr), "/tmp/h\xc3\xa9sts");  // UTF-8 stays

    // Two edits within one second differ by their nanoseconds.
    const std::string path = Write("10.0.0.1 a\n");
    uint64_t first = 0;
    uint64_t second = 0;
    // The two entries are access and modification time, each in seconds and nanoseconds. Setting
    // them explicitly makes the test independent of the file system's clock steps.
    const timespec t1[2] = {{1000, 1}, {1000, 1}};
    const timespec t2[2] = {{1000, 2}, {1000, 2}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t1, 0), 0);
    ASSERT_TRUE(telvor::HostsFileStamp(path, &first));
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t2, 0), 0);
    ASSERT_TRUE(telvor::HostsFileStamp(path, &second));
    EXPECT_NE(first, second);
    // A missing file and an empty path have no stamp, which the return value tells.
    EXPECT_FALSE(telvor::HostsFileStamp(m_dir + "/absent", &first));
    EXPECT_FALSE(telvor::HostsFileStamp("", &first));
}

}  // namespace
