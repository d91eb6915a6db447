/*
 * Follows the saving or loading of a scan result through notifications and ends the dialog shortly
 * after the operation does. A notification with the key m_strPostName makes the window ask
 * m_source for the counts and move the bar. The finish key leads to ProgressFinish, which keeps
 * the outcome and starts a timer; onTimer then shows the alert after a failure, ends the dialog
 * and announces a good load. m_bFinish, m_bSuccess and m_timer carry the state between these
 * steps, so onTimer has an effect only after ProgressFinish.
 */
#include "windows/QVProgressWindow.h"

#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "controller/QVUIController.h"
#include "controls/Localization.h"
#include "controls/NamedImage.h"
#include "controls/PlatformAlert.h"
#include "qt/QVUINotifier.h"

namespace {

void BridgeProgress(uint64_t* total, uint64_t* current, int64_t* code, bool save)
{
    QVUIController::GetSaveorRestoreProgress(total, current, code, save ? 1 : 0);
}

void ApplicationFailureAlert(QWidget*)
{
    PlatformAlert alert;
    alert.setMessageText(QString());
    alert.setInformativeText(LocalizedString(QStringLiteral("READ_RSF_FAILED")));
    alert.setIcon(NamedImage(QStringLiteral("warning")));
    alert.addButtonWithTitle(
        LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_NO_COMPETENCE_YES_BUTTON")));
    alert.runModal();
}

}  // namespace

QVProgressWindow::QVProgressWindow(const QString& strPostName, bool bSave, QWidget* parent,
                                   ProgressSource source, FailureAlert alert)
    : QDialog(parent),
      m_strPostName(strPostName),
      m_bSave(bSave),
      m_source(std::move(source)),
      m_alert(std::move(alert))
{
    // Empty functions are replaced here, so the later calls need no test: calling an empty
    // std::function throws.
    if (!m_source) m_source = &BridgeProgress;
    if (!m_alert) m_alert = &ApplicationFailureAlert;
    setObjectName(QStringLiteral("QVProgressWindow"));
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(480, 170);
    setStyleSheet(QStringLiteral("QDialog { background: #ffffff; }"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    titleBarView = new QWidget(this);
    titleBarView->setObjectName(QStringLiteral("titleBarView"));
    titleBarView->setFixedHeight(24);
    // The title in the title-bar area: 17 high, 3 from its bottom edge, centred.
    aTitleLabel = new QLabel(LocalizedString(QStringLiteral("WINDOW_TOP_TITLE")), titleBarView);
    aTitleLabel->setObjectName(QStringLiteral("aTitleLabel"));
    aTitleLabel->setTextFormat(Qt::PlainText);
    aTitleLabel->setAlignment(Qt::AlignCenter);
    QFont titleFont = aTitleLabel->font();
    titleFont.setPointSize(13);
    aTitleLabel->setFont(titleFont);
    QPalette palette = aTitleLabel->palette();
    palette.setColor(QPalette::WindowText, QColor(80, 84, 102));
    aTitleLabel->setPalette(palette);
    // titleBarView has no layout, so the label is placed by hand: its top is 24 - 3 - 17 = 4, and
    // width() is already the 480 fixed above.
    aTitleLabel->setGeometry(0, 24 - 3 - 17, width(), 17);

    title = new QLabel(
        LocalizedString(m_bSave ? QStringLiteral("SAVE_SCAN_RESULT") : QStringLiteral("LOAD_SCAN_RESULT")),
        this);
    title->setObjectName(QStringLiteral("title"));
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setPointSize(14);
    bold.setBold(true);
    title->setFont(bold);
    Description = new QLabel(
        LocalizedString(m_bSave ? QStringLiteral("SAVE_RESULT_WAIT") : QStringLiteral("LOAD_RESULT_WAIT")),
        this);
    Description->setObjectName(QStringLiteral("Description"));
    Description->setTextFormat(Qt::PlainText);
    Description->setWordWrap(true);
    progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("progress"));
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setTextVisible(false);
    progress->setStyleSheet(
        QStringLiteral("QProgressBar { border: 1px solid #d5dbe8; border-radius: 4px; "
                       "background: #eef1f8; height: 10px; } "
                       "QProgressBar::chunk { background: #07d19a; border-radius: 4px; }"));
    layout->addWidget(titleBarView);
    auto* body = new QVBoxLayout;
    body->setContentsMargins(20, 4, 20, 0);
    body->addWidget(title);
    body->addWidget(Description);
    body->addWidget(progress);
    layout->addLayout(body);
    setWindowTitle(aTitleLabel->text());

    // With the window as context object the connection ends with it. onTimer clears m_listening
    // before the alert, so a notification that arrives while the alert is open can't start a new
    // timer.
    connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, this, [this](const QString& key) {
        if (!m_listening) return;
        if (key == m_strPostName) changeProgressValue();
        if (key == NotificationKeys::kQueryProgressFinish) ProgressFinish();
    });
}

void QVProgressWindow::setFinishDelayMs(int ms)
{
    // A negative delay counts as 0. ProgressFinish reads the value when it starts the timer, so a
    // timer already running keeps its old delay.
    m_delayMs = std::max(0, ms);
}

double QVProgressWindow::Percent(uint64_t total, uint64_t current)
{
    // 50 of 200 gives 25. Converting before the multiplication keeps large counts from overflowing
    // 64 bits.
    return static_cast<double>(current) * 100.0 / static_cast<double>(total == 0 ? 1 : total);
}

void QVProgressWindow::changeProgressValue()
{
    uint64_t total = 0, current = 0;
    int64_t code = 0;
    m_source(&total, &current, &code, m_bSave);
    const double percent = Percent(total, current);
    // After 40, a reading of 35 leaves the bar where it is. The cast drops the fraction, so 99.7
    // shows as 99.
    if (percent > m_shown) {
        m_shown = percent;
        progress->setValue(static_cast<int>(std::min(percent, 100.0)));
    }
}

void QVProgressWindow::ProgressFinish()
{
    uint64_t total = 0, current = 0;
    int64_t code = 0;
    m_source(&total, &current, &code, m_bSave);
    m_bFinish = true;
    m_bSuccess = code == 0;
    // A repeated announcement restarts the delay; two live timers would both call onTimer.
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
    }
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &QVProgressWindow::onTimer);
    m_timer->start(m_delayMs);
}

void QVProgressWindow::onTimer()
{
    if (!m_bFinish) return;
    if (m_timer) {
        // A QTimer repeats until stopped, and the alert below waits for the user, so it could fire
        // again meanwhile.
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    m_listening = false;
    if (!m_bSuccess) m_alert(this);
    done(1);
    // The announcement follows done(), so this modal window is already hidden when the details are
    // asked for. A save or a failed load announces nothing.
    if (!m_bSave && m_bSuccess) {
        emit showDetailWindow();
        QVUINotifier::NotifyMainThread(NotificationKeys::kShowDetailWindow);
    }
}

void QVProgressWindow::closeWindow()
{
    // Escape and the title bar's close button arrive here too, through reject(). The block lifts
    // by itself once ProgressFinish has set m_bFinish.
    if (m_closeBlocked && !m_bFinish) return;
    if (m_timer) {
        m_timer->stop();
        m_timer->deleteLater();
        m_timer = nullptr;
    }
    done(0);
}
