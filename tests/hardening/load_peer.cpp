// The far end of the load scenarios: TCP managers that each send numbered envelopes ("0", "1",
// ...) to the receiver "Sink" behind one manager, then the end mark "end", and wait for the
// answer to it.
//
//   hardening_load_peer PORT MANAGERS COUNT
//
// Every manager has a port of its own and sends as the sender "PID/INDEX". Ends with 0 once
// every end mark was answered with "done:COUNT", and with 1 on a refused send, another answer
// or when the answers take longer than the patience below.

#include "hardening_support.h"

#include "tarn/text.h"
#include "tarn/utilities.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <vector>

using namespace tarn;
using namespace tarn::hardening;

namespace {

constexpr auto kPatience = 150s;
// Envelopes each manager hands over before the event loop writes them out.
constexpr int kBatch = 256;

int fail(const std::string& why) {
    std::cerr << "hardening_load_peer " << ::getpid() << ": " << why << '\n';
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: hardening_load_peer PORT MANAGERS COUNT\n";
        return 2;
    }
    const std::u16string target = u"127.0.0.1:" + fromUtf8(argv[1]);
    const int managers = std::atoi(argv[2]);
    const int count = std::atoi(argv[3]);

    std::vector<std::unique_ptr<Node>> nodes;
    std::vector<std::shared_ptr<Named>> senders;
    for (int i = 0; i < managers; ++i) {
        const std::u16string id = decimal(::getpid()) + u"/" + decimal(i);
        nodes.push_back(std::make_unique<Node>(id));
        senders.push_back(std::make_shared<Named>(id));
    }
    auto send = [&](int i, std::u16string message) {
        return nodes[i]->manager->Send(
            TarnUtilities::CreateStrEnvelope(senders[i], u"Sink", std::move(message)), target);
    };

    for (int first = 0; first < count; first += kBatch) {
        for (int i = 0; i < managers; ++i) {
            for (int number = first; number < std::min(count, first + kBatch); ++number) {
                if (!send(i, decimal(number)))
                    return fail("send refused: " + toUtf8(nodes[i]->manager->LastError()));
            }
        }
        loop::processPending();
    }
    for (int i = 0; i < managers; ++i) {
        if (!send(i, u"end"))
            return fail("end mark refused");
    }

    const bool answered = waitFor(
        [&] {
            return std::all_of(nodes.begin(), nodes.end(),
                               [](const auto& node) { return !node->collector->arrivals.empty(); });
        },
        kPatience);
    if (!answered)
        return fail("end marks not answered");
    for (const auto& node : nodes) {
        if (node->collector->arrivals.front().message != u"done:" + decimal(count))
            return fail("the sink answered " + toUtf8(node->collector->arrivals.front().message));
    }
    return 0;
}
