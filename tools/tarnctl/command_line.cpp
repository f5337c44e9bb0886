#include "command_line.h"

#include "nats_link.h"

#include <tarn/address.h>
#include <tarn/text.h>

#include <algorithm>
#include <charconv>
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
    bool repeatable = false;
};

// The words after a subcommand: its arguments in order, the flags it was given with their
// values in order (a switch has the empty text), and whether help was asked for.
struct Arguments {
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>, std::less<>> flags;
    bool help = false;

    bool has(std::string_view flag) const { return flags.contains(flag); }
    // The value of a flag that is not repeatable.
    const std::string* value(std::string_view flag) const {
        auto found = flags.find(flag);
        return found == flags.end() ? nullptr : &found->second.front();
    }
    std::span<const std::string> values(std::string_view flag) const {
        auto found = flags.find(flag);
        return found == flags.end() ? std::span<const std::string>() : found->second;
    }
};

// Only words that begin with "--" are flags, so that a negative number stays an argument; a
// lone "--" makes every later word an argument. Every subcommand knows --help.
Arguments split(Words words, std::span<const Flag> known) {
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
        if (word == "--help") {
            result.help = true;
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
        auto& values = result.flags[word];
        if (!values.empty() && !flag->repeatable) {
            throw UsageError(word + " is given twice");
        }
        values.push_back(std::move(value));
    }
    return result;
}

// Both bounds are inclusive and flags do not count. The parsers call this first, which is what
// makes their later indexing into positional valid.
void expectArguments(const Arguments& args, size_t least, size_t most, std::string_view what) {
    size_t count = args.positional.size();
    if (count < least || count > most) {
        throw UsageError("wrong number of arguments for " + std::string(what));
    }
}

// Reads a decimal number that must fill the whole text and fit the type. For uint16_t, "5501"
// gives 5501, while "70000" is out of range, "12x" stops before the end, and "", "+5" and "-1" do
// not start a number; all of these give none.
template <class Integer> std::optional<Integer> readInteger(std::string_view text) {
    Integer value{};
    const char* end = text.data() + text.size();
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc{} || stop != end) {
        return std::nullopt;
    }
    return value;
}

// Port 0 lets the kernel choose: the port a listener then prints, or a port for each of the
// tool's own connections.
std::optional<uint16_t> portFlag(const Arguments& args, std::string_view flag) {
    const std::string* text = args.value(flag);
    if (!text) {
        // None stands only for an absent flag; a malformed value throws below, so callers can
        // apply a default without hiding a typing error.
        return std::nullopt;
    }
    auto port = readInteger<uint16_t>(*text);
    if (!port) {
        throw UsageError(std::string(flag) + " wants a port from 0 to 65535, not " + *text);
    }
    return port;
}

// Port 0 satisfies this, since the test is whether the optional holds a port, not whether the port
// is nonzero. The text in what only names the subcommand in the error.
uint16_t requiredPort(const Arguments& args, std::string_view flag, std::string_view what) {
    auto port = portFlag(args, flag);
    if (!port) {
        throw UsageError(std::string(what) + " needs " + std::string(flag) + " N");
    }
    return *port;
}

