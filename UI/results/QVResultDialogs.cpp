/*
 * Puts the result browser's panels, questions and modal windows on screen, one blocking call for
 * each. The folder and file panels are Qt's own, built afresh per call, and hand back a path or an
 * empty string. Questions and notes go through the platform alert, whose code is returned
 * unchanged. The class holds no state, so calls may come in whatever order the caller needs.
 */
#include "results/QVResultDialogs.h"

#include <QDialog>
#include <QFileDialog>

#include "base/InvokingUser.h"
#include "controls/Localization.h"
#include "controls/NamedImage.h"
#include "controls/PlatformAlert.h"
#include "controls/QVCenterer.h"

namespace {

class SystemDialogs : public QVResultDialogs {
public:
    QString ChooseRecoveryFolder(QWidget* parent) override
    {
        QFileDialog panel(parent, LocalizedString(QStringLiteral("PAGE_FOUR_RECOVERY_NODE")));
        panel.setFileMode(QFileDialog::Directory);
        panel.setOption(QFileDialog::ShowDirsOnly);
        panel.setOption(QFileDialog::DontUseNativeDialog);
        // The files recovered are the user's: the panel starts in that user's home, not root's.
        InvokingUser user;
        if (GetInvokingUser(&user)) panel.setDirectory(QString::fromStdString(user.home));
        panel.setLabelText(QFileDialog::Accept,
                           LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_WINDOW_SAVE_BUTTON")));
        // An accepted panel with no selection ends like a cancelled one, so callers have a single
        // case to test: an empty string.
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return {};
        return panel.selectedFiles().first();
    }

    QString ChooseSaveFile(QWidget* parent, const QString& folder, const QString& name) override
    {
        QFileDialog panel(parent);
        panel.setAcceptMode(QFileDialog::AcceptSave);
        panel.setOption(QFileDialog::DontUseNativeDialog);
        panel.setNameFilter(QStringLiteral("*.rsf"));
        // Completes a name typed without an ending: "scan" comes back as "scan.rsf".
        panel.setDefaultSuffix(QStringLiteral("rsf"));
        panel.setDirectory(folder);
        panel.selectFile(name);
        if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return {};
        return panel.selectedFiles().first();
    }

    qint64 Ask(QWidget*, const QString& message, const QString& informative,
               const QStringList& buttons) override
    {
        PlatformAlert alert;
        alert.setMessageText(message);
        alert.setInformativeText(informative);
        alert.setIcon(NamedImage(QStringLiteral("warning")));
        for (const QString& title : buttons) alert.addButtonWithTitle(title);
        return alert.runModal();
    }

    // Without this override a note would fall through to Ask and carry the warning icon.
    qint64 Tell(QWidget*, const QString& message, const QString& informative,
                const QStringList& buttons) override
    {
        PlatformAlert alert;
        alert.setMessageText(message);
        alert.setInformativeText(informative);
        alert.setAlertStyle(kAlertStyleInformational);
        for (const QString& title : buttons) alert.addButtonWithTitle(title);
        return alert.runModal();
    }

    int RunModal(QDialog* dialog, QWidget* centreOn) override
    {
        // The size is settled first, since centring depends on it.
        dialog->adjustSize();
        centerToTargetWindow(dialog, centreOn ? centreOn->window() : nullptr);
        const int code = dialog->exec();
        // centreOn may be null; otherwise it must outlive the modal run, as its window is brought
        // back to the front here.
        if (centreOn) {
            centreOn->window()->raise();
            centreOn->window()->activateWindow();
        }
        return code;
    }
};

}  // namespace

std::shared_ptr<QVResultDialogs> DefaultResultDialogs()
{
    return std::make_shared<SystemDialogs>();
}
