#include "core/codepage.h"
#include "net/byte_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace tarn {
namespace {

TEST(Codepage, EveryByteSurvivesTheWayToTextAndBack) {
    std::vector<uint8_t> bytes(256);
    std::iota(bytes.begin(), bytes.end(), 0);
    const std::u16string text = codepage::fromWindows1252(bytes);
    ASSERT_EQ(text.size(), 256u);
    std::vector<uint8_t> back(text.size());
    // The function gets a bare pointer and writes one byte per unit, so the caller must provide
    // text.size() bytes.
    codepage::toWindows1252(text, back.data());
    EXPECT_EQ(back, bytes);
}

TEST(Codepage, Windows1252Characters) {
    // U+0081 has no character of its own in the code page and keeps its number. U+0080 becomes '?'
    // because byte 0x80 belongs to the euro sign, and so does half of a surrogate pair.
    const struct {
        char16_t unit;
        uint8_t byte;
    } cases[] = {
        {u'A', 0x41},      {u'\r', 0x0D},     {u'\u00E8', 0xE8}, {u'\u00FF', 0xFF},
        {u'\u20AC', 0x80}, {u'\u2019', 0x92}, {u'\u0178', 0x9F}, {u'\u0081', 0x81},
        {u'\u0100', '?'},  {u'\u4E2D', '?'},  {u'\u0080', '?'},  {u'\xD83D', '?'},
    };
    for (const auto& row : cases) {
        uint8_t byte = 0;
        codepage::toWindows1252(std::u16string(1, row.unit), &byte);
        EXPECT_EQ(byte, row.byte) << "unit " << static_cast<int>(row.unit);
    }
    EXPECT_EQ(codepage::fromWindows1252("caff\xE8 \x80"), u"caff\u00E8 \u20AC");

    // Texts of units that stand for themselves take a faster way; the result is the same.
    const std::u16string plain = u"A plain line, caff\u00E8 \u00FF\r\n with 40 units or so.";
    std::vector<uint8_t> bytes(plain.size());
    codepage::toWindows1252(plain, bytes.data());
    EXPECT_EQ(bytes[18], 0xE8);
    EXPECT_EQ(codepage::fromWindows1252(bytes), plain);

    // An ASCII text takes the fastest way: one unit that needs the table, wherever it stands,
    // still sends the whole text the slow way.
    for (const size_t at : {size_t{0}, size_t{17}, size_t{39}}) {
        std::u16string text(40, u'a');
        text[at] = u'\u20AC';
        std::vector<uint8_t> encoded(text.size());
        codepage::toWindows1252(text, encoded.data());
        std::vector<uint8_t> expected(text.size(), 'a');
        expected[at] = 0x80;
        EXPECT_EQ(encoded, expected) << "euro sign at " << at;
        EXPECT_EQ(codepage::fromWindows1252(expected), text) << "byte 0x80 at " << at;
        text[at] = u'\u4E2D';
        // The buffer still holds 0x80 at this place from the first conversion, so a unit that was
        // skipped would show.
        codepage::toWindows1252(text, encoded.data());
        expected[at] = '?';
        EXPECT_EQ(encoded, expected) << "unit without a byte at " << at;
    }
}

TEST(ByteBuffer, ConsumesFromTheFrontAndKeepsOrderAcrossGrowthAndCompaction) {
    ByteBuffer buffer;
    EXPECT_TRUE(buffer.empty());
    std::vector<uint8_t> expected;
    uint8_t next = 0;
    size_t taken = 0;
    // Appends of odd sizes and partial consumption force both moves to the front and growth.
    for (int round = 0; round < 2000; ++round) {
        // Adds 1 to 37 bytes and drops 0 to 40, so the fill level rises and collapses: 37 bytes
        // are left after round 36, 1 after round 37, and round 38 asks for 38 of the 3 it holds.
        const size_t add = 1 + static_cast<size_t>(round % 37);
        uint8_t* room = buffer.prepare(add);
        for (size_t i = 0; i < add; ++i) {
            room[i] = next;
            // Wraps from 255 to 0, which is well defined for an unsigned type.
            expected.push_back(next++);
        }
        // The bytes written into the prepared room become part of the content only here.
        buffer.commit(add);
        const size_t drop = static_cast<size_t>(round % 41);
        const auto view = buffer.view();
        ASSERT_EQ(view.size(), expected.size() - taken);
        ASSERT_TRUE(
            std::equal(view.begin(), view.end(), expected.begin() + static_cast<long>(taken)));
        buffer.consume(drop);
        // Mirrors the rule of consume: dropping more than is held empties the buffer and is no
        // error.
        taken = std::min(expected.size(), taken + drop);
    }
    buffer.consume(buffer.size() + 10);
    EXPECT_TRUE(buffer.empty());
    const uint8_t tail[] = {1, 2, 3};
    // A buffer that has been emptied can be filled again, and its view starts at the new bytes.
    buffer.append(tail);
    EXPECT_EQ(buffer.size(), 3u);
    EXPECT_EQ(buffer.view()[2], 3);
}

} // namespace
} // namespace tarn
