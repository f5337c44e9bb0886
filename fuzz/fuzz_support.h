#pragma once

#include "tarn/interfaces.h"
#include "tarn/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

// Helpers shared by the fuzz targets: turning the fuzzer's bytes into texts, a plain identity
// to sign envelopes with, and a check that turns a broken property into a finding.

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
