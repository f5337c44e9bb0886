// Time stamps, unique identifiers, the error codes with their texts, and the raising of the
// library's errors.

#include "core/time_text.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/text.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <string>

namespace tarn {
namespace {

TEST(TimeText, DateTimePrefixHasFixedWidthsAndTheTwentyFourHourClock) {
    std::tm afternoon{};
    afternoon.tm_year = 2024 - 1900;
    afternoon.tm_mon = 0;
    afternoon.tm_mday = 31;
    afternoon.tm_hour = 14;
    afternoon.tm_min = 23;
    afternoon.tm_sec = 5;
    std::u16string out = u"kept ";
    timetext::appendDateTimePrefix(out, afternoon);
    EXPECT_EQ(out, u"kept 20240131_142305_");

    std::tm morning{};
    morning.tm_year = 2025 - 1900;
    morning.tm_mon = 8;
    morning.tm_mday = 3;
    morning.tm_hour = 0;
    morning.tm_min = 7;
    morning.tm_sec = 9;
    out.clear();
    timetext::appendDateTimePrefix(out, morning);
    EXPECT_EQ(out, u"20250903_000709_");
}

// The value is rounded to seven significant digits, and zeros at the end of a fraction are
// dropped. 167772 / 2^24 is 0.00999999046..., which rounds to 0.009999990 and is written
// 0.00999999. Digits before the point beyond the seventh become zeros: 123456789.0f is stored as
// 123456792 and gives 123456800.
TEST(TimeText, ShortestTextHasAtMostSevenSignificantDigitsInPlainDecimal) {
    const struct {
        float value;
        const char16_t* text;
    } cases[] = {
        {51785.45f, u"51785.45"},
        {43200.0f, u"43200"},
        {0.0f, u"0"},
        {0.4182961f, u"0.4182961"},
        {0.5f, u"0.5"},
        {86399.99f, u"86399.99"},
        {1.0f, u"1"},
        {0.1f, u"0.1"},
        {12345.678f, u"12345.68"},
        {9.9999999f, u"10"},
        {0.00001234567f, u"0.00001234567"},
        {5.9604645e-08f, u"0.00000005960464"},
        {1234567.0f, u"1234567"},
        // Random numbers, whole numbers of 2^-24, on either side of 0.1 and at the top.
        {1677721 * 0x1p-24f, u"0.09999996"},
        {167772 * 0x1p-24f, u"0.00999999"},
        {16777215 * 0x1p-24f, u"0.9999999"},
        {123456789.0f, u"123456800"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.text));
        EXPECT_EQ(timetext::shortestText(c.value), c.text);
    }
}

// Switches LC_NUMERIC to a locale whose decimal separator is a comma, for as long as it lives;
// `active()` is false when no such locale is installed.
class CommaLocale {
public:
    // A null name only asks for the current locale. The answer is copied into a string, since a
    // later setlocale may overwrite the text it points to.
    CommaLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {
        for (const char* name :
             {"de_DE.UTF-8", "it_IT.UTF-8", "fr_FR.UTF-8", "de_DE.utf8", "it_IT.utf8"}) {
            // A locale that is not installed gives null and leaves the current one in place, so
            // the loop can try the next name.
            if (std::setlocale(LC_NUMERIC, name)) {
                active_ = true;
                break;
            }
        }
    }
    // The locale belongs to the whole process, so without this the tests that run later would see
    // commas.
    ~CommaLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }
    bool active() const { return active_; }

private:
    std::string previous_;
    bool active_ = false;
};

TEST(TimeText, ShortestTextUsesTheDecimalSeparatorOfTheLocale) {
    std::u16string text;
    {
        const CommaLocale comma;
        if (!comma.active())
            GTEST_SKIP() << "no locale with a decimal comma is installed";
        text = timetext::shortestText(51785.45f);
    }
    EXPECT_EQ(text, u"51785,45");
    EXPECT_EQ(timetext::shortestText(51785.45f), u"51785.45");
}

