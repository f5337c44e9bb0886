#include "commands.h"
#include "json.h"
#include "manager.h"
#include "nats_link.h"

#include <tarn/dispatcher.h>
#include <tarn/dynamic_stub.h>
#include <tarn/error.h>
#include <tarn/servant.h>
#include <tarn/text.h>
#include <tarn/utilities.h>

#include <algorithm>

namespace tarnctl {

namespace {

// What a failed call exits with, by the library error it raised.
ExitCode exitCodeOf(const tarn::Error& error) {
    switch (error.Number() - tarn::TarnErrorNumberBase) {
    case tarn::RemoteException:
    case tarn::UnKnownRemoteException:
    case tarn::CallRefusedException:
        return RemoteError;
    case tarn::TimeOutExpiredException:
        return TimedOut;
    case tarn::UnKnownTarnException:
        return NotSent;
    default:
        return Failure;
    }
}

// A wait for a result that a signal or a failed connection ended early; said on stderr.
struct WaitEnded {
    ExitCode code;
};

std::u16string joined(const std::vector<std::u16string>& texts, std::u16string_view separator) {
    std::u16string text;
    for (size_t i = 0; i < texts.size(); ++i)
        text += (i == 0 ? u"" : std::u16string(separator)) + texts[i];
    return text;
}

// Why `arguments` do not fit `method` as `methods` describe it; none when they fit or the
// method is not described (the skeleton then answers for a method it lacks).
std::optional<std::u16string> misfit(const std::vector<tarn::MethodDescription>& methods,
                                     const std::u16string& method,
                                     const std::vector<tarn::Variant>& arguments) {
    auto found = std::ranges::find(methods, method, &tarn::MethodDescription::name);
    if (found == methods.end())
        return std::nullopt;
    const auto& kinds = found->parameterKinds;
    if (arguments.size() != kinds.size())
        return method + u" takes " + tarn::decimal(static_cast<long long>(kinds.size())) +
               u" arguments (" + joined(kinds, u", ") + u"), not " +
               tarn::decimal(static_cast<long long>(arguments.size()));
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i] != u"Variant" && arguments[i].kindName() != kinds[i])
            return u"argument " + tarn::decimal(static_cast<long long>(i + 1)) + u" of " + method +
                   u" must be " + kinds[i] + u", not " + arguments[i].kindName() +
                   u" (int:N makes an Int32, str:TEXT a String)";
    }
    return std::nullopt;
}

// The tool's stub for calls to one skeleton, on a manager of the tool's own: over TCP, or on a
// NATS cluster when `nats` names one.
class Caller {
public:
    Caller(std::u16string address, const std::u16string& skeleton, uint16_t localPort,
           std::optional<int32_t> timeoutMs, const std::optional<NatsTarget>& nats,
           const std::optional<TlsFiles>& tls)
        : address_(std::move(address)) {
        if (nats) {
            link_ = connectNats(dispatcher_, *nats);
        } else {
            manager_ = makeManager(dispatcher_, localPort, tls);
        }
        stub_->setStubID(u"tarnctl|" + tarn::TarnUtilities::getUniqueIdentifier());
        stub_->setRemoteSkeletonID(skeleton);
        stub_->setRemoteMsgManagerAddress(address_);
        stub_->setDispatcher(dispatcher_);
        if (timeoutMs) {
            stub_->setTimeOutMilliSeconds(*timeoutMs);
        }
        dispatcher_->Register(stub_);
    }

    // Sends the call without waiting and returns its InstanceID.
    std::u16string send(std::u16string_view method, const std::vector<tarn::Variant>& arguments) {
        return stub_->CallRemoteFunction(std::u16string(method), false, arguments).toText();
    }

    // The result of the call `id`, or the remote failure or the time-out raised. The tool's
    // own wait, so that a refused connection or a signal ends it early (WaitEnded).
    tarn::Variant result(SignalLoop& loop, const std::u16string& id) {
        auto end = loop.runUntil([&] { return stub_->IsResultArrived(id) || refused(); },
                                 std::chrono::milliseconds(stub_->TimeOutMilliSeconds()));
        if (end == SignalLoop::End::Interrupted) {
            complain(u"interrupted while waiting for the result of " + id);
            throw WaitEnded{TimedOut};
        }
        if (!stub_->IsResultArrived(id) && refused()) {
            // Over NATS the server's own words are on stderr already.
            if (manager_) {
                complain(u"the connection to " + address_ + u" was refused or lost" +
                         (manager_->LastError().empty() ? u"" : u": " + manager_->LastError()));
            }
            throw WaitEnded{NotSent};
        }
        return stub_->HoldResult(id, 0);
    }

