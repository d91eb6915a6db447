/*
 * Requests a property list over https and turns the answer into one of the four mutually exclusive
 * views of a fixed-size dialog. The constructor builds the views and then starts the request, so
 * control runs from getVersionChange through OnFinished, ParseUpdateList and whatIsNewVersionDiff
 * to ShowView, which also signals the end. m_reply is set just while a request is running; the
 * progress handler, OnFinished and the destructor rely on that. A refused address, a transfer
 * error and an unreadable answer all end in the no-network view.
 */
#include "shell/QVCheckUpdateWindowController.h"

#include <plist/plist.h>

#include <QFontMetricsF>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSslConfiguration>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>

#include "controls/Localization.h"
#include "platform/SettingsFile.h"
#include "windows/QVLinkUrl.h"

namespace {

constexpr int kWidth = 420;
// The window width less the layout's two side margins: 420 - 2 * 20 = 380.
constexpr int kNoteWidth = 380;

QString StringValue(plist_t node)
{
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return {};
    char* text = nullptr;
    // libplist hands out a copy that the caller must release, hence the free below; free accepts
    // null as well.
    plist_get_string_val(node, &text);
    const QString value = text != nullptr ? QString::fromUtf8(text) : QString();
    free(text);
    return value;
}

// An integer, or a text holding one (as a number's intValue reads it); 0 otherwise.
qint64 IntValue(plist_t node)
{
    if (node == nullptr) return 0;
    if (plist_get_node_type(node) == PLIST_UINT) {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // Compared as unsigned before the cast, so a huge value is capped instead of wrapping:
        // 4294967296 gives 2147483647.
        return value > uint64_t(INT32_MAX) ? qint64(INT32_MAX) : qint64(value);
    }
    if (plist_get_node_type(node) == PLIST_STRING) {
        bool ok = false;
        // The whole trimmed text must be a number: " 42 " gives 42, while "1.2" or a number too
        // large for 64 bits fails and gives 0.
        const qint64 value = StringValue(node).trimmed().toLongLong(&ok);
        return ok ? std::clamp<qint64>(value, INT32_MIN, INT32_MAX) : 0;
    }
    return 0;
}

QLabel* StateView(const QString& key, const QString& name, QWidget* parent)
{
    auto* label = new QLabel(LocalizedStringOrKey(key), parent);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    // Starts hidden, so that the checking view stands alone until ShowView picks a result.
    label->hide();
    return label;
}

}  // namespace

QVCheckUpdateWindowController::Config QVCheckUpdateWindowController::Config::FromSettings()
{
    Config config;
    // Strict parsing makes a malformed address an invalid QUrl, which getVersionChange answers
    // with the no-network view instead of a request.
    config.url = QUrl(QVLinkUrl::GetUrl(QStringLiteral("IniURL")), QUrl::StrictMode);
    config.localVersion = SettingsFile::ForApplication().ReadIntValue("VersionCheck");
    return config;
}

QVCheckUpdateWindowController::QVCheckUpdateWindowController(const ShellServices& services,
                                                             const Config& config, QWidget* parent)
    : QDialog(parent), m_services(services), m_config(config)
{
    setObjectName(QStringLiteral("QVCheckUpdateWindowController"));
    setWindowTitle(LocalizedStringOrKey(QStringLiteral("UPDATE_WINDOW_TITLE")));
    setStyleSheet(QStringLiteral("QDialog { background: #ffffff; }"));
    setFixedSize(kWidth, 300);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 0, 20, 20);
    m_titleBarView = new QWidget(this);
    m_titleBarView->setObjectName(QStringLiteral("titleBarView"));
    m_titleBarView->setFixedHeight(22);
    layout->addWidget(m_titleBarView);

    m_checkProgressView = new QWidget(this);
    m_checkProgressView->setObjectName(QStringLiteral("checkProgressView"));
    auto* checking = new QVBoxLayout(m_checkProgressView);
    auto* checkingText =
        new QLabel(LocalizedStringOrKey(QStringLiteral("UPDATE_CHECKING")), m_checkProgressView);
    checkingText->setAlignment(Qt::AlignCenter);
    checking->addWidget(checkingText);
    m_progressBar = new QProgressBar(m_checkProgressView);
    m_progressBar->setObjectName(QStringLiteral("progressBar"));
    m_progressBar->setTextVisible(false);
    checking->addWidget(m_progressBar);
    layout->addWidget(m_checkProgressView);

    m_noNetworkView = StateView(QStringLiteral("UPDATE_NO_NETWORK"), QStringLiteral("noNetworkView"), this);
    layout->addWidget(m_noNetworkView);
    m_noUpdateView = StateView(QStringLiteral("UPDATE_NO_UPDATE"), QStringLiteral("noUpdateView"), this);
    layout->addWidget(m_noUpdateView);

    m_haveUpdateView = new QWidget(this);
    m_haveUpdateView->setObjectName(QStringLiteral("haveUpdateView"));
    auto* have = new QVBoxLayout(m_haveUpdateView);
    have->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(LocalizedStringOrKey(QStringLiteral("UPDATE_HAVE_UPDATE")), m_haveUpdateView);
    title->setTextFormat(Qt::PlainText);
    have->addWidget(title);
    m_versionLabel = new QLabel(m_haveUpdateView);
    m_versionLabel->setObjectName(QStringLiteral("versionLabel"));
    m_versionLabel->setTextFormat(Qt::PlainText);  // the version name comes from the network
    have->addWidget(m_versionLabel);
    m_changeValueScrollView = new QScrollArea(m_haveUpdateView);
    m_changeValueScrollView->setObjectName(QStringLiteral("changeValueScrollView"));
    m_changeValueScrollView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Created without a parent because setWidget below hands it to the scroll area, which then
    // owns it.
    m_showVersionScrollView = new QWidget;
    m_showVersionScrollView->setObjectName(QStringLiteral("showVersionScrollView"));
    m_changeValueScrollView->setWidget(m_showVersionScrollView);
    have->addWidget(m_changeValueScrollView, 1);
    auto* link = new QPushButton(LocalizedStringOrKey(QStringLiteral("UPDATE_CLICK_HERE")), m_haveUpdateView);
    link->setObjectName(QStringLiteral("updateClickHere"));
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setStyleSheet(QStringLiteral("color: #185aa6; text-decoration: underline; border: none;"));
    connect(link, &QPushButton::clicked, this, &QVCheckUpdateWindowController::updateClickHereAction);
    have->addWidget(link, 0, Qt::AlignLeft);
    m_haveUpdateView->hide();
    layout->addWidget(m_haveUpdateView, 1);

    // windowDidLoad: the bar moves while the check runs; the check itself starts at once.
    m_progressBar->setRange(0, 0);
    // Must stay last: a refused address reaches ShowView within this call, and that touches all
    // four views and the bar. checkDone is then emitted before a caller can connect to it, so
    // callers should also ask checkFinished().
    getVersionChange();
}

