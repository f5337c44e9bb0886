#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QGroupBox;
class QLineEdit;

namespace tarn {
class CTcpManager;
class ISender;
} // namespace tarn

namespace flotilla {

// The toolbar of the game. The parameters panel greets the game server; once the greeting has
// reached it, the toolbar panel sends commands to this client's wrapper on the server. The window
// only sends: it registers no receiver and never listens.
//
// Everything runs on the GUI thread. The greeting waits for its connection while the Qt loop
// keeps running, so clicks and the closing of the window can arrive inside that wait.
class FlotillaWindow : public QWidget {
    Q_OBJECT

public:
    // Shows `text` in a modal message box with only an OK button.
    using MessageBox = std::function<void(QWidget* parent, const QString& text)>;

    explicit FlotillaWindow(QWidget* parent = nullptr);

    // "VbFlotilla" and a unique identifier: the sender of every envelope of this window.
    const std::u16string& OwnObjectID() const { return ownObjectID_; }
    // The port in txtServerPort, or 6450 when the text is not a number of 32 bits.
    int32_t GetServerPort() const;
    // The game server's manager address, from the two boxes as they read now.
    std::u16string GetServerAddress() const;

    // Replaces the message box (tests record the texts instead of showing them).
    void setMessageBox(MessageBox show) { messageBox_ = std::move(show); }

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildParametersPanel();
    void buildToolBarPanel();

    void connectToServer();
    bool waitForConnection(const std::shared_ptr<tarn::CTcpManager>& manager,
                           const std::u16string& address);
    void sendToWrapper(const std::u16string& command);
    void sendCommand(const std::u16string& receiver, const std::u16string& command);
    void releaseManager();

    bool portTextIsAcceptable() const;
    void rejectPort();
    void showMessage(const QString& text);

    const std::u16string ownObjectID_;
    // The window's identity as a sender, shared with the envelopes it builds.
    const std::shared_ptr<tarn::ISender> identity_;
    // Made by a greeting; dropped after a greeting that did not connect, and on closing.
    std::shared_ptr<tarn::CTcpManager> manager_;
    MessageBox messageBox_;
    bool greeting_ = false;
    // Set while the port box takes the focus back: the control that was to get it does not act.
    bool portRejected_ = false;

    QGroupBox* frParametri_ = nullptr;
    QLineEdit* txtServerPort_ = nullptr;
    QLineEdit* txtIPAddress_ = nullptr;
    QGroupBox* frToolBar_ = nullptr;
};

} // namespace flotilla
