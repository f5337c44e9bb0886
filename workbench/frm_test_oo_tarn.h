#pragma once

#include "samples/cls_test_procedures.h"

#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <string>

class QLineEdit;
class QPlainTextEdit;
class QRadioButton;

namespace tarn {
class CLocalManager;
class CTcpManager;
class IDispatcher;
class IReceiver;
} // namespace tarn

namespace workbench {

// The Workbench console. It builds one of four arrangements of the middleware around the sample
// servant, or calls the servant directly, runs the seven sample operations with the arguments
// typed into its boxes, and appends every request, notification, result and error to its output
// box. The arrangement belongs to the window; a tear-down may happen while a call of the
// arrangement waits for its answer (a click inside the wait), so every call keeps what it uses
// alive on its own stack.
class frmTestOOTarn : public QWidget {
public:
    // Shows the information message box; the tests record the text instead.
    using InformationBox = std::function<void(QWidget* parent, const QString& text)>;

    explicit frmTestOOTarn(QWidget* parent = nullptr);
    ~frmTestOOTarn() override;

    void setInformationBox(InformationBox box) { informationBox_ = std::move(box); }

    // The output box's text exactly as appended, each line introduced by CR LF and ">".
    const QString& outputText() const { return output_; }
    // What the operation buttons call: the servant, the hand-written stub or the proxy; none
    // before any set-up.
    const std::shared_ptr<IClsTestProcedures>& CurrentProcedures() const {
        return arrangement_.CurrentProcedures;
    }

    void CmdExecute_Click(int Index);
    void AppendOutput(const std::u16string& line);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    // Everything one set-up creates; a tear-down drops it as a whole.
    struct Arrangement {
        std::shared_ptr<tarn::IDispatcher> dispatcher;
        std::shared_ptr<tarn::CLocalManager> localManager;
        std::shared_ptr<tarn::CTcpManager> ClientTcpManager;
        std::shared_ptr<tarn::CTcpManager> ServerTcpManager;
        std::shared_ptr<tarn::IReceiver> skeleton;
        std::shared_ptr<IClsTestProcedures> CurrentProcedures;
        std::shared_ptr<ClsTestProcedures> ClsTest;
        bool Initialized = false;
    };

    void buildControls();
    void CmdInizializza_Click();
    void CmdTestNormale_Click();
    void InitServer();
    void DestroyServer();
    void TestClsTestProcedures(const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                               const std::u16string& address);
    std::shared_ptr<ClsTestProcedures> createServant();
    void runOperation(IClsTestProcedures& procedures, int Index);
    std::u16string text(int box) const;

    Arrangement arrangement_;
    InformationBox informationBox_;
    QString output_;

    std::array<QRadioButton*, 4> ClientOServer_{};
    std::array<QRadioButton*, 2> StubDinamico_{};
    std::array<QRadioButton*, 2> SkelDinamico_{};
    std::array<QLineEdit*, 12> Text_{};
    QPlainTextEdit* txtArrivati_ = nullptr;
};

} // namespace workbench
