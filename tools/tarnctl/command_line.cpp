#include "command_line.h"

#include <tarn/address.h>
#include <tarn/text.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <map>
#include <span>
#include <string_view>

namespace tarnctl {

namespace {

using Words = std::span<const std::string>;

struct Flag {
    std::string_view name;
    bool takesValue;
};

// The words after a subcommand: its arguments in order and the flags it was given (a switch
// maps to the empty text).
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> flags;

    bool has(std::string_view flag) const { return flags.contains(flag); }
    const std::string* value(std::string_view flag) const {
        auto found = flags.find(flag);
        return found == flags.end() ? nullptr : &found->second;
    }
};

// Only words that begin with "--" are flags, so that a negative number stays an argument; a
// lone "--" makes every later word an argument.
Arguments split(Words words, std::initializer_list<Flag> known) {
    Arguments result;
    bool flagsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (flagsEnded || !word.starts_with("--")) {
            result.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            flagsEnded = true;
            continue;
        }
        auto flag = std::ranges::find(known, std::string_view(word), &Flag::name);
        if (flag == known.end()) {
            throw UsageError("unknown option " + word);
        }
        std::string value;
        if (flag->takesValue) {
            if (++i == words.size()) {
                throw UsageError(word + " needs a value");
            }
            value = words[i];
        }
        if (!result.flags.emplace(word, std::move(value)).second) {
            throw UsageError(word + " is given twice");
        }
    }
    return result;
}

void expectArguments(const Arguments& args, size_t least, size_t most, std::string_view what) {
    size_t count = args.positional.size();
    if (count < least || count > most) {
        throw UsageError("wrong number of arguments for " + std::string(what));
    }
}

template <class Integer> std::optional<Integer> readInteger(std::string_view text) {
    Integer value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Port 0 lets the kernel choose, which only makes sense for the tool's own outgoing side.
uint16_t readPort(const std::string& text, std::string_view flag, bool zeroAllowed) {
    auto port = readInteger<int32_t>(text);
    int32_t lowest = zeroAllowed ? 0 : 1;
    if (!port || *port < lowest || *port > 65535) {
        throw UsageError(std::string(flag) + " wants a port from " + std::to_string(lowest) +
                         " to 65535, not " + text);
    }
    return static_cast<uint16_t>(*port);
}

std::optional<uint16_t> portFlag(const Arguments& args, std::string_view flag, bool zeroAllowed) {
    const std::string* text = args.value(flag);
    return text ? std::optional(readPort(*text, flag, zeroAllowed)) : std::nullopt;
}

uint16_t requiredPort(const Arguments& args, std::string_view flag, std::string_view what) {
    auto port = portFlag(args, flag, false);
    if (!port) {
        throw UsageError(std::string(what) + " needs " + std::string(flag) + " N");
    }
    return *port;
}

uint16_t localPort(const Arguments& args) {
    return portFlag(args, "--local-port", true).value_or(0);
}

std::optional<std::u16string> ipFlag(const Arguments& args) {
    const std::string* text = args.value("--ip");
    if (!text) {
        return std::nullopt;
    }
    std::u16string ip = tarn::fromUtf8(*text);
    if (!tarn::CIPAddress::IsIP(ip)) {
        throw UsageError("--ip wants an IPv4 address such as 127.0.0.1, not " + *text);
    }
    return ip;
}

Command parseSend(Words words) {
    Arguments args = split(words, {{"--from", true}, {"--local-port", true}});
    expectArguments(args, 3, 3, "send");
    SendCommand command;
    command.address = tarn::fromUtf8(args.positional[0]);
    command.receiver = tarn::fromUtf8(args.positional[1]);
    command.message = tarn::fromUtf8(args.positional[2]);
    if (const std::string* from = args.value("--from")) {
        command.from = tarn::fromUtf8(*from);
    }
    command.localPort = localPort(args);
    return command;
}

Command parseCall(Words words) {
    Arguments args =
        split(words, {{"--timeout", true}, {"--no-wait", false}, {"--local-port", true}});
    expectArguments(args, 3, std::numeric_limits<size_t>::max(), "call");
    CallCommand command;
    command.address = tarn::fromUtf8(args.positional[0]);
    command.skeleton = tarn::fromUtf8(args.positional[1]);
    command.method = tarn::fromUtf8(args.positional[2]);
    for (size_t i = 3; i < args.positional.size(); ++i) {
        command.arguments.push_back(callArgument(args.positional[i]));
    }
    if (const std::string* timeout = args.value("--timeout")) {
        command.timeoutMs = readInteger<int32_t>(*timeout);
        if (!command.timeoutMs || *command.timeoutMs < 0) {
            throw UsageError("--timeout wants milliseconds from 0 to 2147483647, not " + *timeout);
        }
    }
    command.noWait = args.has("--no-wait");
    command.localPort = localPort(args);
    return command;
}

Command parseListen(Words words) {
    Arguments args = split(words, {{"--port", true}, {"--ip", true}, {"--reply", true}});
    expectArguments(args, 0, 0, "listen");
    ListenCommand command;
    command.port = requiredPort(args, "--port", "listen");
    command.ip = ipFlag(args);
    if (const std::string* reply = args.value("--reply")) {
        command.reply = tarn::fromUtf8(*reply);
    }
    return command;
}

Command parseServeSample(Words words) {
    Arguments args = split(words, {{"--port", true}, {"--ip", true}, {"--static", false}});
    expectArguments(args, 0, 0, "serve-sample");
    ServeSampleCommand command;
    command.port = portFlag(args, "--port", false).value_or(command.port);
    command.ip = ipFlag(args);
    command.staticSkeleton = args.has("--static");
    return command;
}

Command parseRecord(Words words) {
    Arguments args = split(words, {{"--port", true}});
    expectArguments(args, 1, 1, "record");
    RecordCommand command;
    command.port = requiredPort(args, "--port", "record");
    command.file = args.positional[0];
    return command;
}

Command parseReplay(Words words) {
    Arguments args = split(words, {{"--local-port", true}});
    expectArguments(args, 2, 2, "replay");
    ReplayCommand command;
    command.file = args.positional[0];
    command.address = tarn::fromUtf8(args.positional[1]);
    command.localPort = localPort(args);
    return command;
}

using Parser = Command (*)(Words);

constexpr std::pair<std::string_view, Parser> subcommands[] = {
    {"send", parseSend},     {"call", parseCall},
    {"listen", parseListen}, {"serve-sample", parseServeSample},
    {"record", parseRecord}, {"replay", parseReplay},
};

} // namespace

