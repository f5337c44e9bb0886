#pragma once

#include "frm_test_oo_tarn.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QString>

#include <stdexcept>
#include <string>

// Drives the console through its controls, found by their object names, as a user would.

namespace workbench::test {

template <class Control = QAbstractButton>
Control& control(const frmTestOOTarn& console, const QString& name) {
    auto* found = console.findChild<Control*>(name);
    if (!found)
        throw std::runtime_error("no control " + name.toStdString());
    return *found;
}

inline void click(const frmTestOOTarn& console, const QString& name) {
    control(console, name).click();
}

inline void setText(const frmTestOOTarn& console, int box, const QString& text) {
    control<QLineEdit>(console, QStringLiteral("Text%1").arg(box)).setText(text);
}

// Selects an arrangement, a stub and a skeleton, then presses "(Re) Inizializza Tarn".
inline void setUp(const frmTestOOTarn& console, const QString& arrangement,
                  const QString& stub = QStringLiteral("StubDinamico_0"),
                  const QString& skeleton = QStringLiteral("SkelDinamico_0")) {
    click(console, arrangement);
    click(console, stub);
    click(console, skeleton);
    click(console, QStringLiteral("CmdInizializza"));
}

inline std::string output(const frmTestOOTarn& console) {
    return console.outputText().toStdString();
}

} // namespace workbench::test
