#include "commands.h"
#include "manager.h"

#include <samples/cls_test_procedures.h>
#include <samples/cls_test_procedures_sckeleton.h>

#include <tarn/call_context.h>
#include <tarn/dispatcher.h>
#include <tarn/dynamic_skeleton.h>
#include <tarn/text.h>

namespace tarnctl {

namespace {

// The identifier both skeletons answer to, the one the sample's stubs call.
constexpr char16_t sampleSkeletonID[] = u"ClsTestProcedures_Sckeleton";

// The --allow rules; none when there are none, so that every call runs.
tarn::Authoriser authoriserOf(const std::vector<AllowRule>& rules) {
    if (rules.empty()) {
        return nullptr;
    }
    tarn::MethodPolicy policy;
    for (const AllowRule& rule : rules) {
        for (const std::u16string& method : rule.methods) {
            policy.allow(rule.identity, method);
        }
    }
    return policy;
}

std::shared_ptr<tarn::IReceiver>
makeSkeleton(const ServeSampleCommand& command,
             const std::shared_ptr<workbench::ClsTestProcedures>& servant) {
    if (command.staticSkeleton) {
        auto skeleton = std::make_shared<workbench::ClsTestProcedures_Sckeleton>();
        skeleton->setClasseReale(servant);
        skeleton->setAuthoriser(authoriserOf(command.allow));
        return skeleton;
    }
    auto skeleton = std::make_shared<tarn::CDynamicSkeleton>();
    skeleton->setSkeletonID(sampleSkeletonID);
    skeleton->setServant(servant);
    skeleton->setAuthoriser(authoriserOf(command.allow));
    return skeleton;
}

} // namespace

ExitCode run(const ServeSampleCommand& command, SignalLoop& loop) {
    auto servant = std::make_shared<workbench::ClsTestProcedures>();
    servant->setOnComputeRequest(
        [](const std::u16string& message) { printLine(tarn::toUtf8(message)); });
    auto dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    dispatcher->Register(makeSkeleton(command, servant));
    return serveUntilSignal(loop, dispatcher, command.port, command.ip, command.tls, command.nats);
}

} // namespace tarnctl
