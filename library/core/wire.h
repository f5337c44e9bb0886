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
template <class Unit> constexpr bool isBlank(Unit c) {
    return c == Unit(' ') || c == Unit('\t');
}

template <class Unit> constexpr bool isDigit(Unit c) {
    return c >= Unit('0') && c <= Unit('9');
}

// The rules of a length or count field. Every count of the library is plain decimal digits, and
// one reader reads them all; what differs between the texts that carry counts is said here.
struct CountRules {
    // Blanks (space or tab) tolerated before and after the digits.
    bool blanks = true;
    // The largest value; at most SIZE_MAX / 10, so that one more digit cannot overflow.
    size_t limit = maxCount;
    // The most digits, leading zeros included.
    size_t mostDigits = SIZE_MAX;
};

// The digits of one count, taken one at a time, so that a reader can go on with a count that a
// stream cut between two arrivals.
struct CountDigits {
    size_t value = 0;
    size_t digits = 0;

    // Takes the decimal digit `unit`; false, and nothing taken, when it would break `rules`.
    template <class Unit> bool take(Unit unit, const CountRules& rules) {
        const size_t next = value * 10 + static_cast<size_t>(unit - Unit('0'));
        if (next > rules.limit || digits == rules.mostDigits)
            return false;
        value = next;
        ++digits;
        return true;
    }
};

// A count read at the front of a text, and the units it took.
struct CountAt {
    size_t value;
    size_t end;
};

// Reads the count at the front of `text`: blanks when the rules allow them, one or more
// decimal digits, blanks again; it ends at the first unit that cannot go on with it. Nothing
// when there is no digit or a digit breaks the rules. Always inlined: a body reads a count for
// every field, and the rules are constants at every call.
template <class Unit>
[[gnu::always_inline]] inline std::optional<CountAt> readCountAt(std::basic_string_view<Unit> text,
                                                                 const CountRules& rules) {
    size_t i = 0;
    const size_t end = text.size();
    if (rules.blanks) {
        while (i < end && isBlank(text[i]))
            ++i;
    }
    CountDigits count;
    for (; i < end && isDigit(text[i]); ++i) {
        if (!count.take(text[i], rules))
            return std::nullopt;
    }
    if (count.digits == 0)
        return std::nullopt;
    if (rules.blanks) {
        while (i < end && isBlank(text[i]))
            ++i;
    }
    return CountAt{count.value, i};
}

// Reads a field that is exactly one count.
template <class Unit>
std::optional<size_t> readCount(std::basic_string_view<Unit> field, const CountRules& rules = {}) {
    const auto count = readCountAt(field, rules);
    if (!count || count->end != field.size())
        return std::nullopt;
    return count->value;
}

// Writes pieces at the end of a text through a pointer into a run of units on the stack, which
// goes to the text in one append when it is full and when the writer goes. A body is made of
// many short pieces, and an append of each would check the text's capacity and write its terminator
// every time; a piece longer than the run goes straight to the text. Nothing else may touch the
// text while the writer lives.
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
    // Enough for the header and the sections of a typical call or answer.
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
    // The next field read as a count with blanks around it; nothing when there is no field or
    // it is no count.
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
    // A field that is no count is passed over all the same.
    if (!hasField())
        return std::nullopt;
    const std::u16string_view rest = text_.substr(position_);
    const auto count = readCountAt(rest, {});
    if (!count || (count->end < rest.size() && rest[count->end] != u':')) {
        field();
        return std::nullopt;
    }
    position_ += count->end + 1;
    return count->value;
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
