#include "core/time_text.h"
#include "core/per_thread.h"
#include "tarn/text.h"

#include <langinfo.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>

namespace tarn::timetext {

namespace {

using std::chrono::system_clock;

// An identifier is about 45 units long; this leaves room for any locale's separator.
constexpr size_t identifierCapacity = 64;

void appendTwoDigits(std::u16string& out, int value) {
    out += static_cast<char16_t>(u'0' + value / 10 % 10);
    out += static_cast<char16_t>(u'0' + value % 10);
}

// The seven significant digits of a value, correctly rounded, as a number (0 for zero), and the
// power of ten of the first.
struct SignificantDigits {
    uint32_t seven;
    int exponent;
};

// The digits of a value that is a whole number of 2^-24 below 1, as every random number is:
// worked out exactly in integers, several times cheaper than the general conversion, with the
// same result (ties rounded to even). Nothing for any other value.
std::optional<SignificantDigits> fractionDigits(float value) {
    constexpr uint64_t unit = uint64_t{1} << 24;
    const float scaled = value * 0x1p24f; // exact: a power of two
    if (!(value >= 0 && value < 1) || scaled != static_cast<float>(static_cast<uint64_t>(scaled)))
        return std::nullopt;
    const auto whole = static_cast<uint64_t>(scaled); // value = whole / 2^24
    if (whole == 0)
        return SignificantDigits{0, 0};
    // value * 10^places = whole * 10^places / 2^24, taken with seven digits before the point;
    // whole * 10^places stays below 10^7 * 2^24, well within 64 bits. As whole < 2^24, seven
    // places are the fewest: every value from 0.1 on takes those, and smaller ones take more.
    int places = 7;
    uint64_t scaledUp = whole * 10'000'000;
    while ((scaledUp >> 24) < 1'000'000) {
        scaledUp *= 10;
        ++places;
    }
    uint64_t seven = scaledUp >> 24;
    const uint64_t rest = scaledUp & (unit - 1);
    if (rest > unit / 2 || (rest == unit / 2 && (seven & 1) != 0))
        ++seven;
    int exponent = 6 - places;
    if (seven == 10'000'000) {
        seven = 1'000'000;
        ++exponent;
    }
    return SignificantDigits{static_cast<uint32_t>(seven), exponent};
}

// The digits of any non-negative value, from scientific notation, "d.dddddde+xx".
SignificantDigits anyDigits(float value) {
    char buffer[32];
    const auto written =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 6);
    const std::string_view text(buffer, static_cast<size_t>(written.ptr - buffer));
    const size_t e = text.find('e');
    SignificantDigits result{static_cast<uint32_t>(text[0] - '0'), 0};
    for (size_t i = 2; i < 8; ++i)
        result.seven = result.seven * 10 + static_cast<uint32_t>(text[i] - '0');
    const char* exponentText = text.data() + e + (text[e + 1] == '+' ? 2 : 1);
    std::from_chars(exponentText, text.data() + text.size(), result.exponent);
    return result;
}

// "00" to "99", for writing digits two at a time.
constexpr auto digitPairs = [] {
    std::array<char16_t, 200> pairs{};
    for (int i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char16_t>(u'0' + i / 10);
        pairs[2 * i + 1] = static_cast<char16_t>(u'0' + i % 10);
    }
    return pairs;
}();

void appendShortestText(std::u16string& out, float value, std::u16string_view separator) {
    // The seven significant digits, correctly rounded, are laid out in plain decimal, the first
    // standing for 10^exponent, without the zeros that end them.
    const auto fraction = fractionDigits(value);
    auto [digits, exponent] = fraction ? *fraction : anyDigits(value);
    int lowest = digits == 0 ? 0 : exponent - 6; // the place of the last digit
    while (digits != 0 && digits % 10 == 0) {
        digits /= 10;
        ++lowest;
    }
    // The places from 10^highest down to 10^0 and, when the number has a fraction, on to
    // 10^lowest; the digits are written from the last up, over zeros. A float has at most 39
    // places before the separator and 51 after it.
    const int highest = std::max(exponent, 0);
    const int last = std::min(lowest, 0);
    char16_t laid[96];
    std::fill_n(laid, highest - last + 1, u'0');
    int place = lowest;
    for (; digits >= 100; place += 2, digits /= 100)
        std::copy_n(&digitPairs[digits % 100 * 2], 2, &laid[highest - place - 1]);
    for (; digits != 0; ++place, digits /= 10)
        laid[highest - place] = static_cast<char16_t>(u'0' + digits % 10);
    out.append(laid, static_cast<size_t>(highest + 1));
    if (last < 0) {
        out += separator;
        out.append(laid + highest + 1, static_cast<size_t>(-last));
    }
}

// The local date and time of one second.
struct LocalSecond {
    std::optional<std::time_t> second;
    int secondsSinceMidnight = 0;
    std::u16string prefix; // appendDateTimePrefix of that second, made again in place
};

// The text that one reading of the clock gives the start of a unique identifier: the time stamp,
// "_", the timer again, "_". Every call draws an identifier and the text changes only every few
// milliseconds (when the single-precision seconds do), so the last one is kept, with what it was
// made of: the second, since two seconds can give the same seconds since midnight (a reading
// just before a whole second rounds up to it), the seconds, and the separator.
struct Reading {
    std::optional<std::time_t> second;
    float seconds = -1; // never a reading
    std::u16string separator;
    std::u16string text;
    size_t stampLength = 0; // the time stamp is the text up to here
};

// What the clock's texts keep of one thread's last use.
struct ClockTexts {
    std::string point; // the locale's decimal point that `separator` was made of
    std::u16string separator = u".";
    LocalSecond second;
    Reading reading;
};

// The thread's ClockTexts; once they have gone at the thread's exit, `spare`, made for the one
// call.
ClockTexts& clockTexts(std::optional<ClockTexts>& spare) {
    if (ClockTexts* texts = PerThread<ClockTexts>::get()) [[likely]]
        return *texts;
    return spare.emplace();
}

// The decimal separator of the C library's current locale (LC_NUMERIC). Asking for it is cheap;
// its UTF-16 form is made again only when it differs from the one seen before.
const std::u16string& decimalSeparator(ClockTexts& texts) {
    const char* point = nl_langinfo(RADIXCHAR);
    if (texts.point != point) {
        texts.point = point;
        texts.separator = *point ? fromUtf8(point) : u".";
    }
    return texts.separator;
}

// The local date and time of a second, converted once per second.
const LocalSecond& localSecond(ClockTexts& texts, std::time_t second) {
    LocalSecond& cached = texts.second;
    if (second != cached.second) {
        std::tm local{};
        localtime_r(&second, &local);
        cached.second = second;
        cached.secondsSinceMidnight = local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
        cached.prefix.clear();
        appendDateTimePrefix(cached.prefix, local);
    }
    return cached;
}

float secondsSinceMidnight(ClockTexts& texts, system_clock::time_point now) {
    const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(now);
    const LocalSecond& local = localSecond(texts, system_clock::to_time_t(wholeSeconds));
    const double fraction = std::chrono::duration<double>(now - wholeSeconds).count();
    return static_cast<float>(local.secondsSinceMidnight + fraction);
}

// The texts of the reading `now` in the locale's decimal separator, from the one kept when they
// are the same.
const Reading& readingOf(ClockTexts& texts, system_clock::time_point now) {
    const std::u16string& separator = decimalSeparator(texts);
    Reading& last = texts.reading;
    const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(now);
    const std::time_t second = system_clock::to_time_t(wholeSeconds);
    const float seconds = secondsSinceMidnight(texts, now);
    if (second != last.second || seconds != last.seconds || separator != last.separator) {
        last.second = second;
        last.seconds = seconds;
        last.separator = separator;
        last.text = localSecond(texts, second).prefix;
        const size_t timerStart = last.text.size();
        appendShortestText(last.text, seconds, separator);
        last.stampLength = last.text.size();
        last.text += u'_';
        last.text.append(last.text, timerStart, last.stampLength - timerStart);
        last.text += u'_';
    }
    return last;
}

} // namespace

