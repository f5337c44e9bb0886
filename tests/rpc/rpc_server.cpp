// The other process of the remote-invocation tests over TCP: a TCP manager on a loopback port
// the kernel chooses serves the test Calculator as the skeleton "skel". It prints the port once
// it listens and serves until it is killed (at most ten times the tests' patience).

#include "../support/patience.h"
#include "invocation_fixture.h"
#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/event_loop.h"
#include "tarn/tcp_manager.h"

#include <iostream>
#include <memory>

using namespace tarn;

int main() {
    const auto manager = std::make_shared<CTcpManager>();
    const auto dispatcher = std::make_shared<CSinchronusAndSequentialDispatcher>();
    const auto skeleton = std::make_shared<CDynamicSkeleton>();
    manager->setPort(0);
    manager->setDispatcher(dispatcher);
    dispatcher->setMsgManager(manager);
    skeleton->setSkeletonID(u"skel");
    skeleton->setServant(std::make_shared<test::Calculator>());
    dispatcher->Register(skeleton);
    if (!manager->StartListenForMessages()) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    std::cout << manager->getPort() << std::endl;
    loop::runUntil([] { return false; }, 10 * test::kPatience);
    manager->Destroy();
    return 0;
}
