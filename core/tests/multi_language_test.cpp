// The core's code-page detector: UTF-8 or nothing.
#include "manager/multi_language.h"

#include <gtest/gtest.h>

#include <string>

#include "startup_test_support.h"

namespace {

using namespace startup_test;

TEST(MultiLanguage, KnowsValidUtf8Only) {
    auto detector = Make<mabrin::CMultiLanguage, IMultiLanguage2>();
    struct Case {
        std::string text;
        bool utf8;
    };
    // The refused rows: E9 opens a three-byte sequence and nothing follows it, C0 AF is an
    // overlong form of '/', ED A0 80 would be the surrogate U+D800, F4 90 80 80 would be U+110000,
    // one past the last code point, and the final two stop in the middle of a sequence. Empty text
    // counts as valid.
    const Case cases[] = {{"plain ascii", true},
                          {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
                          {"", true},
                          {"caf\xE9", false},
                          {"\xC0\xAF", false},
                          {"\xED\xA0\x80", false},
                          {"\xF4\x90\x80\x80", false},
                          {"\xE2\x82", false},
                          {"\xC3", false}};
    for (const Case& c : cases) {
        std::string text = c.text;
        int32_t size = static_cast<int32_t>(text.size());
        DetectEncodingInfo info[8]{};
        int32_t scores = 8;
        // scores goes in as the number of free slots and comes back as the number of results, so
        // it is set to 8 again for each case.
        const HRESULT hr = detector->DetectInputCodepage(0, 0, text.data(), &size, info, &scores);
        if (c.utf8) {
            EXPECT_EQ(hr, 0) << c.text;
            ASSERT_EQ(scores, 1) << c.text;
            EXPECT_EQ(info[0].nCodePage, 65001u);
            EXPECT_EQ(info[0].nConfidence, 100);
        } else {
            EXPECT_NE(hr, 0) << c.text;
            EXPECT_EQ(scores, 0) << c.text;
        }
    }
    int32_t size = 1;
    int32_t scores = 0;
    DetectEncodingInfo info{};
    char byte = 'a';
    // No room for a result is an argument error, even for a plain ASCII byte.
    EXPECT_EQ(detector->DetectInputCodepage(0, 0, &byte, &size, &info, &scores), E_INVALIDARG);
    EXPECT_EQ(detector->DetectInputCodepage(0, 0, nullptr, &size, &info, &scores), E_INVALIDARG);
}

}  // namespace