// The text of the timer is kept while the timer reads the same value; a change of locale within
// that time must still show in the next stamp and identifier.
TEST(TarnUtilities, TimeStampsFollowAChangeOfLocaleAtOnce) {
    const auto separators = [](const std::u16string& text) {
        std::u16string found;
        for (const char16_t c : text) {
            if (c == u'.' || c == u',')
                found += c;
        }
        return found;
    };
    // Has a text made under the outer locale at hand, so that the calls below would give a point
    // if they reused it without regard to the locale.
    TarnUtilities::getUniqueIdentifier();
    std::u16string stamp, identifier;
    {
        const CommaLocale comma;
        if (!comma.active())
            GTEST_SKIP() << "no locale with a decimal comma is installed";
        stamp = TarnUtilities::getTimeStamp();
        identifier = TarnUtilities::getUniqueIdentifier();
    }
    // Only the absence of a point is tested, as a reading on a whole second has no fraction and so
    // no comma either.
    EXPECT_EQ(separators(stamp).find(u'.'), std::u16string::npos) << toUtf8(stamp);
    EXPECT_EQ(separators(identifier).find(u'.'), std::u16string::npos) << toUtf8(identifier);
    // The random part always has a fraction.
    EXPECT_NE(separators(identifier).find(u','), std::u16string::npos) << toUtf8(identifier);
    // The opposite direction: a text made under the comma locale must not be reused once the old
    // one is back.
    const std::u16string after = TarnUtilities::getUniqueIdentifier();
    EXPECT_EQ(separators(after).find(u','), std::u16string::npos) << toUtf8(after);
}

TEST(TimeText, SecondsSinceMidnightLieWithinTheDay) {
    const float seconds = timetext::secondsSinceMidnight(std::chrono::system_clock::now());
    EXPECT_GE(seconds, 0.0f);
    // Floats just below 86400 lie 1/128 apart, so the last instants of a day can round up to 86400
    // itself; the limit leaves room for that.
    EXPECT_LE(seconds, 86401.0f);
}

// Readings of the clock in the order given, so that each is made while the text of the one
// before is kept: the first two give the same seconds since midnight in two different seconds.
TEST(TimeText, StampsAndIdentifiersAreTheTextOfOneReading) {
    using namespace std::chrono_literals;
    std::tm noon{};
    noon.tm_year = 2024 - 1900;
    noon.tm_mon = 0;
    noon.tm_mday = 31;
    noon.tm_hour = 12;
    // With -1, mktime works out whether daylight saving time applies, so this is local noon in the
    // time zone of the machine.
    noon.tm_isdst = -1;
    const auto atNoon = std::chrono::system_clock::from_time_t(std::mktime(&noon));
    const struct {
        std::chrono::system_clock::time_point at;
        std::u16string stamp;
        std::u16string timer;
    } cases[] = {
        {atNoon - 100us, u"20240131_115959_43200", u"43200"},
        {atNoon + 100us, u"20240131_120000_43200", u"43200"},
        {atNoon + 1500ms, u"20240131_120001_43201.5", u"43201.5"},
        {atNoon + 1500ms + 100us, u"20240131_120001_43201.5", u"43201.5"},
        {atNoon + 1500ms + 10ms, u"20240131_120001_43201.51", u"43201.51"},
    };
    // Floats near 43200 lie 1/256 apart. At 100 µs before noon the seconds, 43199.9999, round to
    // 43200 while the clock part still says 115959; a stamp kept by the seconds alone would
    // therefore be wrong 100 µs after noon. At 10 ms past 43201.5 the nearest float is
    // 43201.51171875, written with seven digits as 43201.51.
    for (const auto& c : cases) {
        SCOPED_TRACE(toUtf8(c.stamp));
        std::u16string stamp;
        timetext::appendTimeStamp(stamp, c.at);
        EXPECT_EQ(stamp, c.stamp);
        std::u16string identifier;
        timetext::appendUniqueIdentifier(identifier, c.at);
        // An identifier is the stamp, the timer text once more and a random number, joined by
        // underscores. Both timer texts come from one reading, so they must be equal.
        const std::u16string head = c.stamp + u"_" + c.timer + u"_";
        EXPECT_EQ(identifier.substr(0, head.size()), head);
        EXPECT_TRUE(std::regex_match(toUtf8(identifier.substr(head.size())),
                                     std::regex(R"(0(\.[0-9]*[1-9])?)")))
            << toUtf8(identifier);
    }
}

