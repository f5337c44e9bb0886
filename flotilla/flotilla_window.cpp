/*
 * Shows a small Qt window that greets a server over TCP and then sends it commands. The button of
 * the parameters panel runs connectToServer, which sends HELLO, waits for the connection and on
 * success swaps in the toolbar, whose buttons go through sendToWrapper. The manager in manager_ is
 * made on demand and dropped after a failed greeting or on close; the wait compares its own copy
 * with that member to learn that the window has closed. An event filter returns the focus to the
 * port box when its text is not a number.
 */
#include "flotilla_window.h"

#include "tarn/address.h"
#include "tarn/envelope.h"
#include "tarn/error.h"
#include "tarn/event_loop.h"
#include "tarn/interfaces.h"
#include "tarn/tcp_manager.h"
#include "tarn/utilities.h"
#include "tarn/variant.h"

#include <QCloseEvent>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopedValueRollback>

#include <chrono>
#include <optional>
#include <utility>

namespace flotilla {

namespace {

constexpr int32_t kDefaultServerPort = 6450;
constexpr auto kDefaultServerIP = u"127.0.0.1";
constexpr auto kLobby = u"VbWrapper";
// How long a greeting waits for its connection before it counts as not delivered.
constexpr std::chrono::seconds kConnectTimeout{5};

const QString kCannotSend = QStringLiteral("Non riesco a spedire il messaggio al server!");
const QString kPortNotInteger = QStringLiteral("Inserire un numero di porta intero!");

constexpr double kCaptionPointSize = 14.25;
constexpr double kTextPointSize = 12;

// The window as the sender of its envelopes.
class WindowIdentity final : public tarn::ISender {
public:
    explicit WindowIdentity(std::u16string id) : id_(std::move(id)) {}
    std::u16string getObjectID() const override { return id_; }

private:
    const std::u16string id_;
};

QFont fontOfSize(const QWidget* widget, double pointSize) {
    QFont font = widget->font();
    font.setPointSizeF(pointSize);
    return font;
}

// Returns the same pointer in its own type, so the builders below can go on configuring it. The
// widget has no parent yet; adding it to a layout gives it one. Setting the size on each control
// also keeps it from inheriting the panel's 14.25 points.
template <class Widget> Widget* named(Widget* widget, const char* name, double pointSize) {
    widget->setObjectName(QLatin1String(name));
    widget->setFont(fontOfSize(widget, pointSize));
    return widget;
}

QPushButton* button(const char* name, const char* caption) {
    return named(new QPushButton(QString::fromUtf8(caption)), name, kCaptionPointSize);
}

QLabel* label(const char* name, const char* text) {
    auto* label = named(new QLabel(QString::fromUtf8(text)), name, kTextPointSize);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

QLineEdit* textBox(const char* name, const char* text, int maxLength, Qt::Alignment alignment) {
    auto* box = named(new QLineEdit, name, kTextPointSize);
    box->setMaxLength(maxLength);
    box->setAlignment(alignment | Qt::AlignVCenter);
    box->setText(QString::fromUtf8(text));
    return box;
}

QGroupBox* panel(const char* name, const char* caption) {
    return named(new QGroupBox(QString::fromUtf8(caption)), name, kCaptionPointSize);
}

// The port a text names: its value, the default port for a number beyond 32 bits, and none
// when the text is not a number.
std::optional<int32_t> readPort(const QString& text) {
    try {
        return tarn::Variant(text.toStdU16String()).toInt32();
    } catch (const tarn::Error& error) {
        // Only a type mismatch means "not a number", so "abc" gives no value and the port box is
        // rejected; other conversion errors fall back to 6450.
        if (error.Number() == tarn::TypeMismatchError)
            return std::nullopt;
        return kDefaultServerPort;
    }
}

// Focus changes that move the focus inside the window; leaving for another window, a popup or
// a menu is not the user's choice of another control.
bool movesFocusWithinWindow(Qt::FocusReason reason) {
    switch (reason) {
    case Qt::ActiveWindowFocusReason:
    case Qt::PopupFocusReason:
    case Qt::MenuBarFocusReason:
        return false;
    default:
        return true;
    }
}

} // namespace

FlotillaWindow::FlotillaWindow(QWidget* parent)
    : QWidget(parent), ownObjectID_(u"VbFlotilla" + tarn::TarnUtilities::getUniqueIdentifier()),
      identity_(std::make_shared<WindowIdentity>(ownObjectID_)),
      messageBox_([](QWidget* owner, const QString& text) {
          // exec runs its own event loop and returns only when the box is dismissed, so callers
          // must have their state in order before they show a message.
          QMessageBox box(QMessageBox::NoIcon, owner->windowTitle(), text, QMessageBox::Ok, owner);
          box.exec();
      }) {
    setObjectName(QStringLiteral("FlotillaWindow"));
    setWindowTitle(QStringLiteral("Flotilla - barra dei comandi di gioco"));
    // CustomizeWindowHint drops the default title bar controls, leaving just those named here: no
    // minimise or maximise button.
    setWindowFlags(Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

    buildParametersPanel();
    buildToolBarPanel();

    // Both panels take the whole window, one on top of the other; one is visible at a time.
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(4, 2, 4, 4);
    layout->addWidget(frParametri_, 0, 0);
    layout->addWidget(frToolBar_, 0, 0);
    frToolBar_->hide();
    setFixedSize(485, 97);

    // The port box is validated when the focus leaves it for another control of the window.
    txtServerPort_->installEventFilter(this);
    // This search must follow the addWidget calls above: until then the panels are not children of
    // the window and their controls would not be found. Labels take no focus by click and are left
    // out.
    for (QWidget* control : findChildren<QWidget*>()) {
        if (control != txtServerPort_ && (control->focusPolicy() & Qt::ClickFocus))
            control->installEventFilter(this);
    }

    // The window has loaded.
    txtServerPort_->setText(QString::number(kDefaultServerPort));
}

void FlotillaWindow::buildParametersPanel() {
    frParametri_ = panel("frParametri", "Parametri di configurazione");
    txtServerPort_ = textBox("txtServerPort", "", 5, Qt::AlignRight);
    txtIPAddress_ = textBox("txtIPAddress", "127.0.0.1", 15, Qt::AlignHCenter);
    auto* cmdConnetti = button("cmdConnetti", "Connetti...");
    // A push button keeps a fixed height by default; the expanding policy lets it fill the two
    // grid rows it spans.
    cmdConnetti->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);

    auto* grid = new QGridLayout(frParametri_);
    grid->setContentsMargins(6, 2, 6, 4);
    grid->setVerticalSpacing(2);
    grid->addWidget(label("Label1", "Porta di ascolto del Server: "), 0, 0);
    grid->addWidget(txtServerPort_, 0, 1);
    grid->addWidget(label("Label2", "IP Server di ascolto: "), 1, 0);
    grid->addWidget(txtIPAddress_, 1, 1);
    grid->addWidget(cmdConnetti, 0, 2, 2, 1);

    connect(cmdConnetti, &QPushButton::clicked, this, &FlotillaWindow::connectToServer);
}

void FlotillaWindow::buildToolBarPanel() {
    frToolBar_ = panel("frToolBar", "Tool Bar Flotilla");
    auto* cmdNuovaPartita = button("cmdNuovaPartita", "Nuova Partita");
    auto* cmdIstruzioni = button("cmdIstruzioni", "Leggi Istruzioni");
    auto* command2 = button("Command2", "Termina Gioco");

    auto* row = new QHBoxLayout(frToolBar_);
    row->setContentsMargins(6, 2, 6, 4);
    row->addWidget(cmdNuovaPartita);
    row->addWidget(cmdIstruzioni);
    row->addWidget(command2);

    // The lambda keeps only the pointer to the command, so callers must pass text that outlives
    // the button, such as the literals below.
    const auto sends = [this](QPushButton* control, const char16_t* command) {
        connect(control, &QPushButton::clicked, this, [this, command] { sendToWrapper(command); });
    };
    sends(cmdNuovaPartita, u"NEW_GAME");
    sends(cmdIstruzioni, u"SHOW_ISTRUCTIONS");
    sends(command2, u"BYE");
}

int32_t FlotillaWindow::GetServerPort() const {
    // Text that is not a number also yields 6450 here, so an address can be built whatever the box
    // holds.
    return readPort(txtServerPort_->text()).value_or(kDefaultServerPort);
}

std::u16string FlotillaWindow::GetServerAddress() const {
    tarn::CRemoteHost host;
    const std::u16string ip = txtIPAddress_->text().toStdU16String();
    // The view refers to the local ip, which therefore has to stay alive through this call. Text
    // that IsIP refuses is replaced by 127.0.0.1.
    host.IP()->fromString(tarn::CIPAddress::IsIP(ip) ? std::u16string_view(ip) : kDefaultServerIP);
    host.setPort(GetServerPort());
    return host.toString();
}

void FlotillaWindow::connectToServer() {
    if (greeting_)
        return; // a press while the greeting waits for its connection
    // Restores greeting_ on every way out. It outlasts the failure message below, so presses are
    // ignored while that box is open too.
    const QScopedValueRollback<bool> greeting(greeting_, true);

    if (!manager_)
        manager_ = std::make_shared<tarn::CTcpManager>();
    const auto manager = manager_; // the window may close, and drop manager_, inside the wait
    auto hello = tarn::TarnUtilities::CreateStrEnvelope(identity_, kLobby, u"HELLO");
    const std::u16string address = GetServerAddress();
    // A Send that returns false skips the wait and counts as a failed greeting.
    const bool connected = manager->Send(hello, address) && waitForConnection(manager, address);
    // This test has to come before releaseManager, which dereferences manager_: closeEvent has
    // already left it null.
    if (manager != manager_)
        return; // the window closed meanwhile and has said its farewell

    if (connected) {
        frToolBar_->show();
        frParametri_->hide();
        return;
    }
    // A failed handler would stay under this address for good: the next press starts afresh.
    releaseManager();
    showMessage(kCannotSend);
}

// Polls the connection status until it is settled, the deadline passes or the window drops the
// manager. Pass a copy of manager_, not the member itself: the parameter is a reference, and the
// comparison with manager_ could then never differ.
bool FlotillaWindow::waitForConnection(const std::shared_ptr<tarn::CTcpManager>& manager,
                                       const std::u16string& address) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kConnectTimeout;
    for (;;) {
        // Checked again after each yield, since events handled there may have closed the window.
        if (manager != manager_)
            return false;
        const auto status = manager->ConnectionStatus(address);
        if (status != tarn::TcpConnectionStatus::Pending)
            return status == tarn::TcpConnectionStatus::Established;
        // Rounding up keeps a short remainder from ending the wait early: 0.3 ms left becomes 1
        // ms, while 0.3 ms past the deadline becomes 0 and ends it.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return false;
        tarn::loop::yield(left);
    }
}

void FlotillaWindow::sendToWrapper(const std::u16string& command) {
    // The receiver is this window's own identifier followed by the lobby name, so it differs from
    // the plain lobby name that HELLO goes to.
    sendCommand(ownObjectID_ + kLobby, command);
}

// Needs manager_ to be set: closeEvent tests it first, and the toolbar appears only after a
// successful greeting. The address is read from the boxes again for each command; they are hidden
// by then, so it still names the greeted server.
void FlotillaWindow::sendCommand(const std::u16string& receiver, const std::u16string& command) {
    auto env = tarn::TarnUtilities::CreateStrEnvelope(identity_, receiver, command);
    manager_->Send(env, GetServerAddress());
}

void FlotillaWindow::closeEvent(QCloseEvent* event) {
    // Without a manager there is nobody to take leave of. Otherwise both the window's own receiver
    // and the lobby get BYE, and this must happen before the manager is destroyed. It also applies
    // while a greeting is still waiting.
    if (manager_) {
        sendToWrapper(u"BYE");
        sendCommand(kLobby, u"BYE");
        releaseManager();
    }
    QWidget::closeEvent(event);
}

void FlotillaWindow::releaseManager() {
    // Requires a manager. The member is null before Destroy runs, so anything that looks at
    // manager_ meanwhile already sees it as released.
    std::exchange(manager_, nullptr)->Destroy();
}

bool FlotillaWindow::portTextIsAcceptable() const {
    const QString text = txtServerPort_->text();
    // A blank box may be left without complaint; GetServerPort decides what it stands for.
    return text.trimmed().isEmpty() || readPort(text).has_value();
}

// With "abc" in the port box, a click on another control first takes the focus away: that sets
// portRejected_ and queues rejectPort. The press that follows is swallowed because the flag is
// set, so the button does not act on the bad port.
bool FlotillaWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == txtServerPort_) {
        if (event->type() == QEvent::FocusOut && !portRejected_ &&
            movesFocusWithinWindow(static_cast<QFocusEvent*>(event)->reason()) &&
            !portTextIsAcceptable()) {
            // The focus has already moved on; take it back once this change has finished.
            portRejected_ = true;
            QMetaObject::invokeMethod(this, &FlotillaWindow::rejectPort, Qt::QueuedConnection);
        }
        // The port box still handles its own events; they are only observed here.
        return false;
    }
    // The click that moved the focus away from a rejected port does not reach its control.
    const auto type = event->type();
    return portRejected_ &&
           (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick);
}

void FlotillaWindow::rejectPort() {
    // The focus returns and the flag is cleared before the message, which blocks until it is
    // dismissed; a flag still set then would suspend the validation and keep swallowing clicks.
    txtServerPort_->setFocus(Qt::OtherFocusReason);
    portRejected_ = false;
    showMessage(kPortNotInteger);
}

void FlotillaWindow::showMessage(const QString& text) {
    messageBox_(this, text);
}

} // namespace flotilla