    // The methods the skeleton describes; none when its answer is no description. Raises what
    // result() raises, for a skeleton that does not describe itself too.
    std::optional<std::vector<tarn::MethodDescription>> describe(SignalLoop& loop) {
        const tarn::Variant text = result(loop, send(tarn::describeRequest, {}));
        const auto* description = text.get_if<std::u16string>();
        return description ? tarn::readMethodDescriptions(*description) : std::nullopt;
    }

    // Waits until what was sent has left the tool: Done, or NotSent, said on stderr.
    ExitCode written(SignalLoop& loop) {
        return link_ ? link_->flush() : finishSending(loop, *manager_, address_, std::nullopt);
    }

    // Says what went wrong on stderr and returns the exit code for it.
    ExitCode failed(const tarn::Error& error) const {
        const ExitCode code = exitCodeOf(error);
        if (code == NotSent) {
            // The stub's error only says that the dispatcher did not take the call; the
            // manager knows why.
            complain(u"the call was not sent to " + address_ + u": " +
                     withReason(link_ ? link_->lastError() : manager_->LastError(),
                                u"the connection was refused or lost"));
            return code;
        }
        complain(withReason(descriptionOf(error),
                            code == RemoteError
                                ? u"the remote side answered with an error it did not describe"
                                : u"error " + tarn::decimal(error.Number()) +
                                      u", which came without a description"));
        return code;
    }

private:
    // A refused connection, or a call the NATS server refused, ends the wait early; over NATS
    // the time-out ends a call that nobody answers.
    bool refused() const {
        return link_ ? link_->refused()
                     : manager_->ConnectionStatus(address_) == tarn::TcpConnectionStatus::Failed;
    }

    std::u16string address_;
    std::shared_ptr<tarn::CSinchronusAndSequentialDispatcher> dispatcher_ =
        std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    std::shared_ptr<tarn::CTcpManager> manager_;
    std::unique_ptr<NatsLink> link_;
    std::shared_ptr<tarn::CDynamicStub> stub_ = std::make_shared<tarn::CDynamicStub>();
};

} // namespace

ExitCode run(const CallCommand& command, SignalLoop& loop) {
    Caller caller(command.address, command.skeleton, command.localPort, command.timeoutMs,
                  command.nats, command.tls);
    try {
        std::optional<std::vector<tarn::MethodDescription>> methods;
        try {
            methods = caller.describe(loop);
        } catch (const tarn::Error&) {
            // The skeleton describes nothing: the call goes out unchecked.
        }
        if (methods) {
            if (auto problem = misfit(*methods, command.method, command.arguments)) {
                complain(*problem);
                return BadUsage;
            }
        }
        std::u16string id = caller.send(command.method, command.arguments);
        if (command.noWait) {
            printLine(tarn::toUtf8(id));
            return caller.written(loop);
        }
        printLine(tarn::toUtf8(caller.result(loop, id).toText()));
        return Done;
    } catch (const WaitEnded& ended) {
        return ended.code;
    } catch (const tarn::Error& error) {
        return caller.failed(error);
    }
}

ExitCode run(const DescribeCommand& command, SignalLoop& loop) {
    Caller caller(command.address, command.skeleton, command.localPort, command.timeoutMs, {},
                  command.tls);
    try {
        const auto methods = caller.describe(loop);
        if (!methods) {
            complain(u"the answer of " + command.skeleton + u" is no description of methods");
            return RemoteError;
        }
        for (const tarn::MethodDescription& method : *methods) {
            // Every text of the description is the peer's own.
            printLine(escapedText(method.name + u"(" + joined(method.parameterKinds, u", ") +
                                  u") -> " + method.resultKind));
        }
        return Done;
    } catch (const WaitEnded& ended) {
        return ended.code;
    } catch (const tarn::Error& error) {
        return caller.failed(error);
    }
}

} // namespace tarnctl
