// Typed values: their texts in both directions, their tagged values, and CreateCValue with its
// three outcomes.

#include "tarn/error.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarn {
namespace {

// The texts are checked at zero, on both sides of it and at both ends of the 32-bit range, where
// INT32_MIN has no positive counterpart to format by negation.
TEST(CInt32Value, WritesPlainDecimal) {
    const struct {
        int32_t value;
        std::u16string text;
    } cases[] = {{0, u"0"},
                 {-42, u"-42"},
                 {7, u"7"},
                 {INT32_MAX, u"2147483647"},
                 {INT32_MIN, u"-2147483648"}};
    for (const auto& c : cases) {
        CInt32Value value;
        value.setValue(c.value);
        EXPECT_EQ(value.getActualValueToString(), c.text) << c.value;
    }
    // A value that was never set holds zero.
    EXPECT_EQ(CInt32Value().getActualValueToString(), u"0");
}

// Reading either takes the whole text or leaves the value as it was. Blanks around the number, a
// plus sign and leading zeros are accepted; blanks inside it, fractions, exponents and hexadecimal
// prefixes are not, and neither is a number one step outside the range, such as 2147483648.
TEST(CInt32Value, ReadsSignedDecimalWithBlanksAndRefusesTheRest) {
    const struct {
        std::u16string text;
        bool taken;
        int32_t value; // what the value holds afterwards; 99 is the value before
    } cases[] = {
        {u"-2147483648", true, INT32_MIN},
        {u"2147483647", true, INT32_MAX},
        {u" 17 ", true, 17},
        {u"\t-5", true, -5},
        {u"+8", true, 8},
        {u"007", true, 7},
        {u"2147483648", false, 99},
        {u"-2147483649", false, 99},
        {u"99999999999999999999999", false, 99},
        {u"abc", false, 99},
        {u"", false, 99},
        {u"  ", false, 99},
        {u"-", false, 99},
        {u"1 2", false, 99},
        {u"1.5", false, 99},
        {u"1e3", false, 99},
        {u"0x10", false, 99},
        {u"--1", false, 99},
    };
    for (const auto& c : cases) {
        // Starts at 99, which no accepted text gives, so a refused text that still changed the
        // value would be noticed.
        CInt32Value value(99);
        EXPECT_EQ(value.setActualValueFromString(c.text), c.taken) << toUtf8(c.text);
        EXPECT_EQ(value.getValue(), c.value) << toUtf8(c.text);
    }
}

// Text is stored as it stands: colons, line ends and a character outside the basic plane, which
// takes two UTF-16 units, come back unaltered.
TEST(CStringValue, KeepsEveryTextUnchanged) {
    const std::u16string texts[] = {u"", u"a:b", u"line\r\nend", u"\u00e9\U0001F600", u"0:0:0:"};
    for (const auto& text : texts) {
        // Starts with other content, so the empty text must replace it; unlike for Int32, empty
        // text is a valid value here.
        CStringValue value(u"old");
        EXPECT_TRUE(value.setActualValueFromString(text));
        EXPECT_EQ(value.getValue(), text);
        EXPECT_EQ(value.getActualValueToString(), text);
    }
    EXPECT_EQ(CStringValue().getActualValueToString(), u"");
}

TEST(TypedValues, NameTheirTypeAndGiveTaggedValues) {
    // These names are the ones that method descriptions use for the same kinds.
    EXPECT_EQ(CInt32Value().getType(), u"Int32");
    EXPECT_EQ(CStringValue().getType(), u"String");
    EXPECT_EQ(CInt32Value(-3).toVariant(), Variant::int32(-3));
    EXPECT_EQ(CStringValue(u"x").toVariant(), Variant::string(u"x"));
}

TEST(CreateCValue, MakesTypedValuesForInt32AndString) {
    const auto number = TarnUtilities::CreateCValue(Variant::int32(5));
    // Fatal on failure, because the next line dereferences the pointer; the cast also checks the
    // concrete class, not just that something was made.
    ASSERT_NE(dynamic_cast<CInt32Value*>(number.get()), nullptr);
    EXPECT_EQ(number->getActualValueToString(), u"5");
    const auto text = TarnUtilities::CreateCValue(Variant::string(u"a:b"));
    ASSERT_NE(dynamic_cast<CStringValue*>(text.get()), nullptr);
    EXPECT_EQ(text->getActualValueToString(), u"a:b");
}

// For these kinds the result is a null pointer and no error is raised, so a caller has to test it
// before use.
TEST(CreateCValue, GivesNoneForKindsWithoutTypedForm) {
    // A single Byte belongs here, while an array of bytes is refused with an error in the next
    // test.
    const Variant kinds[] = {Variant::null(),       Variant::single(1), Variant::real(2.0),
                             Variant::currency(10), Variant::date(1.5), Variant::boolean(true),
                             Variant::byte(7)};
    for (const auto& kind : kinds)
        EXPECT_EQ(TarnUtilities::CreateCValue(kind), nullptr) << toUtf8(kind.kindName());
}

// The third outcome is a raised error that names the kind. Int16 is among the refused kinds
// although its values would fit an Int32.
TEST(CreateCValue, RefusesTheOtherKindsWithItsError) {
    const struct {
        Variant value;
        // The name expected in the message: an object goes by its class name, and an array by its
        // element kind followed by brackets, as in Int32().
        std::u16string name;
    } cases[] = {
        {Variant(), u"Empty"},
        {Variant::int16(5), u"Int16"},
        {Variant::object(std::make_shared<int>(1), u"Servant"), u"Servant"},
        {Variant::error(3), u"Error"},
        {Variant::decimal(15, 1), u"Decimal"},
        {Variant::array(VarType::Int32, {Variant::int32(1)}), u"Int32()"},
        {Variant::bytes({1, 2}), u"Byte()"},
    };
    for (const auto& c : cases) {
        try {
            TarnUtilities::CreateCValue(c.value);
            ADD_FAILURE() << "no error for " << toUtf8(c.name);
        } catch (const Error& error) {
            // The top bit of this number is set, so it is negative as an int32_t; the cast lets it
            // be compared with the unsigned literal.
            EXPECT_EQ(static_cast<uint32_t>(error.Number()), 0x800429CEu);
            EXPECT_EQ(error.Source(), u"Tarn.UnknownSource!");
            // For an Int16 the first line reads "Vb Data type Int16 not allowed in function
            // Tarn.CreateCValue()", and a second line follows after CR LF.
            EXPECT_EQ(error.Description(), u"Vb Data type " + c.name +
                                               u" not allowed in function Tarn.CreateCValue()"
                                               u"\r\nUnknown Exception!");
        }
    }
}

} // namespace
} // namespace tarn