TEST(TimeText, RandomNumbersLieInTheUnitIntervalAndAdvance) {
    std::set<float> seen;
    for (int i = 0; i < 1000; ++i) {
        const float value = timetext::nextRandom();
        ASSERT_GE(value, 0.0f);
        ASSERT_LT(value, 1.0f);
        seen.insert(value);
    }
    // Up to nine repeats among the 1000 draws are accepted, since random values may coincide; a
    // generator that stands still or has a short cycle fails.
    EXPECT_GT(seen.size(), 990u);
}

// "YYYYMMDD_HHNNSS_" then the seconds since midnight: digits, optionally a separator and up to
// seven digits with no trailing zero.
const std::string secondsPattern = R"((0|[1-9][0-9]*)([.,][0-9]*[1-9])?)";
// Has to stay below secondsPattern: objects at namespace scope in one file are initialized in the
// order of their definitions, and this one is built from that string. The pattern for the seconds
// also lets through the 60 that std::tm allows for a leap second.
const std::regex timeStampPattern("[0-9]{8}_([01][0-9]|2[0-3])[0-5][0-9][0-6][0-9]_" +
                                  secondsPattern);

TEST(TarnUtilities, TimeStampHasItsNinePieces) {
    EXPECT_TRUE(std::regex_match(toUtf8(TarnUtilities::getTimeStamp()), timeStampPattern))
        << toUtf8(TarnUtilities::getTimeStamp());
}

TEST(TarnUtilities, UniqueIdentifiersDifferWithinOneTick) {
    const std::regex pattern("[0-9]{8}_[0-9]{6}_" + secondsPattern + "_" + secondsPattern +
                             R"(_0([.,][0-9]*[1-9])?)");
    const std::u16string first = TarnUtilities::getUniqueIdentifier();
    const std::u16string second = TarnUtilities::getUniqueIdentifier();
    EXPECT_TRUE(std::regex_match(toUtf8(first), pattern)) << toUtf8(first);
    EXPECT_NE(first, second);
    // The random part is the last piece; it advances on every call.
    EXPECT_NE(first.substr(first.rfind(u'_')), second.substr(second.rfind(u'_')));
}

// Codes without an entry, such as 0, -5 and 10604, fall back to the text of 10600. The texts are
// compared letter by letter, so their spelling is part of the expectation.
TEST(TarnUtilities, StandardDescriptions) {
    const struct {
        int32_t code;
        const char16_t* text;
    } cases[] = {
        {10600, u"Unknown Exception!"},
        {10601, u"Receiver not Found!"},
        {10602, u"Dispatcher is not set!"},
        {10603, u"Manager could'nt be found!"},
        {10700, u"TimeOut for Remote Invocation has expired!"},
        {10701, u"Method not Found in Servant!"},
        {10702, u"Unknown Exception!"},
        {10703, u"TraceRoute data are not available or are incomplete!"},
        {10704, u"CDynamicSkeleton can handle functions whit less then 11 args!"},
        {10705, u"Remote Object generated Exception!"},
        {10706, u"Remote Object generated Exception without description!"},
        {0, u"Unknown Exception!"},
        {-5, u"Unknown Exception!"},
        {10604, u"Unknown Exception!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(TarnUtilities::GetStandardTarnExceptionDescription(
                      static_cast<TarnExceptionsCodes>(c.code)),
                  c.text);
    }
}

