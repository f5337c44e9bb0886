// The Flotilla window driven through its controls on the offscreen platform, against
// flotilla-server started by each test on a port the kernel chooses. Every window leaves from the
// client's fixed port 5230 and one test greets the default port 6450, so the suite runs in a
// network namespace of its own.

#include "flotilla_window.h"
#include "qt_loop_bridge.h"
#include "qt_messages.h"
#include "server_process.h"

#include "../routing/tcp_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

// Readable failures for the texts the window shows.
void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace {

using flotilla::FlotillaWindow;
using flotilla::testing::ServerProcess;
using tarn::test::kPatience;

const QString kCannotSend = QStringLiteral("Non riesco a spedire il messaggio al server!");
const QString kPortNotInteger = QStringLiteral("Inserire un numero di porta intero!");

// One application for the whole run, with the Tarn loop driven by Qt's.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        tarn::silenceHarmlessQtMessages();
        app_ = std::make_unique<QApplication>(argc_, argv_);
        bridge_ = std::make_unique<tarn::QtLoopBridge>();
    }
    void TearDown() override {
        bridge_.reset();
        app_.reset();
    }

private:
    int argc_ = 1;
    char name_[32] = "flotilla_window_test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<tarn::QtLoopBridge> bridge_;
};

const auto* const qtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

void pumpQt() {
    QCoreApplication::processEvents();
}

std::string utf8(const std::u16string& text) {
    return QString::fromStdU16String(text).toStdString();
}

