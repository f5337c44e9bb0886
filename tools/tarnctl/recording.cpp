/*
 * Turns captured envelopes into the text of a record file and back. Reading decodes the whole file
 * first and requires that encoding it again gives the same bytes; then a cursor moves through the
 * text and takes one record per call until the text is used up. A fault in the format ends the
 * reading with a RecordingError that carries a line number, so the caller never gets a partial
 * list.
 */
#include "recording.h"

#include <tarn/text.h>

#include <algorithm>
#include <limits>
#include <optional>

namespace tarnctl {

namespace {

// Walks the file's text record by record.
class RecordReader {
public:
    explicit RecordReader(std::u16string text) : text_(std::move(text)) {}

    bool atEnd() const { return pos_ == text_.size(); }

    Record next() {
        recordStart_ = pos_;
        Record record;
        auto offset = number(u' ');
        if (!offset) {
            fail("does not begin with a time offset and a blank");
        }
        record.offset = std::chrono::milliseconds(*offset);
        size_t wireStart = pos_;
        unsigned long long pieces = 0;
        // The header is three numbers, each closed by a colon, and their sum is the length of what
        // follows. In `12 1:2:3:abbccc` the sum is 6, so the wire text is `1:2:3:abbccc`.
        for (int field = 0; field < 3; ++field) {
            auto length = number(u':');
            if (!length) {
                fail("holds no envelope header");
            }
            pieces += *length;
        }
        // Compared with what remains, so that pos_ never moves past the end of the text.
        if (pieces > text_.size() - pos_) {
            fail("ends before its envelope does");
        }
        pos_ += pieces;
        record.wire = text_.substr(wireStart, pos_ - wireStart);
        // The last record may lack its line end.
        if (!atEnd() && text_[pos_++] != u'\n') {
            fail("has text after its envelope");
        }
        return record;
    }

private:
    // Decimal digits followed by `end`, which is consumed too.
    std::optional<unsigned long long> number(char16_t end) {
        constexpr unsigned long long limit = std::numeric_limits<uint32_t>::max();
        size_t start = pos_;
        unsigned long long value = 0;
        while (pos_ < text_.size() && text_[pos_] >= u'0' && text_[pos_] <= u'9') {
            value = value * 10 + (text_[pos_++] - u'0');
            // Checked after every digit, so the 64-bit value cannot overflow however many digits
            // follow.
            if (value > limit) {
                return std::nullopt;
            }
        }
        if (pos_ == start || pos_ == text_.size() || text_[pos_] != end) {
            return std::nullopt;
        }
        ++pos_;
        return value;
    }

    // Names the line on which the record being read begins.
    [[noreturn]] void fail(const char* what) const {
        // Line feeds inside earlier messages count too, so the number is that of the line in the
        // file.
        const auto lineNumber = 1 + std::count(text_.begin(), text_.begin() + recordStart_, u'\n');
        throw RecordingError("the record on line " + std::to_string(lineNumber) + " " + what);
    }

    std::u16string text_;
    size_t pos_ = 0;
    size_t recordStart_ = 0;
};

} // namespace

std::string recordText(const Record& record) {
    return std::to_string(record.offset.count()) + ' ' + tarn::toUtf8(record.wire) + '\n';
}

std::vector<Record> readRecords(std::string_view fileContents) {
    std::u16string text = tarn::fromUtf8(fileContents);
    // Malformed UTF-8 reads as U+FFFD, so that it shows as a difference on the way back: a
    // record would replay other bytes than it holds.
    const std::string back = tarn::toUtf8(text);
    if (back != fileContents) {
        const auto end = std::ranges::mismatch(back, fileContents).in2;
        throw RecordingError("the file is not UTF-8 from line " +
                             std::to_string(1 + std::count(fileContents.begin(), end, '\n')));
    }
    RecordReader reader(std::move(text));
    std::vector<Record> records;
    while (!reader.atEnd()) {
        records.push_back(reader.next());
    }
    return records;
}

} // namespace tarnctl