// An absent flag gives 0, the same as asking the kernel to choose.
uint16_t localPort(const Arguments& args) {
    return portFlag(args, "--local-port").value_or(0);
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

// ADDRESS as the tool sends to it: a name on a NATS cluster, or else IP:PORT, checked here so
// that a bad one is a usage error that names it rather than a send that fails without a reason.
std::u16string managerAddress(const std::string& text, bool overNats) {
    if (overNats && !isNatsName(text)) {
        throw UsageError("ADDRESS wants a NATS name, parts of letters, digits, - and _ joined by "
                         "dots, such as billing.eu, not " +
                         text);
    }
    if (!overNats) {
        const auto colon = text.find(':');
        const auto port = colon == std::string::npos
                              ? std::nullopt
                              : readInteger<uint16_t>(text.substr(colon + 1));
        if (!port || *port == 0 || !tarn::CIPAddress::IsIP(tarn::fromUtf8(text.substr(0, colon)))) {
            throw UsageError("ADDRESS wants IP:PORT with a port from 1 to 65535, such as "
                             "127.0.0.1:5501, not " +
                             text);
        }
    }
    return tarn::fromUtf8(text);
}

// The NATS options, which only go with --nats.
const Flag natsFlags[] = {{"--nats", true},
                          {"--user", true},
                          {"--password-file", true},
                          {"--token-file", true},
                          {"--creds", true}};

// The TLS options: of the NATS client with --nats, else of the tool's TCP manager.
const Flag tlsFlags[] = {{"--tls-ca", true}, {"--tls-cert", true}, {"--tls-key", true}};

std::optional<TlsFiles> tlsFiles(const Arguments& args) {
    if (std::ranges::none_of(tlsFlags, [&args](const Flag& flag) { return args.has(flag.name); })) {
        return std::nullopt;
    }
    const auto valueOf = [&args](std::string_view flag) {
        const std::string* value = args.value(flag);
        return value ? *value : std::string();
    };
    TlsFiles files{valueOf("--tls-cert"), valueOf("--tls-key"), valueOf("--tls-ca"), {}};
    if (files.certificate.empty() != files.key.empty()) {
        throw UsageError("--tls-cert and --tls-key go together");
    }
    return files;
}

// The TLS of a TCP manager that listens, which has to present a certificate.
std::optional<TlsFiles> listeningTls(const Arguments& args, std::string_view what) {
    auto files = tlsFiles(args);
    if (files && files->certificate.empty()) {
        throw UsageError(std::string(what) + " with TLS needs --tls-cert F --tls-key F");
    }
    return files;
}

// --accept IDENTITY (repeatable): `tls` takes envelopes only from the peers whose verified
// certificate names one of them.
void acceptIdentities(const Arguments& args, std::optional<TlsFiles>& tls) {
    const auto identities = args.values("--accept");
    if (identities.empty()) {
        return;
    }
    if (!tls) {
        throw UsageError("--accept needs TLS (--tls-cert F --tls-key F, without --nats): only a "
                         "verified identity can be accepted");
    }
    tls->accepted.assign(identities.begin(), identities.end());
}

std::optional<NatsTarget> natsTarget(const Arguments& args) {
    const std::string* servers = args.value("--nats");
    if (!servers) {
        if (args.has("--durable")) {
            throw UsageError("--durable goes with --nats");
        }
        for (const Flag& flag : natsFlags) {
            if (args.has(flag.name)) {
                throw UsageError(std::string(flag.name) + " goes with --nats");
            }
        }
        return std::nullopt;
    }
    NatsTarget target;
    for (size_t start = 0; start <= servers->size();) {
        size_t end = std::min(servers->find(',', start), servers->size());
        if (end == start) {
            throw UsageError("--nats wants URL[,URL...], not " + *servers);
        }
        target.servers.push_back(servers->substr(start, end - start));
        start = end + 1;
    }
    const auto copy = [&args](std::string_view flag, std::string& into) {
        if (const std::string* value = args.value(flag)) {
            into = *value;
        }
    };
    copy("--user", target.user);
    copy("--password-file", target.passwordFile);
    copy("--token-file", target.tokenFile);
    copy("--creds", target.credentialsFile);
    target.durable = args.has("--durable");
    if (auto tls = tlsFiles(args)) {
        target.tlsCa = std::move(tls->ca);
        target.tlsCert = std::move(tls->certificate);
        target.tlsKey = std::move(tls->key);
    }
    return target;
}

// With --nats a listening subcommand takes --name (and, where it may, --pool) in place of
// --port and --ip; without it, the other way round.
std::optional<NatsPlace> natsPlace(const Arguments& args, std::string_view what) {
    auto target = natsTarget(args);
    if (!target) {
        for (std::string_view flag : {"--name", "--pool"}) {
            if (args.has(flag)) {
                throw UsageError(std::string(flag) + " goes with --nats");
            }
        }
        return std::nullopt;
    }
    for (std::string_view flag : {"--port", "--ip"}) {
        if (args.has(flag)) {
            throw UsageError(std::string(flag) + " does not go with --nats; give --name");
        }
    }
    const std::string* name = args.value("--name");
    if (!name) {
        throw UsageError(std::string(what) + " with --nats needs --name NAME");
    }
    if (!isNatsName(*name)) {
        throw UsageError("--name wants a NATS name, parts of letters, digits, - and _ joined by "
                         "dots, not \"" +
                         *name + "\"");
    }
    if (target->durable && !args.has("--pool")) {
        throw UsageError(std::string(what) + " --durable takes envelopes as a member of the pool: "
                                             "give --pool");
    }
    return NatsPlace{std::move(*target), tarn::fromUtf8(*name), args.has("--pool")};
}

// The flags of a TCP subcommand, followed by the TLS options.
std::vector<Flag> withTls(std::vector<Flag> flags) {
    flags.insert(flags.end(), std::begin(tlsFlags), std::end(tlsFlags));
    return flags;
}

// The flags of a subcommand, followed by the NATS and TLS options.
std::vector<Flag> withNats(std::vector<Flag> flags) {
    flags.insert(flags.end(), std::begin(natsFlags), std::end(natsFlags));
    return withTls(std::move(flags));
}

Command parseSend(const Arguments& args) {
    expectArguments(args, 3, 3, "send");
    SendCommand command;
    command.nats = natsTarget(args);
    command.address = managerAddress(args.positional[0], command.nats.has_value());
    command.receiver = tarn::fromUtf8(args.positional[1]);
    command.message = tarn::fromUtf8(args.positional[2]);
    if (const std::string* from = args.value("--from")) {
        command.from = tarn::fromUtf8(*from);
    }
    command.localPort = localPort(args);
    if (!command.nats) {
        command.tls = tlsFiles(args);
    }
    return command;
}

// None leaves the stub's own time-out in force. The upper limit comes from reading into an
// int32_t; negative numbers do read, so they are refused separately, while 0 is accepted.
std::optional<int32_t> timeoutFlag(const Arguments& args) {
    const std::string* timeout = args.value("--timeout");
    if (!timeout) {
        return std::nullopt;
    }
    auto milliseconds = readInteger<int32_t>(*timeout);
    if (!milliseconds || *milliseconds < 0) {
        throw UsageError("--timeout wants milliseconds from 0 to 2147483647, not " + *timeout);
    }
    return milliseconds;
}

Command parseCall(const Arguments& args) {
    expectArguments(args, 3, std::numeric_limits<size_t>::max(), "call");
    CallCommand command;
    command.nats = natsTarget(args);
    command.address = managerAddress(args.positional[0], command.nats.has_value());
    command.skeleton = tarn::fromUtf8(args.positional[1]);
    command.method = tarn::fromUtf8(args.positional[2]);
    for (size_t i = 3; i < args.positional.size(); ++i) {
        command.arguments.push_back(callArgument(args.positional[i]));
    }
    command.timeoutMs = timeoutFlag(args);
    command.noWait = args.has("--no-wait");
    command.localPort = localPort(args);
    if (!command.nats) {
        command.tls = tlsFiles(args);
    }
    return command;
}

Command parseDescribe(const Arguments& args) {
    expectArguments(args, 2, 2, "describe");
    DescribeCommand command;
    command.address = managerAddress(args.positional[0], false);
    command.skeleton = tarn::fromUtf8(args.positional[1]);
    command.timeoutMs = timeoutFlag(args);
    command.localPort = localPort(args);
    command.tls = tlsFiles(args);
    return command;
}

Command parseListen(const Arguments& args) {
    expectArguments(args, 0, 0, "listen");
    ListenCommand command;
    command.nats = natsPlace(args, "listen");
    if (!command.nats) {
        command.port = requiredPort(args, "--port", "listen");
        command.ip = ipFlag(args);
        command.tls = listeningTls(args, "listen");
    }
    acceptIdentities(args, command.tls);
    if (const std::string* reply = args.value("--reply")) {
        command.reply = tarn::fromUtf8(*reply);
    }
    return command;
}

// IDENTITY=METHOD[,METHOD...]: split at the last "=", since an identity (a URI) may hold one
// and a method's name never does.
AllowRule allowRule(const std::string& text) {
    const size_t equals = text.rfind('=');
    const auto bad = [&text] {
        return UsageError("--allow wants IDENTITY=METHOD[,METHOD...] (a method * for all), not " +
                          text);
    };
    if (equals == std::string::npos || equals == 0) {
        throw bad();
    }
    AllowRule rule{text.substr(0, equals), {}};
    for (size_t start = equals + 1; start <= text.size();) {
        const size_t end = std::min(text.find(',', start), text.size());
        if (end == start) {
            throw bad();
        }
        rule.methods.push_back(tarn::fromUtf8(std::string_view(text).substr(start, end - start)));
        start = end + 1;
    }
    return rule;
}

Command parseServeSample(const Arguments& args) {
    expectArguments(args, 0, 0, "serve-sample");
    ServeSampleCommand command;
    command.port = portFlag(args, "--port").value_or(command.port);
    command.ip = ipFlag(args);
    command.staticSkeleton = args.has("--static");
    command.nats = natsPlace(args, "serve-sample");
    if (!command.nats) {
        command.tls = listeningTls(args, "serve-sample");
    }
    acceptIdentities(args, command.tls);
    for (const std::string& rule : args.values("--allow")) {
        command.allow.push_back(allowRule(rule));
    }
    if (!command.allow.empty() && !command.tls) {
        throw UsageError("--allow needs TLS (--tls-cert F --tls-key F, without --nats): only a "
                         "verified identity can be allowed");
    }
    return command;
}

Command parseRecord(const Arguments& args) {
    expectArguments(args, 1, 1, "record");
    RecordCommand command;
    command.nats = natsPlace(args, "record");
    if (!command.nats) {
        command.port = requiredPort(args, "--port", "record");
        command.tls = listeningTls(args, "record");
    }
    acceptIdentities(args, command.tls);
    command.file = args.positional[0];
    return command;
}

Command parseReplay(const Arguments& args) {
    expectArguments(args, 2, 2, "replay");
    ReplayCommand command;
    command.file = args.positional[0];
    command.address = managerAddress(args.positional[1], false);
    command.localPort = localPort(args);
    command.tls = tlsFiles(args);
    return command;
}

Command parseDurable(const Arguments& args) {
    expectArguments(args, 1, 1, "durable");
    auto target = natsTarget(args);
    if (!target) {
        throw UsageError("durable needs --nats URL[,URL...]");
    }
    return DurableCommand{managerAddress(args.positional[0], true), std::move(*target)};
}

// Ties a name to the flags split accepts and the parser that reads them. The two must agree: a
// flag that the parser asks for but the list lacks is refused as unknown before the parser runs.
struct Subcommand {
    std::string_view name;
    std::vector<Flag> flags;
    Command (*parse)(const Arguments&);
};

const Subcommand subcommands[] = {
    {"send", withNats({{"--from", true}, {"--local-port", true}, {"--durable", false}}), parseSend},
    {"call", withNats({{"--timeout", true}, {"--no-wait", false}, {"--local-port", true}}),
     parseCall},
    {"describe", withTls({{"--timeout", true}, {"--local-port", true}}), parseDescribe},
    {"listen",
     withNats({{"--port", true},
               {"--ip", true},
               {"--reply", true},
               {"--name", true},
               {"--pool", false},
               {"--durable", false},
               {"--accept", true, true}}),
     parseListen},
    {"serve-sample",
     withNats({{"--port", true},
               {"--ip", true},
               {"--static", false},
               {"--name", true},
               {"--pool", false},
               {"--durable", false},
               {"--allow", true, true},
               {"--accept", true, true}}),
     parseServeSample},
    {"record", withNats({{"--port", true}, {"--name", true}, {"--accept", true, true}}),
     parseRecord},
    {"replay", withTls({{"--local-port", true}}), parseReplay},
    {"durable", withNats({}), parseDurable},
};

} // namespace

