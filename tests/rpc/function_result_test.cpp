// The function-result message: the validity that combines the flag with a value, the three
// forms writers produce, reading them back, and malformed bodies.

#include "tarn/envelope.h"
#include "tarn/function_result.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarn {
namespace {

std::shared_ptr<CEnvelope> envelopeWith(const std::u16string& message) {
    return TarnUtilities::CreateStrEnvelope(nullptr, u"stub", message);
}

CFunctionResult resultOf(std::u16string id, std::u16string name, bool flag,
                         std::shared_ptr<CValue> value) {
    CFunctionResult result;
    result.setInstanceID(std::move(id));
    result.setFunctionName(std::move(name));
    result.setIsValid(flag);
    result.setFunctionResult(std::move(value));
    return result;
}

TEST(CFunctionResult, IsValidOnlyWithTheFlagAndAValue) {
    CFunctionResult result;
    EXPECT_FALSE(result.IsValid());
    EXPECT_EQ(result.FunctionResult(), nullptr);
    result.setIsValid(true);
    EXPECT_FALSE(result.IsValid());
    result.setFunctionResult(std::make_shared<CInt32Value>(1));
    EXPECT_TRUE(result.IsValid());
    result.setIsValid(false);
    EXPECT_FALSE(result.IsValid());
}

TEST(CFunctionResultBody, WritesTheThreeForms) {
    const auto five = std::make_shared<CInt32Value>(5);
    const auto failure = std::make_shared<CStringValue>(u"went\r\nwrong: here");
    const struct {
        CFunctionResult result;
        std::u16string body;
    } cases[] = {
        {resultOf(u"CProcedure|X1", u"Divide", true, five), u"13:6:CProcedure|X1Divide1Int32:1:5"},
        {resultOf(u"CProcedure|X1", u"Divide", false, nullptr), u"13:6:CProcedure|X1Divide0"},
        {resultOf(u"CProcedure|X1", u"Divide", true, nullptr), u"13:6:CProcedure|X1Divide0"},
        {resultOf(u"I", u"f", false, failure), u"1:1:If0String:17:went\r\nwrong: here"},
        {resultOf(u"", u"", false, nullptr), u"0:0:0"},
        {resultOf(u"", u"", true, five), u"0:0:1Int32:1:5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result.toMsgEnvelope(), c.body) << toUtf8(c.body);
}

TEST(CFunctionResultBody, ReadsTheThreeForms) {
    CFunctionResult valid;
    ASSERT_TRUE(valid.fromEnvelope(*envelopeWith(u"13:6:CProcedure|X1Divide1Int32:1:5")));
    EXPECT_EQ(valid.InstanceID(), u"CProcedure|X1");
    EXPECT_EQ(valid.FunctionName(), u"Divide");
    EXPECT_TRUE(valid.IsValid());
    EXPECT_EQ(valid.FunctionResult()->toVariant(), Variant::int32(5));

    CFunctionResult failed;
    ASSERT_TRUE(failed.fromEnvelope(*envelopeWith(u"1:1:If0String:17:went\r\nwrong: here")));
    EXPECT_FALSE(failed.IsValid());
    EXPECT_EQ(failed.FunctionResult()->getActualValueToString(), u"went\r\nwrong: here");

    CFunctionResult bare;
    ASSERT_TRUE(bare.fromEnvelope(*envelopeWith(u"13:6:CProcedure|X1Divide0")));
    EXPECT_FALSE(bare.IsValid());
    EXPECT_EQ(bare.FunctionResult(), nullptr);
}

TEST(CFunctionResultBody, OnlyTheFlagOneReadsAsTrue) {
    const struct {
        char16_t flag;
        bool stored;
    } cases[] = {{u'1', true}, {u'0', false}, {u'T', false}, {u':', false}, {u'2', false}};
    for (const auto& c : cases) {
        CFunctionResult result;
        ASSERT_TRUE(result.fromEnvelope(*envelopeWith(std::u16string(u"1:1:If") + c.flag)));
        EXPECT_FALSE(result.IsValid()); // no value
        result.setFunctionResult(std::make_shared<CInt32Value>());
        EXPECT_EQ(result.IsValid(), c.stored) << static_cast<char>(c.flag);
    }
}

TEST(CFunctionResultBody, IgnoresTextAfterTheValue) {
    CFunctionResult result;
    ASSERT_TRUE(result.fromEnvelope(*envelopeWith(u"1:1:If1Int32:1:5Int32:1:6:")));
    EXPECT_EQ(result.FunctionResult()->getActualValueToString(), u"5");
}

TEST(CFunctionResultBody, MalformedBodiesReturnFalseAndKeepTheValue) {
    const std::u16string bodies[] = {
        u"",
        u"13:6",              // fewer than two ':'
        u"x:1:If1",           // a length not numeric
        u"1::If1",            // an empty length
        u"-1:1:If1",          // a negative length
        u"2147483648:0:1",    // a length beyond 32 bits
        u"9:1:If1",           // the InstanceID past the end
        u"1:9:If1",           // the FunctionName past the end
        u"1:1:If",            // the text ends before the flag
        u"1:1:If1Int32",      // a section without its ':'
        u"1:1:If1Int32:1",    // a section without its second ':'
        u"1:1:If1Int32:3:5",  // a value text past the end
        u"1:1:If1Int32:x:5",  // a value length not numeric
        u"1:1:If1Int32:-1:5", // a negative value length
        u"1:1:If1string:1:5", // a type name in another case
        u"1:1:If1Single:1:5", // an unknown type name
        u"1:1:If1Int32:1:x",  // a value that refuses its text
    };
    for (const auto& body : bodies) {
        CFunctionResult result;
        const auto before = std::make_shared<CInt32Value>(3);
        result.setFunctionResult(before);
        EXPECT_FALSE(result.fromEnvelope(*envelopeWith(body))) << toUtf8(body);
        EXPECT_EQ(result.FunctionResult(), before) << toUtf8(body);
    }
}

TEST(CFunctionResultBody, AFaultInTheValueKeepsTheHeaderRead) {
    CFunctionResult result;
    EXPECT_FALSE(result.fromEnvelope(*envelopeWith(u"2:3:IDabc1Int32:1:x")));
    EXPECT_EQ(result.InstanceID(), u"ID");
    EXPECT_EQ(result.FunctionName(), u"abc");
    result.setFunctionResult(std::make_shared<CInt32Value>());
    EXPECT_TRUE(result.IsValid()); // the stored flag was read
}

TEST(CFunctionResultBody, PrefixesReadOnlyWhenTheyEndAtTheFlag) {
    const std::u16string body = u"13:6:CProcedure|X1Divide0String:3:a:b";
    const size_t flagEnd = body.find(u"String");
    for (size_t length = 0; length < body.size(); ++length) {
        CFunctionResult result;
        EXPECT_EQ(result.fromEnvelope(*envelopeWith(body.substr(0, length))), length == flagEnd)
            << length;
    }
}

} // namespace
} // namespace tarn
