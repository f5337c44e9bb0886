#pragma once

#include "tarn/interfaces.h"
#include "tarn/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Helpers shared by the fuzz targets: turning the fuzzer's bytes into texts, a plain identity
// to sign envelopes with, a model of plain numbers, and a check that turns a broken property
// into a finding.

namespace tarn::fuzz {

// The input read as UTF-8, so that the seeds stay readable files while the fuzzer still
// reaches characters beyond ASCII and surrogate pairs.
inline std::u16string text(const uint8_t* data, size_t size) {
    return fromUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
}

// A sender and receiver that is nothing but its identifier.
class Identity : public ISender, public IReceiver {
public:
    explicit Identity(std::u16string id) : id_(std::move(id)) {}
    std::u16string getObjectID() const override { return id_; }
    void msgArrived(const std::shared_ptr<CEnvelope>&) override {}

private:
    std::u16string id_;
};

// The value of a plain number: decimal digits after an optional sign, with spaces around. None
// for any other text, and for more than `maxDigits` digits (at most 18, so that it fits).
inline std::optional<long long> plainNumber(std::u16string_view text, size_t maxDigits) {
    while (!text.empty() && text.front() == u' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == u' ')
        text.remove_suffix(1);
    const bool negative = !text.empty() && text.front() == u'-';
    if (!text.empty() && (text.front() == u'-' || text.front() == u'+'))
        text.remove_prefix(1);
    if (text.empty() || text.size() > maxDigits)
        return std::nullopt;
    long long value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = value * 10 + (c - u'0');
    }
    return negative ? -value : value;
}

[[noreturn]] inline void fail(const char* property, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, property);
    std::abort();
}

} // namespace tarn::fuzz

// Aborts, which libFuzzer records as a finding with the input that caused it.
#define FUZZ_CHECK(property)                                                                       \
    do {                                                                                           \
        if (!(property))                                                                           \
            ::tarn::fuzz::fail(#property, __FILE__, __LINE__);                                     \
    } while (false)
