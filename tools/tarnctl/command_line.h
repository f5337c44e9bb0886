#pragma once

#include <tarn/variant.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

// The command line of tarnctl, read into one plain value per subcommand. Texts that go to the
// library are held as UTF-16, file names as the bytes the shell gave.

namespace tarnctl {

// A command line that does not fit the usage; the message says what is wrong with it.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// --nats and the options that go with it: the tool's manager is then a CNatsManager on those
// servers, and every ADDRESS is a name. Secrets are read from files, never from the command
// line, where any user of the machine could read them.
struct NatsTarget {
    std::vector<std::string> servers;
    std::string user;
    std::string passwordFile;
    std::string tokenFile;
    std::string credentialsFile;
    std::string tlsCa;
    std::string tlsCert;
    std::string tlsKey;
    // Envelopes to the name are stored by the server until a member of its pool takes them.
    bool durable = false;
};

// --tls-cert, --tls-key and --tls-ca without --nats: the tool's TCP manager protects its
// connections with TLS. `certificate` and `key` go together; a listening subcommand needs
// them, and with `ca` it refuses clients that present no certificate signed by those CAs.
struct TlsFiles {
    std::string certificate;
    std::string key;
    std::string ca;
    // --accept (listening subcommands): the identities whose envelopes the manager takes,
    // every one when empty.
    std::vector<std::string> accepted;
};

// One --allow IDENTITY=METHOD[,METHOD...]: the methods a verified identity may call.
struct AllowRule {
    std::string identity;
    std::vector<std::u16string> methods;
};

// Where a listening subcommand takes envelopes over NATS: under `name`, or from the pool of that
// name under a private name of its own.
struct NatsPlace {
    NatsTarget target;
    std::u16string name;
    bool pool = false;
};

struct SendCommand {
    std::u16string address;
    std::u16string receiver;
    std::u16string message;
    std::u16string from = u"tarnctl";
    uint16_t localPort = 0;
    std::optional<NatsTarget> nats;
    std::optional<TlsFiles> tls;
};

struct CallCommand {
    std::u16string address;
    std::u16string skeleton;
    std::u16string method;
    std::vector<tarn::Variant> arguments;
    std::optional<int32_t> timeoutMs; // the stub's own default when absent
    bool noWait = false;
    uint16_t localPort = 0;
    std::optional<NatsTarget> nats;
    std::optional<TlsFiles> tls;
};

// Asks a skeleton for the methods of its servant.
struct DescribeCommand {
    std::u16string address;
    std::u16string skeleton;
    std::optional<int32_t> timeoutMs; // the stub's own default when absent
    uint16_t localPort = 0;
    std::optional<TlsFiles> tls;
};

struct ListenCommand {
    uint16_t port = 0;
    std::optional<std::u16string> ip; // the manager's own default when absent
    std::optional<std::u16string> reply;
    std::optional<NatsPlace> nats;
    std::optional<TlsFiles> tls;
};

struct ServeSampleCommand {
    uint16_t port = 5501;
    std::optional<std::u16string> ip;
    bool staticSkeleton = false;
    std::optional<NatsPlace> nats;
    std::optional<TlsFiles> tls;
    std::vector<AllowRule> allow; // every call allowed when empty
};

struct RecordCommand {
    uint16_t port = 0;
    std::string file;
    std::optional<NatsPlace> nats;
    std::optional<TlsFiles> tls;
};

struct ReplayCommand {
    std::string file;
    std::u16string address;
    uint16_t localPort = 0;
    std::optional<TlsFiles> tls;
};

// Prints what the server holds for the durable name `name`.
struct DurableCommand {
    std::u16string name;
    NatsTarget nats;
};

// --help, alone or after any subcommand.
struct HelpCommand {};

using Command =
    std::variant<SendCommand, CallCommand, DescribeCommand, ListenCommand, ServeSampleCommand,
                 RecordCommand, ReplayCommand, DurableCommand, HelpCommand>;

// Reads the arguments that follow the program name; throws UsageError.
Command parseCommandLine(const std::vector<std::string>& args);

// The argument of a call: "int:N" is an Int32, "str:TEXT" a String, and a bare text an Int32
// when it reads as a 32-bit integer, else a String. Throws UsageError for "int:" without one.
tarn::Variant callArgument(const std::string& text);

// The usage text: printed for --help, and after every usage error.
const char* usageText();

} // namespace tarnctl
