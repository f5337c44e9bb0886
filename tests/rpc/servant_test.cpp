// Method tables: member functions published under their names and called with tagged values,
// and the errors for a call that does not fit.

#include "tarn/error.h"
#include "tarn/servant.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarn {
namespace {

// The tests publish these methods in a method table and call them by name with tagged values. A
// call goes from the helper below through InvokeMethod into the table, which finds the name,
// checks the count and kinds of the arguments, and then runs the method on this object. The
// methods differ in parameter passing, constness, result and arity, so that the table's
// conversions are exercised.
class Sample : public IServant {
public:
    int32_t Add(int32_t a, int32_t b) { return a + b; }
    // One text comes by reference and one by value, in a const method; the table describes both
    // parameters as String.
    std::u16string Join(const std::u16string& a, std::u16string b) const { return a + b; }
    // A Variant parameter takes a value of whatever kind unconverted, so for Echo just the
    // argument count can be wrong.
    Variant Echo(const Variant& value) { return value; }
    void Touch() { ++touched; }
    int32_t Sum10(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g,
                  int32_t h, int32_t i, int32_t j) {
        return a + b + c + d + e + f + g + h + i + j;
    }
    // The call leaves by the raised error, so no value is returned, yet the description still
    // gives Int32 as the result.
    int32_t Fail() { raisePlatformError(DivisionByZeroError); }

    Variant InvokeMethod(std::u16string_view name, std::span<const Variant> arguments) override {
        // Built on the first call and shared by all Sample objects: it holds member pointers, so
        // the object to act on is passed to invoke. The order of the entries is the order of the
        // description text.
        static const MethodTable<Sample> methods{
            {u"Add", &Sample::Add},     {u"Join", &Sample::Join},   {u"Echo", &Sample::Echo},
            {u"Touch", &Sample::Touch}, {u"Sum10", &Sample::Sum10}, {u"Fail", &Sample::Fail}};
        return methods.invoke(*this, name, arguments);
    }

    // Counts runs of Touch, which shows whether a refused call reached the method.
    int touched = 0;
};

// Takes a vector so that tests can write braced lists; the vector outlives the span that
// InvokeMethod sees.
Variant call(IServant& servant, std::u16string_view name, std::vector<Variant> arguments) {
    return servant.InvokeMethod(name, arguments);
}

TEST(MethodTable, CallsPublishedMethodsWithConvertedArguments) {
    Sample sample;
    EXPECT_EQ(call(sample, u"Add", {45, 15}), Variant::int32(60));
    EXPECT_EQ(call(sample, u"Join", {u"a:", u"b"}), Variant::string(u"a:b"));
    EXPECT_EQ(call(sample, u"Echo", {Variant::real(1.5)}), Variant::real(1.5));
    EXPECT_EQ(call(sample, u"Sum10", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), Variant::int32(55));
    // A method without a result gives an Empty value rather than an error.
    EXPECT_TRUE(call(sample, u"Touch", {}).isEmpty());
    EXPECT_EQ(sample.touched, 1);
}

TEST(MethodTable, RefusesCallsThatDoNotFit) {
    Sample sample;
    // Matching is exact: "add" does not find "Add", and an Int16 is not widened to Int32 even
    // though its value would fit.
    const struct {
        std::u16string name;
        std::vector<Variant> arguments;
        int32_t number;
        std::u16string description;
    } cases[] = {
        {u"Missing", {}, MethodNotFoundError, u"No method named Missing in the servant"},
        {u"add", {1, 2}, MethodNotFoundError, u"No method named add in the servant"},
        {u"Add", {1}, ArgumentCountError, u"Add takes 2 arguments, not 1"},
        {u"Echo", {}, ArgumentCountError, u"Echo takes 1 argument, not 0"},
        {u"Touch", {1}, ArgumentCountError, u"Touch takes 0 arguments, not 1"},
        {u"Add", {u"1", 2}, ArgumentKindError, u"Argument 1 of Add must be Int32, not String"},
        {u"Add",
         {1, Variant::int16(2)},
         ArgumentKindError,
         u"Argument 2 of Add must be Int32, not Int16"},
        // The first argument that does not fit is the one reported.
        {u"Join", {u"a", 1}, ArgumentKindError, u"Argument 2 of Join must be String, not Int32"},
        {u"Join", {2, 1}, ArgumentKindError, u"Argument 1 of Join must be String, not Int32"},
    };
    for (const auto& c : cases) {
        try {
            call(sample, c.name, c.arguments);
            // Reached when nothing was raised; the failure is not fatal, so the remaining cases
            // still run.
            ADD_FAILURE() << "no error for " << toUtf8(c.description);
        } catch (const Error& error) {
            EXPECT_EQ(error.Number(), c.number) << toUtf8(c.description);
            EXPECT_EQ(error.Description(), c.description);
        }
    }
    // The table also held a Touch call with one argument too many, so zero shows that the count is
    // checked before the method runs.
    EXPECT_EQ(sample.touched, 0);
}

// An error raised inside a method comes out of the table with its own number and description, not
// wrapped in another.
TEST(MethodTable, PassesOnWhatTheMethodRaises) {
    Sample sample;
    try {
        call(sample, u"Fail", {});
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.Number(), DivisionByZeroError);
        EXPECT_EQ(error.Description(), u"Division by zero");
    }
}

