/*
 * Converts text between code pages and compares the bytes with those of the system's iconv
 * program, then converts back to show that nothing was lost. Fixed byte strings cover what a
 * comparison can't: bad input, unmappable characters, the terminator and unknown pages. Four
 * threads then convert at once and must each get their own text back. Code page detection runs
 * against a fake detector, which fixes the confidence and result code that the choice depends on.
 */
#include "tavrin/sdk/codepage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/sdk/com_object.h"

namespace {

using namespace vesksdk;
namespace fs = std::filesystem;

// What the iconv program of the system makes of text.
std::string IconvProgram(const std::string& text, const char* to) {
    // mkstemp overwrites the X's with the name it picked, so the pattern must be a writable string
    // and holds the real path afterwards.
    std::string pattern = (fs::temp_directory_path() / "cp.XXXXXX").string();
    const int fd = mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    close(fd);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before iconv reads it.
    std::ofstream(pattern, std::ios::binary) << text;
    const std::string command = std::string("iconv -f UTF-8 -t ") + to + " " + pattern;
    std::string out;
    // If popen fails, out stays empty and the caller's check for an empty result reports it.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[256];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
    }
    fs::remove(pattern);
    return out;
}

TEST(CodePage, AgreesWithTheIconvProgram) {
    const struct {
        uint32_t codepage;
        const char* name;
        const char* text;
    } cases[] = {
        {936, "CP936", "\xE4\xB8\xAD\xE6\x96\x87 text"},                     // Chinese
        {1252, "CP1252", "caf\xC3\xA9 na\xC3\xAFve \xE2\x82\xAC"},           // accents and the euro sign
        {1200, "UTF-16LE", "mixed \xE4\xB8\xAD \xC3\xA9 \xF0\x9F\x98\x80"},  // outside the BMP too
        {20866, "KOI8-R", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
    };
    for (const auto& c : cases) {
        const std::string text = c.text;
        // UTF-16 output holds zero bytes, so results are kept and compared as sized strings, not
        // as C strings.
        std::string ours;
        const int32_t n =
            ConvertCodePage(65001, text.data(), static_cast<int32_t>(text.size()), c.codepage, &ours);
        const std::string theirs = IconvProgram(text, c.name);
        ASSERT_FALSE(theirs.empty()) << c.name;
        EXPECT_EQ(ours, theirs) << c.name;
        // The return value counts bytes, not characters: the UTF-16LE row gives 12 units, two of
        // them for the emoji, so 24.
        EXPECT_EQ(n, static_cast<int32_t>(ours.size()));

        std::string back;
        ConvertCodePage(c.codepage, ours.data(), static_cast<int32_t>(ours.size()), 0, &back);
        EXPECT_EQ(back, text) << c.name;  // code page 0 is UTF-8
    }
}

TEST(CodePage, InvalidAndUnmappableText) {
    std::wstring wide;
    // The literal is split because b is a hex digit and would be read as part of the escape before
    // it. The last two bytes begin a three-byte character that is cut off.
    const char bad[] =
        "a\xFF"
        "b\xE4\xB8";
    EXPECT_EQ(ConvertToWide(65001, bad, 5, &wide), 5);
    EXPECT_EQ(wide, L"a\uFFFDb\uFFFD\uFFFD");  // each bad byte is replaced and skipped

    std::string out;
    // The three bytes of the Chinese character become a single question mark, so five bytes in
    // give three out.
    EXPECT_EQ(ConvertCodePage(65001,
                              "a\xE4\xB8\xAD"
                              "b",
                              5, 1252, &out),
              3);
    EXPECT_EQ(out, "a?b");
    EXPECT_EQ(ConvertCodePage(65001, "\xE4\xB8\xAD", 3, 1200, &out), 2);
    // U+4E2D is stored low byte first.
    EXPECT_EQ(out, std::string("\x2D\x4E", 2));

    // The same page on both sides keeps any bytes, as a path may hold them.
    EXPECT_EQ(ConvertCodePage(65001, "\xFF\xFE/x", 4, 0, &out), 4);
    EXPECT_EQ(out, "\xFF\xFE/x");

    // length -1 counts the terminator, which ends up in out.
    EXPECT_EQ(ConvertToWide(0, "ab", -1, &wide), 3);
    // The explicit length keeps the terminator in the expected value; without it the string would
    // end after ab.
    EXPECT_EQ(wide, std::wstring(L"ab\0", 3));
    EXPECT_EQ(ConvertFromWide(L"\u00E9", 1, 28591, &out), 1);
    EXPECT_EQ(out, "\xE9");

    // Failure: 0 and an empty out.
    out = "stale";
    EXPECT_EQ(ConvertCodePage(65001, "abc", 3, 424242, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ConvertCodePage(424242, "abc", 3, 65001, &out), 0);
    // Empty input also returns 0, so 0 alone does not tell a failure from empty text.
    EXPECT_EQ(ConvertToWide(65001, "", 0, &wide), 0);
    EXPECT_EQ(wide, L"");
    EXPECT_EQ(CodePageName(424242), nullptr);
    EXPECT_STREQ(CodePageName(1), "UTF-8");
    EXPECT_STREQ(CodePageName(1047), "CP1047");  // any page iconv knows as CP<n>
}

TEST(CodePage, ConcurrentConversionsShareTheCache) {
    std::vector<std::thread> threads;
    // Each thread writes only its own element, and the vector is read after the joins, so no lock
    // is needed.
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            // The text ends in the thread's number, so output mixed up between threads would not
            // compare equal.
            const std::string text = "caf\xC3\xA9 " + std::to_string(t);
            for (int i = 0; i < 500; ++i) {
                std::string latin;
                std::string back;
                ConvertCodePage(65001, text.data(), static_cast<int32_t>(text.size()), 1252, &latin);
                ConvertCodePage(1252, latin.data(), static_cast<int32_t>(latin.size()), 65001, &back);
                if (back != text) ++failures[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

// A detector that answers one guess with a fixed confidence.
class CFakeDetector final : public CComObject<CFakeDetector, CSingleThreadModelObject, IMultiLanguage2> {
public:
    // The detector lives on the stack. The reference taken here is not given back, so balanced
    // calls by the code under test can't bring the count to zero and delete it.
    CFakeDetector(int32_t confidence, HRESULT answer) : m_confidence(confidence), m_answer(answer) {
        AddRef();
    }
    HRESULT DetectInputCodepage(uint32_t flags, uint32_t preferred, char*, int32_t* size,
                                DetectEncodingInfo* results, int32_t* count) noexcept override {
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(preferred, 0u);
        EXPECT_EQ(*size, 4);
        // count goes in as the room in results, here 8 entries, and comes back as the number
        // filled, here 1.
        EXPECT_EQ(*count, 8);
        results[0] = {0, 936, 100, m_confidence};
        *count = 1;
        return m_answer;
    }

private:
    int32_t m_confidence;
    HRESULT m_answer;
};

TEST(CodePage, DetectNeedsAConfidentAnswer) {
    EXPECT_EQ(DetectCodePage(nullptr, "text", 4), 65001u);
    // The limit lies between the first two rows: 50 falls back to UTF-8 and 51 is accepted. A
    // failed call is ignored even at 99.
    const struct {
        int32_t confidence;
        HRESULT answer;
        uint32_t codepage;
    } cases[] = {{50, S_OK, 65001}, {51, S_OK, 936}, {99, E_FAIL, 65001}};
    for (const auto& c : cases) {
        CFakeDetector detector(c.confidence, c.answer);
        EXPECT_EQ(DetectCodePage(&detector, "text", 4), c.codepage) << c.confidence;
    }
}

}  // namespace
