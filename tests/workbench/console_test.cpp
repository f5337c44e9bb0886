// The Workbench console driven through its controls on the offscreen platform: its controls,
// the four arrangements, every operation row with its lines, bad input, and calls that wait
// while clicks run nested inside them, tear-downs included. The TCP cases use the console's
// fixed ports 4501 and 5501, in a network namespace of the suite's own.

#include "../support/patience.h"
#include "console_driver.h"
#include "frm_test_oo_tarn.h"
#include "samples/cls_test_procedures_proxy.h"
#include "samples/cls_test_procedures_stub.h"

#include "tarn/dynamic_stub.h"

#include <QCoreApplication>
#include <QGroupBox>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace workbench {
namespace {

using namespace std::chrono_literals;
using tarn::test::kPatience;
using test::click;
using test::output;
using test::setText;
using test::setUp;

// Presses the form's buttons and compares the text it appends to its output. Most cases set up an
// arrangement, note the output so far, click an operation and compare just what was added, so one
// console can go through several rounds. The choices are clicked first, then CmdInizializza builds
// the stub or proxy, and setWaitTime comes last because a new set-up brings a new object. To act
// inside a waiting call, a test queues a zero timer before the click that starts the wait. The
// last case runs this same binary as a second process and steers it through its standard streams.
const int kPatienceMs = static_cast<int>(kPatience.count());

// The suffix is part of the control's object name and does not tell the order of use:
// ClientOServer_3 is the choice already checked when the console opens.
const QString kInProcess = QStringLiteral("ClientOServer_3");
const QString kClientAndServerTcp = QStringLiteral("ClientOServer_2");
const QString kServerTcp = QStringLiteral("ClientOServer_1");
const QString kClientTcp = QStringLiteral("ClientOServer_0");
const QString kGenericStub = QStringLiteral("StubDinamico_0");
const QString kStaticStub = QStringLiteral("StubDinamico_1");
const QString kGenericSkeleton = QStringLiteral("SkelDinamico_0");
const QString kStaticSkeleton = QStringLiteral("SkelDinamico_1");

// The index is the one that error lines quote as "operazione di indice N": 0 hello, 1 ComputeSum,
// 2 ComputeDiff, 3 GetSum, 4 Concatena, 5 BigConcatena, 6 Divide.
QString execute(int index) {
    return QStringLiteral("CmdExecute_%1").arg(index);
}

// Lets the wait of the arrangement's stub or proxy end after `wait`.
void setWaitTime(frmTestOOTarn& console, std::chrono::milliseconds wait) {
    // The static stub takes the wait itself, while the proxy hands it to the dynamic stub behind
    // it, so the two need different casts. Before a set-up the pointer is null, both casts give
    // null and nothing changes. Call this after each set-up, since the wait belongs to the object
    // that the set-up made.
    if (auto stub = std::dynamic_pointer_cast<ClsTestProcedures_Stub>(console.CurrentProcedures()))
        stub->setWaitTime(wait);
    else if (auto proxy =
                 std::dynamic_pointer_cast<ClsTestProcedures_Proxy>(console.CurrentProcedures()))
        proxy->DynamicStub()->setTimeOutMilliSeconds(static_cast<int32_t>(wait.count()));
}

// Gives each test a fresh console that is already shown but not yet set up, so a test has to
// choose and initialise its own arrangement.
class Console : public ::testing::Test {
protected:
    Console() {
        // Collects the texts the console wants to show in a box, so that a test can compare them
        // or check that there were none.
        console.setInformationBox(
            [this](QWidget*, const QString& text) { informationBoxes << text; });
        console.show();
    }