// Expects the subcommand at index 0, so the caller leaves out the program's own name.
Command parseCommandLine(const std::vector<std::string>& args) {
    if (args.empty()) {
        throw UsageError("no subcommand given");
    }
    if (args[0] == "--help") {
        return HelpCommand{};
    }
    // The whole name must match; abbreviations count as unknown.
    auto subcommand = std::ranges::find(subcommands, std::string_view(args[0]), &Subcommand::name);
    if (subcommand == std::end(subcommands)) {
        throw UsageError("unknown subcommand " + args[0]);
    }
    Arguments arguments = split(Words(args).subspan(1), subcommand->flags);
    // Checked before parsing, so "send --help" gives help rather than an error about its missing
    // arguments.
    if (arguments.help) {
        return HelpCommand{};
    }
    return subcommand->parse(arguments);
}

// Chooses the kind of a call argument from its text: a prefix forces the kind, and a bare text is
// tried as an integer first.
tarn::Variant callArgument(const std::string& text) {
    std::string_view view(text);
    if (view.starts_with("int:")) {
        // Once int: is written there is no fallback to a String: "int:abc" and "int:3000000000"
        // are usage errors.
        if (auto value = readInteger<int32_t>(view.substr(4))) {
            return *value;
        }
        throw UsageError(text + " does not hold a 32-bit integer");
    }
    // The prefix is cut off and the rest kept as it is, so "str:5" is the String "5" and
    // "str:int:5" the String "int:5".
    if (view.starts_with("str:")) {
        return tarn::fromUtf8(view.substr(4));
    }
    // "42" and "-7" become Int32 values. "3000000000" does not fit in 32 bits, so it goes on as a
    // String without an error.
    if (auto value = readInteger<int32_t>(view)) {
        return *value;
    }
    return tarn::fromUtf8(view);
}

