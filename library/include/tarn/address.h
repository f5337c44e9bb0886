#pragma once

#include "tarn/export.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// IPv4 addresses and host-and-port pairs, the values behind every manager address
// ("127.0.0.1:5230"). Both are shared by reference (std::shared_ptr) and announce a change of
// their IP address to their subscribers.

namespace tarn {

class CSocket;

/// Keeps one handler subscribed to a notification; dropping or resetting it unsubscribes.
class TARN_EXPORT Subscription {
public:
    Subscription() = default;
    /// Ends the subscription; the handler is not called again.
    void reset() { handler_.reset(); }
    /// True while the handler is subscribed.
    explicit operator bool() const { return handler_ != nullptr; }

private:
    friend class ChangeNotification;
    explicit Subscription(std::shared_ptr<std::function<void()>> handler)
        : handler_(std::move(handler)) {}
    std::shared_ptr<std::function<void()>> handler_;
};

/// A notification without arguments with any number of subscribers. It holds its handlers
/// only through their subscriptions, so a subscriber that goes away is simply not called.
class TARN_EXPORT ChangeNotification {
public:
    /// Subscribes `handler` for as long as the returned subscription lives.
    [[nodiscard]] Subscription subscribe(std::function<void()> handler);
    /// Calls every subscribed handler in the order of subscription.
    void raise();

private:
    std::vector<std::weak_ptr<std::function<void()>>> handlers_;
};

/// An IPv4 address as four octets; a new one reads 127.0.0.1.
class TARN_EXPORT CIPAddress {
public:
    CIPAddress() = default;
    CIPAddress(const CIPAddress&) = delete;
    CIPAddress& operator=(const CIPAddress&) = delete;

    /// Octet `Index` (1 to 4, 1 is leftmost); 0 for any other index.
    uint8_t Part(int16_t Index) const;
    /// The dotted text "a.b.c.d".
    std::u16string toString() const;
    /// Sets all four octets from a dotted text and raises OnChangeIpAddress; raises error
    /// -2147221403 (`Value` + " non allowed as IP Address!") and changes nothing otherwise.
    void fromString(std::u16string_view Value);
    /// Whether fromString would accept `Value`.
    static bool IsIP(std::u16string_view Value);
    /// The host name found by a reverse lookup (blocking), else the dotted text.
    std::u16string getHostName() const;
    /// The address in network form: the four octets in memory order, as a signed integer.
    int32_t AsInetAddress() const;
    /// True when both dotted texts are equal.
    bool Equals(const CIPAddress& OtherIP) const;

    /// Subscribes to OnChangeIpAddress, raised after every successful fromString.
    [[nodiscard]] Subscription OnChangeIpAddress(std::function<void()> handler);

private:
    friend class CSocket;
    // Stores an address reported by the socket interface, through fromString.
    void fromInetAddress(int32_t Address);

    std::array<uint8_t, 4> octets_{127, 0, 0, 1};
    ChangeNotification onChange_;
};

/// An IP address and a port; a new one reads 127.0.0.1:0.
class TARN_EXPORT CRemoteHost {
public:
    CRemoteHost();
    CRemoteHost(const CRemoteHost&) = delete;
    CRemoteHost& operator=(const CRemoteHost&) = delete;

    /// The port as stored (not range-checked).
    int32_t Port() const { return port_; }
    /// Stores the port as given; raises nothing.
    void setPort(int32_t value) { port_ = value; }
    /// The port in network byte order as a signed 16-bit value; raises 6 "Overflow" outside
    /// 0..65535.
    int16_t PortToNetworkSpecs() const;
    /// Sets the port from its network-form value.
    void setPortFromNetworkSpecs(int16_t value);
    /// The address object, shared with whoever else holds it.
    const std::shared_ptr<CIPAddress>& IP() const { return ip_; }
    /// Replaces the address object, hears only the new one, raises OnChangeIpAddress; raises
    /// UnKnownTarnException, changing nothing, for none.
    void setIP(std::shared_ptr<CIPAddress> value);
    /// The manager address text "a.b.c.d:port".
    std::u16string toString() const;
    /// Sets IP and port from a manager address text; raises -2147221403 or 6 "Overflow".
    void fromString(std::u16string_view Value);
    /// True when the ports are equal and the addresses are equal.
    bool Equals(const CRemoteHost& OtherRemoteHost) const;

    /// Subscribes to OnChangeIpAddress: raised when IP is written or the IP object changes.
    [[nodiscard]] Subscription OnChangeIpAddress(std::function<void()> handler);

private:
    void listenTo(std::shared_ptr<CIPAddress> ip);

    int32_t port_ = 0;
    std::shared_ptr<CIPAddress> ip_;
    Subscription ipSubscription_;
    ChangeNotification onChange_;
};

} // namespace tarn
