// A connection to a manager on another host, played by two network namespaces joined by a veth
// pair that the test makes itself: it leaves from the manager's own IP (or any address, when
// the manager keeps 127.0.0.1) and the manager's port, and the answer comes back over it.

#include "tcp_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarn {
namespace {

using namespace test;

class TwoHosts : public testing::Test {
protected:
    void SetUp() override {
        const std::string tag = std::to_string(::getpid());
        if (!run("ip netns add " + server_)) {
            GTEST_SKIP() << "network namespaces cannot be made here (this needs root and the "
                            "ip command of iproute2)";
        }
        made_.push_back(server_);
        ASSERT_TRUE(run("ip netns add " + client_));
        made_.push_back(client_);
        // Both ends of the pair are made inside the namespaces: nothing touches this host's
        // own network.
        ASSERT_TRUE(run("ip link add tarnsrv" + tag + " netns " + server_ +
                        " type veth peer name tarncli" + tag + " netns " + client_));
        for (const auto& [ns, device, ip] : {std::tuple{server_, "tarnsrv" + tag, kServerIp},
                                             std::tuple{client_, "tarncli" + tag, kClientIp}}) {
            ASSERT_TRUE(run("ip -n " + ns + " addr add " + ip + "/24 dev " + device));
            ASSERT_TRUE(run("ip -n " + ns + " link set " + device + " up"));
            ASSERT_TRUE(run("ip -n " + ns + " link set lo up"));
        }
    }
    void TearDown() override {
        for (const auto& ns : made_) {
            run("ip netns del " + ns);
        }
    }

    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    static std::string path(const std::string& ns) { return "/var/run/netns/" + ns; }

    static constexpr const char* kServerIp = "10.231.0.1";
    static constexpr const char* kClientIp = "10.231.0.2";
    const std::string server_ = "tarn-tcp-" + std::to_string(::getpid()) + "-server";
    const std::string client_ = "tarn-tcp-" + std::to_string(::getpid()) + "-client";
    std::vector<std::string> made_;
};

TEST_F(TwoHosts, ConnectionLeavesFromTheManagersAddress) {
    ChildProcess echo({TARN_TCP_PEER, "echo", kServerIp, "4501"}, path(server_));
    ASSERT_EQ(echo.readLine(), "ready");
    struct Row {
        const char* ownIp;
        const char* port;
        std::string seenAs; // the key under which the server keeps the connection
    };
    const Row rows[] = {
        {kClientIp, "5501", std::string(kClientIp) + ":5501"},
        {"127.0.0.1", "5502", std::string(kClientIp) + ":5502"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "client at " << row.ownIp << ":" << row.port);
        ChildProcess call({TARN_TCP_PEER, "call", row.ownIp, row.port, "10.231.0.1:4501"},
                          path(client_));
        EXPECT_EQ(call.readLine(), "10.231.0.1:4501 " + row.seenAs + "|ping");
        EXPECT_EQ(call.wait(), 0);
    }
}

} // namespace
} // namespace tarn
