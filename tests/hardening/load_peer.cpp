// The far end of the load scenarios: TCP managers that each send numbered envelopes ("0", "1",
// ...) to the receiver "Sink" behind one manager, then the end mark "end", and wait for the
// answer to it.
//
//   hardening_load_peer PORT MANAGERS COUNT
//
// Every manager opens its own connection and sends as the sender "PID/INDEX". Ends with 0 once
// every end mark was answered with "done:COUNT", and with 1 on a refused send, another answer
// or when the answers take longer than the patience below.

#include "hardening_support.h"

#include "tarn/text.h"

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

    // Each node's receiver is also the sender of its envelopes, and takes the answer.
    std::vector<std::unique_ptr<test::Node>> nodes;
    for (int i = 0; i < managers; ++i)
        nodes.push_back(std::make_unique<test::Node>(0, decimal(::getpid()) + u"/" + decimal(i)));
    auto send = [&](int i, std::u16string message) {
        return nodes[i]->send(target, std::move(message), u"Sink");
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

    const bool answered = test::waitFor(
        [&] {
            return std::all_of(nodes.begin(), nodes.end(),
                               [](const auto& node) { return node->arrived() > 0; });
        },
        kPatience);
    if (!answered)
        return fail("end marks not answered");
    for (const auto& node : nodes) {
        const std::u16string& answer = node->receiver->arrivals.front().message;
        if (answer != u"done:" + decimal(count))
            return fail("the sink answered " + toUtf8(answer));
    }
    return 0;
}
