#include "tarn/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn {
namespace {

// Each pair converts both ways; the ASCII before the first other character is taken in one go,
// so the cases put text of every kind before, after and between such runs.
TEST(Utf8, ConvertsBothWaysWhereverTheAsciiRunsEnd) {
    const struct {
        const char* utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"plain ascii", u"plain ascii"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},
        {"caf\xC3\xA9", u"caf\u00E9"},
        {"a\xE2\x82\xAC"
         "b\xF0\x9F\x98\x80"
         "c",
         u"a\u20ACb\U0001F600c"},
        {"\x7F\xC2\x80", u"\u007F\u0080"},
        {"four\xC3\xA9", u"four\u00E9"},
        {"nine bytes"
         "\xC3\xA9"
         "and more",
         u"nine bytes\u00E9and more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(fromUtf8(c.utf8), c.utf16);
        EXPECT_EQ(toUtf8(c.utf16), c.utf8);
        EXPECT_EQ(utf8Size(c.utf16), std::string_view(c.utf8).size());
    }
}

TEST(Utf8, AppendingKeepsWhatWasThere) {
    std::string out = "head:";
    appendUtf8(out, u"ascii, then \u00E9");
    appendUtf8(out, u"");
    EXPECT_EQ(out, "head:ascii, then \xC3\xA9");
}

TEST(Utf8, WhatCannotBeConvertedBecomesTheReplacementCharacter) {
    EXPECT_EQ(fromUtf8("ab\x80"
                       "c"),
              u"ab\uFFFDc");
    EXPECT_EQ(fromUtf8("ab\xC3"), u"ab\uFFFD");
    EXPECT_EQ(fromUtf8("\xE0\x80\x80"), u"\uFFFD");
    EXPECT_EQ(toUtf8(std::u16string(u"ab") + char16_t{0xD800}), "ab\xEF\xBF\xBD");
    EXPECT_EQ(toUtf8(std::u16string(1, char16_t{0xDC00}) + u"z"), "\xEF\xBF\xBDz");
    EXPECT_EQ(utf8Size(std::u16string(u"ab") + char16_t{0xD800}), 5u);
}

} // namespace
} // namespace tarn
