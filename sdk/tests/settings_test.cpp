/*
 * Drives CSetting through real files in a temporary folder made anew for each fixture test, and
 * checks the ParseArgv text parser on its own. The usual path is to write or set entries, call
 * Load, Save or Export, then read the result back through Value, a second CSetting or the raw
 * bytes. Keys join section and name with an underscore, so net_iaf is iaf under [net], and names
 * without one belong to [global]. Other tests cover refused input, running time, files that are
 * not regular, and use from several threads.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/sdk/argv.h"
#include "tavrin/sdk/keyval_setter.h"
#include "tavrin/sdk/message_events.h"
#include "tavrin/sdk/setting.h"
#include "tavrin/sdk/string_setter.h"

namespace {

using namespace vesksdk;
namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "settings.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // One level down, so that what a bad name could reach above the folder is still the test's own.
        m_root = pattern;
        m_folder = m_root + "/settings";
        ASSERT_TRUE(fs::create_directory(m_folder));
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    std::string Path(const char* name) const { return m_folder + "/" + name; }
    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::string Value(CSetting& setting, const std::string& key, uint32_t index = 0) {
        std::string out;
        CStringSetterRef value(1, &out);
        return setting.Get(MakeStringPair(key), index, 0, &value) == S_OK ? out : "<none>";
    }

    std::string m_root;
    std::string m_folder;
};

TEST_F(SettingsTest, LoadsEveryKeyOfAHandWrittenFile) {
    std::string big;
    for (int i = 0; i < 500; ++i)
        big += "key" + std::to_string(i) + "=value number " + std::to_string(i) + "\r\n";
    ASSERT_GT(big.size(), 10000u);
    // The file mixes CRLF, lone CR and lone LF endings, opens with a UTF-8 byte order mark, and
    // repeats [net] and [global] in other letter cases.
    WriteFile(Path("config.ini"),
              "\xEF\xBB\xBF[global]\r\n"
              "# a comment\r\n"
              "a = 1 \r\n"
              ";sysroot=/opt/x\r\n"
              "empty=\r\n"
              "=nameless\r\n"
              "url=http://h/?q=1\r\n"
              "quoted=\"two words\"\r\n"
              "[net]\riaf=2\r"  // lone CR ends lines too
              "[big]\n" +
                  big + "[NET]\nextra=3\n[Global]\nb=4\n");
    CSetting setting(&m_folder);
    EXPECT_EQ(setting.Load(Path("config.ini")), S_OK);
    // Spaces around the name and the value are trimmed: "a = 1 " is stored as a with 1.
    EXPECT_EQ(Value(setting, "a"), "1");
    // A leading semicolon does not make a comment here: the line is loaded as an entry whose name
    // includes the semicolon.
    EXPECT_EQ(Value(setting, ";sysroot"), "/opt/x");
    EXPECT_EQ(Value(setting, "url"), "http://h/?q=1");  // only the first "=" separates
    EXPECT_EQ(Value(setting, "quoted"), "\"two words\"");
    EXPECT_EQ(Value(setting, "net_iaf"), "2");
    EXPECT_EQ(Value(setting, "net_extra"), "3");  // repeated sections merge, without case
    EXPECT_EQ(Value(setting, "b"), "4");          // [Global] merged into [global]
    EXPECT_EQ(Value(setting, "big_key0"), "value number 0");
    EXPECT_EQ(Value(setting, "big_key499"), "value number 499");  // no section is cut
    // A name with nothing after the "=" yields no entry rather than an empty one.
    EXPECT_EQ(Value(setting, "empty"), "<none>");
    uint32_t count = 0;
    setting.Count(MakeStringPair("# a comment"), &count);
    EXPECT_EQ(count, 0u);

    // Typed accessors: 32-bit numbers, and an empty value erases.
    EXPECT_EQ(setting.SetInt("port", 70000), S_OK);
    EXPECT_EQ(setting.GetInt("port", -1), 70000);
    EXPECT_EQ(setting.GetInt("missing", -1), -1);
    EXPECT_EQ(setting.SetString("port", ""), S_OK);
    EXPECT_EQ(setting.GetString("port", "gone"), "gone");

    // A missing file gives an empty set; duplicate names append in file order.
    CSetting none(&m_folder);
    // S_FALSE sets a missing file apart from a failure, and the same object can load another file
    // afterwards.
    EXPECT_EQ(none.Load(Path("absent.ini")), S_FALSE);
    EXPECT_EQ(none.Count(MakeStringPair("a"), nullptr), S_FALSE);
    // A line ahead of the first section header belongs to no section and is dropped.
    WriteFile(Path("dup.ini"), "before=skipped\n[global]\nd=1\nd=2\n");
    EXPECT_EQ(none.Load(Path("dup.ini")), S_OK);
    EXPECT_EQ(Value(none, "d", 0), "1");
    EXPECT_EQ(Value(none, "d", 1), "2");
    EXPECT_EQ(Value(none, "before"), "<none>");
}

// Save edits the text already on disk instead of starting afresh: comments, blank lines, unknown
// keys, order and CRLF endings stay, and just the lines of stored keys change or are added.
TEST_F(SettingsTest, SaveRewritesOnlyItsOwnLines) {
    const std::string original =
        "; settings of the demo\r\n"
        "[global]\r\n"
        "a=0\r\n"
        ";sysroot=/opt/x\r\n"
        "\r\n"
        "[net]\r\n"
        "# keep me\r\n"
        "iaf = 6\r\n"
        "other=kept\r\n";
    WriteFile(Path("config.ini"), original);
    chmod(Path("config.ini").c_str(), 0640);

    CSetting setting(&m_folder);
    ASSERT_EQ(setting.SetInner(nullptr), S_OK);
    setting.Set(MakeStringPair("a"), 1, MakeValuePair("1"));
    // Matching ignores case, so this replaces iaf under [net]; the saved line takes the new
    // spelling, IAF=2, and the header keeps its own.
    setting.Set(MakeStringPair("NET_IAF"), 1, MakeValuePair("2"));
    setting.Set(MakeStringPair("net_new"), 1, MakeValuePair("n"));
    // Both values are set under one key, but the file gets a single line with the last of them.
    setting.Set(MakeStringPair("multi"), 1, MakeValuePair("first"));
    setting.Set(MakeStringPair("multi"), 1, MakeValuePair("last"));
    // No [dns] section exists yet, so one is added at the end of the file. multi and new go to the
    // end of their existing sections, multi ahead of the blank line.
    setting.Set(MakeStringPair("dns_url"), 1, MakeValuePair("udp://1.1.1.1"));
    // A name that begins with a semicolon is left out of the saved file; the ;sysroot line stays
    // because it was there before.
    setting.Set(MakeStringPair(";appdata"), 1, MakeValuePair("/never/written"));
    EXPECT_EQ(setting.Save(Path("config.ini")), S_OK);

    EXPECT_EQ(ReadFile(Path("config.ini")),
              "; settings of the demo\r\n"
              "[global]\r\n"
              "a=1\r\n"
              ";sysroot=/opt/x\r\n"
              "multi=last\r\n"
              "\r\n"
              "[net]\r\n"
              "# keep me\r\n"
              "IAF=2\r\n"
              "other=kept\r\n"
              "new=n\r\n"
              "[dns]\r\n"
              "url=udp://1.1.1.1\r\n");
    struct stat st {};
    ASSERT_EQ(stat(Path("config.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // an existing file keeps its mode

    CSetting reloaded(&m_folder);
    EXPECT_EQ(reloaded.Load(Path("config.ini")), S_OK);
    EXPECT_EQ(Value(reloaded, "net_iaf"), "2");
    EXPECT_EQ(Value(reloaded, "a"), "1");
    EXPECT_EQ(Value(reloaded, ";sysroot"), "/opt/x");

    // A new file is private to the user, and nothing but the file is left in the folder.
    EXPECT_EQ(setting.Save(Path("fresh.ini")), S_OK);
    ASSERT_EQ(stat(Path("fresh.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 2);
}

// Save drops each of these entries that would not read back as itself and still answers S_OK, so
// one bad entry does not block the rest.
TEST_F(SettingsTest, SaveRefusesEntriesThatWouldInjectLines) {
    CSetting setting(&m_folder);
    ASSERT_EQ(setting.SetInner(nullptr), S_OK);
    // Written as it is, this value would end the line after 1 and add ;x=1 as an entry under
    // [global].
    setting.Set(MakeStringPair("a"), 1, MakeValuePair("1\n[global]\n;x=1"));
    setting.Set(MakeStringPair("b=c"), 1, MakeValuePair("v"));
    setting.Set(MakeStringPair("[s"), 1, MakeValuePair("v"));
    // This splits at the underscore into section global] and name ;x; the bracket would close the
    // header early. net_ below has a section but an empty name.
    setting.Set(MakeStringPair("global]_;x"), 1, MakeValuePair("1"));
    setting.Set(MakeStringPair("net_"), 1, MakeValuePair("1"));
    setting.Set(MakeStringPair("ok"), 1, MakeValuePair("yes"));
    EXPECT_EQ(setting.Save(Path("config.ini")), S_OK);

    CSetting reloaded(&m_folder);
    EXPECT_EQ(reloaded.Load(Path("config.ini")), S_OK);
    EXPECT_EQ(Value(reloaded, ";x"), "<none>");
    EXPECT_EQ(Value(reloaded, "a"), "<none>");
    EXPECT_EQ(Value(reloaded, "ok"), "yes");
    // A new file gets plain LF endings.
    EXPECT_EQ(ReadFile(Path("config.ini")), "[global]\nok=yes\n");
}

TEST_F(SettingsTest, ExportSavesOnlyPlainNamesInTheFolder) {
    CSetting setting(&m_folder);
    ASSERT_EQ(setting.SetInner(nullptr), S_OK);
    setting.Set(MakeStringPair("a"), 1, MakeValuePair("1"));

    CStringSetter name(1, "cfg.ini");
    EXPECT_EQ(setting.Export(static_cast<IStringSetter*>(&name)), S_OK);
    EXPECT_EQ(ReadFile(Path("cfg.ini")), "[global]\na=1\n");

    // With this folder in place a/b would be a writable path, so the is_empty check below shows
    // the name itself was refused.
    fs::create_directory(Path("a"));
    for (const char* bad : {"", "../x", "a/b", ".", "..", "a\\b"}) {
        CStringSetter target(1, bad);
        EXPECT_EQ(setting.Export(static_cast<IStringSetter*>(&target)), E_INVALIDARG) << bad;
    }
    EXPECT_FALSE(fs::exists(m_folder + "/../x"));
    EXPECT_TRUE(fs::is_empty(Path("a")));

    // Nothing could be written: the answer says so.
    CStringSetter blocked(1, "a");  // a folder of that name is in the way
    EXPECT_EQ(setting.Export(static_cast<IStringSetter*>(&blocked)), E_FAIL);
    // Without a folder even a plain name has nowhere to go, and the answer is E_INVALIDARG rather
    // than E_FAIL.
    CSetting homeless(nullptr);
    ASSERT_EQ(homeless.SetInner(nullptr), S_OK);
    EXPECT_EQ(homeless.Export(static_cast<IStringSetter*>(&name)), E_INVALIDARG);

    // An events sink gets the entries as from the carried set.
    struct Collect : vesk_message_events_base {
        // The two parameters carry the addresses of the name and value strings; their text is
        // copied at once into keys.
        HRESULT OnMessage(uint32_t, uint64_t lparam1, uint64_t lparam2, IUnknown**) noexcept override {
            keys += std::string(ViewOf(*reinterpret_cast<const tagSTRING*>(lparam1))) + "=" +
                    std::string(ViewOf(*reinterpret_cast<const tagSTRING*>(lparam2))) + ";";
            return S_OK;
        }
        std::string keys;
    } collect;
    EXPECT_EQ(ExportKeyvals(&setting, &collect), S_OK);
    EXPECT_EQ(collect.keys, "a=1;");
    EXPECT_EQ(ExportKeyvals(nullptr, &collect), E_INVALIDARG);
}

// Each section header and each saved key finds its place through an index: 80,000 sections load and save in
// far less than the coarse bound (a search of every earlier section per header took minutes).
TEST_F(SettingsTest, EightyThousandSectionsLoadAndSaveInLinearTime) {
    constexpr int kSections = 80000;
    std::string text;
    for (int i = 0; i < kSections; ++i)
        text += "[s" + std::to_string(i) + "]\nk=v" + std::to_string(i) + "\n";
    text += "[S7]\nlate=1\n";  // a repeated section still merges into the first spelling
    WriteFile(Path("many.ini"), text);

    const auto start = std::chrono::steady_clock::now();
    CSetting setting(&m_folder);
    ASSERT_EQ(setting.Load(Path("many.ini")), S_OK);
    EXPECT_EQ(Value(setting, "s0_k"), "v0");
    EXPECT_EQ(Value(setting, "s79999_k"), "v79999");
    EXPECT_EQ(Value(setting, "s7_late"), "1");
    ASSERT_EQ(setting.SetString("s79999_k", "changed"), S_OK);
    ASSERT_EQ(setting.SetString("new_k", "added"), S_OK);
    ASSERT_EQ(setting.Save(Path("many.ini")), S_OK);
    // Coarse enough for a sanitizer build on a loaded machine; the quadratic search needed minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    const std::string saved = ReadFile(Path("many.ini"));
    EXPECT_NE(saved.find("[s79999]\nk=changed\n"), std::string::npos);
    // The merged value goes back into the first section of that name; the repeated section stays as it was.
    EXPECT_NE(saved.find("[s7]\nk=v7\nlate=1\n"), std::string::npos);
    EXPECT_NE(saved.find("[S7]\nlate=1\n"), std::string::npos);
    EXPECT_EQ(saved.substr(saved.size() - 14), "[new]\nk=added\n");
    // The saved file grows by 1 for changed over v79999, 7 for the line late=1 and 14 for the new
    // section.
    EXPECT_EQ(saved.size(), text.size() + 1 + 7 + 14);
}

// A FIFO (or any file that is not regular) is refused without waiting for a writer; a file past the size cap
// is refused with its own code before it is read.
TEST_F(SettingsTest, OnlyRegularFilesUpToTheCapAreRead) {
    const std::string fifo = Path("fifo.ini");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto done = std::make_shared<std::promise<std::pair<HRESULT, HRESULT>>>();
    std::future<std::pair<HRESULT, HRESULT>> result = done->get_future();
    std::thread caller([this, fifo, done] {
        CSetting setting(&m_folder);
        const HRESULT load = setting.Load(fifo);
        setting.SetString("a", "1");
        done->set_value({load, setting.Save(fifo)});
    });
    const bool finished = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Unblock a caller stuck in open so that the test ends either way.
    for (int i = 0; !finished && i < 200; ++i) {
        if (result.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
        // A non-blocking open for writing fails at once while nobody reads the FIFO, and releases
        // a reader that is waiting in open.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) close(writer);
    }
    // Joining before the checks matters: destroying a joinable std::thread ends the whole process.
    caller.join();
    EXPECT_TRUE(finished) << "a FIFO held the settings call";
    const auto [load, save] = result.get();
    EXPECT_EQ(load, E_FAIL);
    EXPECT_EQ(save, E_FAIL);

    const std::string large = Path("large.ini");
    WriteFile(large, "[global]\na=1\n");
    // truncate pads the file with zero bytes, here to one past the cap. At exactly the cap the
    // file loads, and the padding after a=1 does not disturb that entry.
    ASSERT_EQ(truncate(large.c_str(), static_cast<off_t>(kMaxSettingsFileSize) + 1), 0);
    CSetting setting(&m_folder);
    EXPECT_EQ(setting.Load(large), HRESULT{223});
    EXPECT_EQ(Value(setting, "a"), "<none>");
    ASSERT_EQ(truncate(large.c_str(), static_cast<off_t>(kMaxSettingsFileSize)), 0);
    EXPECT_EQ(setting.Load(large), S_OK);
    EXPECT_EQ(Value(setting, "a"), "1");
}

TEST_F(SettingsTest, SharedAcrossThreads) {
    CSetting setting(&m_folder);
    ASSERT_EQ(setting.SetInner(nullptr), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&setting, t] {
            const std::string key = "t" + std::to_string(t);
            for (int i = 0; i < 200; ++i) {
                setting.Set(MakeStringPair(key), 1, MakeValuePair(std::to_string(i)));
                std::string text;
                // Walks the whole set while the other threads add to it.
                SerializeToString(&setting, "=", "\n", &text);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    uint32_t count = 0;
    EXPECT_EQ(setting.Count(MakeStringPair("t3"), &count), S_OK);
    // Each Set with this key appended a value instead of replacing one, hence 200 and not 1; a
    // lost update would lower it.
    EXPECT_EQ(count, 200u);
}

TEST(Argv, ParsesPairsInPlace) {
    // At its exact length, in a buffer with no terminator: ASan reports any read past the end.
    const std::string source = "backlog=64:timeout=5000";
    const auto text = std::make_unique<char[]>(source.size());
    std::memcpy(text.get(), source.data(), source.size());
    ArgvMap map;
    ParseArgv(text.get(), static_cast<uint32_t>(source.size()), '=', ':', &map);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(ViewOf(map["backlog"]), "64");
    const char* timeout = map["timeout"].text;
    // The text backlog=64: takes 11 characters and timeout= another 8, so the value starts at 19.
    EXPECT_EQ(timeout, text.get() + 19);  // points into the text
    EXPECT_EQ(ArgvToInt(map, "backlog", 0), 64);
    EXPECT_EQ(ArgvToInt(map, "timeout", 0), 5000);
    EXPECT_EQ(ArgvToInt(map, "missing", 7), 7);

    // A repeated key keeps its last value. The key runs to the next "=", so x:a is one key, and
    // text without "=" gives no pair.
    const struct {
        const char* text;
        std::vector<std::pair<std::string, std::string>> pairs;
    } cases[] = {
        {"a=1:a=2", {{"a", "2"}}},
        {"", {}},
        {"x:a=1", {{"x:a", "1"}}},
        {"noseparator", {}},
        {"a=:b=2", {{"a", ""}, {"b", "2"}}},
        {"A=1:a=2", {{"A", "1"}, {"a", "2"}}},  // keys are case-sensitive here
        {"n=99999999999", {{"n", "99999999999"}}},
    };
    for (const auto& c : cases) {
        ArgvMap parsed;
        ParseArgv(c.text, static_cast<uint32_t>(std::strlen(c.text)), '=', ':', &parsed);
        std::vector<std::pair<std::string, std::string>> got;
        for (const auto& [key, value] : parsed) got.emplace_back(key, std::string(ViewOf(value)));
        EXPECT_EQ(got, c.pairs) << c.text;
    }
    ArgvMap big;
    ParseArgv("n=99999999999", 13, '=', ':', &big);
    EXPECT_EQ(ArgvToInt(big, "n", 0), INT32_MAX);
    // A null text with a non-zero length adds nothing and leaves the earlier entry in the map.
    ParseArgv(nullptr, 5, '=', ':', &big);
    EXPECT_EQ(big.size(), 1u);
}

}  // namespace
