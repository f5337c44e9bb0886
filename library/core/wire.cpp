#include "core/wire.h"

namespace tarn::wire {

namespace {

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

} // namespace

void appendCount(std::u16string& text, size_t count) {
    // Most counts of a body have one or two digits: those go in unit by unit, cheaper than a
    // copy of a run.
    if (count < 100) {
        if (count >= 10)
            text += static_cast<char16_t>(u'0' + count / 10);
        text += static_cast<char16_t>(u'0' + count % 10);
        return;
    }
    char16_t digits[maxCountDigits];
    size_t first = maxCountDigits;
    do {
        digits[--first] = static_cast<char16_t>(u'0' + count % 10);
        count /= 10;
    } while (count != 0);
    text.append(digits + first, maxCountDigits - first);
}

Decimal::Decimal(long long value) : begin_(sizeof units_ / sizeof *units_) {
    // Works with the negative magnitude, so that the smallest value needs no special case.
    long long rest = value < 0 ? value : -value;
    do {
        units_[--begin_] = static_cast<char16_t>(u'0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0)
        units_[--begin_] = u'-';
}

std::optional<size_t> readCount(std::u16string_view field) {
    size_t begin = 0;
    size_t end = field.size();
    while (begin < end && isBlank(field[begin]))
        ++begin;
    while (end > begin && isBlank(field[end - 1]))
        --end;
    if (begin == end)
        return std::nullopt;
    size_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        const char16_t c = field[i];
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + static_cast<size_t>(c - u'0');
        if (value > maxCount)
            return std::nullopt;
    }
    return value;
}

std::u16string_view piece(std::u16string_view text, size_t position, size_t length) {
    if (position >= text.size())
        return {};
    return text.substr(position, length);
}

std::optional<std::u16string_view> Reader::field() {
    if (!hasField())
        return std::nullopt;
    const size_t colon = text_.find(u':', position_);
    const size_t end = colon == std::u16string_view::npos ? text_.size() : colon;
    const std::u16string_view result = text_.substr(position_, end - position_);
    position_ = end + 1;
    return result;
}

std::optional<size_t> Reader::count() {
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

std::u16string_view Reader::take(size_t length) {
    const std::u16string_view result = piece(text_, position_, length);
    const size_t pastEnd = text_.size() + 1;
    position_ = length >= pastEnd - position_ ? pastEnd : position_ + length;
    return result;
}

bool Reader::skip(std::u16string_view prefix) {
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
