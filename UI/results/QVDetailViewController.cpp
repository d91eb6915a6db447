// The result browser page: its widgets, the look of each scan state, a scan from its start to its end,
// pause, stop and the deep scan, and the empty page's file-type link.
#include "results/QVDetailViewController.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "controller/QVUIController.h"
#include "controls/CustomOutlineView.h"
#include "controls/CustomSplitView.h"
#include "controls/CustomTableView.h"
#include "controls/ElidedLabel.h"
#include "controls/Localization.h"
#include "controls/NSCustomAlert.h"
#include "controls/NamedImage.h"
#include "controls/PlatformAlert.h"
#include "controls/ProgressIndicatorColors.h"
#include "ops/QVPublicUtilities.h"
#include "qt/QVUINotifier.h"
#include "results/QVDeepScanViewController.h"
#include "results/QVDetailViewControllerDelegate.h"
#include "results/QVFileListModel.h"
#include "results/QVResultBridge.h"
#include "results/QVResultImages.h"
#include "results/QVResultTreeModel.h"
#include "results/QVSegmentedControl.h"
#include "results/QVSelectTypeWindowController.h"
#include "windows/QVShowScanProgressWindowController.h"

namespace {

// How often a deep scan asked for while the scan stopped before winds down looks for that one's end.
constexpr int kDeepScanRetryMs = 100;

const QString kHint = QStringLiteral(
    "To recover files from an external drive or a memory card, connect it to this computer and choose it in "
    "the list on the left. To scan faster, click here and choose only the file types you are looking for.");
const QString kNotFound = QStringLiteral(
    "If some lost files are not found, click \"Deep Scan\" in the lower left corner of the window to search "
    "every sector of the disk.");

QString Format(const char* key, const QString& argument)
{
    QString format = LocalizedString(QString::fromLatin1(key));
    if (!format.contains(QLatin1String("%1"))) format = QStringLiteral("%1");
    return format.arg(argument);
}

// A time (seconds since the epoch) as the local clock shows it, "h:mm".
QString ClockText(int64_t seconds)
{
    return QDateTime::fromSecsSinceEpoch(seconds).toLocalTime().toString(QStringLiteral("h:mm"));
}

// "1 file", "12 files".
QString FilesCount(uint64_t count)
{
    if (count == 1) return LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_FILES_COUNT_ONE"));
    return Format("PAGE_FOUR_FILES_COUNT", QString::number(count));
}

// The engine's note about a scan that could not read all of its device, "unreadable: N of M sectors;
// first: a-b, c-d", as one sentence of how much could not be read, and the ranges for whoever asks.
struct UnreadableText {
    QString sentence;
    QString details;
};

UnreadableText DescribeUnreadable(const QString& note)
{
    UnreadableText out;
    static const QRegularExpression kCounts(QStringLiteral("^unreadable: (\\d+) of (\\d+) sectors"));
    const QRegularExpressionMatch counts = kCounts.match(note);
    bool ok = counts.hasMatch();
    const qulonglong bad = counts.captured(1).toULongLong(&ok);
    bool okTotal = false;
    const qulonglong total = counts.captured(2).toULongLong(&okTotal);
    if (!ok || !okTotal || total == 0 || bad == 0) {
        out.sentence = LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_UNREADABLE_PART"));
    } else {
        const double share = 100.0 * static_cast<double>(std::min(bad, total)) / static_cast<double>(total);
        const int percent = static_cast<int>(share + 0.5);
        out.sentence = percent < 1 ? LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_UNREADABLE_LITTLE"))
                                   : Format("PAGE_FOUR_UNREADABLE", QString::number(percent));
    }
    // Sectors that gave no answer within the read timeout, said apart within the same sentence.
    static const QRegularExpression kUnanswered(QStringLiteral("; (\\d+) did not answer in ([0-9.]+ s)"));
    const QRegularExpressionMatch unanswered = kUnanswered.match(note);
    if (unanswered.hasMatch()) {
        QString format = LocalizedString(QStringLiteral("PAGE_FOUR_UNREADABLE_UNANSWERED"));
        if (!format.contains(QLatin1String("%3"))) format = QStringLiteral("%1 (%2: %3)");
        out.sentence = format.arg(out.sentence, unanswered.captured(1), unanswered.captured(2));
    }
    QStringList ranges;
    const qsizetype first = note.indexOf(QLatin1String("first:"));
    if (first >= 0) {
        for (const QString& range : note.mid(first + 6).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const QString trimmed = range.trimmed();
            if (!trimmed.isEmpty()) ranges << trimmed;
        }
    }
    if (!ranges.isEmpty()) {
        out.details = Format("PAGE_FOUR_UNREADABLE_RANGES", ranges.join(QStringLiteral("\n")));
    } else {
        out.details = note;
    }
    return out;
}

// A question as a sheet on the page's window, answered 1000 for the first button, 1001 for the second.
void AskSheet(QWidget* page, const QString& message, const QString& info, const QStringList& buttons,
              std::function<void(qint64)> answer)
{
    auto* alert = new PlatformAlert();
    alert->setMessageText(message);
    alert->setInformativeText(info);
    alert->setIcon(NamedImage(QStringLiteral("warning")));
    for (const QString& title : buttons) alert->addButtonWithTitle(title);
    QPointer<QWidget> guard(page);
    alert->beginSheetModalForWindow(page->window(), [alert, guard, answer](qint64 code) {
        // The alert goes once its box has finished handling the click.
        QTimer::singleShot(0, [alert] { delete alert; });
        if (guard && answer) answer(code);
    });
}

// The alert owns its panel, which the sheet also made a child of the page's window: the panel leaves
// the window before the alert goes, so it is freed once.
void DropAlert(NSCustomAlert* alert)
{
    if (!alert) return;
    if (QWidget* panel = alert->window()) {
        panel->hide();
        panel->setParent(nullptr);
    }
    alert->deleteLater();
}

}  // namespace

QVResultBridge& QVResultBridge::Default()
{
    static QVResultBridge forwarder;
    return forwarder;
}

QVDetailViewController::QVDetailViewController(QWidget* parent)
    : QVDetailViewController(&QVResultBridge::Default(), parent)
{
}