const char* usageText() {
    return R"(usage: tarnctl send ADDRESS RECEIVER MESSAGE [--from ID] [--local-port N]
       tarnctl call ADDRESS SKELETON METHOD [ARG...] [--timeout MS] [--no-wait] [--local-port N]
       tarnctl describe ADDRESS SKELETON [--timeout MS] [--local-port N]
       tarnctl listen --port N [--ip A] [--reply TEXT]
       tarnctl serve-sample [--port N] [--ip A] [--static] [--allow IDENTITY=METHOD[,...]]...
       tarnctl record --port N FILE
       tarnctl listen|serve-sample|record --nats URL[,URL...] --name NAME ...
       tarnctl send|call --nats URL[,URL...] NAME ...
       tarnctl replay FILE ADDRESS [--local-port N]
       tarnctl durable --nats URL[,URL...] NAME
       tarnctl SUBCOMMAND ... [--tls-cert F --tls-key F] [--tls-ca F]
       tarnctl listen|serve-sample|record ... --tls-cert F --tls-key F [--accept IDENTITY]...
       tarnctl [SUBCOMMAND] --help

send          sends MESSAGE to the receiver RECEIVER behind ADDRESS, from the sender ID
              (tarnctl unless given).
call          calls METHOD with the ARGs on the skeleton SKELETON behind ADDRESS and prints
              the result; --timeout is the wait in milliseconds (10000 unless given);
              --no-wait prints the call's instance ID instead of waiting. When the skeleton
              describes its methods, a wrong number or kind of ARGs is refused before the
              call goes out (exit 64).
describe      prints the methods the skeleton SKELETON behind ADDRESS publishes, one a line:
              name, parameter kinds and result kind; --timeout as for call.
listen        prints every envelope that arrives as a JSON line; --reply answers each with
              TEXT.
serve-sample  serves the sample ClsTestProcedures behind ClsTestProcedures_Sckeleton (port
              5501 unless given) and prints the servant's notifications; --static serves it
              through the hand-written skeleton.
record        writes every envelope that arrives to FILE, with the milliseconds since start.
replay        sends the envelopes of FILE to ADDRESS with the gaps they were recorded with,
              reading FILE as they go (a FIFO may feed it).

ADDRESS names a manager, for example 127.0.0.1:5501. A call ARG written int:N is an Int32 and
str:TEXT a String; a bare ARG is an Int32 when it reads as one, else a String. Words after a
lone -- are never options. --port 0 lets the kernel choose the port to listen on; the line
"tarnctl: listening on IP:PORT" on stderr names it. --ip is the address to listen on
(127.0.0.1 unless given). --local-port is the port the tool's own connections leave from (by
default the kernel picks one). SIGINT or SIGTERM ends listen, serve-sample and record, and
any wait of the tool, on a FIFO too. send, call --no-wait and replay are done once the peer
has everything: they end their sending side and wait, 10 s at most, for the peer to close.

