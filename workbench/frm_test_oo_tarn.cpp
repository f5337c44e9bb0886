#include "frm_test_oo_tarn.h"

#include "samples/cls_test_procedures_proxy.h"
#include "samples/cls_test_procedures_sckeleton.h"
#include "samples/cls_test_procedures_stub.h"
#include "samples/error_text.h"

#include "tarn/dispatcher.h"
#include "tarn/dynamic_skeleton.h"
#include "tarn/dynamic_stub.h"
#include "tarn/local_manager.h"
#include "tarn/tcp_manager.h"
#include "tarn/text.h"
#include "tarn/variant.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <utility>

namespace workbench {

namespace {

// These values index ClientOServer_ and also end up in the buttons' object names, such as
// `ClientOServer_3`. The order on the screen is a different one.
constexpr int kClientTcp = 0;
constexpr int kServerTcp = 1;
constexpr int kClientAndServerTcp = 2;
constexpr int kClientAndServerLocal = 3;

// One process creates a manager for each port, so the two numbers must differ.
constexpr int kClientPort = 4501;
constexpr int kServerPort = 5501;

// The dynamic skeleton is registered under this ID and the dynamic stub is told to call it, so
// both take it from one constant.
const char16_t* const kSkeletonID = u"ClsTestProcedures_Sckeleton";
const char16_t* const kStubID = u"ClsTestProcedures_Stub";

void showInformation(QWidget* parent, const QString& text) {
    QMessageBox::information(parent, QCoreApplication::applicationName(), text);
}

// Box texts become integers as the tagged value converts texts: optional blanks, an optional
// sign and decimal digits, within the 32-bit range; anything else raises the platform's error.
int32_t toInt32(const std::u16string& text) {
    return tarn::Variant(text).toInt32();
}

// The parent owns the returned box and deletes it with itself, as Qt does for all child widgets.
QGroupBox* groupBox(QWidget* parent, const char* name, const QString& title = {}) {
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

// Fills slot `index` and names the button after it, so a slot that changes its number changes the
// object name too.
template <size_t N>
void addOption(std::array<QRadioButton*, N>& options, size_t index, const char* name,
               const QString& caption, QWidget* frame) {
    options[index] = new QRadioButton(caption, frame);
    options[index]->setObjectName(QStringLiteral("%1_%2").arg(QLatin1String(name)).arg(index));
}

} // namespace

// CustomizeWindowHint switches off the default title bar hints, so the window gets just the ones
// listed here: title, system menu and close button.
frmTestOOTarn::frmTestOOTarn(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint),
      informationBox_(showInformation) {
    setObjectName(QStringLiteral("frmTestOOTarn"));
    setWindowTitle(QStringLiteral("Test Object Oriented del servizio Tarn"));
    // The small dialog font lets the long captions fit the window's fixed size.
    QFont dialogFont = font();
    dialogFont.setPointSizeF(8);
    setFont(dialogFont);
    buildControls();
    setFixedSize(700, 570);
}

frmTestOOTarn::~frmTestOOTarn() {
    // Covers a window that goes without a close event. It runs before the members are destroyed,
    // so the output box still exists while the arrangement is torn down.
    DestroyServer();
}

void frmTestOOTarn::buildControls() {
    // The position in this array is the operation number that CmdExecute_Click receives and
    // runOperation switches on, so the two orders must agree.
    static const char* const operationCaptions[] = {
        "Hello! => Test base per verificare la connettività",
        "ComputeSum => Nessun risultato. Test parametri interi",
        "ComputeDiff => Con risultato",
        "GetSum => con risultato",
        "Concatena => Test parametri Stringa",
        "BigConcatena => Non funziona con lo Skeleton Dinamico",
        "Divide => Verificare l'errore con divisione per 0 :-)",
    };
    auto* operations = new QVBoxLayout;
    for (int index = 0; index < 7; ++index) {
        auto* button = new QPushButton(QString::fromUtf8(operationCaptions[index]), this);
        button->setObjectName(QStringLiteral("CmdExecute_%1").arg(index));
        // The index is captured by value, because the loop variable is gone by the time a click
        // arrives.
        connect(button, &QPushButton::clicked, this, [this, index] { CmdExecute_Click(index); });
        operations->addWidget(button);
    }

    auto* frame1 = groupBox(this, "Frame1", QStringLiteral("Configurazione"));
    // Radio buttons exclude one another within the same parent, so each of the three choices needs
    // a frame of its own; in a shared one, picking a stub would clear the arrangement.
    auto* frame3 = groupBox(frame1, "Frame3");
    addOption(ClientOServer_, kClientAndServerLocal, "ClientOServer",
              QStringLiteral("Client e Server Locale"), frame3);
    addOption(ClientOServer_, kClientAndServerTcp, "ClientOServer",
              QStringLiteral("Client e Server Tcp"), frame3);
    addOption(ClientOServer_, kServerTcp, "ClientOServer", QStringLiteral("Server Tcp"), frame3);
    addOption(ClientOServer_, kClientTcp, "ClientOServer", QStringLiteral("Client Tcp"), frame3);
    auto* arrangements = new QGridLayout(frame3);
    arrangements->addWidget(ClientOServer_[kClientAndServerLocal], 0, 0);
    arrangements->addWidget(ClientOServer_[kClientAndServerTcp], 0, 1);
    arrangements->addWidget(ClientOServer_[kServerTcp], 1, 0);
    arrangements->addWidget(ClientOServer_[kClientTcp], 1, 1);

    auto* frame4 = groupBox(frame1, "Frame4");
    // Slot 0 is the dynamic variant and slot 1 the static one, here and for the skeletons.
    // TestClsTestProcedures asks only whether slot 1 is checked.
    addOption(StubDinamico_, 0, "StubDinamico", QStringLiteral("Stub Dinamico"), frame4);
    addOption(StubDinamico_, 1, "StubDinamico", QStringLiteral("Stub Statico"), frame4);
    auto* stubs = new QHBoxLayout(frame4);
    stubs->addWidget(StubDinamico_[0]);
    stubs->addWidget(StubDinamico_[1]);

    auto* frame5 = groupBox(frame1, "Frame5");
    addOption(SkelDinamico_, 0, "SkelDinamico", QStringLiteral("Skeleton Dinamico"), frame5);
    addOption(SkelDinamico_, 1, "SkelDinamico", QStringLiteral("Skeleton Statico"), frame5);
    auto* skeletons = new QHBoxLayout(frame5);
    skeletons->addWidget(SkelDinamico_[0]);
    skeletons->addWidget(SkelDinamico_[1]);

    // One button in each group starts out checked, so InitServer finds a choice even if the user
    // touches nothing. No arrangement is built until a button asks for it.
    ClientOServer_[kClientAndServerLocal]->setChecked(true);
    StubDinamico_[0]->setChecked(true);
    SkelDinamico_[0]->setChecked(true);

    auto* initialize = new QPushButton(QStringLiteral("(Re) Inizializza Tarn"), frame1);
    initialize->setObjectName(QStringLiteral("CmdInizializza"));
    connect(initialize, &QPushButton::clicked, this, [this] { CmdInizializza_Click(); });
    auto* direct = new QPushButton(QStringLiteral("Test Chiamate Dirette"), frame1);
    direct->setObjectName(QStringLiteral("CmdTestNormale"));
    connect(direct, &QPushButton::clicked, this, [this] { CmdTestNormale_Click(); });
    auto* commands = new QHBoxLayout;
    commands->addWidget(initialize);
    commands->addWidget(direct);

    auto* configuration = new QVBoxLayout(frame1);
    configuration->addWidget(frame3);
    configuration->addWidget(frame4);
    configuration->addWidget(frame5);
    configuration->addStretch();
    configuration->addLayout(commands);

    // The first two boxes feed the integer operations and therefore start as numbers: with 45 and
    // 15 Divide gives 3. Concatena reads the first three boxes and BigConcatena all twelve.
    static const char* const initialTexts[] = {"45",     "15",  "Ciao ",  "a ",  "tutti ", "i ",
                                               "belli ", "ma ", "anche ", "ai ", "brutti", "!"};
    auto* frame2 = groupBox(this, "Frame2", QStringLiteral("Parametri"));
    auto* parameters = new QHBoxLayout(frame2);
    for (size_t box = 0; box < Text_.size(); ++box) {
        Text_[box] = new QLineEdit(QString::fromLatin1(initialTexts[box]), frame2);
        // The names count from 1, as text() does, while the array counts from 0.
        Text_[box]->setObjectName(QStringLiteral("Text%1").arg(box + 1));
        parameters->addWidget(Text_[box]);
    }

    txtArrivati_ = new QPlainTextEdit(this);
    txtArrivati_->setObjectName(QStringLiteral("txtArrivati"));
    txtArrivati_->setReadOnly(true);
    txtArrivati_->setFrameShape(QFrame::NoFrame);
    txtArrivati_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont outputFont(QStringLiteral("Sans Serif"));
    outputFont.setStyleHint(QFont::SansSerif);
    outputFont.setPointSizeF(9.75);
    txtArrivati_->setFont(outputFont);

    auto* top = new QHBoxLayout;
    top->addLayout(operations);
    top->addWidget(frame1);
    auto* window = new QVBoxLayout(this);
    window->addLayout(top);
    window->addWidget(frame2);
    // The stretch factor gives the output box the height that the rows above it leave over.
    window->addWidget(txtArrivati_, 1);
}

void frmTestOOTarn::AppendOutput(const std::u16string& line) {
    const QString piece = QStringLiteral("\r\n>") + QString::fromStdU16String(line);
    output_ += piece;
    // The box breaks lines at LF; it shows the CR LF of the text as one line break.
    QTextCursor end(txtArrivati_->document());
    // Inserting through a document cursor works although the box is read-only, and it does not
    // replace what the user has selected.
    end.movePosition(QTextCursor::End);
    end.insertText(QString(piece).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
    // A cursor of its own does not move the view, so the newest line is scrolled into sight here.
    txtArrivati_->verticalScrollBar()->setValue(txtArrivati_->verticalScrollBar()->maximum());
}

void frmTestOOTarn::closeEvent(QCloseEvent* event) {
    // Closing only hides a widget that is not set to delete itself, so the arrangement is ended
    // here and not left to the destructor.
    DestroyServer();
    event->accept();
}

void frmTestOOTarn::CmdInizializza_Click() {
    // The old managers are destroyed before InitServer creates new ones for the same two ports.
    DestroyServer();
    InitServer();
}

// Without any middleware the servant itself is what the buttons call. ClsTest is set as well,
// because DestroyServer uses it unchecked once Initialized is true.
void frmTestOOTarn::CmdTestNormale_Click() {
    DestroyServer();
    const auto servant = createServant();
    arrangement_.CurrentProcedures = servant;
    arrangement_.ClsTest = servant;
    arrangement_.Initialized = true;
}

void frmTestOOTarn::InitServer() {
    if (ClientOServer_[kClientAndServerLocal]->isChecked()) {
        arrangement_.localManager = std::make_shared<tarn::CLocalManager>();
        arrangement_.dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
        // Manager and dispatcher refer to each other, so they can be joined only when both exist.
        arrangement_.localManager->setDispatcher(arrangement_.dispatcher);
        arrangement_.dispatcher->setMsgManager(arrangement_.localManager);
        TestClsTestProcedures(arrangement_.dispatcher, u"");
        return;
    }
    // The TCP modes all create both managers and differ in which of them listens: client mode on
    // 4501, server mode on 5501, the combined mode on both.
    const bool client =
        ClientOServer_[kClientTcp]->isChecked() || ClientOServer_[kClientAndServerTcp]->isChecked();
    const bool server =
        ClientOServer_[kServerTcp]->isChecked() || ClientOServer_[kClientAndServerTcp]->isChecked();
    arrangement_.dispatcher = std::make_shared<tarn::CSinchronusAndSequentialDispatcher>();
    const auto tcpManager = [this](int port, bool listen) {
        auto manager = std::make_shared<tarn::CTcpManager>();
        // Dispatcher and port are set before listening starts, so the manager does not begin to
        // listen half configured.
        manager->setDispatcher(arrangement_.dispatcher);
        manager->setPort(port);
        if (listen)
            manager->StartListenForMessages();
        return manager;
    };
    arrangement_.ClientTcpManager = tcpManager(kClientPort, client);
    arrangement_.ServerTcpManager = tcpManager(kServerPort, server);
    // Everything this console sends leaves through the manager on the client port.
    arrangement_.dispatcher->setMsgManager(arrangement_.ClientTcpManager);
    // Stub calls are addressed to the server-port manager in every TCP mode, even in client mode,
    // where this process does not listen on that port.
    TestClsTestProcedures(arrangement_.dispatcher, arrangement_.ServerTcpManager->getAddress());
}

// Joins both ends to one dispatcher: the servant behind its skeleton first, then the stub whose
// calls go to `address`. The servant and skeleton are created in every mode, so ClsTest is set
// whenever Initialized is. That flag comes last, so clicks are refused until both ends are in
// place.
void frmTestOOTarn::TestClsTestProcedures(const std::shared_ptr<tarn::IDispatcher>& dispatcher,
                                          const std::u16string& address) {
    arrangement_.ClsTest = createServant();
    if (SkelDinamico_[1]->isChecked()) {
        auto skeleton = std::make_shared<ClsTestProcedures_Sckeleton>();
        skeleton->setClasseReale(arrangement_.ClsTest);
        arrangement_.skeleton = skeleton;
    } else {
        auto skeleton = std::make_shared<tarn::CDynamicSkeleton>();
        skeleton->setServant(arrangement_.ClsTest);
        skeleton->setSkeletonID(kSkeletonID);
        arrangement_.skeleton = skeleton;
    }
    dispatcher->Register(arrangement_.skeleton);

    if (StubDinamico_[1]->isChecked()) {
        // The hand-written stub offers the sample interface itself, so one object is both
        // registered and called.
        auto stub = std::make_shared<ClsTestProcedures_Stub>();
        stub->setDispatcher(dispatcher);
        stub->setMsgManagerAddress(address);
        dispatcher->Register(stub);
        arrangement_.CurrentProcedures = stub;
    } else {
        // Here the two roles are split: the buttons call the proxy, which has the typed interface,
        // while the dynamic stub inside it is what the dispatcher registers.
        auto proxy = std::make_shared<ClsTestProcedures_Proxy>();
        const auto& stub = proxy->DynamicStub();
        stub->setDispatcher(dispatcher);
        stub->setRemoteMsgManagerAddress(address);
        stub->setStubID(kStubID);
        stub->setRemoteSkeletonID(kSkeletonID);
        dispatcher->Register(stub);
        arrangement_.CurrentProcedures = proxy;
    }
    arrangement_.Initialized = true;
}

// Returns at once when nothing is set up, so the close event, the destructor and each new set-up
// can all call it without asking first.
void frmTestOOTarn::DestroyServer() {
    if (!arrangement_.Initialized)
        return;
    // The console is without an arrangement before any of it goes, so that nothing that runs
    // during the tear-down reaches a half-destroyed one.
    Arrangement old = std::exchange(arrangement_, Arrangement{});
    // The managers exist in the TCP modes only; the local and the direct arrangement leave both
    // pointers null.
    if (old.ServerTcpManager)
        old.ServerTcpManager->Destroy();
    if (old.ClientTcpManager)
        old.ClientTcpManager->Destroy();
    // A call still waiting may keep the servant alive; its notifications stop here all the same.
    old.ClsTest->setOnComputeRequest({});
}

// The handler holds a bare pointer to this window, so DestroyServer has to clear it before the
// window goes.
std::shared_ptr<ClsTestProcedures> frmTestOOTarn::createServant() {
    auto servant = std::make_shared<ClsTestProcedures>();
    servant->setOnComputeRequest(
        [this](const std::u16string& Msg) { AppendOutput(u"Giunta Richiesta per=>" + Msg); });
    return servant;
}

// `box` must lie between 1 and 12 and is not checked; text(1) reads Text_[0].
std::u16string frmTestOOTarn::text(int box) const {
    return Text_[box - 1]->text().toStdU16String();
}

void frmTestOOTarn::CmdExecute_Click(int Index) {
    // Past this test CurrentProcedures is not null, since both set-up paths assign it before they
    // set Initialized.
    if (!arrangement_.Initialized) {
        informationBox_(this,
                        QStringLiteral("E' necessario inizializzare l'ambiente prima di testarlo"));
        return;
    }
    // A click during the call's wait may tear the arrangement down; the call keeps its own.
    const std::shared_ptr<IClsTestProcedures> procedures = arrangement_.CurrentProcedures;
    // Reading the boxes happens inside the try as well, so a text that is no integer becomes an
    // output line just like an error from the call. An exception must not escape into Qt's event
    // handling.
    try {
        runOperation(*procedures, Index);
    } catch (const std::exception& failure) {
        AppendOutput(u"Eccezione generata per operazione di indice " + tarn::decimal(Index) + u">" +
                     descriptionOf(failure));
    }
}

void frmTestOOTarn::runOperation(IClsTestProcedures& procedures, int Index) {
    // Text1 is read first, but Text2 is converted first.
    const auto integers = [this] {
        const std::u16string first = text(1);
        // If neither box holds an integer, the error shown is therefore the one for Text2.
        const int32_t second = toInt32(text(2));
        return std::pair{toInt32(first), second};
    };
    // An index outside 0 to 6 matches no case and does nothing.
    switch (Index) {
    case 0:
        AppendOutput(u"Chiamata senza risultato a hello()");
        procedures.hello();
        break;
    case 1: {
        // Written before the boxes are converted, so this line appears even when they hold no
        // integers. The operations with a result write their line after the call, so a failed one
        // leaves no result line.
        AppendOutput(u"Chiamata senza risultato a ComputeSum()");
        const auto [a, b] = integers();
        procedures.ComputeSum(a, b);
        break;
    }
    case 2: {
        const auto [a, b] = integers();
        AppendOutput(u"Risultato di ComputeDiff=" + tarn::decimal(procedures.ComputeDiff(a, b)));
        break;
    }
    case 3: {
        const auto [a, b] = integers();
        AppendOutput(u"Risultato di GetSum=" + tarn::decimal(procedures.GetSum(a, b)));
        break;
    }
    case 4:
        AppendOutput(u"Risultato di Concatena=" + procedures.Concatena(text(1), text(2), text(3)));
        break;
    case 5:
        // The result is a tagged value and not a string, hence the toText() at the end.
        AppendOutput(u"Risultato di BigConcatena=" +
                     procedures
                         .BigConcatena(text(1), text(2), text(3), text(4), text(5), text(6),
                                       text(7), text(8), text(9), text(10), text(11), text(12))
                         .toText());
        break;
    case 6: {
        const auto [a, b] = integers();
        AppendOutput(u"Risultato di Divide=" + tarn::decimal(procedures.Divide(a, b)));
        break;
    }
    }
}

} // namespace workbench
