// Fuzzes the envelope wire string reader, CEnvelope::fromString.
//
// Properties: a text that is refused leaves the envelope exactly as it was; the pieces of a
// text that is read lie inside it, one after the other, and writing them again gives a wire
// string that reads back to the same pieces and writes the same string again. Besides, any
// sender, receiver and message cut from the input survive toString and fromString unchanged,
// whatever text follows the wire string.

#include "fuzz_support.h"

#include "tarn/envelope.h"
#include "tarn/utilities.h"

namespace {

using namespace tarn;

using fuzz::Pieces;

Pieces piecesOf(const CEnvelope& envelope) {
    return {envelope.Sender()->getObjectID(), envelope.Receiver()->getObjectID(),
            envelope.Message()};
}

std::shared_ptr<CEnvelope> envelopeOf(const Pieces& pieces) {
    return TarnUtilities::CreateEnvelope(std::make_shared<fuzz::Identity>(pieces.sender),
                                         std::make_shared<fuzz::Identity>(pieces.receiver),
                                         pieces.message);
}

std::u16string wireOf(const CEnvelope& envelope) {
    return envelope.toString();
}

bool readWire(CEnvelope& envelope, const std::u16string& wire) {
    return envelope.fromString(wire);
}

void checkReading(const std::u16string& input) {
    const auto envelope = envelopeOf({u"old sender", u"old receiver", u"old message"});
    const auto sender = envelope->Sender();
    const auto receiver = envelope->Receiver();
    if (!envelope->fromString(input)) {
        FUZZ_CHECK(envelope->Sender() == sender && envelope->Receiver() == receiver &&
                   envelope->Message() == u"old message");
        return;
    }
    const Pieces read = piecesOf(*envelope);
    FUZZ_CHECK(input.find(read.sender + read.receiver + read.message) != std::u16string::npos);
    FUZZ_CHECK(envelope->TraceRoute() == nullptr);

    fuzz::checkRoundTrip(fuzz::Keeps::FieldsAndText, *envelope, wireOf, readWire, piecesOf);
}

// The first three units of the input give the lengths of the sender, the receiver and the
// message, which are cut from the rest; what is left follows the wire string.
void checkWriting(const std::u16string& input) {
    if (input.size() < 3)
        return;
    fuzz::Cutter cut(std::u16string_view(input).substr(3));
    Pieces written;
    written.sender = cut.takeChosenBy(input[0]);
    written.receiver = cut.takeChosenBy(input[1]);
    written.message = cut.takeChosenBy(input[2]);

    CEnvelope read;
    FUZZ_CHECK(read.fromString(envelopeOf(written)->toString() + std::u16string(cut.rest())));
    FUZZ_CHECK(piecesOf(read) == written);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::u16string input = fuzz::text(data, size);
    checkReading(input);
    checkWriting(input);
    return 0;
}
