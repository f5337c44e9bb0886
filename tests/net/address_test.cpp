/*
 * Checks how an IP address and a host with a port read text, convert to network byte order and
 * tell subscribers about changes. The text tests go through tables, and each row starts from a
 * known value so that it also shows what a refused text leaves behind. The later tests follow a
 * change from an address object through the host holding it to the host's subscribers. A
 * subscription must be kept for as long as notifications are wanted, since resetting it ends them.
 */
#include "tarn/address.h"
#include "tarn/error.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tarn {
namespace {

// The number raised for a text that is refused as an address or as a host; a port that does not
// fit 32 bits raises 6 instead.
constexpr int32_t kBadAddress = -2147221403;

// Runs `action` and returns the error it raised.
template <class Action> Error errorOf(Action action) {
    // Only Error is caught; an exception of another type passes through and fails the test in
    // GoogleTest.
    try {
        action();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "no error raised";
    // A placeholder that lets the caller go on; its number 0 matches none of the errors expected
    // here.
    return Error(0, u"", u"");
}

TEST(CIPAddress, NewAddressIsLoopback) {
    CIPAddress ip;
    EXPECT_EQ(ip.toString(), u"127.0.0.1");
    EXPECT_EQ(ip.Part(1), 127);
    EXPECT_EQ(ip.Part(4), 1);
    // Parts count from 1 at the left; an index outside 1 to 4 yields 0 and raises nothing.
    EXPECT_EQ(ip.Part(0), 0);
    EXPECT_EQ(ip.Part(5), 0);
    EXPECT_EQ(ip.Part(-1), 0);
    EXPECT_EQ(CRemoteHost().toString(), u"127.0.0.1:0");
}

TEST(CIPAddress, TextChecks) {
    const struct {
        std::u16string text;
        bool accepted;
        std::u16string readsBack;
    } cases[] = {
        {u"0.0.0.0", true, u"0.0.0.0"},
        {u"255.255.255.255", true, u"255.255.255.255"},
        {u" 10.0.0.1", true, u"10.0.0.1"},
        {u"10 . 0 .0. 1 ", true, u"10.0.0.1"},
        {u"+1.2.3.004", true, u"1.2.3.4"},
        {u"-0.0.0.0", true, u"0.0.0.0"},
        {u"1.2.3", false, {}},
        {u"1.2.3.4.5", false, {}},
        {u"", false, {}},
        {u"256.1.1.1", false, {}},
        {u"-1.0.0.0", false, {}},
        {u"1..2.3", false, {}},
        {u"1.2.3.", false, {}},
        {u"a.b.c.d", false, {}},
        {u"1.2.3.4x", false, {}},
        {u"1.2.3.+", false, {}},
        {u"1.2.3.99999999999999999999999", false, {}},
        {u"1.2.3.4:80", false, {}},
    };
    for (const auto& row : cases) {
        const std::string label = toUtf8(row.text);
        EXPECT_EQ(CIPAddress::IsIP(row.text), row.accepted) << label;
        CIPAddress ip;
        // Differs from every row, so a refused text that changed the address even in part would
        // show below.
        ip.fromString(u"9.9.9.9");
        if (row.accepted) {
            ip.fromString(row.text);
            EXPECT_EQ(ip.toString(), row.readsBack) << label;
        } else {
            const Error error = errorOf([&] { ip.fromString(row.text); });
            EXPECT_EQ(error.Number(), kBadAddress) << label;
            EXPECT_EQ(error.Description(), row.text + u" non allowed as IP Address!") << label;
            EXPECT_EQ(ip.toString(), u"9.9.9.9") << label;
        }
    }
}

TEST(CIPAddress, NetworkFormAndEquality) {
    CIPAddress ip;
    ip.fromString(u"10.1.2.3");
    const int32_t form = ip.AsInetAddress();
    unsigned char bytes[4];
    // The integer's value depends on the byte order of the machine, its bytes in memory do not:
    // the leftmost part has to come first.
    std::memcpy(bytes, &form, sizeof bytes);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[1], 1);
    EXPECT_EQ(bytes[2], 2);
    EXPECT_EQ(bytes[3], 3);

    ip.fromString(u"255.255.255.255");
    // Four bytes of 0xFF, read as a signed 32-bit number, are -1.
    EXPECT_EQ(ip.AsInetAddress(), -1);

    CIPAddress other;
    // Equality goes by the parsed address, so the blanks make no difference.
    other.fromString(u" 255.255.255.255 ");
    EXPECT_TRUE(ip.Equals(other));
    other.fromString(u"255.255.255.254");
    EXPECT_FALSE(ip.Equals(other));
}

TEST(CIPAddress, HostNameOfLoopback) {
    CIPAddress ip;
    // The name depends on the machine, so only its presence can be checked.
    EXPECT_FALSE(ip.getHostName().empty());
}

TEST(CIPAddress, NotifiesEverySubscriberOfEverySuccessfulChange) {
    CIPAddress ip;
    int first = 0;
    int second = 0;
    auto a = ip.OnChangeIpAddress([&] { ++first; });
    auto b = ip.OnChangeIpAddress([&] { ++second; });
    ip.fromString(u"127.0.0.1"); // the address already held
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    // A refused text changes nothing and therefore notifies nobody.
    EXPECT_THROW(ip.fromString(u"1.2.3"), Error);
    EXPECT_EQ(first, 1);
    // Ends the second subscription only: the next change raises first to 2 and leaves second at 1.
    b.reset();
    ip.fromString(u"10.0.0.1");
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
}

TEST(CIPAddress, SubscriberMayUnsubscribeAnotherWhileNotified) {
    CIPAddress ip;
    int later = 0;
    Subscription second;
    // This subscriber is called first and ends the other's subscription in the middle of the same
    // round. The other must then be skipped, although it was subscribed when the round began.
    auto first = ip.OnChangeIpAddress([&] { second.reset(); });
    second = ip.OnChangeIpAddress([&] { ++later; });
    ip.fromString(u"10.0.0.1");
    EXPECT_EQ(later, 0);
}

TEST(CRemoteHost, TextChecks) {
    const std::u16string envelopeWords = u" non allowed for CEnvelope string description!";
    // A port may be any signed 32-bit number here, so -5 and 99999 pass while 2147483648, one
    // above the maximum, overflows. A faulty address part is refused in the address's own words,
    // which name only the text before the colon.
    const struct {
        std::u16string text;
        int32_t number; // 0: accepted
        std::u16string description;
        std::u16string after;
    } cases[] = {
        {u"10.0.0.1:80", 0, {}, u"10.0.0.1:80"},
        {u" 10.0.0.1: 8080 ", 0, {}, u"10.0.0.1:8080"},
        {u"10.0.0.1:-5", 0, {}, u"10.0.0.1:-5"},
        {u"10.0.0.1:99999", 0, {}, u"10.0.0.1:99999"},
        {u"10.0.0.1:80:1", kBadAddress, u"10.0.0.1:80:1" + envelopeWords, u"9.9.9.9:7"},
        {u"10.0.0.1", kBadAddress, u"10.0.0.1" + envelopeWords, u"9.9.9.9:7"},
        {u"10.0.0.1:", kBadAddress, u"10.0.0.1:" + envelopeWords, u"9.9.9.9:7"},
        {u"10.0.0.1:8o", kBadAddress, u"10.0.0.1:8o" + envelopeWords, u"9.9.9.9:7"},
        {u"", kBadAddress, envelopeWords, u"9.9.9.9:7"},
        {u"10.0.0:80", kBadAddress, u"10.0.0 non allowed as IP Address!", u"9.9.9.9:7"},
        // The address is taken before the port fails: the host keeps the new address.
        {u"10.0.0.1:2147483648", 6, u"Overflow", u"10.0.0.1:7"},
        {u"10.0.0.1:-2147483649", 6, u"Overflow", u"10.0.0.1:7"},
        {u"10.0.0.1:-2147483648", 0, {}, u"10.0.0.1:-2147483648"},
    };
    for (const auto& row : cases) {
        const std::string label = toUtf8(row.text);
        CRemoteHost remote;
        remote.fromString(u"9.9.9.9:7");
        if (row.number == 0) {
            remote.fromString(row.text);
        } else {
            const Error error = errorOf([&] { remote.fromString(row.text); });
            EXPECT_EQ(error.Number(), row.number) << label;
            EXPECT_EQ(error.Description(), row.description) << label;
        }
        EXPECT_EQ(remote.toString(), row.after) << label;
    }
}

TEST(CRemoteHost, NetworkFormPort) {
    CRemoteHost remote;
    remote.setPort(5230);
    const int16_t form = remote.PortToNetworkSpecs();
    unsigned char bytes[2];
    std::memcpy(bytes, &form, sizeof bytes);
    // 5230 is 0x146E, and network order puts the high byte 0x14 first.
    EXPECT_EQ(bytes[0], 0x14);
    EXPECT_EQ(bytes[1], 0x6E);

    remote.setPort(65535);
    // 65535 has all 16 bits set, which a signed 16-bit number shows as -1; the way back has to
    // give 65535 again, not -1.
    EXPECT_EQ(remote.PortToNetworkSpecs(), -1);
    remote.setPortFromNetworkSpecs(-1);
    EXPECT_EQ(remote.Port(), 65535);
    remote.setPortFromNetworkSpecs(form);
    EXPECT_EQ(remote.Port(), 5230);

    for (const int32_t outside : {-5, 65536}) {
        // setPort takes a port outside 0 to 65535 without complaint; the range is enforced only on
        // conversion to 16 bits.
        remote.setPort(outside);
        const Error error = errorOf([&] { remote.PortToNetworkSpecs(); });
        EXPECT_EQ(error.Number(), 6);
        EXPECT_EQ(error.Description(), u"Overflow");
    }
}

TEST(CRemoteHost, EqualsNeedsPortAndAddress) {
    CRemoteHost a;
    CRemoteHost b;
    a.fromString(u"10.0.0.1:80");
    b.fromString(u"10.0.0.1:81");
    EXPECT_FALSE(a.Equals(b));
    b.fromString(u"10.0.0.2:80");
    EXPECT_FALSE(a.Equals(b));
    b.fromString(u"10.0.0.1:80");
    EXPECT_TRUE(a.Equals(b));
}

TEST(CRemoteHost, PassesOnTheNotificationsOfItsCurrentAddressOnly) {
    CRemoteHost remote;
    int heard = 0;
    auto subscription = remote.OnChangeIpAddress([&] { ++heard; });

    // Only the address is announced, so a new port stays silent.
    remote.setPort(80);
    EXPECT_EQ(heard, 0);
    remote.IP()->fromString(u"10.0.0.1");
    EXPECT_EQ(heard, 1);

    // Held here so that the replaced address stays alive and can be changed below, which shows
    // that the host no longer listens to it.
    const auto old = remote.IP();
    auto shared = std::make_shared<CIPAddress>();
    remote.setIP(shared);
    // Putting in another address object counts as a change by itself, even before that object
    // changes.
    EXPECT_EQ(heard, 2);
    EXPECT_EQ(remote.IP(), shared);
    old->fromString(u"10.0.0.2");
    EXPECT_EQ(heard, 2);
    shared->fromString(u"10.0.0.3");
    EXPECT_EQ(heard, 3);
    EXPECT_EQ(remote.toString(), u"10.0.0.3:80");

    // Two hosts share one address object, and both hear it.
    CRemoteHost other;
    other.setIP(shared);
    int otherHeard = 0;
    auto otherSubscription = other.OnChangeIpAddress([&] { ++otherHeard; });
    shared->fromString(u"10.0.0.4");
    EXPECT_EQ(heard, 4);
    // Subscribed after setIP, so this host's subscriber has heard only the last change.
    EXPECT_EQ(otherHeard, 1);
    EXPECT_EQ(other.toString(), u"10.0.0.4:0");
}

TEST(CRemoteHost, AddressOutlivingItsHostNotifiesNobody) {
    auto shared = std::make_shared<CIPAddress>();
    int heard = 0;
    {
        CRemoteHost remote;
        remote.setIP(shared);
        auto subscription = remote.OnChangeIpAddress([&] { ++heard; });
        shared->fromString(u"10.0.0.1");
    }
    // The host and its subscription ended with the block, but the address lives on; changing it
    // must not reach back into the destroyed host.
    shared->fromString(u"10.0.0.2");
    EXPECT_EQ(heard, 1);
}

} // namespace
} // namespace tarn
