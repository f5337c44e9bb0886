#include "commands.h"
#include "manager.h"

#include <samples/cls_test_procedures.h>
#include <samples/cls_test_procedures_sckeleton.h>

#include <tarn/dispatcher.h>
#include <tarn/dynamic_skeleton.h>
#include <tarn/text.h>

namespace tarnctl {

namespace {

// The identifier both skeletons answer to, the one the sample's stubs call.
constexpr char16_t sampleSkeletonID[] = u"ClsTestProcedures_Sckeleton";

std::shared_ptr<tarn::IReceiver>
makeSkeleton(bool handWritten, const std::shared_ptr<workbench::ClsTestProcedures>& servant) {
    if (handWritten) {
        auto skeleton = std::make_shared<workbench::ClsTestProcedures_Sckeleton>();
        skeleton->setClasseReale(servant);
        return skeleton;
    }
    auto skeleton = std::make_shared<tarn::CDynamicSkeleton>();
    skeleton->setSkeletonID(sampleSkeletonID);
    skeleton->setServant(servant);
    return skeleton;
}

} // namespace

ExitCode run(const ServeSampleCommand& command, SignalLoop& loop) {
    auto servant = std::make_shared<workbench::ClsTestProcedures>();
    servant->setOnComputeRequest(
        [](const std::u16string& message) { printLine(tarn::toUtf8(message)); });
    auto dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    dispatcher->Register(makeSkeleton(command.staticSkeleton, servant));
    return serveUntilSignal(loop, dispatcher, command.port, command.ip, command.nats);
}

} // namespace tarnctl