QVCheckUpdateWindowController::~QVCheckUpdateWindowController()
{
    if (m_reply != nullptr) {
        // Disconnect before aborting: abort emits finished at once, which would otherwise run
        // OnFinished on a window being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

std::optional<UpdateInfo> QVCheckUpdateWindowController::ParseUpdateList(const QByteArray& bytes)
{
    // The size test also keeps the cast to uint32_t below lossless.
    if (bytes.isEmpty() || bytes.size() > kMaxAnswerBytes) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.constData(), uint32_t(bytes.size()), &root);
    // Takes ownership before the type test, so the early return is covered too. The items fetched
    // from root below are borrowed from it and must not be freed separately.
    PlistPtr owned(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    UpdateInfo info;
    info.versionCheck = IntValue(plist_dict_get_item(root, "VersionCheck"));
    info.version = StringValue(plist_dict_get_item(root, "Version")).left(256);
    // Notes 1, 2 … while each is there and is a text; anything else in the list is not shown.
    for (int i = 1; i <= kMaxNotes; ++i) {
        plist_t note = plist_dict_get_item(root, QByteArray::number(i).constData());
        // The first gap ends the list: with the keys 1, 2 and 4, notes 1 and 2 are kept and 4 is
        // ignored.
        if (note == nullptr || plist_get_node_type(note) != PLIST_STRING) break;
        info.notes.append(StringValue(note).left(kMaxNoteChars));
    }
    return info;
}

QVCheckUpdateWindowController::View QVCheckUpdateWindowController::Decide(
    qint64 localVersion, const std::optional<UpdateInfo>& remote)
{
    if (!remote) return View::NoNetwork;
    // Strictly greater: with 5 on both sides, or an older number in the list, there is no update.
    return remote->versionCheck > localVersion ? View::HaveUpdate : View::NoUpdate;
}

double QVCheckUpdateWindowController::heightForStringDrawing(const QString& text, const QFont& font,
                                                             double width)
{
    const QFontMetricsF metrics(font);
    // The rectangle is practically unlimited in height, so the width alone decides where lines
    // wrap and the result is the full height of the text.
    return metrics.boundingRect(QRectF(0, 0, width, 1e7), Qt::TextWordWrap, text).height();
}

// Meant to run once per window: m_reply holds a single request and m_oversized is not reset here.
void QVCheckUpdateWindowController::getVersionChange()
{
    const QUrl& url = m_config.url;
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty() ||
        !QSslSocket::supportsSsl()) {
        ShowView(View::NoNetwork);
        return;
    }
    m_network = new QNetworkAccessManager(this);
    QNetworkRequest request(url);
    // Counts the time without any data moving, not the whole transfer; when it runs out the reply
    // finishes with an error, which leads to the no-network view.
    request.setTransferTimeout(m_config.timeoutMilliseconds);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Redirects are followed, but not from https down to http, so the scheme test above holds for
    // the final address too.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(3);
    if (!m_config.extraCaCertificates.isEmpty()) {
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        // Added to the default authorities, not put in their place.
        ssl.addCaCertificates(m_config.extraCaCertificates);
        request.setSslConfiguration(ssl);
    }
    m_reply = m_network->get(request);
    connect(m_reply, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        // The total is -1 while the server gives no length, so the received count is tested as
        // well. An answer of exactly 65536 bytes passes.
        if ((received > kMaxAnswerBytes || total > kMaxAnswerBytes) && m_reply != nullptr) {
            // Set before abort, because abort emits finished at once and OnFinished reads the flag
            // inside that call, also clearing m_reply.
            m_oversized = true;
            m_reply->abort();
        }
    });
    connect(m_reply, &QNetworkReply::finished, this, &QVCheckUpdateWindowController::OnFinished);
}

