#include "recording.h"

#include <tarn/text.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tarnctl {

namespace {

// How much of the file one read asks for.
constexpr std::size_t chunkSize = std::size_t{1} << 16;

// The length of the UTF-8 sequence that `lead` begins, and the UTF-16 units it makes; none for
// a byte that begins none.
std::optional<std::pair<std::size_t, std::size_t>> sequenceOf(unsigned char lead) {
    if (lead < 0x80) {
        return std::pair{1, 1};
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        return std::pair{2, 1};
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return std::pair{3, 1};
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return std::pair{4, 2};
    }
    return std::nullopt;
}

} // namespace

std::string recordText(const Record& record) {
    return std::to_string(record.offset.count()) + ' ' + tarn::toUtf8(record.wire) + '\n';
}

RecordReader::RecordReader(Source source, std::size_t limit)
    : source_(std::move(source)), limit_(limit) {}

std::optional<unsigned char> RecordReader::peek(std::size_t ahead) {
    while (buffer_.size() <= pos_ + ahead) {
        // What came before the record being read goes before more is asked for.
        buffer_.erase(0, recordStart_);
        pos_ -= recordStart_;
        recordStart_ = 0;
        const std::size_t held = buffer_.size();
        buffer_.resize(held + chunkSize);
        const std::size_t got = source_(buffer_.data() + held, chunkSize);
        buffer_.resize(held + got);
        if (got == 0) {
            return std::nullopt;
        }
    }
    return static_cast<unsigned char>(buffer_[pos_ + ahead]);
}

std::optional<std::size_t> RecordReader::number(char end) {
    constexpr std::size_t limit = std::numeric_limits<uint32_t>::max();
    constexpr int mostDigits = 10;
    std::size_t value = 0;
    int digits = 0;
    for (auto byte = peek(); byte && *byte >= '0' && *byte <= '9'; byte = peek()) {
        value = value * 10 + (*byte - '0');
        ++pos_;
        if (++digits > mostDigits || value > limit) {
            return std::nullopt;
        }
    }
    if (digits == 0 || peek() != static_cast<unsigned char>(end)) {
        return std::nullopt;
    }
    ++pos_;
    return value;
}

std::u16string RecordReader::characters(std::size_t units) {
    const std::size_t start = pos_ - recordStart_;
    std::size_t lineEnds = 0;
    for (std::size_t taken = 0; taken < units;) {
        const auto lead = peek();
        if (!lead) {
            fail("ends before its envelope does");
        }
        const auto sequence = sequenceOf(*lead);
        bool whole = sequence.has_value();
        for (std::size_t i = 1; whole && i < sequence->first; ++i) {
            const auto next = peek(i);
            whole = next && (*next & 0xC0) == 0x80;
        }
        if (!whole) {
            throw RecordingError("the file is not UTF-8 from line " +
                                 std::to_string(recordLine_ + lineEnds));
        }
        lineEnds += *lead == '\n';
        pos_ += sequence->first;
        taken += sequence->second;
        if (taken > units) {
            fail("ends its envelope inside a character");
        }
    }
    const std::string_view bytes(buffer_.data() + recordStart_ + start,
                                 pos_ - recordStart_ - start);
    std::u16string text = tarn::fromUtf8(bytes);
    // What the lead bytes let pass but UTF-8 forbids (an overlong form, a surrogate) reads as
    // U+FFFD, and shows as a difference on the way back: it would replay other bytes.
    if (tarn::toUtf8(text) != bytes) {
        throw RecordingError("the file is not UTF-8 from line " +
                             std::to_string(recordLine_ + lineEnds));
    }
    line_ += lineEnds;
    return text;
}

std::optional<Record> RecordReader::next() {
    if (!peek()) {
        return std::nullopt;
    }
    recordStart_ = pos_;
    recordLine_ = line_;
    Record record;
    const auto offset = number(' ');
    if (!offset) {
        fail("does not begin with a time offset and a blank");
    }
    record.offset = std::chrono::milliseconds(*offset);
    const std::size_t headerStart = pos_ - recordStart_;
    std::size_t pieces = 0;
    for (int field = 0; field < 3; ++field) {
        const auto length = number(':');
        if (!length) {
            fail("holds no envelope header");
        }
        pieces += *length;
    }
    const std::string header =
        buffer_.substr(recordStart_ + headerStart, pos_ - recordStart_ - headerStart);
    if (header.size() + pieces > limit_) {
        throw RecordingError("the record on line " + std::to_string(recordLine_) +
                             " holds an envelope longer than the limit of " +
                             std::to_string(limit_) + " characters");
    }
    record.wire = tarn::fromUtf8(header) + characters(pieces);
    if (const auto end = peek()) {
        if (*end != '\n') {
            fail("has text after its envelope");
        }
        ++pos_;
        ++line_;
    }
    return record;
}

void RecordReader::fail(const char* what) const {
    throw RecordingError("the record on line " + std::to_string(recordLine_) + " " + what);
}

std::vector<Record> readRecords(std::string_view fileContents) {
    RecordReader reader(
        [&fileContents](char* into, std::size_t room) {
            const std::size_t taken = std::min(room, fileContents.size());
            std::copy_n(fileContents.data(), taken, into);
            fileContents.remove_prefix(taken);
            return taken;
        },
        std::numeric_limits<std::size_t>::max());
    std::vector<Record> records;
    while (auto record = reader.next()) {
        records.push_back(std::move(*record));
    }
    return records;
}

} // namespace tarnctl
