#pragma once

#include <algorithm>
#include <memory>
#include <string_view>

namespace tarn::test {

// A copy of a text in a heap block of exactly its size, so that the address sanitizer catches
// a parser that reads one unit past the end (a std::u16string has spare capacity and a
// terminator behind its last unit).
class ExactText {
public:
    explicit ExactText(std::u16string_view text)
        : size_(text.size()), units_(std::make_unique<char16_t[]>(text.size())) {
        std::copy(text.begin(), text.end(), units_.get());
    }
    std::u16string_view view() const { return {units_.get(), size_}; }

private:
    size_t size_;
    std::unique_ptr<char16_t[]> units_;
};

} // namespace tarn::test
