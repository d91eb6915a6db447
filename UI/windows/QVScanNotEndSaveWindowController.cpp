/*
 * Builds the dialog shown after a recovery the user stopped, with a message, a folder link and an
 * OK button. changeRecoveryFilesPoint and setOutcome both store the message in m_str and the
 * folder in m_savePtahStr, then call setup, which copies them to the labels. A click on the folder
 * label passes through eventFilter to jumpToSavePath and on to m_opener.
 */
#include "windows/QVScanNotEndSaveWindowController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "controls/Localization.h"
#include "windows/QVOpenAsUser.h"
#include "windows/QVScanEndSaveWindowController.h"

QVScanNotEndSaveWindowController::QVScanNotEndSaveWindowController(QWidget* parent, Opener opener)
    : QDialog(parent), m_opener(std::move(opener))
{
    if (!m_opener) m_opener = [](const QString& target) { OpenAsInvokingUser(target); };
    setObjectName(QStringLiteral("QVScanNotEndSaveWindowController"));
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(LocalizedString(QStringLiteral("WINDOW_TOP_TITLE")));
    setFixedWidth(520);
    setMinimumHeight(200);
    setStyleSheet(QStringLiteral("QDialog { background: #ffffff; }"));
    auto* layout = new QVBoxLayout(this);
    showRecoveryNoteLabel = new QLabel(this);
    showRecoveryNoteLabel->setObjectName(QStringLiteral("showRecoveryNoteLabel"));
    showRecoveryNoteLabel->setTextFormat(Qt::PlainText);
    showRecoveryNoteLabel->setWordWrap(true);
    QFont font = showRecoveryNoteLabel->font();
    font.setPointSize(13);
    showRecoveryNoteLabel->setFont(font);
    savePathLabel = new QLabel(this);
    savePathLabel->setObjectName(QStringLiteral("savePathLabel"));
    savePathLabel->setTextFormat(Qt::PlainText);
    // The label gives no click signal of its own; eventFilter turns a mouse release on it into
    // one.
    savePathLabel->installEventFilter(this);
    okButton = new QPushButton(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_STOP_BUTTON")), this);
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setDefault(true);
    layout->addWidget(showRecoveryNoteLabel);
    layout->addWidget(savePathLabel);
    m_listLayout = new QVBoxLayout;
    layout->addLayout(m_listLayout);
    layout->addStretch();
    layout->addWidget(okButton, 0, Qt::AlignRight);
    connect(okButton, &QPushButton::clicked, this, [this] { okButtonAction(); });
    // Both strings are still empty here, so this call changes nothing; the labels fill with the
    // first message and folder.
    setup();
}

void QVScanNotEndSaveWindowController::changeRecoveryFilesPoint(uint64_t files, const QString& savePath)
{
    // The count goes in whole: a format of the resources never receives a C vararg.
    m_str =
        LocalizedString(QStringLiteral("PAGE_FOUR_RECOVER_NOTEND_NODE")).arg(static_cast<qulonglong>(files));
    m_savePtahStr = savePath;
    setup();
}

void QVScanNotEndSaveWindowController::setOutcome(const RecoveryOutcome& outcome, const QString& savePath)
{
    QString format = LocalizedString(QStringLiteral("PAGE_FOUR_RECOVER_NOTEND_COUNT"));
    // Without a marker the sentence would have no place in the format, so it is then shown alone.
    if (!format.contains(QLatin1String("%1"))) format = QStringLiteral("%1");
    m_str = format.arg(RecoveryOutcomeSentence(outcome));
    // The link prefers the folder that holds the copies and falls back to the chosen destination.
    m_savePtahStr = outcome.folder.isEmpty() ? savePath : outcome.folder;
    setup();
    AddIncompleteFilesList(this, m_listLayout, outcome.incompleteFiles);
    // Has to follow setup and the list, since the height is taken from what the layout then holds.
    setFixedHeight(sizeHint().height());
}

void QVScanNotEndSaveWindowController::setup()
{
    // Message and link appear together or not at all: if either is empty, both labels keep what
    // they showed before.
    if (m_savePtahStr.isEmpty() || m_str.isEmpty()) return;
    StyleSavePathLink(savePathLabel, m_savePtahStr);
    showRecoveryNoteLabel->setText(m_str);
}

void QVScanNotEndSaveWindowController::okButtonAction()
{
    done(1);
}

void QVScanNotEndSaveWindowController::closeWindow()
{
    done(0);
}

void QVScanNotEndSaveWindowController::jumpToSavePath()
{
    // Uses the stored path, not the label's text, and does nothing before a folder is known.
    if (!m_savePtahStr.isEmpty()) m_opener(m_savePtahStr);
}

bool QVScanNotEndSaveWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == savePathLabel && event->type() == QEvent::MouseButtonRelease) {
        jumpToSavePath();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
