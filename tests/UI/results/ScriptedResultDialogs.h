#pragma once
// The result browser's panels, questions and modal runs answered by a script, and a wait that keeps
// the event loop turning: shared by the road tests that drive the page (alone or in the main window)
// over the real engine.

#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QLabel>
#include <QList>
#include <QStringList>
#include <QTimer>

#include <functional>

#include "controls/NSHoverableButton.h"
#include "results/QVResultDialogs.h"
#include "windows/QVShowScanProgressWindowController.h"

namespace kvtest {

// Turns the event loop until pred holds or ms pass; pred's last answer.
template <typename Pred>
bool Spin(Pred pred, int ms = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!pred() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return pred();
}

struct ScriptedDialogs : QVResultDialogs {
    QStringList folders;
    QStringList asked;
    QStringList modal;
    QList<qint64> answers;  // for the questions, in turn; 1001 when none is left
    bool sawDiskFull = false;
    // While the window says the disk stopped answering: its sentence, and what the user does then
    // (nothing: the window stays so until the recovery is stopped after 20 s).
    QString silentSentence;
    std::function<void(QVShowScanProgressWindowController*)> onDiskSilent;
    QString ChooseRecoveryFolder(QWidget*) override
    {
        return folders.isEmpty() ? QString() : folders.takeFirst();
    }
    QString saveTo;
    QString ChooseSaveFile(QWidget*, const QString&, const QString&) override { return saveTo; }
    qint64 Ask(QWidget*, const QString& message, const QString&, const QStringList&) override
    {
        asked << message;
        return answers.isEmpty() ? 1001 : answers.takeFirst();
    }
    int RunModal(QDialog* dialog, QWidget*) override
    {
        modal << dialog->objectName();
        auto* progress = qobject_cast<QVShowScanProgressWindowController*>(dialog);
        if (!progress) return 0;
        // The real modal run: the recovery's notifications arrive inside it. Once the disk is full the
        // user stops; a window that never gets there is stopped after 20 s.
        QElapsedTimer clock;
        clock.start();
        auto* timer = new QTimer(progress);
        QObject::connect(timer, &QTimer::timeout, progress, [this, progress, &clock] {
            const bool full = progress->view() == QVShowScanProgressWindowController::View::kOutOfSpace;
            sawDiskFull = sawDiskFull || full;
            const bool silent = progress->view() == QVShowScanProgressWindowController::View::kDeviceSilent;
            if (silent) silentSentence = progress->silentTitle->text();
            if (full)
                progress->noMemoryCancelButton->click();
            else if (silent && onDiskSilent)
                onDiskSilent(progress);
            else if (clock.elapsed() > 20000)
                progress->stopProgressButtonAction(), progress->yesButton->click();
        });
        timer->start(20);
        return progress->exec();
    }
};

}  // namespace kvtest