// A shown, active window whose message boxes are recorded instead of shown.
class Flotilla {
public:
    Flotilla() {
        window.setMessageBox([this](QWidget*, const QString& text) { messages.push_back(text); });
        window.show();
        window.activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window, static_cast<int>(kPatience.count())));
    }

    template <class Control = QWidget> Control* control(const char* name) {
        auto* found = window.findChild<Control*>(QLatin1String(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    void type(const char* box, const QString& text) { control<QLineEdit>(box)->setText(text); }
    void press(const char* button) {
        QTest::mouseClick(control<QPushButton>(button), Qt::LeftButton);
    }
    bool connected() {
        return control("frToolBar")->isVisible() && !control("frParametri")->isVisible();
    }
    std::string id() const { return utf8(window.OwnObjectID()); }

    FlotillaWindow window;
    std::vector<QString> messages;
};

ServerProcess startServer(const std::string& port = "0") {
    return ServerProcess({"--port", port}, pumpQt);
}

// Presses "Connetti..." and checks that the greeting reached `server` and that the toolbar
// took the place of the parameters, without a message.
void expectGreetingOnPress(Flotilla& flotilla, ServerProcess& server) {
    flotilla.press("cmdConnetti");
    EXPECT_TRUE(flotilla.connected());
    EXPECT_EQ(server.nextLine(), "VbWrapper <- " + flotilla.id() + ": HELLO");
    EXPECT_TRUE(flotilla.messages.empty());
}

TEST(FlotillaWindow, StartsWithTheParametersAndTheirInitialTexts) {
    Flotilla flotilla;
    struct Text {
        const char* control;
        const char* property;
        QString text;
    };
    const Text texts[] = {
        {"frParametri", "title", "Parametri di configurazione"},
        {"Label1", "text", "Porta di ascolto del Server: "},
        {"txtServerPort", "text", "6450"},
        {"Label2", "text", "IP Server di ascolto: "},
        {"txtIPAddress", "text", "127.0.0.1"},
        {"cmdConnetti", "text", "Connetti..."},
        {"frToolBar", "title", "Tool Bar Flotilla"},
        {"cmdNuovaPartita", "text", "Nuova Partita"},
        {"cmdIstruzioni", "text", "Leggi Istruzioni"},
        {"Command2", "text", "Termina Gioco"},
    };
    for (const Text& expected : texts) {
        EXPECT_EQ(flotilla.control(expected.control)->property(expected.property).toString(),
                  expected.text)
            << expected.control;
    }
    EXPECT_EQ(flotilla.control<QLineEdit>("txtServerPort")->maxLength(), 5);
    EXPECT_EQ(flotilla.control<QLineEdit>("txtIPAddress")->maxLength(), 15);
    EXPECT_TRUE(flotilla.window.windowTitle().startsWith("Flotilla"));
    EXPECT_TRUE(flotilla.control("frParametri")->isVisible());
    EXPECT_FALSE(flotilla.control("frToolBar")->isVisible());
    EXPECT_EQ(flotilla.id().rfind("VbFlotilla", 0), 0u) << flotilla.id();
}

TEST(FlotillaWindow, ServerAddressComesFromTheBoxesAsTheyRead) {
    Flotilla flotilla;
    struct Case {
        const char* port;
        const char* ip;
        const char16_t* address;
    };
    const Case cases[] = {
        {"6450", "127.0.0.1", u"127.0.0.1:6450"},   {"", "127.0.0.1", u"127.0.0.1:6450"},
        {"abc", "10.0.0.1", u"10.0.0.1:6450"},      {" 42 ", "10.0.0.1", u"10.0.0.1:42"},
        {"4501", "999.1.1.1", u"127.0.0.1:4501"},   {"4501", "", u"127.0.0.1:4501"},
        {"99999", "127.0.0.1", u"127.0.0.1:99999"}, {"-5", " 10.0.0.2", u"10.0.0.2:-5"},
    };
    for (const Case& c : cases) {
        flotilla.type("txtServerPort", c.port);
        flotilla.type("txtIPAddress", c.ip);
        EXPECT_EQ(flotilla.window.GetServerAddress(), c.address) << c.port << " " << c.ip;
    }
}

TEST(FlotillaWindow, GreetingWithTheInitialIpGoesToThePortTyped) {
    ServerProcess server = startServer();
    ASSERT_TRUE(server.started()) << server.errors();
    const uint16_t port = server.port();
    Flotilla flotilla;
    flotilla.type("txtServerPort", QString::number(port));
    expectGreetingOnPress(flotilla, server);
}

TEST(FlotillaWindow, EmptyPortBoxGreetsPort6450) {
    ServerProcess server({}, pumpQt);
    ASSERT_TRUE(server.started()) << server.errors();
    Flotilla flotilla;
    flotilla.control("txtServerPort")->setFocus();
    flotilla.type("txtServerPort", "");
    expectGreetingOnPress(flotilla, server);
}

TEST(FlotillaWindow, IpThatIsNoAddressGreetsLoopbackSilently) {
    ServerProcess server = startServer();
    ASSERT_TRUE(server.started()) << server.errors();
    const uint16_t port = server.port();
    Flotilla flotilla;
    flotilla.type("txtServerPort", QString::number(port));
    flotilla.type("txtIPAddress", "999.1.1.1");
    expectGreetingOnPress(flotilla, server);
}

// Letters in the port box are caught when the focus leaves it; the control that was to take
// the focus does not act. Had "Connetti..." acted, its greeting to port 6450, where nothing
// listens, would have shown the message that it could not be sent.
TEST(FlotillaWindow, PortOfLettersIsRejectedWhenTheFocusLeavesTheBox) {
    ServerProcess server = startServer();
    ASSERT_TRUE(server.started()) << server.errors();
    const uint16_t port = server.port();
    struct Leave {
        const char* how;
        std::function<void(Flotilla&)> leave;
    };
    const Leave ways[] = {
        {"click on Connetti...", [](Flotilla& f) { f.press("cmdConnetti"); }},
        {"tab", [](Flotilla& f) { QTest::keyClick(f.control("txtServerPort"), Qt::Key_Tab); }},
        {"click on the IP box",
         [](Flotilla& f) { QTest::mouseClick(f.control("txtIPAddress"), Qt::LeftButton); }},
    };
    for (const Leave& way : ways) {
        SCOPED_TRACE(way.how);
        Flotilla flotilla;
        QWidget* portBox = flotilla.control("txtServerPort");
        portBox->setFocus();
        flotilla.type("txtServerPort", "");
        QTest::keyClicks(portBox, "abc");
        way.leave(flotilla);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !flotilla.messages.empty(); },
                                    static_cast<int>(kPatience.count())));
        EXPECT_EQ(flotilla.messages, std::vector<QString>{kPortNotInteger});
        EXPECT_TRUE(portBox->hasFocus());
        EXPECT_FALSE(flotilla.connected());
    }
    // Once the port is a number, "Connetti..." acts again.
    Flotilla flotilla;
    flotilla.control("txtServerPort")->setFocus();
    flotilla.type("txtServerPort", QString::number(port));
    expectGreetingOnPress(flotilla, server);
}

TEST(FlotillaWindow, TwoWindowsSendWithDifferentIdentifiers) {
    ServerProcess firstServer = startServer();
    ServerProcess secondServer = startServer();
    ASSERT_TRUE(firstServer.started() && secondServer.started());
    const uint16_t firstPort = firstServer.port();
    const uint16_t secondPort = secondServer.port();
    Flotilla first;
    Flotilla second;
    first.type("txtServerPort", QString::number(firstPort));
    second.type("txtServerPort", QString::number(secondPort));
    first.press("cmdConnetti");
    second.press("cmdConnetti");
    EXPECT_NE(first.id(), second.id());
    EXPECT_EQ(firstServer.nextLine(), "VbWrapper <- " + first.id() + ": HELLO");
    EXPECT_EQ(secondServer.nextLine(), "VbWrapper <- " + second.id() + ": HELLO");
}

