/*
 * Shows a running recovery in one dialog with four exchangeable views: progress, stop
 * confirmation, disk full and silent device. Each kDoRecovery notification makes
 * recoveryNotification read the counts, the code and the file name from m_source, ask m_silence
 * about the device and choose the view. The buttons change the view or end the dialog and report
 * to the delegate through Tell, where 1 toggles the pause and 2 stops the recovery. Because 1 is a
 * toggle, the calls must stay paired: the click that pauses sends one, the click that goes on
 * sends the next. m_view holds the current view and decides what closing the window does.
 */
#include "windows/QVShowScanProgressWindowController.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "controller/QVUIController.h"
#include "controls/Localization.h"
#include "controls/NSHoverableButton.h"
#include "ops/QVPublicUtilities.h"
#include "qt/QVUINotifier.h"
#include "windows/QVShowScanProgressWindowControllerDelegate.h"

namespace {

QLabel* PlainLabel(QWidget* parent, const QString& name, const QString& text, int pointSize, bool bold)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // File names come from the disk: never rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

// The 110 by 30 is a minimum, so a longer translated title can still widen the button.
NSHoverableButton* Button(QWidget* parent, const QString& name, const QString& title, const char* colour)
{
    auto* button = new NSHoverableButton(parent);
    button->setObjectName(name);
    button->setTitle(title, QString::fromLatin1(colour), 13);
    button->setMinimumSize(110, 30);
    button->setEnabled(true);
    return button;
}

}  // namespace

QString DeviceSilenceSentence(int64_t since, uint64_t bytes)
{
    // The time is given in seconds since the epoch and shown in local time without a leading zero
    // in the hour, for example "9:05" or "14:05".
    const QString clock = QDateTime::fromSecsSinceEpoch(since).toLocalTime().toString(QStringLiteral("h:mm"));
    const QString size =
        QString::fromStdString(QVPublicUtilities::longlongConvertVolSpace(static_cast<int64_t>(bytes)));
    QString format = LocalizedString(QStringLiteral("PAGE_FOUR_DEVICE_SILENT"));
    // Both markers are needed. If a translation lacks one, the plain form is used, which gives the
    // time followed by the size in brackets.
    if (!format.contains(QLatin1String("%1")) || !format.contains(QLatin1String("%2")))
        format = QStringLiteral("%1 (%2)");
    // The two-argument arg replaces both markers in one pass, so a percent sign inside the first
    // value is not taken for a marker.
    return format.arg(clock, size);
}

