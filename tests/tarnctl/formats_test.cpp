// The texts tarnctl writes for others to read: JSON lines and record files.
#include "json.h"
#include "recording.h"

#include <tarn/text.h>

#include <gtest/gtest.h>

namespace tarnctl {
namespace {

TEST(JsonLine, EscapesWhatJsonRequiresAndKeepsTheRestAsUtf8) {
    struct Case {
        std::u16string text;
        const char* json;
    } cases[] = {
        {u"", R"("")"},
        {u"plain: text/1", R"("plain: text/1")"},
        {u"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
        {u"\r\n\t\b\f", R"("\r\n\t\b\f")"},
        // Every control a terminal acts on: C0, DEL and C1 (U+009B opens a sequence too).
        {std::u16string(u"\0\x01\x1f\x7f\x9b\x9f\xa0", 7),
         "\"\\u0000\\u0001\\u001f\\u007f\\u009b\\u009f\xc2\xa0\""},
        {u"é€", "\"\xc3\xa9\xe2\x82\xac\""},
        {u"\U0001F600", "\"\xf0\x9f\x98\x80\""},
        {u"a\xD800z", R"("a\ud800z")"},
        {u"\xDC00\xD83D", R"("\udc00\ud83d")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonObject({{"m", c.text}}), std::string("{\"m\":") + c.json + "}")
            << tarn::toUtf8(c.text);
    }
}

TEST(JsonLine, KeepsTheFieldsInOrder) {
    EXPECT_EQ(jsonObject({{"from", u"a"}, {"to", u"b"}, {"message", u""}, {"peer", u"p:1"}}),
              R"({"from":"a","to":"b","message":"","peer":"p:1"})");
    EXPECT_EQ(jsonObject({}), "{}");
}

TEST(RecordFile, RecordsReadBackWholeWhateverTheirMessagesHold) {
    // The three numbers are the lengths of sender, receiver and message: 3:4:3 splits "A:1Skelx:y"
    // into "A:1", "Skel" and "x:y". They count UTF-16 units, so the last message, "r", a euro sign
    // and a surrogate pair, has length 4. Knowing the length, the reader takes a line break inside
    // a message as text.
    std::vector<Record> records{
        {std::chrono::milliseconds(0), u"0:0:0:"},
        {std::chrono::milliseconds(15), u"3:4:3:A:1Skelx:y"},
        {std::chrono::milliseconds(15), u"1:1:9:abtwo\r\nline"},
        {std::chrono::milliseconds(4294967295), u"1:1:4:s\xE9r\x20AC\U0001F600"},
    };
    std::string file;
    for (const Record& record : records) {
        file += recordText(record);
    }
    EXPECT_EQ(file.substr(0, 9), "0 0:0:0:\n");
    std::vector<Record> read = readRecords(file);
    ASSERT_EQ(read.size(), records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(read[i].offset, records[i].offset) << i;
        EXPECT_EQ(read[i].wire, records[i].wire) << i;
    }
    EXPECT_TRUE(readRecords("").empty());
    EXPECT_EQ(readRecords("7 1:1:1:abc").size(), 1u) << "the last line end may be missing";
}

TEST(RecordFile, AFaultNamesTheLineItBeginsOn) {
    struct Case {
        const char* file;
        const char* message;
    } cases[] = {
        {"1:1:1:abc\n", "the record on line 1 does not begin with a time offset and a blank"},
        {"x 1:1:1:abc\n", "the record on line 1 does not begin with a time offset and a blank"},
        {"0 0:0:0:\n5 1:1:1\n", "the record on line 2 holds no envelope header"},
        {"0 1:1:2:ab\r\n\n3 a:1:1:abc", "the record on line 3 holds no envelope header"},
        {"0 0:0:0:\n0 1:1:9:abc\n", "the record on line 2 ends before its envelope does"},
        {"0 0:0:4294967296:", "the record on line 1 holds no envelope header"},
        {"0 1:1:1:abcd\n", "the record on line 1 has text after its envelope"},
        {"0 0:0:0:\n0 1:1:1:ab\xff\n", "the file is not UTF-8 from line 2"},
        {"99999999999 0:0:0:",
         "the record on line 1 does not begin with a time offset and a blank"},
    };
    for (const Case& c : cases) {
        try {
            // The message is compared whole, since tarnctl shows these texts to its user when a
            // replay fails.
            readRecords(c.file);
            ADD_FAILURE() << "read: " << c.file;
        } catch (const RecordingError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.file;
        }
    }
}

TEST(RecordFile, AStreamIsReadRecordByRecordWithinTheEnvelopeLimit) {
    // The file comes a byte at a time, as from a FIFO fed slowly.
    std::string_view file = "5 1:1:2:srhi\n6 1:1:9:srtoo long\n";
    std::size_t reads = 0;
    RecordReader reader(
        [&](char* into, std::size_t room) -> std::size_t {
            ++reads;
            if (file.empty() || room == 0) {
                return 0;
            }
            *into = file.front();
            file.remove_prefix(1);
            return 1;
        },
        15);
    const auto first = reader.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->wire, u"1:1:2:srhi");
    // Nothing of the second record was asked for yet.
    EXPECT_EQ(reads, 13u);
    try {
        reader.next();
        ADD_FAILURE() << "a record beyond the limit was read";
    } catch (const RecordingError& error) {
        EXPECT_STREQ(error.what(), "the record on line 2 holds an envelope longer than the limit "
                                   "of 15 characters");
    }
}

} // namespace
} // namespace tarnctl
