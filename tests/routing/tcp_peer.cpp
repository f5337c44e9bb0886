// The other end of the TCP routing tests that cross processes or network namespaces.
//
//   tcp_peer echo IP PORT          listens on IP:PORT and answers every envelope to "Echo" with
//                                  the address it arrived from, "|", and its message; prints
//                                  "ready" once listening and ends on the message "quit"
//   tcp_peer call IP PORT TARGET   a manager at IP:PORT sends "ping" to "Echo" at TARGET and
//                                  prints the answer's trace route address and message
//
// Each ends with 0 on success and 1 when something failed or took longer than the tests'
// patience.

#include "tcp_test_support.h"

#include <cstdio>
#include <cstring>
#include <iostream>

using namespace tarn;
using namespace tarn::test;

namespace {

int echo(test::Node& node) {
    bool quit = false;
    node.receiver->onArrival = [&quit](const std::shared_ptr<CEnvelope>& Env) {
        quit = Env->Message() == u"quit";
        Env->Replay(Env->TraceRoute()->RemoteMsgManagerAddress() + u"|" + Env->Message());
    };
    if (!node.manager->StartListenForMessages()) {
        std::cerr << "cannot listen\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    return waitFor([&quit] { return quit; }) ? 0 : 1;
}

int call(test::Node& node, const std::u16string& target) {
    if (!node.send(target, u"ping", u"Echo")) {
        std::cerr << "cannot send: " << toUtf8(node.manager->LastError()) << '\n';
        return 1;
    }
    if (!waitFor([&node] { return node.arrived() > 0; })) {
        std::cerr << "no answer\n";
        return 1;
    }
    const auto& answer = node.receiver->arrivals.front();
    std::cout << toUtf8(answer.remoteAddress) << ' ' << toUtf8(answer.message) << std::endl;
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: tcp_peer echo IP PORT | call IP PORT TARGET\n";
        return 2;
    }
    const std::string mode = argv[1];
    const bool isEcho = mode == "echo";
    test::Node node(std::atoi(argv[3]), isEcho ? u"Echo" : u"S");
    node.manager->setLocalIpAddress(fromUtf8(argv[2]));
    if (isEcho) {
        return echo(node);
    }
    if (mode == "call" && argc == 5) {
        return call(node, fromUtf8(argv[4]));
    }
    std::cerr << "unknown mode\n";
    return 2;
}