// Runs `raise` and hands back a copy of the Error it threw, so that a test can look at each field.
// Exceptions of other types pass through and fail the test; the Error after ADD_FAILURE only gives
// the function something to return.
Error raised(const std::function<void()>& raise) {
    try {
        raise();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "nothing was raised";
    return Error(0, {}, {});
}

TEST(TarnUtilities, RaiseWithDefaultsGivesTheNumberAndTheBareText) {
    const Error error = raised([] { TarnUtilities::RaiseTarnException(VarTypeUnKnownException); });
    EXPECT_EQ(static_cast<uint32_t>(error.Number()), 0x800429CEu);
    EXPECT_EQ(error.Source(), u"Tarn.UnknownSource!");
    EXPECT_EQ(error.Description(), u"Unknown Exception!");
    EXPECT_EQ(error.HelpFile(), u"");
    EXPECT_EQ(error.HelpContext(), 0);
    EXPECT_STREQ(error.what(), "Unknown Exception!");
}

TEST(TarnUtilities, RaisePrefixesTheMessageAndPassesTheHelpThrough) {
    const Error timeOut = raised([] {
        TarnUtilities::RaiseTarnException(TimeOutExpiredException, u"ClsTestProcedure_Stub");
    });
    // The number is the code added to a base: 10700 is 0x29CC, and 0x80040000 + 0x29CC =
    // 0x800429CC. Subtracting the base gives the code back.
    EXPECT_EQ(static_cast<uint32_t>(timeOut.Number()), 0x800429CCu);
    EXPECT_EQ(timeOut.Number() - TarnErrorNumberBase, TimeOutExpiredException);
    EXPECT_EQ(timeOut.Source(), u"ClsTestProcedure_Stub");
    EXPECT_EQ(timeOut.Description(), u"TimeOut for Remote Invocation has expired!");

    // A message from the caller goes before the standard text, parted from it by a line break;
    // without one the standard text stands alone.
    const Error late = raised([] {
        TarnUtilities::RaiseTarnException(TimeOutExpiredException, u"S", u"late", u"help.hlp", 42);
    });
    EXPECT_EQ(late.Description(), u"late\r\nTimeOut for Remote Invocation has expired!");
    EXPECT_EQ(late.HelpFile(), u"help.hlp");
    EXPECT_EQ(late.HelpContext(), 42);
}

// 0x80000000 + 0x80040000 is 0x100040000, of which 32 bits keep 0x00040000. A signed 32-bit
// addition would overflow here, which is undefined, so the sum has to be made unsigned or in a
// wider type.
TEST(TarnUtilities, RaiseWrapsCodesFarOutsideTheTable) {
    const Error error = raised(
        [] { TarnUtilities::RaiseTarnException(static_cast<TarnExceptionsCodes>(INT32_MIN)); });
    EXPECT_EQ(static_cast<uint32_t>(error.Number()), 0x00040000u);
}

struct NamedSender : ISender {
    std::u16string getObjectID() const override { return u"S"; }
};

struct NamedReceiver : IReceiver {
    std::u16string getObjectID() const override { return u"R"; }
    void msgArrived(const std::shared_ptr<CEnvelope>&) override {}
};

TEST(TarnUtilities, CreateEnvelopeSharesItsObjects) {
    const auto sender = std::make_shared<NamedSender>();
    const auto receiver = std::make_shared<NamedReceiver>();
    const auto envelope = TarnUtilities::CreateEnvelope(sender, receiver, u"hello");
    EXPECT_EQ(envelope->Sender(), sender);
    EXPECT_EQ(envelope->Receiver(), receiver);
    EXPECT_EQ(envelope->Message(), u"hello");
    EXPECT_EQ(envelope->TraceRoute(), nullptr);

    // Null ends are taken as they are when the envelope is made, so whoever uses them later has to
    // check.
    const auto unchecked = TarnUtilities::CreateEnvelope(nullptr, nullptr, u"");
    EXPECT_EQ(unchecked->Sender(), nullptr);
    EXPECT_EQ(unchecked->Receiver(), nullptr);
}

TEST(TarnUtilities, CreateStrEnvelopeAddressesAPlaceholder) {
    const auto sender = std::make_shared<NamedSender>();
    const auto envelope = TarnUtilities::CreateStrEnvelope(sender, u"Skel", u"x:y");
    EXPECT_EQ(envelope->Sender(), sender);
    ASSERT_NE(envelope->Receiver(), nullptr);
    EXPECT_EQ(envelope->Receiver()->getObjectID(), u"Skel");
    EXPECT_EQ(envelope->Message(), u"x:y");
    EXPECT_EQ(envelope->TraceRoute(), nullptr);

    // An empty identifier still gets a placeholder object, so the receiver is not null here.
    const auto empty = TarnUtilities::CreateStrEnvelope(sender, u"", u"");
    ASSERT_NE(empty->Receiver(), nullptr);
    EXPECT_EQ(empty->Receiver()->getObjectID(), u"");
}

} // namespace
} // namespace tarn
