// One table of wire strings read through every entry point of the envelope codec: the text of
// CEnvelope::fromString (UTF-16), the TCP stream (Windows-1252 bytes, fed in fragments of 1, 2,
// 3, ... bytes) and a NATS message (UTF-8). Each row says what each framing reads; the entry
// points differ in nothing else.

#include "core/codepage.h"
#include "core/envelope_codec.h"
#include "routing/envelope_stream_reader.h"
#include "tarn/envelope.h"
#include "tarn/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarn::wire {
namespace {

struct Pieces {
    std::u16string sender, receiver, message;
    bool operator==(const Pieces&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pieces& p) {
    return out << '[' << toUtf8(p.sender) << '|' << toUtf8(p.receiver) << '|' << toUtf8(p.message)
               << ']';
}

std::optional<Pieces> pieces(std::optional<EnvelopeTexts> texts) {
    if (!texts)
        return std::nullopt;
    return Pieces{texts->sender, texts->receiver, texts->message};
}

struct Row {
    const char* label;
    std::u16string wire;
    std::optional<Pieces> text;    // Framing::Text
    std::optional<Pieces> stream;  // Framing::Stream: the first envelope the stream gives
    std::optional<Pieces> message; // Framing::Message
};

const std::optional<Pieces> none;

std::string windows1252(std::u16string_view text) {
    std::string bytes(text.size(), '\0');
    codepage::toWindows1252(text, reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
}

// What a text becomes on its way through the code page.
std::u16string throughCodePage(std::u16string_view text) {
    const std::string bytes = windows1252(text);
    return codepage::fromWindows1252(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Pieces> throughCodePage(const std::optional<Pieces>& p) {
    if (!p)
        return std::nullopt;
    return Pieces{throughCodePage(p->sender), throughCodePage(p->receiver),
                  throughCodePage(p->message)};
}

std::optional<Pieces> readText(std::u16string_view wire) {
    CEnvelope envelope;
    if (!envelope.fromString(wire))
        return std::nullopt;
    return Pieces{envelope.Sender()->getObjectID(), envelope.Receiver()->getObjectID(),
                  envelope.Message()};
}

// The envelopes of a byte stream that arrives in fragments, taken as the TCP handler takes
// them off its receive buffer.
std::vector<Pieces> readStream(const std::string& bytes, size_t fragment) {
    EnvelopeStreamReader reader;
    std::vector<Pieces> envelopes;
    std::string buffer;
    for (size_t at = 0; at < bytes.size(); at += fragment) {
        buffer.append(bytes, at, fragment);
        for (;;) {
            const auto step = reader.next(buffer);
            if (step.envelope == 0) {
                buffer.erase(0, step.skip);
                break;
            }
            const auto* frame = reinterpret_cast<const uint8_t*>(buffer.data()) + step.skip;
            envelopes.push_back(
                *pieces(readWindows1252Pieces(std::span(frame, step.envelope), step.pieces)));
            buffer.erase(0, step.skip + step.envelope);
        }
    }
    return envelopes;
}

const Row rows[] = {
    {"plain", u"3:4:3:A:1Skelx:y", Pieces{u"A:1", u"Skel", u"x:y"}, Pieces{u"A:1", u"Skel", u"x:y"},
     Pieces{u"A:1", u"Skel", u"x:y"}},
    {"empty pieces", u"0:0:0:", Pieces{}, Pieces{}, Pieces{}},
    {"a message that holds a header", u"0:0:6:0:0:0:", Pieces{u"", u"", u"0:0:0:"},
     Pieces{u"", u"", u"0:0:0:"}, Pieces{u"", u"", u"0:0:0:"}},
    {"a line end after it", u"3:4:3:A:1Skelx:y\r\n", Pieces{u"A:1", u"Skel", u"x:y"},
     Pieces{u"A:1", u"Skel", u"x:y"}, none},
    {"longer than announced", u"3:3:5:recrechelloo", Pieces{u"rec", u"rec", u"hello"},
     Pieces{u"rec", u"rec", u"hello"}, none},
    {"a line end before it", u"\r\n3:4:3:A:1Skelx:y", none, Pieces{u"A:1", u"Skel", u"x:y"}, none},
    {"ten and more leading zeros", u"00000000001:1:1:SRm", Pieces{u"S", u"R", u"m"},
     Pieces{u"S", u"R", u"m"}, Pieces{u"S", u"R", u"m"}},
    {"no third colon", u"0:0:0", Pieces{}, none, none},
    {"shorter than announced", u"9:9:9:abc", Pieces{u"abc", u"", u""}, none, none},
    {"a blank after a length", u"1 :1:1:SRm", Pieces{u"S", u"R", u"m"}, none, none},
    {"a blank before the header", u" 1:0:2:xyz", Pieces{u"x", u"", u"yz"}, Pieces{u"x", u"", u"yz"},
     none},
    {"a blank inside a length", u"1 2:0:0:x", none, none, none},
    {"letters for a length", u"a:1:1:xy", none, none, none},
    {"a sign", u"-1:0:0:x", none, Pieces{u"x", u"", u""}, none},
    {"a length past 32 bits", u"2147483648:0:0:x", none, none, none},
    {"longer than a length may announce", u"2147483647:0:0:abc", Pieces{u"abc", u"", u""}, none,
     none},
    {"a zero past what a length may announce", u"2147483632:00000:0:0:0:",
     Pieces{u"0:0:", u"", u""}, Pieces{}, none},
    {"a length beyond the message's bytes", u"0:0:2000000000:\u00e9", Pieces{u"", u"", u"\u00e9"},
     none, none},
    {"a header cut short", u"12:5", none, none, none},
    {"nothing", u"", none, none, none},
    {"lengths in UTF-16 units", u"1:0:2:\u00e9\U0001F600", Pieces{u"\u00e9", u"", u"\U0001F600"},
     Pieces{u"\u00e9", u"", u"\U0001F600"}, Pieces{u"\u00e9", u"", u"\U0001F600"}},
    {"a character split between pieces", u"1:0:1:\U0001F600", Pieces{u"\xD83D", u"", u"\xDE00"},
     Pieces{u"\xD83D", u"", u"\xDE00"}, none},
};

TEST(EnvelopeCodec, EveryEntryPointReadsTheTableAsItsFramingSays) {
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(readText(row.wire), row.text) << "fromString";
        EXPECT_EQ(pieces(readUtf8Envelope(toUtf8(row.wire))), row.message) << "NATS message";

        // Bytes have no room for what Windows-1252 lacks: the stream gives its stand-ins.
        const std::string bytes = windows1252(row.wire);
        const auto whole = readStream(bytes, std::max<size_t>(bytes.size(), 1));
        const auto first = whole.empty() ? none : std::optional(whole.front());
        EXPECT_EQ(first, throughCodePage(row.stream)) << "stream";
        for (size_t fragment = 1; fragment < bytes.size(); ++fragment)
            EXPECT_EQ(readStream(bytes, fragment), whole) << "fragments of " << fragment;
    }
}

TEST(EnvelopeCodec, EveryWriterWritesTheSameWireString) {
    const std::u16string sender = u"A:1", receiver = u"Sk\u00e9l", message = u"x\U0001F600";
    const std::u16string wire = u"3:4:3:A:1Sk\u00e9lx\U0001F600";
    EXPECT_EQ(writeEnvelope(sender, receiver, message), wire);
    EXPECT_EQ(writeUtf8Envelope(sender, receiver, message), toUtf8(wire));
    const HeaderText<char> header(sender.size(), receiver.size(), message.size());
    EXPECT_EQ(header.view(), "3:4:3:");
    EXPECT_EQ(HeaderText<char>(0, 10, 2147483647).view(), "0:10:2147483647:");
}

} // namespace
} // namespace tarn::wire
