// The hand-written skeleton given calls that announce more parameters than their bytes hold,
// or more than any of its operations takes: it refuses them before making a value of each.

#include "counted_heap.h"
#include "hostile_bodies.h"

#include "samples/cls_test_procedures.h"
#include "samples/cls_test_procedures_sckeleton.h"

#include "tarn/dispatcher.h"
#include "tarn/envelope.h"
#include "tarn/function_result.h"
#include "tarn/local_manager.h"
#include "tarn/text.h"
#include "tarn/typed_values.h"
#include "tarn/utilities.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace tarn::hardening {
namespace {

class SampleSkeleton : public ::testing::Test {
protected:
    void SetUp() override {
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
        servant->setOnComputeRequest([this](const std::u16string&) { ++announced; });
        skeleton->setClasseReale(servant);
        dispatcher->Register(skeleton);
        dispatcher->Register(caller);
    }

    void serve(std::u16string body) {
        manager->Send(TarnUtilities::CreateStrEnvelope(caller, u"ClsTestProcedures_Sckeleton",
                                                       std::move(body)),
                      u"");
    }

    // The answer `index` as a result.
    CFunctionResult answer(size_t index) const {
        CFunctionResult result;
        EXPECT_TRUE(result.fromEnvelope(
            *TarnUtilities::CreateStrEnvelope(nullptr, u"caller", caller->answers.at(index))));
        return result;
    }

    std::shared_ptr<CLocalManager> manager = std::make_shared<CLocalManager>();
    std::shared_ptr<CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<CSinchronusAndSequentialDispatcher>();
    std::shared_ptr<workbench::ClsTestProcedures> servant =
        std::make_shared<workbench::ClsTestProcedures>();
    std::shared_ptr<workbench::ClsTestProcedures_Sckeleton> skeleton =
        std::make_shared<workbench::ClsTestProcedures_Sckeleton>();
    std::shared_ptr<Caller> caller = std::make_shared<Caller>();
    int announced = 0;
};

TEST_F(SampleSkeleton, CallsWithMoreParametersThanAnyOperationAreRefusedTheRestDropped) {
    size_t refused = 0;
    for (const HostileBody& row : hostileBodies()) {
        SCOPED_TRACE(row.name);
        serve(row.body);
        if (row.count <= 12) {
            EXPECT_EQ(caller->answers.size(), refused); // no call: no answer
            continue;
        }
        ASSERT_EQ(caller->answers.size(), ++refused);
        const CFunctionResult result = answer(refused - 1);
        EXPECT_FALSE(result.IsValid());
        ASSERT_TRUE(result.FunctionResult());
        EXPECT_EQ(toUtf8(result.FunctionResult()->getActualValueToString()),
                  toUtf8(u"UnknownError calling " + result.FunctionName() +
                         u" in ClsTestProcedures_Skeleton.\r\n" + result.FunctionName() + u" has " +
                         decimal(row.count) + u" parameters; no operation takes more than 12"));
    }
    EXPECT_EQ(announced, 0);
    // Twelve, as BigConcatena takes, are still served.
    serve(u"2:12:12:IDBigConcatena" + repeated(u"String:1:x", 12));
    ASSERT_EQ(caller->answers.size(), refused + 1);
    EXPECT_EQ(answer(refused).FunctionResult()->getActualValueToString(), u"xxxxxxxxxxxx");
}

// Five million String arguments, 43 MiB of body: refused with no value object made for them.
TEST_F(SampleSkeleton, FiveMillionArgumentsAreRefusedWithoutHoldingThem) {
    constexpr std::size_t count = 5'000'000;
    std::u16string body = u"2:9:" + decimal(count) + u":IDConcatena";
    body.reserve(body.size() + count * 9);
    for (std::size_t i = 0; i < count; ++i)
        body += u"String:0:";
    const std::size_t bodyBytes = body.size() * sizeof(char16_t);
    auto envelope =
        TarnUtilities::CreateStrEnvelope(caller, u"ClsTestProcedures_Sckeleton", std::move(body));
    const std::size_t before = countedHeap();
    restartCountedHeapPeak();
    manager->Send(envelope, u"");
    const std::size_t peak = countedHeapPeak() - before;
    std::cout << "peak of a call of " << count << " arguments (" << bodyBytes / 1'000'000
              << " MB) at the hand-written skeleton: " << peak << " bytes\n";
    ASSERT_EQ(caller->answers.size(), 1u);
    EXPECT_FALSE(answer(0).IsValid());
    EXPECT_EQ(announced, 0);
    EXPECT_LE(peak, 100'000u);
}

} // namespace
} // namespace tarn::hardening
