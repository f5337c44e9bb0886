#pragma once

#include <chrono>
#include <ctime>
#include <string>

// The pieces of time stamps and unique identifiers, apart from the clock so that they can be
// checked with fixed times.

namespace tarn::timetext {

// "YYYYMMDD_HHNNSS_" of a local date and time, the hour on the 24-hour clock.
std::u16string dateTimePrefix(const std::tm& local);

// The seconds since local midnight at `now`, with their fraction, in single precision.
float secondsSinceMidnight(std::chrono::system_clock::time_point now);

// A non-negative single-precision number rounded to seven significant digits and written in
// plain decimal: no exponent, no trailing zeros, no fraction when it is whole, and the decimal
// separator of the C library's current locale.
std::u16string shortestText(float value);

// The next number of the process's generator, in [0, 1). It is never seeded: every process
// draws the same sequence.
float nextRandom();

} // namespace tarn::timetext