--nats URL[,URL...] makes the tool's manager a NATS manager on those servers of one cluster:
ADDRESS is then a name (parts of letters, digits, - and _, joined by dots), the listening
subcommands take --name NAME in place of --port and --ip, and serve-sample --pool joins the
pool NAME under a private name of its own ("tarnctl: serving the pool NAME as NAME.ID"), as
listen --pool does. --durable on send declares NAME durable: the server stores the envelope
before send is done, until a member of the pool takes it; listen and serve-sample --pool
--durable declare it too and take what it holds, each envelope acknowledged once handled.
durable prints what the server holds for NAME: stored, pending, redelivered and dead.
With it go --user U --password-file F, --token-file F, --creds F, --tls-ca F, and --tls-cert
F --tls-key F; secrets are read from files, never from the command line.

Without --nats, --tls-cert F --tls-key F (PEM files of a certificate and its key) and --tls-ca
F (PEM file of the CAs to trust, the system's unless given) protect every TCP subcommand's
connections with TLS 1.3. A server's certificate must name the IP it is reached at. listen,
serve-sample and record need a certificate, and with --tls-ca refuse clients that present
none signed by it. serve-sample --allow (repeatable) lets the client whose certificate names
IDENTITY (its common name, a DNS name or a URI) call the METHODs, * for all; any other call is
answered with a refusal (exit 1). --accept (repeatable) on listen, serve-sample and record
takes envelopes only from clients whose verified certificate names one IDENTITY; the others'
are dropped and said on stderr. listen's JSON line has the client's common name as
"identity", empty when it presented no certificate.

Exit codes: 0 done, 1 remote error, 2 time-out or interrupted wait, 3 not sent (refused by
the NATS server too), 64 usage error, 65 record file not made of records, 66 record, password,
token or TLS file not readable, 69 port or NATS servers not available (a subscription the server
refuses too), 70 unexpected error, 73 record file not writable, 128+N signal N while opening
FILE (a FIFO that nobody opens).
)";
}

} // namespace tarnctl
