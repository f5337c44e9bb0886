#pragma once

#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/error.h"
#include "tarn/local_manager.h"
#include "tarn/servant.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A servant for the remote-invocation suites, and helpers to check the errors that reach a
// caller.

namespace tarn::test {

class Calculator : public IServant {
public:
    int32_t GetSum(int32_t a, int32_t b) { return ++calls, a + b; }
    int32_t Divide(int32_t a, int32_t b) {
        ++calls;
        if (b == 0)
            raisePlatformError(DivisionByZeroError);
        return a / b;
    }
    std::u16string Concatena(const std::u16string& a, const std::u16string& b,
                             const std::u16string& c) {
        return ++calls, a + b + c;
    }
    void hello() { ++calls; }
    int32_t Sum10(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f, int32_t g,
                  int32_t h, int32_t i, int32_t j) {
        return ++calls, a + b + c + d + e + f + g + h + i + j;
    }
    // Results without a typed form (none) and of a refused kind (an error while answering).
    Variant Real() { return ++calls, Variant::real(1.5); }
    Variant Short() { return ++calls, Variant::int16(1); }
    // Runs `during` inside the call, as a servant that yields would run other events.
    int32_t Nested(int32_t value) {
        ++calls;
        if (during)
            during();
        return value;
    }

    Variant InvokeMethod(std::u16string_view name, std::span<const Variant> arguments) override {
        static const MethodTable<Calculator> methods{
            {u"GetSum", &Calculator::GetSum},       {u"Divide", &Calculator::Divide},
            {u"Concatena", &Calculator::Concatena}, {u"hello", &Calculator::hello},
            {u"Sum10", &Calculator::Sum10},         {u"Real", &Calculator::Real},
            {u"Short", &Calculator::Short},         {u"Nested", &Calculator::Nested}};
        return methods.invoke(*this, name, arguments);
    }

    int calls = 0;
    std::function<void()> during;
};

// The error that `action` raises, if any.
inline std::optional<Error> raised(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error;
    }
    return std::nullopt;
}

// Runs `action`, which must raise the stub's error with `code` and `description`.
inline void expectStubError(const std::function<void()>& action, int32_t code,
                            const std::u16string& description) {
    const auto error = raised(action);
    ASSERT_TRUE(error) << "no error; expected " << toUtf8(description);
    EXPECT_EQ(error->Number(), static_cast<int32_t>(0x80040000u) + code);
    EXPECT_EQ(error->Source(), u"Tarn.CDynamicStub");
    EXPECT_EQ(error->Description(), description) << toUtf8(error->Description());
}

inline const std::u16string timeOutText = u"TimeOut for Remote Invocation has expired!";
inline const std::u16string remoteText = u"Remote Object generated Exception!";

// A generic stub "stub" that calls the generic skeleton "skel" of a Calculator, both on one
// dispatcher behind a CLocalManager.
struct InProcessPair {
    InProcessPair() {
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
        stub->setStubID(u"stub");
        stub->setRemoteSkeletonID(u"skel");
        stub->setDispatcher(dispatcher);
        skeleton->setSkeletonID(u"skel");
        skeleton->setServant(servant);
        dispatcher->Register(stub);
        dispatcher->Register(skeleton);
    }

    std::shared_ptr<CLocalManager> manager = std::make_shared<CLocalManager>();
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<CSinchronusAndSequentialDispatcher>();
    std::shared_ptr<CDynamicStub> stub = std::make_shared<CDynamicStub>();
    std::shared_ptr<CDynamicSkeleton> skeleton = std::make_shared<CDynamicSkeleton>();
    std::shared_ptr<Calculator> servant = std::make_shared<Calculator>();
};

} // namespace tarn::test
