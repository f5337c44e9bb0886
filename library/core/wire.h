#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Helpers shared by the length-delimited texts of the library (envelope wire strings,
// procedure-call and function-result bodies, the TCP reader). A body is read from the front:
// each colon is looked for only when its field is asked for, so reading costs time in the
// length of what is read and allocates nothing. No helper reads outside its text. Writers
// reserve the whole text first and append every piece in place.

namespace tarn::wire {

// The largest length or count a field may carry: the largest signed 32-bit number.
inline constexpr size_t maxCount = INT32_MAX;

// The most digits a length or count takes in decimal; what writers reserve for each one.
inline constexpr size_t maxCountDigits = 20;

// The blanks tolerated around a count or a number: space and tab.
inline bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// Writes pieces at the end of a text through a pointer into a run of units on the stack, which
// goes to the text in one append when it is full and when the writer goes. A body is made of
// many short pieces, and an append of each would check the text's room and end it anew every
// time; a piece longer than the run goes straight to the text. Nothing else may touch the text
// while the writer lives.
class Writer {
public:
    explicit Writer(std::u16string& text) : text_(text) {}
    ~Writer() { flush(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void put(char16_t unit) {
        if (used_ == runLength)
            flush();
        run_[used_++] = unit;
    }
    void put(std::u16string_view piece) {
        if (piece.size() > runLength - used_) {
            flush();
            if (piece.size() > runLength) {
                text_ += piece;
                return;
            }
        }
        std::char_traits<char16_t>::copy(run_ + used_, piece.data(), piece.size());
        used_ += piece.size();
    }
    // A length or count in plain decimal.
    void putCount(size_t count);

private:
    // Room for the header and the sections of a typical call or answer.
    static constexpr size_t runLength = 128;

    void flush() {
        text_.append(run_, used_);
        used_ = 0;
    }

    std::u16string& text_;
    char16_t run_[runLength];
    size_t used_ = 0;
};

// The decimal text of a signed number, with a leading "-" when negative, written in place so
// that a writer can append it without building a string.
class Decimal {
public:
    explicit Decimal(long long value);
    std::u16string_view text() const {
        return {units_ + begin_, sizeof units_ / sizeof *units_ - begin_};
    }

private:
    char16_t units_[20]; // the 19 digits of the widest value and its sign
    size_t begin_;
};

// Reads a length or count field: decimal digits, with blanks (space or tab) tolerated before
// and after them. Anything else (an empty field, a sign, a fraction, an exponent, blanks
// between digits) and values above maxCount give nothing.
std::optional<size_t> readCount(std::u16string_view field);

// The `length` units of `text` from `position`, cut at the end of the text: empty when
// `position` is at or past the end.
inline std::u16string_view piece(std::u16string_view text, size_t position, size_t length) {
    if (position >= text.size())
        return {};
    return text.substr(position, length);
}

// Reads a colon-delimited text from the front. Fields follow the rules of splitting the whole
// text at every ':' (the last field runs to the end of the text and may be empty), but only
// the colons of the fields actually taken are looked for.
class Reader {
public:
    explicit Reader(std::u16string_view text) : text_(text) {}

    // The text up to the next ':', which is passed over; the rest of the text when no ':'
    // follows. Nothing once the last field has been taken.
    std::optional<std::u16string_view> field();
    // The next field read with readCount; nothing when there is no field or it is no count.
    std::optional<size_t> count();
    // The next `length` units, cut at the end of the text; the position moves on by `length`,
    // so a cut piece leaves no field behind it.
    std::u16string_view take(size_t length);
    // Passes over `prefix` when the text goes on with it; False, and the position kept, when it
    // does not.
    bool skip(std::u16string_view prefix);

    // True while a field remains, that is, while every field taken so far ended at a ':'.
    bool hasField() const { return position_ <= text_.size(); }
    // The number of units after the position.
    size_t remaining() const { return hasField() ? text_.size() - position_ : 0; }
    // The position in the text, counting from 0; past the end once no field remains.
    size_t position() const { return position_; }

private:
    std::u16string_view text_;
    size_t position_ = 0;
};

inline void Writer::putCount(size_t count) {
    // Most counts of a body have one or two digits: those go in unit by unit.
    if (count < 100) {
        if (count >= 10)
            put(static_cast<char16_t>(u'0' + count / 10));
        put(static_cast<char16_t>(u'0' + count % 10));
        return;
    }
    char16_t digits[maxCountDigits];
    size_t first = maxCountDigits;
    do {
        digits[--first] = static_cast<char16_t>(u'0' + count % 10);
        count /= 10;
    } while (count != 0);
    put(std::u16string_view(digits + first, maxCountDigits - first));
}

// The reader's steps that every body takes several times are inline, so that reading a
// section or a header is one run of code.

inline std::optional<size_t> Reader::count() {
    // The field is read as readCount reads it, in the same pass that looks for its end: blanks,
    // digits and blanks, then the ':' or the end of the text. A field that is no count is
    // passed over all the same.
    if (!hasField())
        return std::nullopt;
    const auto refuse = [this]() -> std::optional<size_t> {
        field();
        return std::nullopt;
    };
    size_t i = position_;
    const size_t end = text_.size();
    while (i < end && isBlank(text_[i]))
        ++i;
    const size_t digits = i;
    size_t value = 0;
    for (; i < end && text_[i] >= u'0' && text_[i] <= u'9'; ++i) {
        value = value * 10 + static_cast<size_t>(text_[i] - u'0');
        if (value > maxCount)
            return refuse();
    }
    if (i == digits)
        return refuse();
    while (i < end && isBlank(text_[i]))
        ++i;
    if (i < end && text_[i] != u':')
        return refuse();
    position_ = i + 1;
    return value;
}

inline std::u16string_view Reader::take(size_t length) {
    const std::u16string_view result = piece(text_, position_, length);
    const size_t pastEnd = text_.size() + 1;
    position_ = length >= pastEnd - position_ ? pastEnd : position_ + length;
    return result;
}

inline bool Reader::skip(std::u16string_view prefix) {
    // Unit by unit: the prefixes are a few units long, too short for a call of memcmp to pay.
    if (remaining() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (text_[position_ + i] != prefix[i])
            return false;
    }
    position_ += prefix.size();
    return true;
}

} // namespace tarn::wire
