// flotilla-server: a stand-in for the game server of Flotilla. It listens for Tarn managers,
// hosts "VbWrapper" and one wrapper per greeted client, answers nothing, and prints one line per
// envelope it receives. It runs until SIGINT or SIGTERM.

#include "game_server.h"

#include "tarn/address.h"
#include "tarn/event_loop.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr int kUsageError = 2;

struct Options {
    int32_t port = 6450;
    std::u16string ip = u"127.0.0.1";
    std::size_t wrappersPerConnection = flotilla::GameServer::kDefaultWrappersPerConnection;
};

void printUsage(std::ostream& out) {
    out << "usage: flotilla-server [--port N] [--ip A] [--wrappers N]\n"
           "  --port N      the port to listen on, 0 to 65535; 0 lets the system choose one\n"
           "                (default 6450)\n"
           "  --ip A        the IPv4 address to listen on (default 127.0.0.1)\n"
           "  --wrappers N  the most clients one connection may greet, 1 to 1000000\n"
           "                (default "
        << flotilla::GameServer::kDefaultWrappersPerConnection << ")\n";
}

// The whole of `text` as a number from `least` to `most`, or none.
std::optional<int32_t> parseNumber(std::string_view text, int32_t least, int32_t most) {
    int32_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size() || number < least || number > most)
        return std::nullopt;
    return number;
}

// The options, or none after printing what is wrong with them.
std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--port" && value) {
            const auto port = parseNumber(value, 0, 65535);
            if (!port) {
                std::cerr << "flotilla-server: not a port: " << value << '\n';
                return std::nullopt;
            }
            options.port = *port;
        } else if (option == "--wrappers" && value) {
            const auto wrappers = parseNumber(value, 1, 1000000);
            if (!wrappers) {
                std::cerr << "flotilla-server: not a number of wrappers: " << value << '\n';
                return std::nullopt;
            }
            options.wrappersPerConnection = static_cast<std::size_t>(*wrappers);
        } else if (option == "--ip" && value) {
            options.ip = tarn::fromUtf8(value);
            if (!tarn::CIPAddress::IsIP(options.ip)) {
                std::cerr << "flotilla-server: not an IPv4 address: " << value << '\n';
                return std::nullopt;
            }
        } else {
            printUsage(std::cerr);
            return std::nullopt;
        }
        ++i;
    }
    return options;
}

// A descriptor that becomes readable when SIGINT or SIGTERM arrives; the two signals are
// blocked, so they no longer end the process on their own.
int stopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0)
        return -1;
    return signalfd(-1, &signals, SFD_CLOEXEC);
}

// Runs the Tarn loop until a stop signal arrives; false when waiting fails.
bool serveUntilStopped(int stop) {
    pollfd watched[] = {{stop, POLLIN, 0}, {tarn::loop::descriptor(), POLLIN, 0}};
    for (;;) {
        if (poll(watched, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            std::cerr << "flotilla-server: cannot wait for events: " << std::strerror(errno)
                      << '\n';
            return false;
        }
        if (watched[0].revents)
            return true;
        if (watched[1].revents)
            tarn::loop::processPending();
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printUsage(std::cout);
        return 0;
    }
    const auto options = parseOptions(argc, argv);
    if (!options)
        return kUsageError;

    const int stop = stopSignals();
    if (stop < 0) {
        std::cerr << "flotilla-server: cannot watch the stop signals: " << std::strerror(errno)
                  << '\n';
        return 1;
    }

    flotilla::GameServer server(std::cout, options->wrappersPerConnection);
    auto manager = std::make_shared<tarn::CTcpManager>();
    manager->setPort(options->port);
    manager->setLocalIpAddress(options->ip);
    // Every Flotilla on a host connects from the same port; one that comes back after its
    // connection ended must be accepted in place of the connection it left.
    manager->setRetryFailedConnections(true);
    server.serve(manager);

    bool served = false;
    if (manager->StartListenForMessages()) {
        // The address as listened on: with port 0, the port the system chose.
        std::cerr << "flotilla-server: listening on " << tarn::toUtf8(manager->getAddress())
                  << std::endl;
        served = serveUntilStopped(stop);
    } else {
        std::cerr << "flotilla-server: cannot listen on " << tarn::toUtf8(manager->getAddress())
                  << '\n';
    }
    manager->Destroy();
    close(stop);
    return served ? 0 : 1;
}
