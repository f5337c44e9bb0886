#include "core/time_text.h"
#include "tarn/text.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <clocale>
#include <cstdint>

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
    // Scientific notation gives the seven significant digits correctly rounded, "d.dddddde+xx";
    // they are then laid out in plain decimal, digit i standing for 10^(exponent - i).
    char buffer[32];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 6);
    const std::string_view text(buffer, static_cast<size_t>(written.ptr - buffer));
    const size_t e = text.find('e');
    const char digits[7] = {text[0], text[2], text[3], text[4], text[5], text[6], text[7]};
    const char* exponentText = text.data() + e + (text[e + 1] == '+' ? 2 : 1);
    int exponent = 0;
    std::from_chars(exponentText, text.data() + text.size(), exponent);

    int lastDigit = 6;
    while (lastDigit > 0 && digits[lastDigit] == '0')
        --lastDigit;
    const auto digitAt = [&](int place) {
        const int i = exponent - place;
        return static_cast<char16_t>(i >= 0 && i <= 6 ? digits[i] : '0');
    };
    std::u16string out;
    for (int place = std::max(exponent, 0); place >= 0; --place)
        out += digitAt(place);
    const int lowestPlace = exponent - lastDigit;
    if (lowestPlace < 0) {
        out += decimalSeparator();
        for (int place = -1; place >= lowestPlace; --place)
            out += digitAt(place);
    }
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