TEST(MethodTable, DescribesItsMethodsInTheirOrderAndReadsTheDescriptionBack) {
    Sample sample;
    // The number before the first colon is the length of the name, as in 5 for Touch, and CR LF
    // ends each method's line, the last one too.
    const std::u16string expected = u"3:Add(Int32,Int32):Int32\r\n"
                                    u"4:Join(String,String):String\r\n"
                                    u"4:Echo(Variant):Variant\r\n"
                                    u"5:Touch():Empty\r\n"
                                    u"5:Sum10(Int32,Int32,Int32,Int32,Int32,Int32,Int32,Int32,"
                                    u"Int32,Int32):Int32\r\n"
                                    u"4:Fail():Int32\r\n";
    // The table answers this request itself, although Sample publishes no method of that name.
    const Variant description = call(sample, describeRequest, {});
    ASSERT_EQ(description, Variant::string(expected));
    const auto methods = readMethodDescriptions(expected);
    // Stops here when the text did not read, since the lines below dereference the result.
    ASSERT_TRUE(methods);
    ASSERT_EQ(methods->size(), 6u);
    EXPECT_EQ(methods->at(1), (MethodDescription{u"Join", {u"String", u"String"}, u"String"}));
    EXPECT_EQ(methods->at(3), (MethodDescription{u"Touch", {}, u"Empty"}));
    EXPECT_EQ(describeMethods(*methods), expected);
    // Names are counted, so they may hold what the rest of a line is made of.
    const std::vector<MethodDescription> odd{{u"a(b):c\r\n", {u"String"}, u"Empty"}};
    // This name is 8 characters long, so its line begins with 8: and the reader takes exactly that
    // many, brackets, colon and line end included.
    EXPECT_EQ(readMethodDescriptions(describeMethods(odd)), odd);
    // Empty text reads as a list without methods, which differs from the failed read in the next
    // test.
    EXPECT_EQ(readMethodDescriptions(u""), std::vector<MethodDescription>{});
}

TEST(MethodTable, RefusesDescriptionsThatDoNotRead) {
    // In order: no line end, a count of 4 that swallows the bracket, a dangling comma, an unknown
    // kind, a surplus colon, a missing colon, no count, a count far too large, and Empty, which is
    // accepted as a result but not as a parameter.
    for (const std::u16string text :
         {u"3:Add(Int32):Int32", u"4:Add(Int32):Int32\r\n", u"3:Add(Int32,):Int32\r\n",
          u"3:Add(Int16):Int32\r\n", u"3:Add():Empty:\r\n", u"3:Add()Int32\r\n",
          u":Add():Int32\r\n", u"99999999999:Add():Int32\r\n", u"3:Add(Empty):Int32\r\n"})
        EXPECT_FALSE(readMethodDescriptions(text)) << toUtf8(text);
}

TEST(MethodTable, KeepsNamesThatStartWithAQuestionMarkForItsRequests) {
    // The name is refused when the table is built, so a servant cannot hide the table's own
    // requests behind a method.
    EXPECT_THROW(MethodTable<Sample>({{u"?describe", &Sample::Touch}}), std::invalid_argument);
    Sample sample;
    try {
        // The request takes no arguments, and one too many gives the same error number as for a
        // published method.
        call(sample, describeRequest, {1});
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error.Number(), ArgumentCountError);
    }
}

} // namespace
} // namespace tarn
