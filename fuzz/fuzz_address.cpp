// Fuzzes the address texts: CIPAddress::fromString and IsIP, CRemoteHost::fromString.
//
// Properties: IsIP answers exactly what fromString does; a refused text raises the library's
// error and changes nothing; an accepted one writes a text that reads back to the same value.
// Every text made of optionally signed decimal numbers with blanks around them and values in
// range is accepted with those values, and texts with the wrong number of separators or a
// part without digits are refused.

#include "fuzz_support.h"

#include "tarn/address.h"
#include "tarn/error.h"

#include <optional>
#include <vector>

namespace {

using namespace tarn;

constexpr int32_t kAddressError = -2147221403;

std::vector<std::u16string_view> split(std::u16string_view text, char16_t separator) {
    std::vector<std::u16string_view> parts;
    for (size_t start = 0;;) {
        const size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::u16string_view::npos)
            return parts;
        start = end + 1;
    }
}

bool hasDigit(std::u16string_view text) {
    return text.find_first_of(u"0123456789") != std::u16string_view::npos;
}

// The longest numbers the model of address texts covers, in digits.
constexpr size_t kDigits = 15;

// The octets of a text that must be an IP address, when it is one.
std::optional<std::u16string> plainAddress(std::u16string_view text) {
    const auto parts = split(text, u'.');
    if (parts.size() != 4)
        return std::nullopt;
    std::u16string dotted;
    for (const auto part : parts) {
        const auto value = fuzz::plainNumber(part, kDigits);
        if (!value || *value < 0 || *value > 255)
            return std::nullopt;
        dotted += (dotted.empty() ? u"" : u".") + decimal(*value);
    }
    return dotted;
}

// An address that was set before the text is read, to see that a refusal keeps it.
constexpr std::u16string_view kBefore = u"10.20.30.40";

void checkAddress(const std::u16string& input) {
    CIPAddress address;
    address.fromString(kBefore);
    int changes = 0;
    const auto subscription = address.OnChangeIpAddress([&changes] { ++changes; });

    bool accepted = true;
    try {
        address.fromString(input);
    } catch (const Error& error) {
        accepted = false;
        FUZZ_CHECK(error.Number() == kAddressError);
        FUZZ_CHECK(error.Description() == input + u" non allowed as IP Address!");
    }
    FUZZ_CHECK(CIPAddress::IsIP(input) == accepted);
    FUZZ_CHECK(changes == (accepted ? 1 : 0));
    if (!accepted) {
        FUZZ_CHECK(address.toString() == kBefore);
        FUZZ_CHECK(!plainAddress(input));
        return;
    }
    FUZZ_CHECK(split(input, u'.').size() == 4);
    for (const auto part : split(input, u'.'))
        FUZZ_CHECK(hasDigit(part));

    const std::u16string dotted = address.toString();
    if (const auto expected = plainAddress(input))
        FUZZ_CHECK(dotted == *expected);
    std::u16string parts;
    for (int16_t index = 1; index <= 4; ++index)
        parts += (index == 1 ? u"" : u".") + decimal(address.Part(index));
    FUZZ_CHECK(parts == dotted);
    CIPAddress again;
    again.fromString(dotted);
    FUZZ_CHECK(again.toString() == dotted && again.Equals(address));
}

void checkHost(const std::u16string& input) {
    CRemoteHost host;
    host.fromString(u"10.20.30.40:5230");
    try {
        host.fromString(input);
    } catch (const Error& error) {
        // Only a port beyond 32 bits fails after the address was taken.
        FUZZ_CHECK(error.Number() == kAddressError || error.Number() == OverflowError);
        FUZZ_CHECK(host.Port() == 5230);
        if (error.Number() == kAddressError)
            FUZZ_CHECK(host.IP()->toString() == kBefore);
        const auto parts = split(input, u':');
        if (parts.size() == 2 && plainAddress(parts[0])) {
            const auto port = fuzz::plainNumber(parts[1], kDigits);
            FUZZ_CHECK(!port || *port < INT32_MIN || *port > INT32_MAX);
        }
        return;
    }
    const auto parts = split(input, u':');
    FUZZ_CHECK(parts.size() == 2 && hasDigit(parts[1]));
    FUZZ_CHECK(CIPAddress::IsIP(parts[0]));
    if (const auto port = fuzz::plainNumber(parts[1], kDigits))
        FUZZ_CHECK(host.Port() == *port);

    const std::u16string text = host.toString();
    FUZZ_CHECK(text == host.IP()->toString() + u":" + decimal(host.Port()));
    CRemoteHost again;
    again.fromString(text);
    FUZZ_CHECK(again.toString() == text && again.Equals(host));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string input = fuzz::text(data, size);
    checkAddress(input);
    checkHost(input);
    return 0;
}
