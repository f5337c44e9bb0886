#include "commands.h"
#include "manager.h"

#include <tarn/dispatcher.h>
#include <tarn/dynamic_stub.h>
#include <tarn/error.h>
#include <tarn/text.h>
#include <tarn/utilities.h>

namespace tarnctl {

namespace {

// What a failed call exits with, by the library error it raised.
ExitCode exitCodeOf(const tarn::Error& error) {
    switch (error.Number() - tarn::TarnErrorNumberBase) {
    case tarn::RemoteException:
    case tarn::UnKnownRemoteException:
        return RemoteError;
    case tarn::TimeOutExpiredException:
        return TimedOut;
    case tarn::UnKnownTarnException:
        return NotSent;
    default:
        return Failure;
    }
}

} // namespace

ExitCode run(const CallCommand& command, SignalLoop& loop) {
    auto dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    auto manager = makeManager(dispatcher, command.localPort);
    auto stub = std::make_shared<tarn::CDynamicStub>();
    stub->setStubID(u"tarnctl|" + tarn::TarnUtilities::getUniqueIdentifier());
    stub->setRemoteSkeletonID(command.skeleton);
    stub->setRemoteMsgManagerAddress(command.address);
    stub->setDispatcher(dispatcher);
    if (command.timeoutMs) {
        stub->setTimeOutMilliSeconds(*command.timeoutMs);
    }
    dispatcher->Register(stub);
    try {
        std::u16string id =
            stub->CallRemoteFunction(command.method, false, command.arguments).toText();
        if (command.noWait) {
            printLine(tarn::toUtf8(id));
            return awaitWritten(loop, *manager, command.address);
        }
        // The tool's own wait, so that a refused connection or a signal ends it early; the
        // stub then hands over the result, or raises the remote failure or the time-out.
        auto end = loop.runUntil(
            [&] {
                return stub->IsResultArrived(id) || manager->ConnectionStatus(command.address) ==
                                                        tarn::TcpConnectionStatus::Failed;
            },
            std::chrono::milliseconds(stub->TimeOutMilliSeconds()));
        if (end == SignalLoop::End::Interrupted) {
            complain(u"interrupted while waiting for the result of " + id);
            return TimedOut;
        }
        if (!stub->IsResultArrived(id) &&
            manager->ConnectionStatus(command.address) == tarn::TcpConnectionStatus::Failed) {
            complain(u"the connection to " + command.address + u" was refused or lost");
            return NotSent;
        }
        printLine(tarn::toUtf8(stub->HoldResult(id, 0).toText()));
        return Done;
    } catch (const tarn::Error& error) {
        complain(error.Description());
        if (error.Number() == tarn::TarnErrorNumberBase + tarn::UnKnownTarnException &&
            !manager->LastError().empty()) {
            complain(manager->LastError());
        }
        return exitCodeOf(error);
    }
}

} // namespace tarnctl
