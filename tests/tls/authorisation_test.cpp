// Remote calls over TLS: the servant sees who calls it, and an authoriser keeps the calls it
// refuses from ever reaching the servant.

#include "../routing/tcp_test_support.h"
#include "certificates.h"
#include "tarn/call_context.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/servant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::test {
namespace {

// Answers each call with the caller's common name, and records the calls it ran.
class Witness : public IServant {
public:
    Variant InvokeMethod(std::u16string_view name, std::span<const Variant>) override {
        ran.emplace_back(name);
        const CallContext* call = currentCall();
        return Variant(call && call->callerIdentity ? fromUtf8(call->callerIdentity->commonName)
                                                    : u"nobody");
    }
    std::vector<std::u16string> ran;
};

std::u16string text(const Variant& value) {
    const auto* found = value.get_if<std::u16string>();
    return found ? *found : u"(no text)";
}

struct Served {
    Node node;
    std::shared_ptr<Witness> witness = std::make_shared<Witness>();
    std::shared_ptr<CDynamicSkeleton> skeleton = std::make_shared<CDynamicSkeleton>();

    explicit Served(const TlsSettings* settings) {
        if (settings)
            node.manager->setByteLayers(makeTlsLayers(*settings));
        skeleton->setSkeletonID(u"Skeleton");
        skeleton->setServant(witness);
        node.dispatcher->Register(skeleton);
        node.manager->StartListenForMessages();
    }
};

struct Caller {
    Node node;
    std::shared_ptr<CDynamicStub> stub = std::make_shared<CDynamicStub>();

    Caller(const TlsSettings* settings, const std::u16string& server) {
        if (settings)
            node.manager->setByteLayers(makeTlsLayers(*settings));
        stub->setStubID(u"Stub");
        stub->setRemoteSkeletonID(u"Skeleton");
        stub->setRemoteMsgManagerAddress(server);
        stub->setDispatcher(node.dispatcher);
        node.dispatcher->Register(stub);
    }
    Variant call(const std::u16string& method) { return stub->CallRemoteFunction(method, true); }
};

TEST(TlsCalls, AllowedCallsRunAndKnowTheCallerRefusedOnesNeverReachTheServant) {
    const auto& made = Certificates::get();
    TlsSettings serverSettings = made.settings("server");
    serverSettings.peerCertificateRequired = true;
    Served server(&serverSettings);
    server.skeleton->setAuthoriser(
        MethodPolicy().allow("tarn-client", u"Greet").allow("tarn://stranger", u"*"));
    const TlsSettings clientSettings = made.settings("client");
    Caller client(&clientSettings, server.node.manager->getAddress());

    EXPECT_EQ(text(client.call(u"Greet")), u"tarn-client");
    try {
        client.call(u"Delete");
        ADD_FAILURE() << "a refused call returned";
    } catch (const Error& refused) {
        EXPECT_EQ(refused.Number(), TarnErrorNumberBase + CallRefusedException);
        EXPECT_NE(refused.Description().find(u"CallRefused 10707: Delete"), std::u16string::npos);
    }
    EXPECT_EQ(server.witness->ran, std::vector<std::u16string>{u"Greet"});
}

TEST(TlsCalls, APolicyRefusesEveryCallOverAPlainLink) {
    Served server(nullptr);
    server.skeleton->setAuthoriser(MethodPolicy().allow("tarn-client", u"*"));
    Caller client(nullptr, server.node.manager->getAddress());
    EXPECT_THROW(client.call(u"Greet"), Error);
    EXPECT_TRUE(server.witness->ran.empty());
    // Without an authoriser the plain call runs, and knows nobody.
    server.skeleton->setAuthoriser(nullptr);
    EXPECT_EQ(text(client.call(u"Greet")), u"nobody");
}

} // namespace
} // namespace tarn::test
