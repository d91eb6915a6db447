#pragma once
// The panels, questions and modal runs of the result browser's recovery and save roads, behind one
// interface so the roads can be driven by a script in tests. Answers follow the alert convention:
// kAlertFirstButtonReturn for the first button, the next one more …

#include <QString>
#include <QStringList>

#include <memory>

#include "controls/NSCustomAlertProtocol.h"

class QDialog;
class QWidget;

class QVResultDialogs {
public:
    virtual ~QVResultDialogs() = default;
    // The destination panel for recovered files: one folder; empty when cancelled.
    virtual QString ChooseRecoveryFolder(QWidget* parent) = 0;
    // The save panel for a scan-result file ("rsf"), starting in folder with the name proposed;
    // the chosen path, or empty when cancelled.
    virtual QString ChooseSaveFile(QWidget* parent, const QString& folder, const QString& name) = 0;
    // A question with the warning icon and the buttons in order; the answer code.
    virtual qint64 Ask(QWidget* parent, const QString& message, const QString& informative,
                       const QStringList& buttons) = 0;
    // A note that something went well (the information icon, not the warning's); the answer code.
    virtual qint64 Tell(QWidget* parent, const QString& message, const QString& informative,
                        const QStringList& buttons)
    {
        return Ask(parent, message, informative, buttons);
    }
    // Runs the window application-modally and answers its code.
    virtual int RunModal(QDialog* dialog, QWidget* centreOn) = 0;
};

// Qt's file dialogs, the platform alert and QDialog::exec.
std::shared_ptr<QVResultDialogs> DefaultResultDialogs();