QVShowScanProgressWindowController::QVShowScanProgressWindowController(QWidget* parent, ProgressSource source)
    : QDialog(parent), m_source(std::move(source))
{
    if (!m_source) m_source = &QVUIController::GetRecoveryProgressTotal;
    // Turns the bridge's integer answer into a bool. The callers test m_silence before using it,
    // so an empty function counts as a device that answers.
    m_silence = [](int64_t* since, uint64_t* bytes) {
        return QVUIController::GetRecoveryDeviceSilence(since, bytes) != 0;
    };
    setObjectName(QStringLiteral("QVShowScanProgressWindowController"));
    setWindowModality(Qt::ApplicationModal);
    setFixedSize(520, 220);
    setStyleSheet(QStringLiteral("QDialog { background: #ffffff; }"));
    auto* layout = new QVBoxLayout(this);

    recoveryProgressView = new QWidget(this);
    recoveryProgressView->setObjectName(QStringLiteral("recoveryProgressView"));
    auto* progressLayout = new QVBoxLayout(recoveryProgressView);
    titleLabel = PlainLabel(recoveryProgressView, QStringLiteral("titleLabel"),
                            LocalizedString(QStringLiteral("PAGE_FOUR_RECOVER_PROGRESS_TITLE")), 14, true);
    progressBar = new QProgressBar(recoveryProgressView);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setTextVisible(false);
    progressBar->setStyleSheet(
        QStringLiteral("QProgressBar { border: 1px solid #d5dbe8; border-radius: 4px; "
                       "background: #eef1f8; height: 10px; } "
                       "QProgressBar::chunk { background: #07d19a; border-radius: 4px; }"));
    scanningFileName =
        PlainLabel(recoveryProgressView, QStringLiteral("scanningFileName"), QString(), 11, false);
    // Undoes the wrapping PlainLabel turns on: a long file name stays on one line and does not
    // push the stop button down in the fixed window.
    scanningFileName->setWordWrap(false);
    stopButton =
        Button(recoveryProgressView, QStringLiteral("stopButton"),
               LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_STOP_BUTTON_TITLE")), "#ff6848");
    progressLayout->addWidget(titleLabel);
    progressLayout->addWidget(progressBar);
    progressLayout->addWidget(scanningFileName);
    progressLayout->addWidget(stopButton, 0, Qt::AlignRight);

    warningView = new QWidget(this);
    warningView->setObjectName(QStringLiteral("warningView"));
    auto* warningLayout = new QVBoxLayout(warningView);
    warningTitle = PlainLabel(warningView, QStringLiteral("warningTitle"),
                              LocalizedString(QStringLiteral("PAGE_FOUR_RECOVERY_STOP_TITLE")), 14, true);
    warningNode = PlainLabel(warningView, QStringLiteral("warningNode"),
                             LocalizedString(QStringLiteral("PAGE_FOUR_RECOVERY_STOP_NODE")), 11, false);
    yesButton = Button(warningView, QStringLiteral("yesButton"),
                       LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_STOP_YES_BUTTON")), "#ff6848");
    noButton = Button(warningView, QStringLiteral("noButton"),
                      LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_STOP_NO_BUTTON")), "#4a5469");
    auto* warningButtons = new QHBoxLayout;
    warningButtons->addStretch();
    warningButtons->addWidget(noButton);
    warningButtons->addWidget(yesButton);
    warningLayout->addWidget(warningTitle);
    warningLayout->addWidget(warningNode);
    warningLayout->addLayout(warningButtons);

    // Continue and Cancel live in a view of their own, so the disk-full question can come up over
    // any other view, even over an open stop confirmation.
    noMemoryView = new QWidget(this);
    noMemoryView->setObjectName(QStringLiteral("noMemoryView"));
    auto* spaceLayout = new QVBoxLayout(noMemoryView);
    noMemoryTitle =
        PlainLabel(noMemoryView, QStringLiteral("noMemoryTitle"),
                   LocalizedString(QStringLiteral("PAGE_FOUR_RECOVERY_NO_SPACE_TITLE")), 14, true);
    noMemoryNode = PlainLabel(noMemoryView, QStringLiteral("noMemoryNode"),
                              LocalizedString(QStringLiteral("PAGE_FOUR_RECOVERY_NO_SPACE_NODE")), 11, false);
    noMemoryContinueButton =
        Button(noMemoryView, QStringLiteral("noMemoryContinueButton"),
               LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_NO_SPACE_YES_BUTTON")), "#07d19a");
    noMemoryCancelButton =
        Button(noMemoryView, QStringLiteral("noMemoryCancelButton"),
               LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_NO_SPACE_NO_BUTTON")), "#ff6848");
    auto* spaceButtons = new QHBoxLayout;
    spaceButtons->addStretch();
    spaceButtons->addWidget(noMemoryCancelButton);
    spaceButtons->addWidget(noMemoryContinueButton);
    spaceLayout->addWidget(noMemoryTitle);
    spaceLayout->addWidget(noMemoryNode);
    spaceLayout->addLayout(spaceButtons);

    // The title stays empty until a silence is reported; its sentence needs the time and the size,
    // which are known only then.
    silentView = new QWidget(this);
    silentView->setObjectName(QStringLiteral("silentView"));
    auto* silentLayout = new QVBoxLayout(silentView);
    silentTitle = PlainLabel(silentView, QStringLiteral("silentTitle"), QString(), 14, true);
    silentGoOnButton =
        Button(silentView, QStringLiteral("silentGoOnButton"),
               LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_STOP_NO_BUTTON")), "#07d19a");
    silentStopButton =
        Button(silentView, QStringLiteral("silentStopButton"),
               LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_STOP_YES_BUTTON")), "#ff6848");
    auto* silentButtons = new QHBoxLayout;
    silentButtons->addStretch();
    silentButtons->addWidget(silentStopButton);
    silentButtons->addWidget(silentGoOnButton);
    silentLayout->addWidget(silentTitle);
    silentLayout->addStretch();
    silentLayout->addLayout(silentButtons);

    layout->addWidget(recoveryProgressView);
    layout->addWidget(warningView);
    layout->addWidget(noMemoryView);
    layout->addWidget(silentView);
    setWindowTitle(LocalizedString(QStringLiteral("WINDOW_TOP_TITLE")));

    connect(stopButton, &QPushButton::clicked, this, [this] { stopProgressButtonAction(); });
    connect(noButton, &QPushButton::clicked, this, [this] { noButtonAction(); });
    connect(yesButton, &QPushButton::clicked, this, [this] { yesButtonAction(); });
    connect(noMemoryContinueButton, &QPushButton::clicked, this, [this] { continueButtonAction(); });
    connect(noMemoryCancelButton, &QPushButton::clicked, this, [this] { cancelButtonAction(); });
    connect(silentGoOnButton, &QPushButton::clicked, this, [this] { silentGoOnButtonAction(); });
    connect(silentStopButton, &QPushButton::clicked, this, [this] { silentStopButtonAction(); });
    // Registered before any modal session starts; the connection ends with the window.
    connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, this,
            [this](const QString& key) { recoveryNotification(key); });
    // Show touches all four containers, so it has to come after they are made. It leaves only the
    // progress view visible when the window opens.
    Show(View::kProgress);
}

QVShowScanProgressWindowController::~QVShowScanProgressWindowController() = default;

double QVShowScanProgressWindowController::Percent(uint64_t total, uint64_t current)
{
    // Nothing done or an unknown total counts as 0 percent, which also avoids a division by zero.
    // 50 of 200 gives 25; a current above the total gives more than 100 and is cut in
    // changeProgressValue.
    if (total == 0 || current == 0) return 0.0;
    return static_cast<double>(current) * 100.0 / static_cast<double>(total);
}

void QVShowScanProgressWindowController::recoveryNotification(const QString& key)
{
    // The notifier carries the keys of the whole application; the others are ignored here.
    if (key != NotificationKeys::kDoRecovery) return;
    uint64_t total = 0, current = 0;
    int64_t code = 0;
    QString name = m_source(&total, &current, &code);
    // The bridge always answers a name ("" between two files), so the label always follows it.
    if (name.isNull()) name = QLatin1String("");
    // A code above 0 means the disk is full. The bar and the file name are left as they were, and
    // the silence is not asked for; a code of 0 or below counts as normal progress.
    if (code > 0) {
        setNoMemoryViewHidden();
        return;
    }
    changeProgressValue(Percent(total, current), name);
    // Paused because the disk stopped answering: said until the recovery goes on (or stops).
    int64_t since = 0;
    uint64_t bytes = 0;
    // This replaces whatever view is showing, the stop confirmation included, and renews the
    // sentence with each notification while the silence lasts.
    if (m_silence && m_silence(&since, &bytes)) {
        silentTitle->setText(DeviceSilenceSentence(since, bytes));
        Show(View::kDeviceSilent);
    } else if (m_view == View::kDeviceSilent) {
        Show(View::kProgress);
    }
}

void QVShowScanProgressWindowController::changeProgressValue(double percent, const QString& fileName)
{
    // Keeps the value as given; only the bar gets the limited one.
    m_percent = percent;
    // The bar ignores values out of its range: keep it inside.
    const double clamped = std::clamp(std::isfinite(percent) ? percent : 0.0, 0.0, 100.0);
    progressBar->setValue(static_cast<int>(clamped));
    if (!fileName.isNull()) scanningFileName->setText(fileName);
}

// Sets m_view and the visibility together; changing one without the other would make reject() and
// recoveryNotification act on the wrong view. It tells the delegate nothing, so a caller that
// pauses or goes on must also call Tell.
void QVShowScanProgressWindowController::Show(View view)
{
    m_view = view;
    recoveryProgressView->setVisible(view == View::kProgress);
    warningView->setVisible(view == View::kStopConfirmation);
    noMemoryView->setVisible(view == View::kOutOfSpace);
    silentView->setVisible(view == View::kDeviceSilent);
}

void QVShowScanProgressWindowController::Tell(int32_t code)
{
    // Without a delegate the views still change, but nothing is paused or stopped.
    if (m_delegate) m_delegate->fileRecoveryDidPauseOrStop(code);
}

// Despite its name this brings the disk-full view up. It sends no Tell, because Continue sends the
// toggle that lets the recovery go on, and a second one would cancel it.
void QVShowScanProgressWindowController::setNoMemoryViewHidden()
{
    // Once the disk was full, the stop confirmation shows its heading and buttons only.
    warningNode->setVisible(false);
    // The mark stays on the label for the life of the window, and stopProgressButtonAction reads
    // it on later clicks.
    warningNode->setProperty("hiddenForGood", true);
    Show(View::kOutOfSpace);
}

void QVShowScanProgressWindowController::stopProgressButtonAction()
{
    // Paused already because the disk stopped answering (said a moment after the click): the pause
    // toggle would let it go on; the view of the silence offers Stop itself.
    int64_t since = 0;
    uint64_t bytes = 0;
    // Asks the bridge directly instead of trusting m_view, which changes only with the next
    // notification. The early return leaves the toggle unsent.
    if (m_silence && m_silence(&since, &bytes)) {
        silentTitle->setText(DeviceSilenceSentence(since, bytes));
        Show(View::kDeviceSilent);
        return;
    }
    // The view changes before the delegate is told, so a notification set off by the pause already
    // finds the confirmation as the current view.
    Show(View::kStopConfirmation);
    if (warningNode->property("hiddenForGood").toBool()) warningNode->setVisible(false);
    Tell(1);
}

void QVShowScanProgressWindowController::noButtonAction()
{
    Show(View::kProgress);
    // The second toggle of the pair: the stop button paused the recovery with the first, and this
    // one lets it go on.
    Tell(1);
}

void QVShowScanProgressWindowController::yesButtonAction()
{
    // The dialog is hidden before the delegate hears of the stop, so a window the delegate opens
    // does not meet this modal one. Under exec() the caller goes on only after Tell has returned.
    done(1);
    Tell(2);
}

void QVShowScanProgressWindowController::continueButtonAction()
{
    // The progress view returns at once; if the disk is still full, the next notification with a
    // code above 0 brings the question back.
    Show(View::kProgress);
    Tell(1);
}

void QVShowScanProgressWindowController::cancelButtonAction()
{
    // The result 0 tells a recovery given up on a full disk from one the user stopped, which ends
    // with 1.
    done(0);
    Tell(2);
}

void QVShowScanProgressWindowController::silentGoOnButtonAction()
{
    // Goes back to the progress view without waiting for the device. If it is still silent, the
    // next notification shows the silent view again.
    Show(View::kProgress);
    Tell(1);
}

void QVShowScanProgressWindowController::silentStopButtonAction()
{
    // Stops without the confirmation view, as the silent view has already asked; the result is the
    // same 1 as after a confirmed stop.
    done(1);
    Tell(2);
}

void QVShowScanProgressWindowController::reject()
{
    // Escape and the title bar's close button never close the window directly. From the progress
    // view they act as the stop button; in the other views they do nothing, so the user has to
    // choose one of the buttons, which end the dialog through done().
    if (m_view == View::kProgress) stopProgressButtonAction();
}
