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
