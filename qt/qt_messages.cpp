#include "qt_messages.h"

#include <QString>
#include <QtGlobal>

namespace tarn {

namespace {

QtMessageHandler previousHandler = nullptr;

bool harmless(QtMsgType type, const QString& message) {
    return type == QtWarningMsg &&
           message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set"));
}

void passOnAllButHarmless(QtMsgType type, const QMessageLogContext& context,
                          const QString& message) {
    if (!harmless(type, message))
        previousHandler(type, context, message);
}

} // namespace

void silenceHarmlessQtMessages() {
    // Qt hands back its default handler when none was installed, so a handler kept here means
    // that ours is in place already.
    if (!previousHandler)
        previousHandler = qInstallMessageHandler(passOnAllButHarmless);
}

} // namespace tarn
