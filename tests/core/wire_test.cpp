// The shared reader of length-delimited texts: count fields, pieces cut at the end of the
// text, and fields found one colon at a time.

#include "core/wire.h"
#include "exact_text.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tarn::wire {
namespace {

struct CountCase {
    std::u16string field;
    std::optional<size_t> expected;
};

TEST(WireReadCount, AcceptsPlainDigitsWithBlanksAroundAndRefusesEverythingElse) {
    const CountCase cases[] = {
        {u"0", 0},
        {u"17", 17},
        {u"007", 7},
        {u" 17 ", 17},
        {u"\t3\t", 3},
        {u"2147483647", 2147483647},
        {u"00000000000000000000012", 12},
        {u"", std::nullopt},
        {u"   ", std::nullopt},
        {u"-1", std::nullopt},
        {u"+1", std::nullopt},
        {u"1.0", std::nullopt},
        {u"1e3", std::nullopt},
        {u"1 2", std::nullopt},
        {u"0x10", std::nullopt},
        {u"a", std::nullopt},
        {u"2147483648", std::nullopt},
        {u"4294967296", std::nullopt},
        {u"99999999999999999999999999", std::nullopt},
        {u"\uFF11", std::nullopt}, // a full-width digit is not a decimal digit here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("field \"" + toUtf8(c.field) + '"');
        const test::ExactText field(c.field);
        EXPECT_EQ(readCount(field.view()), c.expected);
    }
}

// Short counts are written unit by unit, longer ones as a run: both ways around the switch.
TEST(WireWriter, WritesCountsInPlainDecimalAfterWhatIsThere) {
    const struct {
        size_t count;
        std::u16string text;
    } cases[] = {
        {0, u"0"},
        {9, u"9"},
        {10, u"10"},
        {99, u"99"},
        {100, u"100"},
        {2147483647, u"2147483647"},
        {SIZE_MAX, u"18446744073709551615"},
    };
    for (const auto& c : cases) {
        std::u16string text = u"x:";
        {
            Writer writer(text);
            writer.putCount(c.count);
            writer.put(u':');
        }
        EXPECT_EQ(text, u"x:" + c.text + u":") << c.count;
    }
}

// Pieces that fill the writer's run, and one longer than the run, arrive whole and in order.
TEST(WireWriter, KeepsTheOrderOfPiecesAcrossFullRunsAndLongPieces) {
    const std::u16string longPiece(300, u'L');
    std::u16string expected = u"x";
    std::u16string text = u"x";
    {
        Writer writer(text);
        for (int i = 0; i < 100; ++i) {
            writer.put(u"ab");
            writer.put(u':');
            expected += u"ab:";
        }
        writer.put(longPiece);
        writer.putCount(12345);
        expected += longPiece + u"12345";
    }
    EXPECT_EQ(text, expected);
}

TEST(WirePiece, CutsAtTheEndOfTheText) {
    const test::ExactText text(u"abcdef");
    EXPECT_EQ(piece(text.view(), 0, 3), u"abc");
    EXPECT_EQ(piece(text.view(), 4, 10), u"ef");
    EXPECT_EQ(piece(text.view(), 6, 1), u"");
    EXPECT_EQ(piece(text.view(), 100, 1), u"");
    EXPECT_EQ(piece(text.view(), 2, maxCount), u"cdef");
    EXPECT_EQ(piece({}, 0, 5), u"");
}

TEST(WireReader, FieldsFollowTheSplitAtEveryColon) {
    const test::ExactText text(u"a::b:");
    Reader reader(text.view());
    EXPECT_EQ(reader.field(), u"a");
    EXPECT_EQ(reader.field(), u"");
    EXPECT_EQ(reader.field(), u"b");
    EXPECT_TRUE(reader.hasField());
    EXPECT_EQ(reader.field(), u""); // the empty field after the last colon
    EXPECT_FALSE(reader.hasField());
    EXPECT_EQ(reader.field(), std::nullopt);
    EXPECT_EQ(reader.remaining(), 0u);

    Reader empty({});
    EXPECT_EQ(empty.field(), u"");
    EXPECT_EQ(empty.field(), std::nullopt);
}

TEST(WireReader, TakesPiecesByLengthAndKeepsReadingFieldsAfterThem) {
    const test::ExactText text(u"3:a:b2:xyrest");
    Reader reader(text.view());
    EXPECT_EQ(reader.count(), 3u);
    EXPECT_EQ(reader.take(3), u"a:b");
    EXPECT_EQ(reader.count(), 2u);
    EXPECT_EQ(reader.take(2), u"xy");
    EXPECT_EQ(reader.remaining(), 4u);
    EXPECT_EQ(reader.take(4), u"rest");
    EXPECT_TRUE(reader.hasField()); // exactly at the end: one empty field remains
    EXPECT_EQ(reader.count(), std::nullopt);
}

TEST(WireReader, APieceCutAtTheEndLeavesNoFieldBehind) {
    const test::ExactText text(u"1:ab");
    Reader reader(text.view());
    EXPECT_EQ(reader.count(), 1u);
    EXPECT_EQ(reader.take(maxCount), u"ab");
    EXPECT_FALSE(reader.hasField());
    EXPECT_EQ(reader.take(maxCount), u"");
    EXPECT_EQ(reader.field(), std::nullopt);
    EXPECT_EQ(reader.position(), 5u);
}

TEST(WireReader, AFieldThatIsNoCountIsConsumedAndRefused) {
    const test::ExactText text(u"x:5");
    Reader reader(text.view());
    EXPECT_EQ(reader.count(), std::nullopt);
    EXPECT_EQ(reader.count(), 5u);
}

} // namespace
} // namespace tarn::wire
