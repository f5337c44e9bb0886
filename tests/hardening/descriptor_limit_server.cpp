// A listening manager in a process with few descriptors, for the test of what happens when
// they run out.
//
//   hardening_descriptor_limit_server DESCRIPTORS
//
// Lowers its descriptor limit to DESCRIPTORS, listens on a port the kernel chooses and prints
// "port N". The receiver "Echo" answers "ping..." with "pong...", "cpu" with the CPU time the
// process has used, in microseconds, and "quit" by ending: it prints "listen errors: N", the
// number of times the manager reported that it could not accept, and ends with 0.

#include "hardening_support.h"

#include <sys/resource.h>

#include <cstdlib>
#include <iostream>

using namespace tarn;
using namespace tarn::hardening;

namespace {

long long cpuMicroseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& time) {
        return static_cast<long long>(time.tv_sec) * 1'000'000 + time.tv_usec;
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: hardening_descriptor_limit_server DESCRIPTORS\n";
        return 2;
    }
    const auto descriptors = static_cast<rlim_t>(std::atoi(argv[1]));
    const rlimit limit{descriptors, descriptors};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::cerr << "cannot lower the descriptor limit\n";
        return 1;
    }
    int listenErrors = 0;
    bool quit = false;
    {
        ListeningNode server(u"Echo");
        const auto subscription = server.manager->OnListenError([&] { ++listenErrors; });
        server.receiver->onArrival = [&quit](const std::shared_ptr<CEnvelope>& Env) {
            const std::u16string& message = Env->Message();
            if (message.starts_with(u"ping"))
                Env->Replay(u"pong" + message.substr(4));
            else if (message == u"cpu")
                Env->Replay(decimal(cpuMicroseconds()));
            else if (message == u"quit")
                quit = true;
        };
        std::cout << "port " << server.port() << std::endl;
        if (!test::waitFor([&] { return quit; }, 10 * test::kPatience))
            return 1;
    }
    std::cout << "listen errors: " << listenErrors << std::endl;
    return 0;
}