TEST(FlotillaWindow, ToolBarCommandsGoToTheClientsWrapper) {
    ServerProcess server = startServer();
    ASSERT_TRUE(server.started()) << server.errors();
    const uint16_t port = server.port();
    Flotilla flotilla;
    flotilla.type("txtServerPort", QString::number(port));
    flotilla.press("cmdConnetti");
    ASSERT_EQ(server.nextLine(), "VbWrapper <- " + flotilla.id() + ": HELLO");

    const std::string wrapper = flotilla.id() + "VbWrapper <- " + flotilla.id() + ": ";
    flotilla.press("Command2");
    EXPECT_EQ(server.nextLine(), wrapper + "BYE");
    flotilla.press("cmdNuovaPartita");
    EXPECT_EQ(server.nextLine(), wrapper + "NEW_GAME");
    flotilla.press("cmdIstruzioni");
    EXPECT_EQ(server.nextLine(), wrapper + "SHOW_ISTRUCTIONS");
    EXPECT_TRUE(flotilla.connected());
    EXPECT_TRUE(flotilla.messages.empty());
}

// A window closed without a greeting says nothing; one closed after it says farewell to its
// wrapper, then to the lobby, and nothing else reaches the server.
TEST(FlotillaWindow, ClosingSaysFarewellOnlyAfterAGreeting) {
    ServerProcess server = startServer();
    ASSERT_TRUE(server.started()) << server.errors();
    const uint16_t port = server.port();
    {
        Flotilla silent;
        silent.type("txtServerPort", QString::number(port));
        silent.window.close();
    }
    Flotilla flotilla;
    flotilla.type("txtServerPort", QString::number(port));
    flotilla.press("cmdConnetti");
    ASSERT_EQ(server.nextLine(), "VbWrapper <- " + flotilla.id() + ": HELLO");
    flotilla.window.close();
    EXPECT_EQ(server.nextLine(), flotilla.id() + "VbWrapper <- " + flotilla.id() + ": BYE");
    EXPECT_EQ(server.nextLine(), "VbWrapper <- " + flotilla.id() + ": BYE");
    EXPECT_EQ(server.stop(SIGTERM), 0) << server.errors();
    EXPECT_EQ(server.nextLine(), std::nullopt);
}

TEST(FlotillaWindow, GreetingToNoServerFailsAndTheNextPressConnectsOnceItListens) {
    const uint16_t port = 6451; // free for certain in this network namespace
    Flotilla flotilla;
    flotilla.type("txtServerPort", QString::number(port));
    flotilla.press("cmdConnetti");
    EXPECT_EQ(flotilla.messages, std::vector<QString>{kCannotSend});
    EXPECT_FALSE(flotilla.connected());

    ServerProcess server = startServer(std::to_string(port));
    ASSERT_TRUE(server.started()) << server.errors();
    flotilla.press("cmdConnetti");
    EXPECT_TRUE(flotilla.connected());
    EXPECT_EQ(server.nextLine(), "VbWrapper <- " + flotilla.id() + ": HELLO");
    EXPECT_EQ(flotilla.messages.size(), 1u);
}

// A listener whose queue of connections is full: the kernel ignores further connection
// requests, so a connection to it stays pending.
class FullListener {
public:
    FullListener() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 0);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // With a backlog of 0 the queue holds one connection; a second one fills it for good.
        for (int& filler : fillers_) {
            filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~FullListener() {
        for (const int filler : fillers_)
            close(filler);
        close(listener_);
    }
    uint16_t port() const { return port_; }

private:
    int listener_ = -1;
    int fillers_[2] = {-1, -1};
    uint16_t port_ = 0;
};

TEST(FlotillaWindow, GreetingWhoseConnectionHangsTimesOutWhileTheWindowKeepsWorking) {
    FullListener listener;
    Flotilla flotilla;
    flotilla.type("txtServerPort", QString::number(listener.port()));
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(100);
    // A second press while the greeting waits (in the wait's first turn of the event loop)
    // leaves a single failed greeting.
    QTimer::singleShot(0, &flotilla.window, [&] { flotilla.press("cmdConnetti"); });
    const auto start = std::chrono::steady_clock::now();
    flotilla.press("cmdConnetti");
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_GE(ticks, 10); // the event loop ran during the wait
    EXPECT_EQ(flotilla.messages, std::vector<QString>{kCannotSend});
    EXPECT_FALSE(flotilla.connected());
}

TEST(FlotillaWindow, ClosingDuringTheGreetingEndsItQuietly) {
    FullListener listener;
    Flotilla flotilla;
    flotilla.type("txtServerPort", QString::number(listener.port()));
    std::chrono::steady_clock::time_point closed;
    QTimer::singleShot(0, &flotilla.window, [&] { // in the greeting's first turn of the loop
        closed = std::chrono::steady_clock::now();
        flotilla.window.close();
    });
    flotilla.press("cmdConnetti");
    // Well within the greeting's 5 s, measured from the close however late the timer fired.
    EXPECT_LT(std::chrono::steady_clock::now() - closed, std::chrono::milliseconds(4000));
    EXPECT_TRUE(flotilla.messages.empty());
    EXPECT_FALSE(flotilla.window.isVisible());
}

} // namespace
