// The road from the recovery button to the window that reports the end of a recovery: one destination
// folder, checked in a fixed order (writable, not on the scanned device, enough free space), the
// recovery of every checked file through the page's bridge (QVResultBridge), the modal progress window
// on the first progress notification, pause, resume and stop relayed from that window, and the
// finished or stopped window.
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "controls/Localization.h"
#include "results/QVDetailViewController.h"
#include "results/QVDetailViewControllerParts.h"
#include "results/QVResultBridge.h"
#include "results/QVResultDialogs.h"
#include "windows/QVScanEndSaveWindowController.h"
#include "windows/QVScanNotEndSaveWindowController.h"
#include "windows/QVShowScanProgressWindowController.h"

namespace {

QString Text(const char* key)
{
    return LocalizedString(QString::fromLatin1(key));
}
QString Title(const char* key)
{
    return LocalizedStringOrKey(QString::fromLatin1(key));
}

}  // namespace

QVShowScanProgressWindowControllerDelegate* QVDetailViewController::recoveryWindowDelegate()
{
    return m_parts.get();
}

void QVDetailViewController::recoveryButtonClick()
{
    wireSearchPreviewRecovery();
    beginRecovery();
}

void QVDetailViewController::beginRecovery()
{
    recoveryButton->setEnabled(false);
    const QString folder = m_parts->dialogs->ChooseRecoveryFolder(this);
    if (folder.isEmpty()) {
        recoveryButton->setEnabled(true);
        return;
    }
    panelDidCompletion(1, folder);
}

void QVDetailViewController::panelDidCompletion(qint64 result, const QString& folder)
{
    recoveryButton->setEnabled(true);
    if (result == 0 || result == kAlertFirstButtonReturn || folder.isEmpty()) return;
    recoverySavePathStr = folder;
    QVResultDialogs& dialogs = *m_parts->dialogs;
    bool start = false;
    const DestinationVerdict verdict = CheckRecoveryDestination(m_parts->probe, folder, selectedFileSize);
    switch (verdict) {
        case DestinationVerdict::kNotWritable:
            dialogs.Ask(this, Text("PAGE_FOUR_RECOVERY_NO_COMPETENCE_NODE"), QString(),
                        {Title("PAGE_FOUR_RECOVERY_NO_COMPETENCE_YES_BUTTON")});
            break;
        case DestinationVerdict::kSameDevice:
        case DestinationVerdict::kUnknownDevice:
        case DestinationVerdict::kNoSpace: {
            // Never onto the scanned device, one that cannot be told from it, or one too full: the
            // first (default) answer chooses another folder.
            const bool full = verdict == DestinationVerdict::kNoSpace;
            const bool unknown = verdict == DestinationVerdict::kUnknownDevice;
            const QString title = Text(full      ? "PAGE_FOUR_RECOVERY_NO_SPACE_TITLE"
                                       : unknown ? "PAGE_FOUR_SAVE_UNKNOWN_DEVICE_TITLE"
                                                 : "PAGE_FOUR_SAVE_SAME_PATH_TITLE");
            const QString text = Text(full      ? "PAGE_FOUR_RECOVERY_NO_SPACE_NODE"
                                      : unknown ? "PAGE_FOUR_SAVE_UNKNOWN_DEVICE_NODE"
                                                : "PAGE_FOUR_SAVE_SAME_PATH_NODE");
            const QStringList buttons = full ? QStringList{Title("PAGE_FOUR_RECOVERY_NO_SPACE_YES_BUTTON"),
                                                           Title("PAGE_FOUR_RECOVERY_NO_SPACE_NO_BUTTON")}
                                             : QStringList{Title("PAGE_FOUR_SAVE_SAME_PATH_YES_BUTTON"),
                                                           Title("PAGE_FOUR_SAVE_SAME_PATH_NO_BUTTON")};
            if (dialogs.Ask(this, title, text, buttons) == kAlertFirstButtonReturn)
                QTimer::singleShot(500, this, [this] { recoveryButtonClick(); });
            break;
        }
        case DestinationVerdict::kStart:
            start = true;
            break;
    }
    if (!start) return;
    // One recovery at a time: a second worker would write the same files.
    if (m_bridge->IsRecoveryRunning()) return;
    OpEntryList* roots = rootsForMode(m_treeMode);
    if (!roots) return;
    isFinishRecovery = 0;
    markResultKept();
    stopThumbnailLoaders();
    m_bridge->DoRecovery(roots, recoverySavePathStr, NotificationKeys::kDoRecovery);
}

void QVDetailViewController::recoveryNotification()
{
    const RecoveryStep step = DecideRecoveryStep(m_bridge->IsRecoveryRunning() != 0,
                                                 m_parts->progressWindow != nullptr, isFinishRecovery != 0);
    if (step == RecoveryStep::kNothing) return;
    if (step == RecoveryStep::kFinish) {
        isFinishRecovery = 1;
        // Ends this window's session only, whatever else may be modal meanwhile.
        if (QPointer<QVShowScanProgressWindowController> window = m_parts->progressWindow) {
            window->done(0);
            window->close();
            window->deleteLater();
        }
        m_parts->progressWindow = nullptr;
        recoveryProgressWindow = nullptr;
        showRecoveryEndWindow();
        return;
    }
    auto* window = new QVShowScanProgressWindowController(this);
    window->setDelegate(m_parts.get());
    m_parts->progressWindow = window;
    recoveryProgressWindow = window;
    // The notification that opened the window may be the last for a while (a failed write pauses the
    // recovery, and a paused recovery reports nothing new): the window shows it now.
    window->recoveryNotification(NotificationKeys::kDoRecovery);
    // The later notifications arrive inside this modal run and take the decision again.
    m_parts->dialogs->RunModal(window, this);
}

void QVDetailViewController::fileRecoveryDidPauseOrStop(int32_t code)
{
    if (code == 1) {
        m_bridge->PauseOrResumeRecovery();
        return;
    }
    if (QPointer<QVShowScanProgressWindowController> window = m_parts->progressWindow) {
        window->done(0);
        window->close();
        window->deleteLater();
    }
    m_parts->progressWindow = nullptr;
    recoveryProgressWindow = nullptr;
    isFinishRecovery = 1;
    m_bridge->StopRecovery();
    showRecoveryNotEndWindow();
}

void QVDetailViewController::showRecoveryEndWindow()
{
    QVScanEndSaveWindowController window(recoverySavePathStr, this);
    window.setOutcome(m_bridge->GetRecoveryOutcome());
    m_parts->dialogs->RunModal(&window, this);
}

void QVDetailViewController::showRecoveryNotEndWindow()
{
    QVScanNotEndSaveWindowController window(this);
    // The exact counts: no detour through single precision.
    window.setOutcome(m_bridge->GetRecoveryOutcome(), recoverySavePathStr);
    m_parts->dialogs->RunModal(&window, this);
}