QVDetailViewController::QVDetailViewController(QVResultBridge* bridge, QWidget* parent)
    : QWidget(parent), m_bridge(bridge ? bridge : &QVResultBridge::Default())
{
    setObjectName(QStringLiteral("QVDetailViewController"));
    m_clock = [] { return QDateTime::currentSecsSinceEpoch(); };
    // The bridge names the trees it builds for this page (the date roots) in the interface's words.
    QVUIController::SetLocalizer(
        [](const char* key) { return LocalizedStringOrKey(QString::fromUtf8(key)); });
    setupPage();
}

QVDetailViewController::~QVDetailViewController()
{
    // The notifier outlives the page; its connections to the page end with the page (QObject).
    delete m_selectTypeWindow.data();
    if (notFoundAlert) {
        NSCustomAlert* alert = notFoundAlert;
        notFoundAlert = nullptr;
        if (QWidget* panel = alert->window()) panel->setParent(nullptr);
        delete alert;
    }
}

qint64 QVDetailViewController::now() const
{
    return m_clock();
}

// --- set-up

void QVDetailViewController::setupPage()
{
    buildWidgets();
    // Interface loaded: categories, colours, texts, observers, tree-mode buttons.
    selectedTypes = {1, 2, 4, 8, 16, 32};
    setCustomColor(progressView, QColor(QStringLiteral("#07d19a")));
    progressView->setRange(0, 100);
    search->setQvDelegate(this);
    search->setEnabled(false);
    connectNotifications();
    pathButton->setText(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SELECT_TYPE_BUTTON_PATH")));
    typeButton->setText(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SELECT_TYPE_BUTTON_TYPE")));
    creatButton->setText(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SELECT_TYPE_BUTTON_CREATTIME")));
    modifyButton->setText(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SELECT_TYPE_BUTTON_MODIFYTIME")));
    timeButton->setText(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SELECT_TYPE_BUTTON_TIME")));
    applyModeButtonLooks(TreeMode::kPath);
    flowSelectedIndex = 0;
    publicItem = nullptr;
    nImageState = -1;
    // View loaded.
    isImport = 0;
    allDiskArr.clear();
    allTypeArr.clear();
    allCreateTimeArr.clear();
    allModifyTimeArr.clear();
    arrList.clear();
    photos.clear();
    isDeepScan = m_bridge->IsDeepScan();
    segment->setEnabled(isDeepScan == 0);
    setScanState(ScanState::kIdle);
    wireSearchPreviewRecovery();
}

static QPushButton* MakeButton(QWidget* parent, const char* name)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

static QLabel* MakeLabel(QWidget* parent, const char* name)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    return label;
}

static QLabel* MakeElidedLabel(QWidget* parent, const char* name)
{
    auto* label = new ElidedLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

static QWidget* MakeView(QWidget* parent, const char* name, const char* background = nullptr)
{
    auto* view = new QWidget(parent);
    view->setObjectName(QString::fromLatin1(name));
    if (background) {
        view->setAutoFillBackground(true);
        QPalette palette = view->palette();
        palette.setColor(QPalette::Window, QColor(QString::fromLatin1(background)));
        view->setPalette(palette);
    }
    return view;
}

void QVDetailViewController::buildWidgets()
{
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // The title-bar area: scanning indicator, remaining time, files found, bar, pause and stop.
    titleBarContainerView = MakeView(this, "titleBarContainerView", "#FFFFFF");
    auto* title = new QHBoxLayout(titleBarContainerView);
    title->setContentsMargins(12, 6, 12, 6);
    // As tall with the scanning indicator as without it: the page does not jump when a scan ends.
    titleBarContainerView->setMinimumHeight(20 + 6 + 6);
    scanningIndicatorView = MakeLabel(titleBarContainerView, "scanningIndicatorView");
    scanningIndicatorView->setFixedSize(20, 20);
    // The header's texts give up width rather than widen the window (a count, a note can be long).
    remainTimeLabel = MakeElidedLabel(titleBarContainerView, "remainTimeLabel");
    findFilesLabel = MakeElidedLabel(titleBarContainerView, "findFilesLabel");
    unreadableLabel = MakeElidedLabel(titleBarContainerView, "unreadableLabel");
    unreadableLabel->setStyleSheet(QStringLiteral("color: #c0392b;"));
    unreadableLabel->setCursor(Qt::WhatsThisCursor);
    progressView = new QProgressBar(titleBarContainerView);
    progressView->setObjectName(QStringLiteral("progressView"));
    progressView->setTextVisible(false);
    progressView->setFixedHeight(8);
    pauseButton = MakeButton(titleBarContainerView, "pauseButton");
    pauseButton->setFlat(true);
    stopButton = MakeButton(titleBarContainerView, "stopButton");
    stopButton->setFlat(true);
    stopButton->setIcon(ResultImage(QStringLiteral("stop_normal")));
    title->addWidget(scanningIndicatorView);
    title->addWidget(remainTimeLabel);
    title->addSpacing(16);
    title->addWidget(findFilesLabel);
    title->addSpacing(16);
    // A note shows beside the bar only while a scan is paused, the bar standing still: the note's
    // sentence takes most of the room.
    title->addWidget(unreadableLabel, 3);
    title->addWidget(progressView, 1);
    // Takes the bar's room when the bar is hidden, so the buttons stay at the right.
    title->addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    title->addWidget(pauseButton);
    title->addWidget(stopButton);
    page->addWidget(titleBarContainerView);

    // The header: tree-mode tabs, list/preview switch, search field.
    headerContentView = MakeView(this, "headerContentView", "#FFFFFF");
    auto* header = new QHBoxLayout(headerContentView);
    header->setContentsMargins(12, 4, 12, 4);
    pathButton = MakeButton(headerContentView, "pathButton");
    typeButton = MakeButton(headerContentView, "typeButton");
    timeButton = MakeButton(headerContentView, "timeButton");
    for (QPushButton* tab : {pathButton, typeButton, timeButton}) {
        tab->setFlat(true);
        header->addWidget(tab);
    }
    header->addStretch(1);
    segment = new QVSegmentedControl(headerContentView);
    segment->setObjectName(QStringLiteral("segment"));
    header->addWidget(segment);
    search = new QVSearchField(headerContentView);
    search->setObjectName(QStringLiteral("search"));
    search->setFixedWidth(220);
    header->addWidget(search);
    page->addWidget(headerContentView);

    separatorView = MakeView(this, "separatorView", "#e9eefb");
    separatorView->setFixedHeight(1);
    page->addWidget(separatorView);

    // The empty page of the idle state.
    emptyContentView = MakeView(this, "emptyContentView", "#FFFFFF");
    auto* empty = new QVBoxLayout(emptyContentView);
    empty->addStretch(1);
    emptyView = MakeLabel(emptyContentView, "emptyView");
    emptyView->setAlignment(Qt::AlignCenter);
    emptyView->setPixmap(ThemedPixmap(QStringLiteral("drive-harddisk"), 64));
    empty->addWidget(emptyView);
    emptyLabel = new QTextBrowser(emptyContentView);
    emptyLabel->setObjectName(QStringLiteral("emptyLabel"));
    emptyLabel->setOpenLinks(false);
    emptyLabel->setOpenExternalLinks(false);
    emptyLabel->setFrameShape(QFrame::NoFrame);
    emptyLabel->setFixedSize(620, 110);
    emptyLabel->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    {
        // A fixed text of the application: the one place where the page writes markup.
        QString text = kHint.toHtmlEscaped();
        text.replace(
            QStringLiteral("click here"),
            QStringLiteral("<a href=\"kestrova:select-types\" style=\"color:#ff6848;\">click here</a>"));
        emptyLabel->setHtml(QStringLiteral("<div align=\"center\" style=\"color:#4a5469; font-size:16px; "
                                           "line-height:150%;\">%1</div>")
                                .arg(text));
    }
    connect(emptyLabel, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { textViewClickedOnLink(url); });
    empty->addWidget(emptyLabel, 0, Qt::AlignHCenter);
    empty->addStretch(2);
    page->addWidget(emptyContentView, 1);

    // The split view: trees on the left, the file pane on the right.
    m_splitView = new CustomSplitView(Qt::Horizontal, this);
    m_splitView->setObjectName(QStringLiteral("splitView"));
    m_splitView->setChildrenCollapsible(false);
    auto* treePane = new QWidget(m_splitView);
    treePane->setMinimumWidth(224);
    treePane->setMaximumWidth(400);
    buildTreePane(treePane);
    auto* filePane = new QWidget(m_splitView);
    buildFilePane(filePane);
    m_splitView->addWidget(treePane);
    m_splitView->addWidget(filePane);
    m_splitView->setStretchFactor(1, 1);
    m_splitView->setSizes({260, 740});
    page->addWidget(m_splitView, 1);

    // The bottom bar: the summary line always; deep scan, tips and recovery when a scan has ended.
    bottomTooBar = MakeView(this, "bottomTooBar", "#FFFFFF");
    auto* bottom = new QHBoxLayout(bottomTooBar);
    bottom->setContentsMargins(12, 6, 12, 6);
    bottomStateSelectedView = MakeView(bottomTooBar, "bottomStateSelectedView", "#FFFFFF");
    auto* finished = new QHBoxLayout(bottomStateSelectedView);
    finished->setContentsMargins(0, 0, 0, 0);
    deepScanButton = MakeButton(bottomStateSelectedView, "deepScanButton");
    deepScanButton->setFlat(true);
    deepScanButton->setText(QStringLiteral("Deep Scan"));
    {
        QFont font = deepScanButton->font();
        font.setPointSize(14);
        font.setUnderline(true);
        deepScanButton->setFont(font);
        deepScanButton->setStyleSheet(QStringLiteral("QPushButton { color: #00cc94; border: none; }"));
    }
    tipsLabel = MakeElidedLabel(bottomStateSelectedView, "tipsLabel");
    tipsLabel->setText(LocalizedString(QStringLiteral("PAGE_FOUR_TIPS")));
    selectFilesLabel = MakeElidedLabel(bottomTooBar, "selectFilesLabel");
    recoveryButton = MakeButton(bottomStateSelectedView, "recoveryButton");
    recoveryButton->setText(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_BUTTON")));
    recoveryButton->setEnabled(false);
    finished->addWidget(deepScanButton);
    finished->addWidget(tipsLabel);
    finished->addStretch(1);
    finished->addWidget(recoveryButton);
    bottom->addWidget(selectFilesLabel);
    bottom->addWidget(bottomStateSelectedView, 1);
    page->addWidget(bottomTooBar);

    // The scanning indicator: a turning arrow while a scan runs.
    m_indicatorAnimation = new QVariantAnimation(this);
    m_indicatorAnimation->setStartValue(0.0);
    m_indicatorAnimation->setEndValue(360.0);
    m_indicatorAnimation->setDuration(1200);
    m_indicatorAnimation->setLoopCount(-1);
    connect(m_indicatorAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant& angle) {
        const QPixmap base = style()->standardIcon(QStyle::SP_BrowserReload).pixmap(20, 20);
        scanningIndicatorView->setPixmap(
            base.transformed(QTransform().rotate(angle.toDouble()), Qt::SmoothTransformation)
                .copy(0, 0, 20, 20));
    });
    scanningIndicatorView->setPixmap(style()->standardIcon(QStyle::SP_BrowserReload).pixmap(20, 20));

    connect(pauseButton, &QPushButton::clicked, this, [this] { pauseButtonClick(); });
    connect(stopButton, &QPushButton::clicked, this, [this] { stopButtonClick(); });
    connect(deepScanButton, &QPushButton::clicked, this, [this] { deepSrcanButtonAction(); });
    connect(pathButton, &QPushButton::clicked, this, [this] { pathButtonClick(); });
    connect(typeButton, &QPushButton::clicked, this, [this] { typeButtonClick(); });
    connect(timeButton, &QPushButton::clicked, this, [this] { timeButtonClick(); });
    connect(creatButton, &QPushButton::clicked, this, [this] { timeButtonClick(); });
    connect(modifyButton, &QPushButton::clicked, this, [this] { modifyTimeButtonClick(); });
    // The list/preview switch: the preview's own file handles segmentClicked.
    // The recovery button: the recovery start's own file connects recoveryButton's clicked.
}

void QVDetailViewController::connectNotifications()
{
    QVUINotifier& notifier = QVUINotifier::Instance();
    connect(&notifier, &QVUINotifier::Notified, this, [this](const QString& key) { onNotification(key); });
}

void QVDetailViewController::onNotification(const QString& key)
{
    if (key == NotificationKeys::kNormalScanValue) {
        DataInitFinished();
    } else if (key == NotificationKeys::kRefreshAttachDevice) {
        RefreshDevice();
    } else if (key == NotificationKeys::kRefreshDetachDevice) {
        // A removal posted without its medium's key matches nothing; the monitor hands the key over
        // with refreshDeviceNotification.
        if (m_detachObserved) refreshDeviceNotification(QString());
    } else if (key == NotificationKeys::kRefreshTableView) {
        refreshTableView();
    }
    // Search and recovery notifications: their own files listen to them.
}

// --- scan states

void QVDetailViewController::setIndicatorAnimating(bool animating)
{
    if (animating) {
        if (m_indicatorAnimation->state() != QAbstractAnimation::Running) m_indicatorAnimation->start();
    } else {
        m_indicatorAnimation->stop();
    }
}

void QVDetailViewController::setScanState(ScanState state)
{
    m_scanState = state;
    emptyContentView->setVisible(false);
    bottomStateSelectedView->setVisible(false);
    progressView->setVisible(true);
    // Idle, no scan's figures or controls are shown: there is nothing they would be about. Once a
    // scan has ended, nothing can be paused or stopped and the header says how it ended instead.
    const bool running = state == ScanState::kScanning || state == ScanState::kPaused;
    for (QWidget* scanPart : std::initializer_list<QWidget*>{findFilesLabel, pauseButton, stopButton})
        scanPart->setVisible(running);
    scanningIndicatorView->setVisible(running);
    remainTimeLabel->setVisible(state != ScanState::kIdle);
    search->setEnabled(false);
    m_splitView->setVisible(true);
    switch (state) {
        case ScanState::kIdle:
            // Nothing runs: no bar (an empty bar reads as a scan that has not moved).
            emptyContentView->setVisible(true);
            progressView->setVisible(false);
            m_splitView->setVisible(false);
            setIndicatorAnimating(false);
            remainTimeLabel->setText(Format("PAGE_FOUR_REMAININGTIME", QStringLiteral("-:-:-")));
            findFilesLabel->setText(Format("PAGE_FOUR_FILESFOUND", QStringLiteral("0")));
            progressView->setValue(0);
            break;
        case ScanState::kScanning:
            setIndicatorAnimating(true);
            pauseButton->setIcon(ResultImage(QStringLiteral("pause_normal")));
            pauseButton->setProperty("imageName", QStringLiteral("pause_normal"));
            break;
        case ScanState::kPaused:
            search->setEnabled(true);
            setIndicatorAnimating(false);
            pauseButton->setIcon(ResultImage(QStringLiteral("play_normal")));
            pauseButton->setProperty("imageName", QStringLiteral("play_normal"));
            break;
        default:
            search->setEnabled(true);
            progressView->setVisible(false);
            setIndicatorAnimating(false);
            bottomStateSelectedView->setVisible(true);
            break;
    }
    showStateText();
    if (m_delegate) m_delegate->detailViewControllerScanStateDidUpdate(this, state);
}

void QVDetailViewController::showStateText()
{
    switch (m_scanState) {
        case ScanState::kIdle:
            unreadableLabel->setVisible(false);
            return;
        case ScanState::kScanning:
            remainTimeLabel->setText(Format("PAGE_FOUR_REMAININGTIME", m_lastRemaining));
            showFailingNote();
            return;
        case ScanState::kPaused:
            remainTimeLabel->setText(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_PAUSED")));
            showSilenceNote();
            return;
        default:
            break;
    }
    // Ended: while the bridge still winds the scan down its result is not built yet, and the files
    // found so far are the count; afterwards the result's own count.
    uint64_t count = 0;
    if (m_bridge->IsScanRunning()) {
        double percent = 0;
        m_bridge->GetScanProgress(&percent, &count);
    } else {
        uint64_t size = 0;
        m_bridge->GetScanFileSize(&size, &count);
    }
    remainTimeLabel->setText(
        Format(m_scanStopped ? "PAGE_FOUR_SCAN_STOPPED" : "PAGE_FOUR_SCAN_FINISHED", FilesCount(count)));
    showUnreadableNote();
}

void QVDetailViewController::showFailingNote()
{
    int64_t since = 0;
    auto* label = static_cast<ElidedLabel*>(unreadableLabel);
    label->setOwnToolTip(QString());
    if (m_bridge->GetScanDeviceFailure(&since) != 1 || since == 0) {
        unreadableLabel->clear();
        unreadableLabel->setVisible(false);
        return;
    }
    unreadableLabel->setText(Format("PAGE_FOUR_DEVICE_FAILING", ClockText(since)));
    unreadableLabel->setVisible(true);
}

QString QVDetailViewController::deviceFailureReason()
{
    int64_t since = 0;
    switch (m_bridge->GetScanDeviceFailure(&since)) {
        case 1:
            return since == 0 ? QString() : Format("PAGE_FOUR_END_FAILED", ClockText(since));
        case 2:
            return LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_END_UNREADABLE"));
        default:
            return {};
    }
}

void QVDetailViewController::showSilenceNote()
{
    int64_t since = 0;
    uint64_t bytes = 0;
    auto* label = static_cast<ElidedLabel*>(unreadableLabel);
    label->setOwnToolTip(QString());
    if (!m_bridge->GetScanDeviceSilence(&since, &bytes)) {
        unreadableLabel->clear();
        unreadableLabel->setVisible(false);
        return;
    }
    unreadableLabel->setText(DeviceSilenceSentence(since, bytes));
    unreadableLabel->setVisible(true);
}

void QVDetailViewController::showUnreadableNote()
{
    const QString note = m_scanState == ScanState::kFinished && !m_bridge->IsScanRunning()
                             ? m_bridge->GetScanUnreadableNote()
                             : QString();
    // Why the scan ended, when not simply by the user's Stop: said at once, while the scan winds down;
    // else why it found what it found, when its disk failed.
    QString reason = m_scanState == ScanState::kFinished ? m_endReason : QString();
    if (m_scanState == ScanState::kFinished && reason.isEmpty()) reason = deviceFailureReason();
    if (note.isEmpty() && reason.isEmpty()) {
        unreadableLabel->clear();
        static_cast<ElidedLabel*>(unreadableLabel)->setOwnToolTip(QString());
        unreadableLabel->setVisible(false);
        return;
    }
    const UnreadableText text = note.isEmpty() ? UnreadableText{} : DescribeUnreadable(note);
    QString sentence = reason;
    if (!text.sentence.isEmpty())
        sentence = reason.isEmpty() ? text.sentence : reason + QStringLiteral(" · ") + text.sentence;
    unreadableLabel->setText(sentence);
    static_cast<ElidedLabel*>(unreadableLabel)->setOwnToolTip(text.details);
    unreadableLabel->setVisible(true);
}

// --- a scan from start to end

void QVDetailViewController::beginScanDisk(DiskVolumeNodeData* volume)
{
    if (!volume) return;
    beginScanDisk(std::make_shared<DiskVolumeNodeData>(*volume));
}

void QVDetailViewController::beginScanDisk(const DiskVolumeNodePtr& volume)
{
    if (!volume) return;
    // The scan shown runs or is paused (the disk list offers no Scan then).
    const bool shownRunning = m_scanState == ScanState::kScanning || m_scanState == ScanState::kPaused;
    if (shownRunning && m_bridge->IsScanRunning()) return;
    isAddDevice = 0;
    if (m_selectDiskVolumeData) {
        AskSheet(this, LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_START_TITLE")), QString(),
                 {LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_START_YES_BUTTON")),
                  LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_START_NO_BUTTON"))},
                 [this, volume](qint64 code) {
                     if (code == kAlertFirstButtonReturn) scanOnceFree(volume);
                 });
        return;
    }
    scanOnceFree(volume);
}

void QVDetailViewController::scanOnceFree(const DiskVolumeNodePtr& volume)
{
    // The page says a scan stopped (by Stop, or its disk pulled) at once, while the scan winds down
    // behind it, its last reads failing or timing out: the bridge starts no other scan until that one
    // has ended. The scan asked for meanwhile starts then; a later Scan or Deep Scan takes its place.
    m_scanWaiting = volume;
    askForWaitingScan();
}

void QVDetailViewController::askForWaitingScan()
{
    if (!m_scanWaiting) return;
    if (m_bridge->IsScanRunning()) {
        QTimer::singleShot(kDeepScanRetryMs, this, [this] { askForWaitingScan(); });
        return;
    }
    cleanAndScanDisk(DiskVolumeNodePtr(m_scanWaiting));
}

void QVDetailViewController::cleanAndScanDisk(const DiskVolumeNodePtr& volume)
{
    m_scanWaiting.reset();
    pauseButton->setEnabled(true);
    stopButton->setEnabled(true);
    clearData();
    m_scanStopped = false;
    m_dropRootsAtDeepScanEnd = false;
    m_deepScanEnded = false;
    m_deepScanAsked = false;
    m_pauseWanted = false;
    m_lastRemaining = QStringLiteral("-:-:-");
    m_selectDiskVolumeData = volume;
    // Each scan watches for the removal of its own disk.
    m_detachObserved = true;
    m_scannedDiskGone = false;
    m_detachSaid = false;
    m_endReason.clear();
    m_resultKept = false;
    isImport = 0;
    setScanState(ScanState::kScanning);
    m_bridge->ResetShouldBuild();
    isDeepScan = 0;
    isCreateTimeTreeRebuild = 1;
    isModifyTimeTreeRebuild = 1;
    m_scanEndHandled = false;
    ++m_scansAsked;
    m_bridge->DoScanWithData(volume.get(), NotificationKeys::kNormalScanValue);
    // Not the last result's figures: the new scan's, nothing yet.
    showFoundSoFar();
}

void QVDetailViewController::clearData()
{
    // The loaders hold references into the trees the next scan frees.
    stopThumbnailLoaders();
    for (OpEntryList* roots : {&allDiskArr, &allTypeArr, &allCreateTimeArr, &allModifyTimeArr}) {
        for (const OpEntry& entry : *roots) {
            if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node) (*node)->SetNodeState(0);
        }
    }
    arrList.clear();
    allDiskArr.clear();
    allTypeArr.clear();
    allCreateTimeArr.clear();
    allModifyTimeArr.clear();
    opDataFile = nullptr;
    // The next result's nodes may take the addresses of this one's: nothing stays marked as open.
    for (QVTreeViewState* state : findChildren<QVTreeViewState*>(QStringLiteral("expandedState")))
        state->clear();
    reloadOutlines();
    reloadFileTables();
    setScanState(ScanState::kIdle);
    m_bridge->RefreshData();
}

void QVDetailViewController::DataInitFinished()
{
    // Between a deep scan's start and the page's request for it, a notification is the last scan's
    // (its end, posted twice): that scan has been handled, and the deep scan has not begun.
    if (m_deepScanWaiting) return;
    applyWantedPause();
    if (m_dropRootsAtDeepScanEnd && !m_bridge->IsScanRunning()) {
        // The deep scan has ended: the roots of the result it deepened are no longer listed.
        m_dropRootsAtDeepScanEnd = false;
        m_deepScanEnded = true;
        allDiskArr.clear();
        allTypeArr.clear();
        allCreateTimeArr.clear();
        allModifyTimeArr.clear();
        arrList.clear();
        opDataFile = nullptr;
        for (QVTreeViewState* state : findChildren<QVTreeViewState*>(QStringLiteral("expandedState")))
            state->clear();
        reloadFileTables();
    }
    if (OpEntryList* roots = rootsForMode(m_treeMode)) m_bridge->GetScanTreeNodeData(roots, 0);
    reloadOutlines();
    getScanProgress();
    QTimer::singleShot(1000, this, [this] { ExpandRootItem(); });
    if (!m_bridge->IsScanRunning()) {
        SelectRootItem();
        setFoundAllFiles();
    }
    showNoValueNote();
}

void QVDetailViewController::getScanProgress()
{
    isDeepScan = m_bridge->IsDeepScan();
    segment->setEnabled(!(isDeepScan && m_scanState == ScanState::kScanning));
    double percent = 0;
    uint64_t count = 0;
    const QString remaining = m_bridge->GetScanProgress(&percent, &count);
    const qint64 clock = now();
    if (lastUpdateTime == 0 || clock >= lastUpdateTime + 1) {
        lastUpdateTime = clock;
        m_lastRemaining = remaining;
        // Paused or ended, the header says so instead of a time.
        if (m_scanState == ScanState::kScanning)
            remainTimeLabel->setText(Format("PAGE_FOUR_REMAININGTIME", remaining));
    }
    findFilesLabel->setText(Format("PAGE_FOUR_FILESFOUND", QString::number(count)));
    progressView->setValue(percent < 1.0 ? 0 : static_cast<int>(std::min(percent, 100.0)));
    if (m_bridge->IsScanRunning()) {
        // The summary line follows the running scan as the header does; paused, it is the user's to
        // check files with (the line then sums them up).
        if (!m_bridge->IsPause()) showFoundSoFar();
        // A disk that failed as the scan runs on past it is said at once, not only at the end.
        if (m_scanState == ScanState::kScanning) showFailingNote();
        // A scan that paused itself, its device no longer answering, is shown paused with why; Resume
        // (the pause button) tries the device again.
        if (m_scanState == ScanState::kScanning && m_bridge->IsPause() &&
            m_bridge->GetScanDeviceSilence(nullptr, nullptr)) {
            m_pauseWanted = false;
            showFoundSoFar();
            setScanState(ScanState::kPaused);
            search->setEnabled(true);
            segment->setEnabled(true);
        }
        return;
    }
    endOfScan();
}

void QVDetailViewController::endOfScan()
{
    // The tree by path is always filled at the end of a scan, whatever mode is shown.
    if (m_treeMode != TreeMode::kPath) {
        m_bridge->SetViewType(0);
        m_bridge->RefreshData();
        m_bridge->GetScanTreeNodeData(&allDiskArr, 0);
        m_bridge->SetViewType(static_cast<int32_t>(m_treeMode));
    }
    m_pauseWanted = false;
    setScanState(ScanState::kFinished);
    segment->setEnabled(true);
    search->setEnabled(true);
    // A finished scan cannot be paused or stopped any more.
    pauseButton->setEnabled(false);
    stopButton->setEnabled(false);
    isDeepScan = m_bridge->IsDeepScan();
    // A disk that was removed cannot be scanned again: neither the tip nor the button offer it; nor
    // for one nothing could be read of (a deep scan would read nothing either).
    const bool unreadable = m_bridge->GetScanDeviceFailure(nullptr) == 2;
    const bool offerDeepScan = !isDeepScan && !m_scannedDiskGone && !unreadable;
    tipsLabel->setVisible(offerDeepScan);
    deepScanButton->setVisible(offerDeepScan);
    ExpandRootItem();
    setFoundAllFiles();
    // How the scan ended, with the result's count and what could not be read.
    showStateText();
    // The page above follows every announcement of the end (the last one brings the final count);
    // what the end asks of the user comes once per scan: the bridge announces an end more than once
    // (the relay's last post, a Stop's own look), and an alert answered must not come back.
    // A scan asked for meanwhile (scanOnceFree) replaces this result: its end offers nothing.
    if (m_scanWaiting) return;
    if (m_scanEndHandled) return;
    m_scanEndHandled = true;
    if (offerDeepScan && !isImport) {
        ++m_deepScanOffers;
        auto offer = std::make_unique<QVDeepScanViewController>();
        offer->setDelegate(this);
        showPopoverWithViewController(std::move(offer));
    }
    // An opened saved scan says how it ended; it never starts a deep scan by itself.
    if (isImport) {
        importEnded();
        return;
    }
    // A deep scan that ended with no result of its own leaves the result it deepened listed (the
    // bridge answers with that result's mode): neither the tip nor another deep scan follow it, also
    // when the page sees its end (after Stop) before the end's notification.
    if (isAddDevice == 0 && !isDeepScan && !m_deepScanEnded && !m_deepScanAsked && !m_scannedDiskGone &&
        !unreadable) {
        uint64_t size = 0, count = 0;
        m_bridge->GetScanFileSize(&size, &count);
        if (size == 0) {
            deepSrcanButtonAction();
        } else {
            showNotFoundAlert();
        }
    }
}

void QVDetailViewController::setFoundAllFiles()
{
    uint64_t size = 0, count = 0;
    m_bridge->GetScanFileSize(&size, &count);
    showFilesFoundLine(size, count);
}

void QVDetailViewController::showFoundSoFar()
{
    uint64_t size = 0, count = 0;
    m_bridge->GetScanFoundSoFar(&size, &count);
    showFilesFoundLine(size, count);
}

void QVDetailViewController::showFilesFoundLine(uint64_t size, uint64_t count)
{
    const QString sizeText =
        QString::fromStdString(QVPublicUtilities::longlongConvertVolSpace(static_cast<int64_t>(size)));
    QString format = LocalizedString(QStringLiteral("PAGE_FOUR_ALL_FILES_SIZE"));
    if (!format.contains(QLatin1String("%1"))) format = QStringLiteral("%1, %2");
    selectFilesLabel->setText(format.arg(sizeText).arg(count));
}

void QVDetailViewController::showNotFoundAlert()
{
    if (notFoundAlert) return;
    QFont font;
    font.setPointSize(15);
    std::unique_ptr<NSCustomAlert> alert =
        NSCustomAlert::createAlertForAttributeMessageText(StyledText{kNotFound, font}, StyledText{});
    alert->setIcon(NamedImage(QStringLiteral("warning")));
    alert->addButtonWithTitle(QStringLiteral("OK"));
    notFoundAlert = alert.release();
    QPointer<QVDetailViewController> self(this);
    QPointer<NSCustomAlert> shown = notFoundAlert;
    shown->beginSheetModalForWindow(window(), [self, shown](qint64) {
        if (self) self->notFoundAlert = nullptr;
        DropAlert(shown);
    });
}

void QVDetailViewController::pauseButtonClick()
{
    // A deep scan not asked for yet (the scan stopped before may still wind down, paused for the
    // Stop question): the click is the deep scan's, kept until the bridge runs it.
    if (m_deepScanWaiting) {
        m_pauseWanted = !m_pauseWanted;
        setScanState(m_pauseWanted ? ScanState::kPaused : ScanState::kScanning);
        search->setEnabled(m_pauseWanted);
        segment->setEnabled(m_pauseWanted);
        return;
    }
    if (m_bridge->IsPause()) {
        setScanState(ScanState::kScanning);
        search->setEnabled(false);
        segment->setEnabled(false);
    } else if (!m_bridge->IsScanRunning()) {
        // The page asks the bridge for a deep scan a moment after its start, and the bridge may mark
        // it running a little later still: a click meanwhile pauses the deep scan as it starts, a
        // second one takes that back. Nothing to pause once a scan has ended: the button is disabled
        // then, and a click that still arrives leaves the finished page as it is.
        if (!m_pauseWanted) return;
        m_pauseWanted = !m_pauseWanted;
        setScanState(m_pauseWanted ? ScanState::kPaused : ScanState::kScanning);
        search->setEnabled(m_pauseWanted);
        segment->setEnabled(m_pauseWanted);
        return;
    } else {
        m_pauseWanted = false;
        setScanState(ScanState::kPaused);
        search->setEnabled(true);
        segment->setEnabled(true);
    }
    m_bridge->PauseOrResumeScan();
}

void QVDetailViewController::stopButtonClick()
{
    // A running scan waits for the answer; one the user paused stays paused after a No.
    const bool pausedForQuestion = m_bridge->IsScanRunning() && !m_bridge->IsPause();
    if (pausedForQuestion) m_bridge->PauseOrResumeScan();
    AskSheet(this, LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_STOP_TITLE")),
             LocalizedString(QStringLiteral("PAGE_FOUR_SCAN_STOP_NODE")),
             {LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_STOP_YES_BUTTON")),
              LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SCAN_STOP_NO_BUTTON"))},
             [this, pausedForQuestion](qint64 code) {
                 if (code != kAlertFirstButtonReturn) {
                     if (pausedForQuestion && m_bridge->IsPause()) m_bridge->PauseOrResumeScan();
                     return;
                 }
                 for (OpEntryList* roots : {&allDiskArr, &allTypeArr, &allCreateTimeArr, &allModifyTimeArr}) {
                     for (const OpEntry& entry : *roots) {
                         if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node) {
                             (*node)->SetNodeState(0);
                         }
                     }
                 }
                 m_scanStopped = true;
                 // Stopped while paused for a disk that no longer answers: the page says so.
                 int64_t since = 0;
                 if (m_bridge->GetScanDeviceSilence(&since, nullptr) && !m_scannedDiskGone) {
                     m_endReason = Format("PAGE_FOUR_END_SILENT", ClockText(since));
                 }
                 // A deep scan still waiting for the scan stopped before is not asked for any more.
                 m_deepScanWaiting = false;
                 m_pauseWanted = false;
                 setScanState(ScanState::kFinished);
                 search->setEnabled(false);
                 pauseButton->setEnabled(false);
                 stopButton->setEnabled(false);
                 // The scan shown now: one asked for within the half second is not stopped.
                 QTimer::singleShot(500, this, [this, asked = m_scansAsked] {
                     if (asked == m_scansAsked) stopAction();
                 });
             });
}

void QVDetailViewController::stopAction()
{
    m_bridge->StopScan(0);
    // A deep scan asked for since the answer waits for this scan's end: the page shows it starting.
    if (m_deepScanWaiting) return;
    getScanProgress();
    setScanState(ScanState::kFinished);
}

void QVDetailViewController::deepSrcanButtonAction()
{
    // The result shown stays in the trees while the deep scan runs: the bridge lists its roots and its
    // groupings by type and date beside the deep scan's own until that ends, when the page takes the
    // deep result alone. The file pane and the check marks start empty. A scan stopped a moment ago
    // may still wind down: the deep scan is asked for once it has ended (doDeepScanAction), and only
    // the roots the bridge lists then stay (those of a result the stopped scan deepened are freed by
    // the next scan); the groupings are built afresh then.
    if (m_scannedDiskGone) return;
    m_scanWaiting.reset();
    stopThumbnailLoaders();
    for (OpEntryList* roots : {&allDiskArr, &allTypeArr, &allCreateTimeArr, &allModifyTimeArr}) {
        for (const OpEntry& entry : *roots) {
            if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node) (*node)->SetNodeState(0);
        }
    }
    isAddDevice = 0;
    m_scanStopped = false;
    m_endReason.clear();
    // The deep scan's result is a new one, not yet saved or recovered from.
    m_resultKept = false;
    m_deepScanEnded = false;
    m_deepScanAsked = true;
    m_lastRemaining = QStringLiteral("-:-:-");
    m_deepScanWaiting = true;
    m_pauseWanted = false;
    popupViewHidden();
    // Until the deep scan reports, the files found are those of the result it deepens (while a
    // stopped scan winds down, those it found so far).
    uint64_t size = 0, count = 0;
    m_bridge->GetScanFoundSoFar(&size, &count);
    remainTimeLabel->setText(Format("PAGE_FOUR_REMAININGTIME", QStringLiteral("-:-:-")));
    findFilesLabel->setText(Format("PAGE_FOUR_FILESFOUND", QString::number(count)));
    showFilesFoundLine(size, count);
    progressView->setValue(0);
    setScanState(ScanState::kScanning);
    isDeepScan = 1;
    pauseButton->setEnabled(true);
    stopButton->setEnabled(true);
    segment->setEnabled(true);
    segment->setSelectedSegment(0);
    m_fileSegment = 0;
    listContentView->setVisible(true);
    coverFlowContentView->setVisible(false);
    search->setEnabled(false);
    arrList.clear();
    opDataFile = nullptr;
    m_dropRootsAtDeepScanEnd = false;
    if (!m_bridge->IsScanRunning()) {
        keepListedRoots(true);
    } else {
        allTypeArr.clear();
        allCreateTimeArr.clear();
        allModifyTimeArr.clear();
    }
    reloadFileTables();
    reloadOutlines();
    showNoValueNote();
    QTimer::singleShot(200, this, [this] { doDeepScanAction(); });
}

void QVDetailViewController::keepListedRoots(bool keep)
{
    OpEntryList listed;
    if (keep && !allDiskArr.empty()) {
        m_bridge->SetViewType(0);
        m_bridge->GetScanTreeNodeData(&listed, 0);
        m_bridge->SetViewType(static_cast<int32_t>(m_treeMode));
    }
    const auto fileOf = [](const OpEntry& entry) -> IFileNode* {
        const auto* node = std::get_if<OpNodePtr>(&entry);
        return node && *node ? (*node)->FileNode() : nullptr;
    };
    OpEntryList kept;
    for (const OpEntry& entry : allDiskArr) {
        IFileNode* file = fileOf(entry);
        for (const OpEntry& root : listed) {
            if (file && fileOf(root) == file) {
                kept.push_back(entry);
                break;
            }
        }
    }
    if (kept.size() == allDiskArr.size()) return;
    allDiskArr = std::move(kept);
    // Rows of roots let go of may take the addresses of later nodes: nothing stays marked as open.
    for (QVTreeViewState* state : findChildren<QVTreeViewState*>(QStringLiteral("expandedState")))
        state->clear();
}

void QVDetailViewController::doDeepScanAction()
{
    // Asked for already, or called off by Stop while it waited.
    if (!m_deepScanWaiting) return;
    // The scan stopped before still winds down: the bridge starts no other scan until it has ended
    // (a refusal then says nothing about the device), and its end is not this deep scan's. Nor does
    // it start one while a medium coming or going anywhere has the device lists rebuilt: the disk
    // scanned is still there, and the deep scan is asked for once the lists are back.
    if (m_bridge->IsScanRunning() || m_bridge->IsDeviceListBuilding()) {
        QTimer::singleShot(kDeepScanRetryMs, this, [this] { doDeepScanAction(); });
        return;
    }
    if (!allDiskArr.empty()) {
        const size_t shown = allDiskArr.size();
        keepListedRoots(true);
        if (allDiskArr.size() != shown) reloadOutlines();
    }
    uint64_t size = 0, count = 0;
    m_bridge->GetScanFileSize(&size, &count);
    findFilesLabel->setText(Format("PAGE_FOUR_FILESFOUND", QString::number(count)));
    m_deepScanWaiting = false;
    ClearSelectedFilesInfo();
    isCreateTimeTreeRebuild = 1;
    isModifyTimeTreeRebuild = 1;
    m_bridge->ResetShouldBuild();
    m_dropRootsAtDeepScanEnd = true;
    m_scanEndHandled = false;
    ++m_scansAsked;
    const int32_t started = m_bridge->DoDeepScan(NotificationKeys::kNormalScanValue);
    // The summary line counts as the header does (the unchecking above summed up the checks).
    showFilesFoundLine(size, count);
    if (!started) {
        m_dropRootsAtDeepScanEnd = false;
        m_pauseWanted = false;
        // The deep scan that never ran ends here: a late announcement of the scan before it offers
        // and starts nothing.
        m_scanEndHandled = true;
        deepScanNotStarted();
        return;
    }
    // The bridge builds its groupings afresh for the deep scan, from the result it deepens on: the
    // page's follow them from here, the one shown at once (a paused scan posts nothing).
    allTypeArr.clear();
    allCreateTimeArr.clear();
    allModifyTimeArr.clear();
    if (m_treeMode != TreeMode::kPath) {
        if (OpEntryList* roots = rootsForMode(m_treeMode)) m_bridge->GetScanTreeNodeData(roots, 0);
        reloadOutlines();
    }
    applyWantedPause();
}

void QVDetailViewController::applyWantedPause()
{
    // A pause asked for before the bridge ran the scan: applied as soon as the bridge runs it.
    if (!m_pauseWanted || !m_bridge->IsScanRunning()) return;
    if (!m_bridge->IsPause()) m_bridge->PauseOrResumeScan();
    if (m_bridge->IsPause()) m_pauseWanted = false;
}

void QVDetailViewController::deepScanNotStarted()
{
    isDeepScan = m_bridge->IsDeepScan();
    m_bridge->SetViewType(0);
    m_bridge->RefreshData();
    m_bridge->GetScanTreeNodeData(&allDiskArr, 0);
    m_bridge->SetViewType(static_cast<int32_t>(m_treeMode));
    if (OpEntryList* roots = rootsForMode(m_treeMode); roots && roots != &allDiskArr)
        m_bridge->GetScanTreeNodeData(roots, 0);
    reloadOutlines();
    m_scanStopped = true;
    m_endReason = LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_END_DISCONNECTED"));
    setScanState(ScanState::kFinished);
    segment->setEnabled(true);
    pauseButton->setEnabled(false);
    stopButton->setEnabled(false);
    SelectRootItem();
    setFoundAllFiles();
    showNoValueNote();
    showDeviceDetachedSheet();
}

void QVDetailViewController::showNoValueNote()
{
    const bool note = arrList.isEmpty() && !allDiskArr.empty();
    tableView->changeNoValue(!note);
    coverFlowTableView->changeNoValue(!note);
    if (m_fileSegment == 0) {
        listContentView->setVisible(true);
        coverFlowContentView->setVisible(false);
    } else if (m_fileSegment == 1) {
        listContentView->setVisible(false);
        coverFlowContentView->setVisible(true);
    }
}

void QVDetailViewController::setButtonTitleColor(QPushButton* button, const QColor& color)
{
    if (!button) return;
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, color);
    button->setPalette(palette);
    button->setProperty("titleColor", color);
}

void QVDetailViewController::linkButtonFindFiles()
{
    // The help page is opened by the unprivileged shell (QVLinkUrl); this root page opens no browser.
}

void QVDetailViewController::refreshTableView()
{
    tableView->viewport()->update();
}

void QVDetailViewController::popupViewHidden()
{
    // The deep-scan offer never gets a window of its own, so there is nothing to close.
    attachedWindow = nullptr;
}

void QVDetailViewController::showPopoverWithViewController(std::unique_ptr<QVDeepScanViewController>) {}

void QVDetailViewController::doBackHomeAction(int32_t save)
{
    if (save) SaveScanResult();
    for (OpEntryList* roots : {&allDiskArr, &allTypeArr, &allCreateTimeArr, &allModifyTimeArr}) {
        for (const OpEntry& entry : *roots) {
            if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node) (*node)->SetNodeState(0);
        }
    }
    QVUINotifier::NotifyMainThread(NotificationKeys::kSetLanguageMenu);
    arrList.clear();
    reloadFileTables();
    m_treeMode = TreeMode::kPath;
    m_treeModel->setMode(m_treeMode, rootsForMode(m_treeMode));
    m_bridge->SetViewType(0);
    remainTimeLabel->setText(Format("PAGE_FOUR_REMAININGTIME", QStringLiteral("-:-:-")));
    findFilesLabel->setText(Format("PAGE_FOUR_FILESFOUND", QStringLiteral("0")));
    progressView->setValue(0);
    disconnect(&QVUINotifier::Instance(), nullptr, this, nullptr);
}

NSCustomAlert* QVDetailViewController::notFoundAlertShown() const
{
    return notFoundAlert;
}

QString QVDetailViewController::getAttString(const QString& text)
{
    return QStringLiteral("<span style=\"background-color: rgb(174, 184, 222);\">%1</span>")
        .arg(text.toHtmlEscaped());
}

QVSelectTypeWindowController* QVDetailViewController::selectTypeWindow() const
{
    return m_selectTypeWindow;
}

bool QVDetailViewController::textViewClickedOnLink(const QUrl&)
{
    if (m_selectTypeWindow) return true;
    auto* picker = new QVSelectTypeWindowController(window());
    picker->setSelectedTypes(selectedTypes);
    QPointer<QVDetailViewController> self(this);
    picker->setSelectTypeBlock([self](const QList<qint64>& types) {
        if (!self) return;
        self->selectedTypes = types;
        self->changeSelectedTypes(types);
    });
    m_selectTypeWindow = picker;
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->beginSheet();
    return true;
}
