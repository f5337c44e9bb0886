#include "tarn/address.h"

#include "core/codepage.h"
#include "core/required.h"
#include "tarn/error.h"
#include "tarn/text.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace tarn {

namespace {

// The object-error base plus 101: a text that is not an address.
constexpr int32_t kBadAddressError = -2147221403;

// Empty text gives no parts, but empty pieces between or after separators are kept: "1..2" gives
// "1", "" and "2". Callers rely on this to reject such text by count or by parsing.
std::vector<std::u16string_view> split(std::u16string_view text, char16_t separator) {
    std::vector<std::u16string_view> parts;
    if (text.empty())
        return parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::u16string_view::npos)
            return parts;
        start = end + 1;
    }
}

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// The value of a number text: decimal digits, optionally preceded by a sign, with blanks
// around. Magnitudes beyond 2^53 all read as 2^53, which is out of every range checked here.
std::optional<double> parseNumber(std::u16string_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    bool negative = false;
    // A blank is accepted before the sign but not after it: " +7 " reads as 7, while "+ 7" gives
    // nothing.
    if (!text.empty() && (text.front() == u'+' || text.front() == u'-')) {
        negative = text.front() == u'-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    constexpr double kLimit = 9007199254740992.0;
    double value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        value = std::min(value * 10 + (c - u'0'), kLimit);
    }
    return negative ? -value : value;
}

std::u16string dottedText(const std::array<uint8_t, 4>& octets) {
    std::u16string text;
    for (const uint8_t octet : octets) {
        if (!text.empty())
            text += u'.';
        text += decimal(octet);
    }
    return text;
}

bool isOctet(std::u16string_view text) {
    const auto value = parseNumber(text);
    return value && *value >= 0 && *value <= 255;
}

} // namespace

// The list holds the handler only weakly and the returned Subscription owns it, so a caller that
// drops the result is not notified. Entries whose owner is gone are swept here, at the next
// subscription.
Subscription ChangeNotification::subscribe(std::function<void()> handler) {
    std::erase_if(handlers_, [](const auto& entry) { return entry.expired(); });
    auto shared = std::make_shared<std::function<void()>>(std::move(handler));
    handlers_.push_back(shared);
    return Subscription(std::move(shared));
}

void ChangeNotification::raise() {
    // A handler may subscribe, unsubscribe or end the notifying object: walk a copy, and call
    // only handlers whose subscription still lives when their turn comes.
    const auto handlers = handlers_;
    for (const auto& entry : handlers) {
        if (const auto handler = entry.lock())
            (*handler)();
    }
}

// Index counts from 1; anything outside 1 to 4 gives 0, the same as a zero octet.
uint8_t CIPAddress::Part(int16_t Index) const {
    return Index >= 1 && Index <= 4 ? octets_[static_cast<size_t>(Index - 1)] : 0;
}

std::u16string CIPAddress::toString() const {
    return dottedText(octets_);
}

// The test comes first because the loop relies on exactly four parts that parse; a rejected text
// leaves the octets as they were. Handlers run last and see all four new octets, even if the value
// is the same as before.
void CIPAddress::fromString(std::u16string_view Value) {
    if (!IsIP(Value))
        throw Error(kBadAddressError, u"CIPAddress",
                    std::u16string(Value) + u" non allowed as IP Address!");
    const auto parts = split(Value, u'.');
    for (size_t i = 0; i < octets_.size(); ++i)
        octets_[i] = static_cast<uint8_t>(*parseNumber(parts[i]));
    onChange_.raise();
}

bool CIPAddress::IsIP(std::u16string_view Value) {
    const auto parts = split(Value, u'.');
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), isOctet);
}

std::u16string CIPAddress::getHostName() const {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    std::memcpy(&address.sin_addr, octets_.data(), octets_.size());
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail when there is no name, so the fallback is the dotted text.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof address, name, sizeof name,
                    nullptr, 0, NI_NAMEREQD) == 0)
        return codepage::fromWindows1252(name);
    return toString();
}

int32_t CIPAddress::AsInetAddress() const {
    return std::bit_cast<int32_t>(octets_);
}

bool CIPAddress::Equals(const CIPAddress& OtherIP) const {
    return toString() == OtherIP.toString();
}

Subscription CIPAddress::OnChangeIpAddress(std::function<void()> handler) {
    return onChange_.subscribe(std::move(handler));
}

void CIPAddress::fromInetAddress(int32_t Address) {
    fromString(dottedText(std::bit_cast<std::array<uint8_t, 4>>(Address)));
}

CRemoteHost::CRemoteHost() {
    listenTo(std::make_shared<CIPAddress>());
}

int16_t CRemoteHost::PortToNetworkSpecs() const {
    if (port_ < 0 || port_ > 65535)
        raisePlatformError(OverflowError, u"CRemoteHost");
    // The 16 bits are reinterpreted as signed, so the result may be negative: on a little-endian
    // machine 8080 (0x1F90) becomes 0x901F, or -28641.
    return std::bit_cast<int16_t>(htons(static_cast<uint16_t>(port_)));
}

void CRemoteHost::setPortFromNetworkSpecs(int16_t value) {
    port_ = ntohs(std::bit_cast<uint16_t>(value));
}

void CRemoteHost::setIP(std::shared_ptr<CIPAddress> value) {
    required(value, u"CRemoteHost", u"address to set");
    listenTo(std::move(value));
    onChange_.raise();
}

std::u16string CRemoteHost::toString() const {
    return ip_->toString() + u':' + decimal(port_);
}

void CRemoteHost::fromString(std::u16string_view Value) {
    const auto parts = split(Value, u':');
    const auto port = parts.size() == 2 ? parseNumber(parts[1]) : std::nullopt;
    if (!port)
        throw Error(kBadAddressError, u"CRemoteHost",
                    std::u16string(Value) + u" non allowed for CEnvelope string description!");
    ip_->fromString(parts[0]);
    // Checked before the cast, which is undefined for a double outside int32_t. The narrower limit
    // of 65535 applies only in PortToNetworkSpecs, so 70000 is accepted here.
    if (*port < -2147483648.0 || *port > 2147483647.0)
        raisePlatformError(OverflowError, u"CRemoteHost");
    port_ = static_cast<int32_t>(*port);
}

bool CRemoteHost::Equals(const CRemoteHost& OtherRemoteHost) const {
    const bool samePort = port_ == OtherRemoteHost.port_;
    const bool sameIP = ip_->Equals(*OtherRemoteHost.ip_);
    return samePort && sameIP;
}

Subscription CRemoteHost::OnChangeIpAddress(std::function<void()> handler) {
    return onChange_.subscribe(std::move(handler));
}

// The constructor and setIP both come through here, so the held address and the subscription to it
// are replaced together.
void CRemoteHost::listenTo(std::shared_ptr<CIPAddress> ip) {
    ip_ = std::move(ip);
    ipSubscription_ = ip_->OnChangeIpAddress([this] { onChange_.raise(); });
}

} // namespace tarn
