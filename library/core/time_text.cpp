#include "core/time_text.h"
#include "tarn/text.h"

#include <atomic>
#include <charconv>
#include <clocale>
#include <cstdint>
#include <cstdlib>

namespace tarn::timetext {

namespace {

void appendTwoDigits(std::u16string& out, int value) {
    out += static_cast<char16_t>(u'0' + value / 10 % 10);
    out += static_cast<char16_t>(u'0' + value % 10);
}

std::u16string decimalSeparator() {
    const char* point = std::localeconv()->decimal_point;
    return point && *point ? fromUtf8(point) : u".";
}

} // namespace

std::u16string dateTimePrefix(const std::tm& local) {
    std::u16string out = decimal(local.tm_year + 1900);
    appendTwoDigits(out, local.tm_mon + 1);
    appendTwoDigits(out, local.tm_mday);
    out += u'_';
    appendTwoDigits(out, local.tm_hour);
    appendTwoDigits(out, local.tm_min);
    appendTwoDigits(out, local.tm_sec);
    out += u'_';
    return out;
}

float secondsSinceMidnight(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const auto wholeSeconds = floor<seconds>(now);
    const std::time_t time = system_clock::to_time_t(wholeSeconds);
    std::tm local{};
    localtime_r(&time, &local);
    const double fraction = duration<double>(now - wholeSeconds).count();
    return static_cast<float>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + fraction);
}

std::u16string shortestText(float value) {
    // Scientific notation gives the seven significant digits correctly rounded together with
    // their exponent; they are then laid out in plain decimal.
    char buffer[32];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 6);
    const std::string_view text(buffer, static_cast<size_t>(written.ptr - buffer));
    const size_t e = text.find('e');
    std::string digits = std::string(1, text[0]) + std::string(text.substr(2, e - 2));
    const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());

    std::string whole;
    std::string fraction;
    if (exponent < 0) {
        whole = "0";
        fraction = std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<size_t>(exponent) + 1 >= digits.size()) {
        whole = digits + std::string(static_cast<size_t>(exponent) + 1 - digits.size(), '0');
    } else {
        whole = digits.substr(0, static_cast<size_t>(exponent) + 1);
        fraction = digits.substr(static_cast<size_t>(exponent) + 1);
    }
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    std::u16string out = fromUtf8(whole);
    if (!fraction.empty())
        out += decimalSeparator() + fromUtf8(fraction);
    return out;
}

float nextRandom() {
    // A counter stepped by the golden ratio and mixed (splitmix64); the top 24 bits make a
    // float in [0, 1) exactly.
    static std::atomic<uint64_t> state{0x5DEECE66Du};
    uint64_t z =
        state.fetch_add(0x9E3779B97F4A7C15u, std::memory_order_relaxed) + 0x9E3779B97F4A7C15u;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    return static_cast<float>(z >> 40) * 0x1p-24f;
}

} // namespace tarn::timetext