void QVCheckUpdateWindowController::OnFinished()
{
    QNetworkReply* reply = m_reply;
    // Cleared first, so that neither a late progress signal nor the destructor touches a finished
    // reply.
    m_reply = nullptr;
    // Deletion waits for the event loop because this slot runs inside a signal of the reply
    // itself; the reads below are therefore still valid.
    reply->deleteLater();
    std::optional<UpdateInfo> remote;
    if (!m_oversized && reply->error() == QNetworkReply::NoError)
        remote = ParseUpdateList(reply->read(kMaxAnswerBytes + 1));
    whatIsNewVersionDiff(remote);
}

void QVCheckUpdateWindowController::whatIsNewVersionDiff(const std::optional<UpdateInfo>& remote)
{
    const View view = Decide(m_config.localVersion, remote);
    if (view == View::HaveUpdate) {
        m_versionLabel->setText(QStringLiteral("Version %1:").arg(remote->version));
        // Removes the rows of an earlier call, which would otherwise lie under the new ones and be
        // counted by noteRows().
        qDeleteAll(noteRows());
        // Each note measured at 10 points in a 200-wide column: the notes area takes at least 30 per
        // note, each row at least 25; note 1 at the top.
        QFont measure = font();
        measure.setPointSizeF(10);
        double total = 0;
        for (const QString& note : remote->notes)
            total += qMax(30.0, double(float(heightForStringDrawing(note, measure, 200))));
        // The scroll area is not set to resize its content, so the notes area needs its size set
        // by hand. Notes measuring 12 and 40 give 30 + 40 = 70.
        m_showVersionScrollView->setGeometry(0, 0, m_titleBarView->width(), int(total));
        m_showVersionScrollView->setMinimumSize(m_titleBarView->width(), int(total));
        double top = 0;
        for (int i = 0; i < remote->notes.size(); ++i) {
            const QString& note = remote->notes[i];
            const double rowHeight = qMax(25.0, heightForStringDrawing(note, measure, 200));
            // The note is filled in last, so a text such as %1 inside it stays as it is.
            auto* row = new QLabel(QStringLiteral("%1:%2").arg(i + 1).arg(note), m_showVersionScrollView);
            row->setObjectName(QStringLiteral("note%1").arg(i + 1));
            row->setTextFormat(Qt::PlainText);
            row->setWordWrap(true);
            row->setToolTip(note);
            row->setStyleSheet(QStringLiteral("color: #AFBADB;"));
            row->setGeometry(0, int(top), kNoteWidth, int(rowHeight));
            // A child added to a parent that is already visible stays hidden until it is shown
            // explicitly.
            row->show();
            // With measured heights 12 and 40 the rows start at 0 and 25 and end at 65, within the
            // 70 reserved above.
            top += rowHeight;
        }
        m_changeValueScrollView->verticalScrollBar()->setValue(0);
    }
    ShowView(view);
}

QList<QLabel*> QVCheckUpdateWindowController::noteRows() const
{
    QList<QLabel*> rows =
        m_showVersionScrollView->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    // Rows are at least 25 high, so no two share a y and the order matches the note numbers.
    std::sort(rows.begin(), rows.end(), [](QLabel* a, QLabel* b) { return a->y() < b->y(); });
    return rows;
}

void QVCheckUpdateWindowController::ShowView(View view)
{
    // Stored before checkDone is emitted, so a receiver already sees the result in currentView()
    // and checkFinished().
    m_view = view;
    m_checkProgressView->setVisible(view == View::Checking);
    m_noNetworkView->setVisible(view == View::NoNetwork);
    m_noUpdateView->setVisible(view == View::NoUpdate);
    m_haveUpdateView->setVisible(view == View::HaveUpdate);
    if (view != View::Checking) {
        // A range that is no longer empty ends the busy indicator.
        m_progressBar->setRange(0, 1);
        emit checkDone();
    }
}

void QVCheckUpdateWindowController::updateClickHereAction()
{
    // The address comes from QVLinkUrl and not from the fetched list, so the answer cannot choose
    // which page opens. Without an openUrl service the click does nothing.
    if (m_services.openUrl) m_services.openUrl(QVLinkUrl::GetUrl(QStringLiteral("UpdateURL")));
}

void QVCheckUpdateWindowController::closeWindow()
{
    // Calls done and not reject, since reject is overridden to call closeWindow and the two would
    // recurse without end. A request still running is not stopped here; the destructor does that.
    done(0);
}
