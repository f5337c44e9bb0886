// Durable names: envelopes stored by the server until a member of the name's pool has taken
// them, delivered at least once, in order of storage, and moved aside when nobody can take them.

#include "nats_test_support.h"
#include "tarn/error.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

namespace tarn::test {
namespace {

std::u16string numbered(int i) {
    return u"m" + decimal(i);
}

int numberOf(const std::u16string& message) {
    return std::stoi(toUtf8(message.substr(1)));
}

// A JetStream server with its store in a folder of the test's own.
struct DurableServer {
    TemporaryDirectory store;
    NatsServer server{{{"-js", "-sd", store.file("js")}, {}, {}}};
};

// A member of the durable pool `name` in this process.
struct Member : Node {
    Member(const std::u16string& name, const std::string& url, DurablePoolOptions options = {})
        : Node(CNatsManager::UniqueName(name), {url}) {
        manager->JoinDurablePool(name, options);
    }
};

// A member of the durable pool `name` in a process of its own, killed with SIGKILL.
class MemberProcess {
public:
    MemberProcess(const std::string& url, const std::string& name, const std::string& file,
                  int redeliveryMilliseconds)
        : file_(file) {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string wait = std::to_string(redeliveryMilliseconds);
            execl(DURABLE_MEMBER_PROGRAM, DURABLE_MEMBER_PROGRAM, url.c_str(), name.c_str(),
                  file.c_str(), wait.c_str(), nullptr);
            _exit(127);
        }
    }
    ~MemberProcess() { kill(); }
    MemberProcess(const MemberProcess&) = delete;
    MemberProcess& operator=(const MemberProcess&) = delete;

    void kill() {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::vector<std::u16string> received() const {
        std::ifstream in(file_);
        std::vector<std::u16string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(fromUtf8(line));
        return lines;
    }

private:
    std::string file_;
    pid_t pid_ = -1;
};

class DurableNames : public ::testing::Test {
protected:
    // Sends `count` numbered envelopes to `name`, each reported stored.
    void sendStored(const std::u16string& name, int count, int from = 0) {
        int stored = 0;
        std::vector<std::u16string> failures;
        sender.manager->OnDurableSent = [&](const std::shared_ptr<CEnvelope>&,
                                            const std::u16string& failure) {
            if (failure.empty())
                ++stored;
            else
                failures.push_back(failure);
        };
        for (int i = from; i < from + count; ++i)
            ASSERT_TRUE(sender.send(name, numbered(i))) << toUtf8(sender.manager->LastError());
        ASSERT_TRUE(waitFor([&] { return stored + failures.size() == size_t(count); }));
        sender.manager->OnDurableSent = nullptr;
        ASSERT_TRUE(failures.empty()) << toUtf8(failures.front());
    }

    DurableServer js;
    Node sender{u"sender", {js.server.url()}};
};

TEST_F(DurableNames, StoredWhileNoMemberIsUpThenSharedByThePoolInOrder) {
    sender.manager->DeclareDurable(u"work");
    constexpr int kCount = 10000;
    sendStored(u"work", kCount);
    EXPECT_EQ(sender.manager->DurableStateOf(u"work").stored, uint64_t(kCount));

    Member first(u"work", js.server.url());
    Member second(u"work", js.server.url());
    ASSERT_TRUE(waitFor([&] {
        return first.receiver->arrivals.size() + second.receiver->arrivals.size() >= kCount;
    }));
    std::set<int> seen;
    for (const Member* member : {&first, &second}) {
        int last = -1;
        for (const Arrival& arrival : member->receiver->arrivals) {
            const int number = numberOf(arrival.message);
            EXPECT_GT(number, last) << "out of order";
            last = number;
            EXPECT_TRUE(seen.insert(number).second) << "twice: " << number;
            EXPECT_EQ(arrival.from, u"sender"); // answers find the sender
        }
    }
    EXPECT_EQ(seen.size(), size_t(kCount));
    ASSERT_TRUE(waitFor([&] { return sender.manager->DurableStateOf(u"work").stored == 0; }));
}

TEST_F(DurableNames, ABoundedSendReturnsOnceStoredAndTellsTheServersRefusal) {
    DurableLimits limits;
    limits.maxEnvelopes = 1;
    sender.manager->DeclareDurable(u"tiny", limits);
    sender.manager->DeclareDurable(u"tiny", limits); // idempotent
    EXPECT_TRUE(sender.send(u"tiny", u"first"));
    EXPECT_EQ(sender.manager->DurableStateOf(u"tiny").stored, 1u);
    EXPECT_FALSE(sender.send(u"tiny", u"second"));
    EXPECT_NE(sender.manager->LastError().find(u"maximum messages"), std::u16string::npos)
        << toUtf8(sender.manager->LastError());

    // Another process that declares the name with other limits is told why it may not.
    Node other(u"other", {js.server.url()});
    try {
        other.manager->DeclareDurable(u"tiny");
        ADD_FAILURE() << "declared with other limits";
    } catch (const Error& error) {
        EXPECT_NE(toUtf8(error.Description()).find("different configuration"), std::string::npos)
            << toUtf8(error.Description());
    }
}

TEST(DurableNamesWithoutJetStream, DeclaringFailsWithTheServersReason) {
    NatsServer plain;
    Node sender(u"sender", {plain.url()});
    EXPECT_THROW(sender.manager->DeclareDurable(u"work"), Error);
}

TEST_F(DurableNames, AKilledMembersEnvelopesGoToAnotherAndNoneIsLost) {
    sender.manager->DeclareDurable(u"work");
    constexpr int kCount = 2000;
    sendStored(u"work", kCount);
    const std::string file = js.store.file("killed.txt");
    MemberProcess killed(js.server.url(), "work", file, 1000);
    ASSERT_TRUE(waitFor([&] { return killed.received().size() >= 300; }));
    killed.kill();
    const auto before = killed.received();

    DurablePoolOptions options;
    options.redeliveryWait = std::chrono::milliseconds(1000);
    Member survivor(u"work", js.server.url(), options);
    std::set<int> handled;
    for (const auto& message : before)
        handled.insert(numberOf(message));
    ASSERT_TRUE(waitFor([&] {
        for (const Arrival& arrival : survivor.receiver->arrivals)
            handled.insert(numberOf(arrival.message));
        survivor.receiver->arrivals.clear();
        return handled.size() == size_t(kCount);
    })) << handled.size();
    EXPECT_EQ(*handled.rbegin(), kCount - 1);
}

} // namespace
} // namespace tarn::test