void appendDateTimePrefix(std::u16string& out, const std::tm& local) {
    out += decimal(local.tm_year + 1900);
    appendTwoDigits(out, local.tm_mon + 1);
    appendTwoDigits(out, local.tm_mday);
    out += u'_';
    appendTwoDigits(out, local.tm_hour);
    appendTwoDigits(out, local.tm_min);
    appendTwoDigits(out, local.tm_sec);
    out += u'_';
}

float secondsSinceMidnight(system_clock::time_point now) {
    std::optional<ClockTexts> spare;
    return secondsSinceMidnight(clockTexts(spare), now);
}

std::u16string shortestText(float value) {
    std::optional<ClockTexts> spare;
    std::u16string out;
    appendShortestText(out, value, decimalSeparator(clockTexts(spare)));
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

void appendTimeStamp(std::u16string& out, system_clock::time_point now) {
    std::optional<ClockTexts> spare;
    const Reading& reading = readingOf(clockTexts(spare), now);
    out.append(reading.text, 0, reading.stampLength);
}

void appendUniqueIdentifier(std::u16string& out, system_clock::time_point now) {
    std::optional<ClockTexts> spare;
    const Reading& reading = readingOf(clockTexts(spare), now);
    out += reading.text;
    appendShortestText(out, nextRandom(), reading.separator);
}

std::u16string uniqueName(std::u16string_view prefix) {
    std::u16string name;
    drawUniqueName(name, prefix);
    return name;
}

void drawUniqueName(std::u16string& name, std::u16string_view prefix) {
    name.reserve(prefix.size() + identifierCapacity);
    name.assign(prefix);
    appendUniqueIdentifier(name, system_clock::now());
}

} // namespace tarn::timetext
