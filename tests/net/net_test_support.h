#pragma once

#include "../support/patience.h"
#include "../support/raw_socket.h"
#include "../support/refusing_port.h"
#include "net/socket.h"
#include "tarn/event_loop.h"
#include "tarn/text.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Helpers for the network tests: addresses, a recorder of a CSocket's notifications and a
// listening CSocket, beside the plain sockets and bounded waits that other suites share.

namespace tarn::test {

using namespace std::chrono_literals;

inline std::shared_ptr<CRemoteHost> host(const std::u16string& address) {
    auto remote = std::make_shared<CRemoteHost>();
    remote->fromString(address);
    return remote;
}

inline std::shared_ptr<CRemoteHost> loopbackHost(int port) {
    return host(u"127.0.0.1:" + decimal(port));
}

// Records the notifications of a socket in order, with the data that arrived.
struct Recorder {
    std::vector<std::string> events;
    std::string data;
    std::vector<int32_t> requests;
    int16_t errorNumber = 0;
    std::u16string errorDescription;

    void attach(CSocket& socket) {
        socket.OnConnect = [this] { events.push_back("connect"); };
        socket.OnClose = [this] { events.push_back("close"); };
        socket.OnSendComplete = [this] { events.push_back("complete"); };
        socket.OnSendProgress = [this](int32_t sent, int32_t remaining) {
            events.push_back("progress " + std::to_string(sent) + " " + std::to_string(remaining));
        };
        socket.OnConnectionRequest = [this](int32_t requestID) { requests.push_back(requestID); };
        socket.OnError = [this](int16_t number, const std::u16string& description, int32_t,
                                const std::u16string&, const std::u16string&, int32_t, bool&) {
            events.push_back("error " + std::to_string(number));
            errorNumber = number;
            errorDescription = description;
        };
        socket.OnDataArrival = [this, &socket](int32_t) {
            Variant bytes;
            socket.GetData(bytes, VarType::ByteArray);
            const auto& taken = *bytes.get_if<std::vector<uint8_t>>();
            data.append(taken.begin(), taken.end());
            events.push_back("data");
        };
    }

    bool has(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
};

// A CSocket listening on 127.0.0.1 and a free port, taking every connection into a new CSocket.
struct Listener {
    std::shared_ptr<CSocket> socket = std::make_shared<CSocket>();
    std::vector<std::shared_ptr<CSocket>> accepted;
    int port = 0;

    Listener() {
        socket->LocalHost()->setPort(0);
        socket->OpenServerConnection();
        port = boundPort(socket->SocketID());
        socket->OnConnectionRequest = [this](int32_t requestID) {
            accepted.push_back(socket->AcceptNextConnection(requestID));
        };
    }
};

} // namespace tarn::test
