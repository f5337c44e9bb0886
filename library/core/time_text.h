#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

// The pieces of time stamps and unique identifiers, apart from the clock so that they can be
// checked with fixed times.
//
// Every remote call draws a unique identifier, so its pieces are kept cheap: the clock is read
// once for the date, the time and both readings of the timer, the local date and time are worked
// out once per second, the text of a reading is kept while the clock reads the same second and
// single-precision seconds (it does for milliseconds at a time), and the locale's decimal
// separator is converted only when it changes. These caches belong to the calling thread.

namespace tarn::timetext {

// Appends "YYYYMMDD_HHNNSS_" of a local date and time, the hour on the 24-hour clock.
void appendDateTimePrefix(std::u16string& out, const std::tm& local);

// The seconds since local midnight at `now`, with their fraction, in single precision.
float secondsSinceMidnight(std::chrono::system_clock::time_point now);

// A non-negative single-precision number rounded to seven significant digits and written in
// plain decimal: no exponent, no trailing zeros, no fraction when it is whole, and the decimal
// separator of the C library's current locale.
std::u16string shortestText(float value);

// The next number of the process's generator, in [0, 1). It is never seeded: every process
// draws the same sequence.
float nextRandom();

// Appends the time stamp of the clock reading `now`: the prefix of its local date and time,
// then its seconds since midnight.
void appendTimeStamp(std::u16string& out, std::chrono::system_clock::time_point now);

// Appends the unique identifier of the clock reading `now`: the time stamp, "_", the seconds
// since midnight again, "_", the next random number. The timer is read once for both of its
// pieces: two readings a moment apart give the same single-precision seconds all but at the
// moment the value steps, and one reading keeps the date, the time and the timer agreeing.
void appendUniqueIdentifier(std::u16string& out, std::chrono::system_clock::time_point now);

// `prefix` followed by a unique identifier of the clock read now, made in one piece.
std::u16string uniqueName(std::u16string_view prefix);
// The same name written over `name`, in the capacity it has.
void drawUniqueName(std::u16string& name, std::u16string_view prefix);

} // namespace tarn::timetext
