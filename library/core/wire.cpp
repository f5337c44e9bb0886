/*
 * Turns numbers into decimal text and splits colon-delimited text back into fields and counts,
 * working on views and fixed arrays without allocating.
 */
#include "core/wire.h"

namespace tarn::wire {

Decimal::Decimal(long long value) : begin_(sizeof units_ / sizeof *units_) {
    // Works with the negative magnitude, so that the smallest value needs no special case.
    long long rest = value < 0 ? value : -value;
    do {
        // The remainder is zero or negative here, so subtracting it gives the digit: for 42, -42 %
        // 10 is -2, hence '2'.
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
        // Checked after every digit, so a long run stops before value can wrap a 64-bit size_t.
        if (value > maxCount)
            return std::nullopt;
    }
    return value;
}

std::optional<std::u16string_view> Reader::field() {
    if (!hasField())
        return std::nullopt;
    const size_t colon = text_.find(u':', position_);
    const size_t end = colon == std::u16string_view::npos ? text_.size() : colon;
    const std::u16string_view result = text_.substr(position_, end - position_);
    // After "a:" this equals the size, leaving one empty field; after "a" it is past it, ending
    // hasField.
    position_ = end + 1;
    return result;
}

} // namespace tarn::wire