    frmTestOOTarn console;
    // One entry for each message, in order of arrival; the handler set in the constructor fills
    // it.
    QStringList informationBoxes;
};

TEST_F(Console, ShowsEveryControlWithItsCaptionOrText) {
    EXPECT_EQ(console.windowTitle(), QStringLiteral("Test Object Oriented del servizio Tarn"));
    // Equal minimum and maximum sizes mean that the user cannot resize the window.
    EXPECT_EQ(console.minimumSize(), console.maximumSize());
    // Row 5 is left out of this table because its caption is checked by its beginning alone,
    // further down.
    const struct {
        const char* name;
        const char* caption;
    } captions[] = {
        {"CmdExecute_0", "Hello! => Test base per verificare la connettività"},
        {"CmdExecute_1", "ComputeSum => Nessun risultato. Test parametri interi"},
        {"CmdExecute_2", "ComputeDiff => Con risultato"},
        {"CmdExecute_3", "GetSum => con risultato"},
        {"CmdExecute_4", "Concatena => Test parametri Stringa"},
        {"CmdExecute_6", "Divide => Verificare l'errore con divisione per 0 :-)"},
        {"ClientOServer_3", "Client e Server Locale"},
        {"ClientOServer_2", "Client e Server Tcp"},
        {"ClientOServer_1", "Server Tcp"},
        {"ClientOServer_0", "Client Tcp"},
        {"StubDinamico_0", "Stub Dinamico"},
        {"StubDinamico_1", "Stub Statico"},
        {"SkelDinamico_0", "Skeleton Dinamico"},
        {"SkelDinamico_1", "Skeleton Statico"},
        {"CmdInizializza", "(Re) Inizializza Tarn"},
        {"CmdTestNormale", "Test Chiamate Dirette"},
    };
    for (const auto& c : captions) {
        SCOPED_TRACE(c.name);
        // Both sides are compared as UTF-8 bytes, which matters for the accented letter in the
        // first caption.
        EXPECT_EQ(test::control(console, QString::fromLatin1(c.name)).text().toStdString(),
                  c.caption);
    }
    EXPECT_TRUE(test::control(console, execute(5)).text().startsWith("BigConcatena => "));

    // These starting texts feed the results expected elsewhere: 45 and 15 give the sum 60 and the
    // difference 30, and all twelve joined give BigConcatena's sentence. The trailing spaces are
    // part of it.
    const char* const texts[] = {"45",     "15",  "Ciao ",  "a ",  "tutti ", "i ",
                                 "belli ", "ma ", "anche ", "ai ", "brutti", "!"};
    // Boxes count from 1 and the array from 0, so Text1 holds texts[0] and Text12 holds texts[11].
    for (int box = 1; box <= 12; ++box) {
        SCOPED_TRACE(box);
        EXPECT_EQ(test::control<QLineEdit>(console, QStringLiteral("Text%1").arg(box))
                      .text()
                      .toStdString(),
                  texts[box - 1]);
    }
    // These three choices are what a set-up uses when nothing else is clicked; the screenshot mode
    // depends on them, as it presses CmdInizializza straight away.
    for (const char* selected : {"ClientOServer_3", "StubDinamico_0", "SkelDinamico_0"})
        EXPECT_TRUE(test::control(console, QString::fromLatin1(selected)).isChecked()) << selected;
    EXPECT_EQ(test::control<QGroupBox>(console, QStringLiteral("Frame1")).title(),
              QStringLiteral("Configurazione"));
    EXPECT_EQ(test::control<QGroupBox>(console, QStringLiteral("Frame2")).title(),
              QStringLiteral("Parametri"));
    EXPECT_EQ(output(console), "");
}

TEST_F(Console, AsksForASetUpBeforeAnyCall) {
    for (int index = 0; index <= 6; ++index)
        click(console, execute(index));
    // Seven equal messages, one for each of the rows 0 to 6: a refused click is reported in the
    // box and leaves the output empty.
    EXPECT_EQ(
        informationBoxes,
        QStringList(7, QStringLiteral("E' necessario inizializzare l'ambiente prima di testarlo")));
    EXPECT_EQ(output(console), "");
}

TEST_F(Console, InProcessCallsAppendTheirLinesThroughEveryPairing) {
    // Two stubs by two skeletons make four rounds on one console. The expected lines are the same
    // in each, so the choice of halves must not show in the output.
    for (const QString& stub : {kGenericStub, kStaticStub}) {
        for (const QString& skeleton : {kGenericSkeleton, kStaticSkeleton}) {
            SCOPED_TRACE((stub + " " + skeleton).toStdString());
            // A set-up keeps the earlier output, so each round cuts off what was there before it.
            // Were the output cleared instead, substr could start past the end and throw.
            const std::string before = output(console);
            setUp(console, kInProcess, stub, skeleton);
            click(console, execute(0));
            click(console, execute(3));
            click(console, execute(4));
            // The caller's line for hello comes before the servant's, as it is written before the
            // call goes out. Concatena joins the first three boxes: "45", "15" and "Ciao " give
            // "4515Ciao ".
            EXPECT_EQ(output(console).substr(before.size()),
                      "\r\n>Chiamata senza risultato a hello()"
                      "\r\n>Giunta Richiesta per=>hello()"
                      "\r\n>Giunta Richiesta per=>GetSum(45,15)"
                      "\r\n>Risultato di GetSum=60"
                      "\r\n>Giunta Richiesta per=>Concatena(45,15,Ciao )"
                      "\r\n>Risultato di Concatena=4515Ciao ");
        }
    }
    EXPECT_TRUE(informationBoxes.isEmpty());
}

TEST_F(Console, BigConcatenaNeedsTheStaticSkeleton) {
    setUp(console, kInProcess);
    click(console, execute(5));
    // No "Giunta Richiesta" line appears: twelve arguments are more than the generic skeleton
    // takes, so it refuses before the servant hears of the call.
    EXPECT_EQ(output(console),
              "\r\n>Eccezione generata per operazione di indice 5>RemoteException description:"
              "\r\nBigConcatena(45,15,Ciao ,a ,tutti ,i ,belli ,ma ,anche ,ai ,brutti,!)"
              "\r\nCDynamicSkeleton can handle functions whit less then 11 args!"
              "\r\nRemote Object generated Exception!");

    const std::string before = output(console);
    // Changing the skeleton alone is enough; the generic stub can send all twelve arguments.
    setUp(console, kInProcess, kGenericStub, kStaticSkeleton);
    click(console, execute(5));
    EXPECT_EQ(output(console).substr(before.size()),
              "\r\n>Giunta Richiesta per=>BigConcatena(45,15,Ciao ,a ,tutti ,i ,belli ,ma ,anche "
              ",ai ,brutti,!)"
              "\r\n>Risultato di BigConcatena=4515Ciao a tutti i belli ma anche ai brutti!");
}

TEST_F(Console, DivisionByZeroIsReportedOnTheLineOfIndex6) {
    setText(console, 2, QStringLiteral("0"));
    setUp(console, kInProcess);
    click(console, execute(6));
    // The request line comes first because the servant announces Divide before it divides. The
    // generic stub then wraps the skeleton's text between its own first and last lines.
    EXPECT_EQ(output(console),
              "\r\n>Giunta Richiesta per=>Divide(45,0)"
              "\r\n>Eccezione generata per operazione di indice 6>RemoteException description:"
              "\r\nUnknownError calling Divide(45,0) in Tarn.CDynamicSkeleton.\r\nDivision by zero"
              "\r\nRemote Object generated Exception!");

    const std::string before = output(console);
    // With both halves static the same failure reads differently: "Errore in Divide" replaces the
    // RemoteException frame, and the skeleton gives another name for itself.
    setUp(console, kInProcess, kStaticStub, kStaticSkeleton);
    click(console, execute(6));
    EXPECT_EQ(output(console).substr(before.size()),
              "\r\n>Giunta Richiesta per=>Divide(45,0)"
              "\r\n>Eccezione generata per operazione di indice 6>Errore in Divide"
              "\r\nUnknownError calling Divide(45,0) in ClsTestProcedures_Skeleton."
              "\r\nDivision by zero");
}

TEST_F(Console, BadNumbersGiveOnlyTheErrorLineOfTheirIndex) {
    // One set-up serves all the cases, which also shows that a failed conversion or call leaves
    // the arrangement usable for the next one.
    setUp(console, kInProcess);
    // Where a text cannot be converted no request line appears, since the call does not leave.
    // 2147483648 is one above the 32-bit range and -2147483649 one below it. Row 1 writes its own
    // line before converting, so that line stands ahead of the error. Spaces and a plus sign are
    // accepted: " -7 " and "+15" give -7-15=-22. In the last case both numbers fit but their sum
    // does not, so the overflow arises in the servant, after its announcement.
    const struct {
        const char* text1;
        const char* text2;
        int index;
        const char* lines;
    } cases[] = {
        {"abc", "15", 2, "\r\n>Eccezione generata per operazione di indice 2>Type mismatch"},
        {"45", "", 3, "\r\n>Eccezione generata per operazione di indice 3>Type mismatch"},
        {"4.5", "15", 6, "\r\n>Eccezione generata per operazione di indice 6>Type mismatch"},
        {"45", "2147483648", 1,
         "\r\n>Chiamata senza risultato a ComputeSum()"
         "\r\n>Eccezione generata per operazione di indice 1>Overflow"},
        // Text2 is converted before Text1.
        {"abc", "-2147483649", 2, "\r\n>Eccezione generata per operazione di indice 2>Overflow"},
        {" -7 ", "+15", 2,
         "\r\n>Giunta Richiesta per=>ComputeDiff(-7,15)\r\n>Risultato di ComputeDiff=-22"},
        {"2147483647", "1", 3,
         "\r\n>Giunta Richiesta per=>GetSum(2147483647,1)"
         "\r\n>Eccezione generata per operazione di indice 3>RemoteException description:"
         "\r\nUnknownError calling GetSum(2147483647,1) in Tarn.CDynamicSkeleton.\r\nOverflow"
         "\r\nRemote Object generated Exception!"},
    };
    for (const auto& c : cases) {
        // The std::string in the middle makes this a string concatenation; two plain character
        // pointers could not be added.
        SCOPED_TRACE(c.text1 + std::string(" ") + c.text2);
        setText(console, 1, QString::fromLatin1(c.text1));
        setText(console, 2, QString::fromLatin1(c.text2));
        const std::string before = output(console);
        click(console, execute(c.index));
        EXPECT_EQ(output(console).substr(before.size()), c.lines);
    }
}

TEST_F(Console, DirectCallsReachTheServantWithoutMiddleware) {
    click(console, QStringLiteral("CmdTestNormale"));
    // Without middleware the current object is the servant itself, not a stub or proxy. No
    // CmdInizializza is needed first.
    ASSERT_NE(std::dynamic_pointer_cast<ClsTestProcedures>(console.CurrentProcedures()), nullptr);
    click(console, execute(3));
    EXPECT_EQ(output(console),
              "\r\n>Giunta Richiesta per=>GetSum(45,15)\r\n>Risultato di GetSum=60");
}

TEST_F(Console, ClientAndServerTcpSetUpTwiceInARowServesOverTcp) {
    for (const QString& stub : {kGenericStub, kStaticStub}) {
        SCOPED_TRACE(stub.toStdString());
        setUp(console, kClientAndServerTcp, stub, kStaticSkeleton);
        // The helper has already pressed this button once, so this is the second set-up in a row
        // and must obtain the same fixed ports that the first one used.
        click(console, QStringLiteral("CmdInizializza"));
        // Set after the second press, because the wait given to the first set-up's stub would not
        // carry over.
        setWaitTime(console, kPatience);
        const std::string before = output(console);
        click(console, execute(3));
        EXPECT_EQ(output(console).substr(before.size()),
                  "\r\n>Giunta Richiesta per=>GetSum(45,15)\r\n>Risultato di GetSum=60");
    }
}

TEST_F(Console, ANestedCallDuringAWaitFinishesFirst) {
    for (const QString& stub : {kGenericStub, kStaticStub}) {
        SCOPED_TRACE(stub.toStdString());
        setUp(console, kClientAndServerTcp, stub);
        setWaitTime(console, kPatience);
        // Runs in the first yield of the outer call's wait.
        QTimer::singleShot(0, &console, [this] { click(console, execute(2)); });
        // Returns after the outer call has ended, with the queued ComputeDiff run inside it.
        click(console, execute(3));
        const std::string text = output(console);
        // The inner result, 45-15=30, has to stand before the outer 45+15=60: the call started
        // last finishes first. Just the ending is compared, which leaves the place of the request
        // lines open.
        EXPECT_TRUE(text.ends_with("\r\n>Risultato di ComputeDiff=30\r\n>Risultato di GetSum=60"))
            << text;
        EXPECT_NE(text.find("\r\n>Giunta Richiesta per=>ComputeDiff(45,15)"), std::string::npos);
    }
}

// Each way of tearing the arrangement down while a call waits for an answer that never comes.
struct TearDown {
    const char* name;
    // Runs from inside the waiting call, on the very console whose click has not returned yet.
    std::function<void(frmTestOOTarn&)> action;
    // Whether the console still has an object to call after the action; closing the window leaves
    // none.
    bool initializedAfter;
    // GoogleTest finds this by argument lookup and prints the case's name instead of the bytes of
    // the struct.
    friend void PrintTo(const TearDown& tearDown, std::ostream* out) { *out << tearDown.name; }
};

// Console already derives from testing::Test, so the parameter comes in through WithParamInterface
// rather than TestWithParam, which would bring in a second Test base.
class TearDownDuringAWait : public Console, public ::testing::WithParamInterface<TearDown> {};

// The last argument turns each name into the end of a test's name, as in ".../Reinitialise", so a
// name may hold letters, digits and underscores but no spaces.
INSTANTIATE_TEST_SUITE_P(
    Console, TearDownDuringAWait,
    ::testing::Values(TearDown{"Reinitialise",
                               [](frmTestOOTarn& c) { click(c, QStringLiteral("CmdInizializza")); },
                               true},
                      TearDown{"DirectCalls",
                               [](frmTestOOTarn& c) { click(c, QStringLiteral("CmdTestNormale")); },
                               true},
                      TearDown{"CloseTheWindow", [](frmTestOOTarn& c) { c.close(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(TearDownDuringAWait, EndsTheWaitingCallInItsTimeOut) {
    for (const QString& stub : {kStaticStub, kGenericStub}) {
        SCOPED_TRACE(stub.toStdString());
        // The closing action hides the window in the first round, so the second round has to show
        // it again.
        console.show();
        // Nobody listens on the server port, so no answer comes.
        setUp(console, kClientTcp, stub);
        setWaitTime(console, 600ms);
        // Keeps the old object alive past the tear-down. Had it been freed, a new one could get
        // the same address and the comparison at the end would mean nothing.
        const auto waiting = console.CurrentProcedures();
        std::string before = output(console);
        // hello does not wait for an answer, so even with no server it adds its own line and no
        // error.
        click(console, execute(0));
        EXPECT_EQ(output(console).substr(before.size()), "\r\n>Chiamata senza risultato a hello()");

        before = output(console);
        // Runs in the first yield of the call's wait.
        QTimer::singleShot(0, &console, [this] { GetParam().action(console); });
        const auto start = std::chrono::steady_clock::now();
        // Comes back when the wait is over, although the action has by then replaced or dropped
        // the object the call was made on.
        click(console, execute(3));
        // The tear-down must not cut the wait short: the call still lasts its full 600 ms. There
        // is no upper limit here.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
        const std::string lines = output(console).substr(before.size());
        // rfind with position 0 looks at the start alone, so a result of 0 means that the new text
        // begins with this line.
        EXPECT_EQ(lines.rfind("\r\n>Eccezione generata per operazione di indice 3>", 0), 0u)
            << lines;
        EXPECT_NE(lines.find("TimeOut for Remote Invocation has expired!"), std::string::npos)
            << lines;
        // Holds for each action: two of them put a new object in place, and closing the window
        // leaves null.
        EXPECT_NE(console.CurrentProcedures(), waiting);
        EXPECT_EQ(console.CurrentProcedures() != nullptr, GetParam().initializedAfter);
    }
}

TEST(TwoConsoles, ClientTcpCallsServerTcpInAnotherProcess) {
    // Should an assertion end the test early, QProcess's destructor kills the child, so no server
    // is left holding the port.
    QProcess server;
    // The child's error output goes to this process's own, while its standard output stays
    // separate for the checks below.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--tcp-server-console")});
    ASSERT_TRUE(server.waitForStarted(kPatienceMs));
    QByteArray serverOutput;
    // Stops as soon as the server says it is ready, or when it has died, so a crash at start does
    // not use up the whole patience. The assertion after it tells the two apart. The client must
    // not call before this point, as the server may not be listening yet.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            server.waitForReadyRead(100);
            serverOutput += server.readAllStandardOutput();
            return serverOutput.contains("ready\n") || server.state() == QProcess::NotRunning;
        },
        kPatienceMs));
    ASSERT_TRUE(serverOutput.contains("ready\n"));

    frmTestOOTarn client;
    setUp(client, kClientTcp);
    setWaitTime(client, kPatience);
    click(client, execute(3));
    setText(client, 2, QStringLiteral("0"));
    click(client, execute(6));
    // No "Giunta Richiesta" lines here: the servant runs in the other process and announces to
    // that console's output.
    EXPECT_EQ(output(client),
              "\r\n>Risultato di GetSum=60"
              "\r\n>Eccezione generata per operazione di indice 6>RemoteException description:"
              "\r\nUnknownError calling Divide(45,0) in Tarn.CDynamicSkeleton.\r\nDivision by zero"
              "\r\nRemote Object generated Exception!");

    // The child reads end of file from its standard input, leaves its event loop and prints its
    // console's output before it exits.
    server.closeWriteChannel();
    ASSERT_TRUE(server.waitForFinished(kPatienceMs));
    EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(server.exitCode(), 0);
    serverOutput += server.readAllStandardOutput();
    // Output read before the exit and after it is joined first. The child prints "ready" and a
    // line feed, and its console's text starts with its own line break, which explains the
    // "\n\r\n".
    EXPECT_TRUE(serverOutput.endsWith("ready\n\r\n>Giunta Richiesta per=>GetSum(45,15)"
                                      "\r\n>Giunta Richiesta per=>Divide(45,0)"))
        << serverOutput.toStdString();
}

} // namespace
} // namespace workbench
