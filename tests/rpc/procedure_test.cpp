// The procedure-call message: writing the body, reading it back (the byte-for-byte examples,
// every listed malformation and the other malformed bodies, which must neither throw nor read
// outside the text), the text form of a call, and the result that answers it.

#include "tarn/envelope.h"
#include "tarn/function_result.h"
#include "tarn/procedure.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tarn {
namespace {

struct Named : ISender {
    explicit Named(std::u16string id) : id(std::move(id)) {}
    std::u16string getObjectID() const override { return id; }
    std::u16string id;
};

std::shared_ptr<CEnvelope> envelopeWith(const std::u16string& message) {
    return TarnUtilities::CreateStrEnvelope(std::make_shared<Named>(u"caller"), u"skel", message);
}

std::u16string bodyOf(const CProcedure& call) {
    return call.toEnvelope(std::make_shared<Named>(u"caller"), u"skel")->Message();
}

// A procedure read from `body`, which must read.
CProcedure read(const std::u16string& body) {
    CProcedure call;
    EXPECT_TRUE(call.fromEnvelope(*envelopeWith(body))) << toUtf8(body);
    return call;
}

std::u16string lengthOf(const std::u16string& text) {
    return decimal(static_cast<long long>(text.size()));
}

TEST(CProcedureBody, ExamplesReadAndWriteByteForByte) {
    const std::u16string divide = u"13:6:2:CProcedure|X1DivideInt32:2:10Int32:1:0";
    const CProcedure call = read(divide);
    EXPECT_EQ(call.InstanceID(), u"CProcedure|X1");
    EXPECT_EQ(call.Name(), u"Divide");
    ASSERT_EQ(call.GetParamsCount(), 2);
    EXPECT_EQ(call.GetParam(1)->toVariant(), Variant::int32(10));
    EXPECT_EQ(call.GetParam(2)->toVariant(), Variant::int32(0));
    EXPECT_EQ(bodyOf(call), divide);
    EXPECT_EQ(call.toString(), u"Divide(10,0)");

    const std::u16string hello = u"13:5:0:CProcedure|X1hello";
    const CProcedure noArguments = read(hello);
    EXPECT_EQ(noArguments.GetParamsCount(), 0);
    EXPECT_EQ(bodyOf(noArguments), hello);
    EXPECT_EQ(noArguments.toString(), u"hello()");
}

TEST(CProcedureBody, WritesSectionsInParameterOrder) {
    CProcedure call;
    call.setName(u"f");
    call.AddParam(std::make_shared<CStringValue>(u"a:b"));
    call.AddParam(std::make_shared<CStringValue>());
    call.AddParam(std::make_shared<CInt32Value>(-7));
    const std::u16string& id = call.InstanceID();
    EXPECT_EQ(bodyOf(call), lengthOf(id) + u":1:3:" + id + u"fString:3:a:bString:0:Int32:2:-7");
    EXPECT_EQ(call.toString(), u"f(a:b,,-7)");
}

// A value class derived from the library's with its own type name and text.
struct Hexadecimal : CInt32Value {
    using CInt32Value::CInt32Value;
    std::u16string getActualValueToString() const override { return u"0x2a"; }
    std::u16string getType() const override { return u"Hex"; }
};

TEST(CProcedureBody, WritesEachValueWithItsOwnTypeNameAndText) {
    CProcedure call;
    call.setName(u"f");
    call.AddParam(std::make_shared<CInt32Value>(INT32_MIN));
    call.AddParam(std::make_shared<CInt32Value>(INT32_MAX));
    call.AddParam(std::make_shared<Hexadecimal>(42));
    const std::u16string& id = call.InstanceID();
    EXPECT_EQ(bodyOf(call),
              lengthOf(id) + u":1:3:" + id + u"fInt32:11:-2147483648Int32:10:2147483647Hex:4:0x2a");
}

TEST(CProcedureBody, EveryVariablePartSurvivesARoundTrip) {
    // Colons, line ends, empty texts and surrogate pairs (two units each) in every part.
    const std::u16string id = u"CProcedure|a:b\U0001F600";
    const std::u16string name = u"na:me\r\n";
    const std::u16string texts[] = {u"", u":", u"x:y:z", u"\U0001F600\u00e9", u"0:0:0:"};
    std::u16string body = lengthOf(id) + u":" + lengthOf(name) + u":5:" + id + name;
    for (const auto& text : texts)
        body += u"String:" + lengthOf(text) + u":" + text;
    const CProcedure call = read(body);
    EXPECT_EQ(call.InstanceID(), id);
    EXPECT_EQ(call.Name(), name);
    ASSERT_EQ(call.GetParamsCount(), 5);
    for (int32_t i = 1; i <= 5; ++i)
        EXPECT_EQ(call.GetParam(i)->getActualValueToString(), texts[i - 1]);
    EXPECT_EQ(bodyOf(call), body);
    EXPECT_EQ(lengthOf(id), u"16"); // 14 units and a surrogate pair
}

TEST(CProcedureBody, IgnoresTextAfterTheLastSection) {
    const CProcedure call = read(u"0:1:1:fInt32:1:5Int32:1:6 trailing:");
    ASSERT_EQ(call.GetParamsCount(), 1);
    EXPECT_EQ(call.GetParam(1)->getActualValueToString(), u"5");
}

TEST(CProcedureBody, ToleratesBlanksAroundNumbers) {
    const CProcedure call = read(u" 1 :1:1 :XfInt32: 1 :5");
    EXPECT_EQ(call.InstanceID(), u"X");
    EXPECT_EQ(call.GetParam(1)->getActualValueToString(), u"5");
}

TEST(CProcedureBody, MalformedBodiesReturnFalse) {
    const std::u16string bodies[] = {
        u"",
        u"13:6:2",                     // fewer than three ':'
        u"1:2:3",                      // fewer than three ':'
        u"a:1:0:Xf",                   // a header field not numeric
        u":1:0:Xf",                    // an empty header field
        u"1:1:x:Xf",                   // the count not numeric
        u"-1:1:0:Xf",                  // a negative length
        u"1:1:-1:Xf",                  // a negative count
        u"1:1.0:0:Xf",                 // a fraction
        u"2147483648:0:0:",            // a length beyond 32 bits
        u"0:0:99999999999:",           // a count beyond 32 bits
        u"5:0:0:abc",                  // the InstanceID past the end
        u"0:5:0:abc",                  // the Name past the end
        u"0:1:1:f",                    // a count larger than the sections present
        u"0:1:2:fInt32:1:5",           // a count larger than the sections present
        u"0:1:1:fInt32",               // a section without its ':'
        u"0:1:1:fInt32:1",             // a section without its second ':'
        u"0:1:1:fInt32:5:1",           // a value text past the end
        u"0:1:1:fInt32:x:5",           // a value length not numeric
        u"0:1:1:fInt32:-1:5",          // a negative value length
        u"0:1:1:fInt32:99999999999:5", // a value length beyond 32 bits
        u"0:1:1:fint32:1:5",           // a type name in another case
        u"0:1:1:fDouble:1:5",          // an unknown type name
        u"0:1:1:f:1:5",                // an empty type name
        u"0:1:1:fInt32:1:x",           // a value that refuses its text
        u"0:1:1:fInt32:10:2147483648", // an Int32 beyond 32 bits
    };
    for (const auto& body : bodies) {
        CProcedure call;
        EXPECT_FALSE(call.fromEnvelope(*envelopeWith(body))) << toUtf8(body);
    }
}

TEST(CProcedureBody, EveryStrictPrefixOfACallIsMalformed) {
    const std::u16string body = u"13:6:2:CProcedure|X1DivideString:3:a:bInt32:2:-7";
    for (size_t length = 0; length < body.size(); ++length) {
        CProcedure call;
        EXPECT_FALSE(call.fromEnvelope(*envelopeWith(body.substr(0, length)))) << length;
    }
}

TEST(CProcedureBody, AFailedReadKeepsWhatWasReadBeforeTheFault) {
    CProcedure call;
    const std::u16string before = call.InstanceID();
    EXPECT_FALSE(call.fromEnvelope(*envelopeWith(u"a:0:0:")));
    EXPECT_EQ(call.InstanceID(), before);

    EXPECT_FALSE(call.fromEnvelope(*envelopeWith(u"2:1:3:IDfInt32:1:1Int32:1:2int32:1:3")));
    EXPECT_EQ(call.InstanceID(), u"ID");
    EXPECT_EQ(call.Name(), u"f");
    EXPECT_EQ(call.GetParamsCount(), 2);
}

TEST(CProcedureBody, ReadParametersAreAppended) {
    CProcedure call;
    call.AddParam(std::make_shared<CInt32Value>(1));
    EXPECT_TRUE(call.fromEnvelope(*envelopeWith(u"0:1:1:fInt32:1:2")));
    ASSERT_EQ(call.GetParamsCount(), 2);
    EXPECT_EQ(call.GetParam(2)->getActualValueToString(), u"2");
}

TEST(CProcedure, HasAFreshInstanceIDAndSharesItsParameters) {
    CProcedure first;
    CProcedure second;
    EXPECT_EQ(first.InstanceID().rfind(u"CProcedure|", 0), 0u);
    EXPECT_NE(first.InstanceID(), second.InstanceID());
    EXPECT_EQ(first.Name(), u"");

    const auto value = std::make_shared<CInt32Value>(4);
    first.AddParam(value);
    EXPECT_EQ(first.GetParam(1), value);
    EXPECT_EQ(first.GetParam(0), nullptr);
    EXPECT_EQ(first.GetParam(2), nullptr);
    EXPECT_EQ(first.GetParam(-1), nullptr);
}

TEST(CProcedure, ToEnvelopeAddressesTheReceiverWithoutTraceRoute) {
    CProcedure call;
    call.setName(u"hello");
    const auto sender = std::make_shared<Named>(u"stub");
    const auto envelope = call.toEnvelope(sender, u"skel");
    EXPECT_EQ(envelope->Sender(), sender);
    EXPECT_EQ(envelope->Receiver()->getObjectID(), u"skel");
    EXPECT_EQ(envelope->TraceRoute(), nullptr);
    EXPECT_EQ(envelope->Message(), bodyOf(call));
}

TEST(CProcedure, TheResponseAnswersTheCallersInstanceID) {
    CProcedure call;
    ASSERT_TRUE(call.fromEnvelope(*envelopeWith(u"13:6:2:CProcedure|X1DivideInt32:2:10Int32:1:2")));
    const auto value = std::make_shared<CInt32Value>(5);
    const auto result = call.getResponseMessage(true, value);
    EXPECT_EQ(result->InstanceID(), u"CProcedure|X1");
    EXPECT_EQ(result->FunctionName(), u"Divide");
    EXPECT_EQ(result->FunctionResult(), value);
    EXPECT_TRUE(result->IsValid());
    EXPECT_EQ(result->toMsgEnvelope(), u"13:6:CProcedure|X1Divide1Int32:1:5");

    const auto failed = call.getResponseMessage(true, nullptr);
    EXPECT_FALSE(failed->IsValid());
    EXPECT_EQ(failed->FunctionResult(), nullptr);
}

} // namespace
} // namespace tarn
