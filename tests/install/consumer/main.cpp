// A program outside the Tarn tree: it sees only the installed headers and library, and
// implements one of the library's interfaces itself.
#include <tarn/envelope.h>
#include <tarn/tcp_manager.h>
#include <tarn/text.h>
#include <tarn/utilities.h>

#include <iostream>
#include <memory>

namespace {

class App : public tarn::ISender {
public:
    std::u16string getObjectID() const override { return u"app"; }
};

} // namespace

int main() {
    auto envelope =
        tarn::TarnUtilities::CreateStrEnvelope(std::make_shared<App>(), u"inbox", u"x:y");
    auto manager = std::make_shared<tarn::CTcpManager>();
    std::cout << "tarn consumer: " << tarn::toUtf8(envelope->toString()) << ' '
              << tarn::toUtf8(manager->getAddress()) << '\n';
}
