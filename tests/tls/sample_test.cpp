// The hand-written stub and skeleton of the sample over TLS: the skeleton serves each call as
// the current one and refuses what its authoriser does not allow, as the generic one does.

#include "../routing/tcp_test_support.h"
#include "certificates.h"

#include <samples/cls_test_procedures.h>
#include <samples/cls_test_procedures_sckeleton.h>
#include <samples/cls_test_procedures_stub.h>

#include "tarn/call_context.h"
#include "tarn/error.h"

#include <gtest/gtest.h>

namespace tarn::test {
namespace {

// The sample servant, noting who called each operation it ran.
class Witness : public workbench::ClsTestProcedures {
public:
    int32_t GetSum(int32_t a, int32_t b) override {
        note();
        return ClsTestProcedures::GetSum(a, b);
    }
    int32_t Divide(int32_t a, int32_t b) override {
        note();
        return ClsTestProcedures::Divide(a, b);
    }
    std::vector<std::string> callers;

private:
    void note() {
        const CallContext* call = currentCall();
        callers.push_back(call && call->callerIdentity ? call->callerIdentity->commonName
                                                       : "nobody");
    }
};

TEST(TlsSample, TheHandWrittenPairCallsOverTlsAndItsSkeletonRefusesWhatIsNotAllowed) {
    const auto& made = Certificates::get();
    TlsSettings serverSettings = made.settings("server");
    serverSettings.peerCertificateRequired = true;
    Node server;
    server.manager->setByteLayers(makeTlsLayers(serverSettings));
    ASSERT_TRUE(server.manager->StartListenForMessages());
    const auto witness = std::make_shared<Witness>();
    const auto skeleton = std::make_shared<workbench::ClsTestProcedures_Sckeleton>();
    skeleton->setClasseReale(witness);
    skeleton->setAuthoriser(MethodPolicy().allow("tarn-client", u"GetSum"));
    server.dispatcher->Register(skeleton);

    Node client;
    client.manager->setByteLayers(makeTlsLayers(made.settings("client")));
    const auto stub = std::make_shared<workbench::ClsTestProcedures_Stub>();
    stub->setDispatcher(client.dispatcher);
    stub->setMsgManagerAddress(server.manager->getAddress());
    stub->setWaitTime(kPatience);
    client.dispatcher->Register(stub);

    EXPECT_EQ(stub->GetSum(40, 2), 42);
    try {
        stub->Divide(10, 2);
        ADD_FAILURE() << "a refused call returned";
    } catch (const Error& refused) {
        EXPECT_EQ(refused.Number(), TarnErrorNumberBase + CallRefusedException);
        EXPECT_NE(refused.Description().find(u"CallRefused 10707: Divide"), std::u16string::npos);
    }
    EXPECT_EQ(witness->callers, std::vector<std::string>{"tarn-client"});
    EXPECT_EQ(currentCall(), nullptr);

    // Without an authoriser every call runs.
    skeleton->setAuthoriser(nullptr);
    EXPECT_EQ(stub->Divide(10, 2), 5);
}

} // namespace
} // namespace tarn::test
