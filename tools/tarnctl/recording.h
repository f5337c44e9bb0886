#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The record file of `tarnctl record`: one record per envelope, "OFFSET WIRE" and a line end,
// where OFFSET is the decimal milliseconds from the start of recording to the envelope's
// arrival and WIRE the envelope wire string, the file being UTF-8. A record is read by the
// lengths in the wire string's header, so a message that holds line ends reads back whole.
// Every character an envelope can hold, on TCP or NATS, has its UTF-8 form, so the file keeps
// the envelope exactly.

namespace tarnctl {

struct Record {
    std::chrono::milliseconds offset{};
    std::u16string wire;
};

// A record file that does not read; the message names the line where the fault begins.
class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One record as it is written to the file, line end included.
std::string recordText(const Record& record);

// Reads a record file as a stream, one record at a time, so that it holds no more of the file
// than the record it reads: a file that never ends is read as far as it goes.
class RecordReader {
public:
    // Puts up to `room` further bytes of the file at `into` and says how many; 0 at its end.
    using Source = std::function<std::size_t(char* into, std::size_t room)>;

    // `limit` is the most characters a record's wire string may have; a longer one is a fault
    // found as soon as its header is read.
    RecordReader(Source source, std::size_t limit);

    // The next record; none at the end of the file. Throws RecordingError.
    std::optional<Record> next();

private:
    // The byte at `pos_ + ahead`, reading more of the file when it has not come yet; none past
    // the end of the file. Reading more may move the bytes: positions count from recordStart_.
    std::optional<unsigned char> peek(std::size_t ahead = 0);
    // Decimal digits that fit 32 bits followed by `end`, which is consumed too.
    std::optional<std::size_t> number(char end);
    // Takes the UTF-8 of `units` UTF-16 code units.
    std::u16string characters(std::size_t units);
    [[noreturn]] void fail(const char* what) const;

    Source source_;
    std::size_t limit_;
    // The bytes read from where the record being read begins (`recordStart_`) on.
    std::string buffer_;
    std::size_t recordStart_ = 0;
    std::size_t pos_ = 0;
    // The line `pos_` is on, and the one the record being read began on.
    std::size_t line_ = 1;
    std::size_t recordLine_ = 1;
};

// Every record of a file's contents, in file order; throws RecordingError.
std::vector<Record> readRecords(std::string_view fileContents);

} // namespace tarnctl
