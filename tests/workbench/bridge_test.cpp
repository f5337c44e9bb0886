// The Qt loop bridge: answers that arrive over TCP reach a call that waits in Qt's event loop,
// also when the wait runs inside the socket report that delivered an earlier envelope.

#include "../support/patience.h"
#include "samples/cls_test_procedures.h"
#include "samples/cls_test_procedures_sckeleton.h"
#include "samples/cls_test_procedures_stub.h"

#include "tarn/dispatcher.h"
#include "tarn/tcp_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace workbench {
namespace {

using namespace std::chrono_literals;

// A manager with its dispatcher, listening on `port` when asked to.
struct Node {
    Node(int32_t port, bool listen) {
        manager->setDispatcher(dispatcher);
        dispatcher->setMsgManager(manager);
        manager->setPort(port);
        if (listen) {
            EXPECT_TRUE(manager->StartListenForMessages());
        }
    }
    ~Node() { manager->Destroy(); }

    std::shared_ptr<tarn::CSinchronusAndSequentialDispatcher> dispatcher =
        std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    std::shared_ptr<tarn::CTcpManager> manager = std::make_shared<tarn::CTcpManager>();
};

std::shared_ptr<ClsTestProcedures_Stub> stubOn(const Node& node, const std::u16string& address) {
    auto stub = std::make_shared<ClsTestProcedures_Stub>();
    stub->setDispatcher(node.dispatcher);
    stub->setMsgManagerAddress(address);
    stub->setWaitTime(tarn::test::kPatience);
    node.dispatcher->Register(stub);
    return stub;
}

std::shared_ptr<ClsTestProcedures_Sckeleton>
skeletonOn(const Node& node, std::shared_ptr<IClsTestProcedures> classeReale) {
    auto skeleton = std::make_shared<ClsTestProcedures_Sckeleton>();
    skeleton->setClasseReale(std::move(classeReale));
    node.dispatcher->Register(skeleton);
    return skeleton;
}

TEST(QtLoopBridge, AWaitInsideASocketReportStillGetsItsAnswer) {
    // client -> relay, whose skeleton forwards to a stub that calls the servant's node.
    Node servantNode(5512, true);
    Node relayNode(5511, true);
    Node clientNode(4511, false);

    std::vector<std::u16string> announcements;
    auto servant = std::make_shared<ClsTestProcedures>();
    servant->setOnComputeRequest(
        [&announcements](const std::u16string& Msg) { announcements.push_back(Msg); });
    skeletonOn(servantNode, servant);
    skeletonOn(relayNode, stubOn(relayNode, servantNode.manager->getAddress()));
    const auto client = stubOn(clientNode, relayNode.manager->getAddress());

    EXPECT_EQ(client->GetSum(45, 15), 60);
    EXPECT_EQ(client->Concatena(u"a", u"b", u"c"), u"abc");
    EXPECT_EQ(announcements, (std::vector<std::u16string>{u"GetSum(45,15)", u"Concatena(a,b,c)"}));
}

} // namespace
} // namespace workbench
