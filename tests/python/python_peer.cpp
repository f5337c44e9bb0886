// The C++ side of the Python package's interoperability tests, a small client of the public
// library:
//
//   python_peer call ADDRESS SKELETON METHOD [int:N|str:TEXT...]
//       calls through a CDynamicStub and prints the result's kind and value on one line
//       ("Int32 60", "String abc"); for a failure it prints the error's code and description
//       and exits 1.
//   python_peer send ADDRESS RECEIVER UNITS
//       sends an envelope from "python_peer" whose message is UNITS, UTF-16 units written as
//       four hexadecimal digits each, so that any unit can be sent, and waits until it is
//       written.

#include <tarn/tarn.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class NamedSender : public tarn::ISender {
public:
    std::u16string getObjectID() const override { return u"python_peer"; }
};

std::shared_ptr<tarn::CTcpManager> makeManager() {
    auto dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    auto manager = std::make_shared<tarn::CTcpManager>();
    manager->setPort(0);
    manager->setDispatcher(dispatcher);
    dispatcher->setMsgManager(manager);
    return manager;
}

tarn::Variant argument(const std::string& text) {
    if (text.starts_with("int:"))
        return tarn::Variant::int32(std::stoi(text.substr(4)));
    return tarn::Variant(tarn::fromUtf8(text.substr(text.starts_with("str:") ? 4 : 0)));
}

int call(const std::vector<std::string>& args) {
    auto manager = makeManager();
    auto stub = std::make_shared<tarn::CDynamicStub>();
    stub->setStubID(u"python_peer|stub");
    stub->setRemoteSkeletonID(tarn::fromUtf8(args[1]));
    stub->setRemoteMsgManagerAddress(tarn::fromUtf8(args[0]));
    stub->setDispatcher(manager->Dispatcher());
    stub->setTimeOutMilliSeconds(10000);
    manager->Dispatcher()->Register(stub);
    std::vector<tarn::Variant> arguments;
    for (size_t i = 3; i < args.size(); ++i)
        arguments.push_back(argument(args[i]));
    int status = 0;
    try {
        const tarn::Variant result =
            stub->CallRemoteFunction(tarn::fromUtf8(args[2]), true, arguments);
        std::cout << tarn::toUtf8(result.kindName()) << ' ' << tarn::toUtf8(result.toText())
                  << std::endl;
    } catch (const tarn::Error& error) {
        std::cout << (error.Number() - tarn::TarnErrorNumberBase) << ' '
                  << tarn::toUtf8(error.Description()) << std::endl;
        status = 1;
    }
    manager->Dispatcher()->UnRegister(stub);
    manager->Destroy();
    return status;
}

int send(const std::vector<std::string>& args) {
    std::u16string message;
    for (size_t at = 0; at + 4 <= args[2].size(); at += 4)
        message += static_cast<char16_t>(std::stoul(args[2].substr(at, 4), nullptr, 16));
    auto manager = makeManager();
    const auto address = tarn::fromUtf8(args[0]);
    const bool sent =
        manager->Send(tarn::TarnUtilities::CreateStrEnvelope(std::make_shared<NamedSender>(),
                                                             tarn::fromUtf8(args[1]), message),
                      address) &&
        manager->WaitUntilWritten(address, 10s);
    manager->Destroy();
    return sent ? 0 : 3;
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "call")
        return call({args.begin() + 1, args.end()});
    if (args.size() == 4 && args[0] == "send")
        return send({args.begin() + 1, args.end()});
    std::cerr << "usage: python_peer call ADDRESS SKELETON METHOD [ARG...]\n"
                 "       python_peer send ADDRESS RECEIVER UNITS\n";
    return 64;
}