Command parseCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) {
        throw UsageError("no subcommand given");
    }
    auto subcommand = std::ranges::find(subcommands, std::string_view(args[0]),
                                        &std::pair<std::string_view, Parser>::first);
    if (subcommand == std::end(subcommands)) {
        throw UsageError("unknown subcommand " + args[0]);
    }
    return subcommand->second(Words(args).subspan(1));
}

tarn::Variant callArgument(const std::string& text) {
    std::string_view view(text);
    if (view.starts_with("int:")) {
        if (auto value = readInteger<int32_t>(view.substr(4))) {
            return *value;
        }
        throw UsageError(text + " does not hold a 32-bit integer");
    }
    if (view.starts_with("str:")) {
        return tarn::fromUtf8(view.substr(4));
    }
    if (auto value = readInteger<int32_t>(view)) {
        return *value;
    }
    return tarn::fromUtf8(view);
}

const char* usageText() {
    return R"(usage: tarnctl send ADDRESS RECEIVER MESSAGE [--from ID] [--local-port N]
       tarnctl call ADDRESS SKELETON METHOD [ARG...] [--timeout MS] [--no-wait] [--local-port N]
       tarnctl listen --port N [--ip A] [--reply TEXT]
       tarnctl serve-sample [--port N] [--ip A] [--static]
       tarnctl record --port N FILE
       tarnctl replay FILE ADDRESS [--local-port N]

ADDRESS names a manager, for example 127.0.0.1:5501. A call ARG written int:N is an Int32 and
str:TEXT a String; a bare ARG is an Int32 when it reads as one, else a String. Words after a
lone -- are never options. --local-port is the port the tool's own connections leave from (by
default the kernel picks one).

Exit codes: 0 done, 1 remote error, 2 time-out, 3 not sent, 64 usage error, 65 record file
unreadable, 66 record file missing, 69 port not available, 70 unexpected error, 73 record file
not writable.
)";
}

} // namespace tarnctl
