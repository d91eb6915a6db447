/*
 * Builds the dialog shown after a recovery that ran to its end and passes its clicks on to one
 * opener function. The constructor fills in the standard texts and the first folder; setOutcome
 * may then replace the message and the folder and add the incomplete files. A click on the folder
 * label comes in through eventFilter, the share buttons go through OpenShare, and both end in
 * m_opener. m_savePathStr and the label's text have to stay equal, because jumpToSavePath compares
 * them before it opens anything.
 */
#include "windows/QVScanEndSaveWindowController.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "controls/Localization.h"
#include "windows/QVLinkUrl.h"
#include "windows/QVOpenAsUser.h"

void StyleSavePathLink(QLabel* label, const QString& path)
{
    // An empty path clears the tool tip but leaves the label's text and look as they were.
    label->setToolTip(path);
    if (path.isEmpty()) return;
    // Plain text keeps a folder name that contains markup, such as "<b>", readable as it is.
    label->setTextFormat(Qt::PlainText);
    label->setText(path);
    QFont font = label->font();
    font.setPointSize(12);
    font.setUnderline(true);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(24, 90, 166));
    label->setPalette(palette);
    label->setCursor(Qt::PointingHandCursor);
}

namespace {

QLabel* Text(QWidget* parent, const char* name, const QString& text, int size, bool bold)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSize(size);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

QPushButton* LinkButton(QWidget* parent, const char* name, const QString& title)
{
    auto* button = new QPushButton(title, parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

}  // namespace

QVScanEndSaveWindowController::QVScanEndSaveWindowController(const QString& savePathStr, QWidget* parent,
                                                             Opener opener)
    : QDialog(parent), m_savePathStr(savePathStr), m_opener(std::move(opener))
{
    // The default opener drops the result of OpenAsInvokingUser, so a refused or failed start
    // shows nothing to the user.
    if (!m_opener) m_opener = [](const QString& target) { OpenAsInvokingUser(target); };
    setObjectName(QStringLiteral("QVScanEndSaveWindowController"));
    setWindowModality(Qt::ApplicationModal);
    setWindowTitle(LocalizedString(QStringLiteral("WINDOW_TOP_TITLE")));
    setFixedWidth(520);
    setMinimumHeight(230);
    setStyleSheet(QStringLiteral("QDialog { background: #ffffff; }"));
    auto* layout = new QVBoxLayout(this);
    recoveryEndTitle = Text(this, "recoveryEndTitle",
                            LocalizedString(QStringLiteral("PAGE_FOUR_RECOVER_END_TITLE")), 15, true);
    recoveryEndNode = Text(this, "recoveryEndNode",
                           LocalizedString(QStringLiteral("PAGE_FOUR_RECOVER_END_NODE")), 11, false);
    savePathLabel = Text(this, "savePathLabel", QString(), 12, false);
    // Comes after Text(), whose font settings it builds on; the label stays empty when there is no
    // path yet.
    StyleSavePathLink(savePathLabel, m_savePathStr);
    // A QLabel has no clicked signal, so its mouse events are watched in eventFilter.
    savePathLabel->installEventFilter(this);
    auto* shares = new QHBoxLayout;
    auto* facebook = LinkButton(this, "facebookButton", QStringLiteral("Facebook"));
    auto* twitter = LinkButton(this, "twitterButton", QStringLiteral("Twitter"));
    auto* google = LinkButton(this, "googleAddButton", QStringLiteral("Google"));
    shares->addWidget(facebook);
    shares->addWidget(twitter);
    shares->addWidget(google);
    shares->addStretch();
    okButton = new QPushButton(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_RECOVERY_STOP_BUTTON")), this);
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setDefault(true);
    shares->addWidget(okButton);
    layout->addWidget(recoveryEndTitle);
    layout->addWidget(recoveryEndNode);
    layout->addWidget(savePathLabel);
    // An empty place between the link and the buttons, kept for the list setOutcome adds.
    m_listLayout = new QVBoxLayout;
    layout->addLayout(m_listLayout);
    layout->addStretch();
    layout->addLayout(shares);
    connect(okButton, &QPushButton::clicked, this, [this] { okButtonAction(); });
    connect(facebook, &QPushButton::clicked, this, [this] { facebookButtonAction(); });
    connect(twitter, &QPushButton::clicked, this, [this] { twitterButtonAction(); });
    connect(google, &QPushButton::clicked, this, [this] { googleAddButtonAction(); });
}

void QVScanEndSaveWindowController::setOutcome(const RecoveryOutcome& outcome)
{
    QString format = LocalizedString(QStringLiteral("PAGE_FOUR_RECOVER_END_COUNT"));
    // A translation without the marker would lose the sentence, so the sentence then stands alone:
    // "Done" becomes "%1".
    if (!format.contains(QLatin1String("%1"))) format = QStringLiteral("%1");
    recoveryEndNode->setText(format.arg(RecoveryOutcomeSentence(outcome)));
    // Without a folder in the outcome the link keeps the path given to the constructor.
    if (!outcome.folder.isEmpty()) {
        m_savePathStr = outcome.folder;
        StyleSavePathLink(savePathLabel, m_savePathStr);
    }
    AddIncompleteFilesList(this, m_listLayout, outcome.incompleteFiles);
    // Measured last, when the texts and the list are in place. The fixed height replaces the
    // minimum of 230 from the constructor.
    setFixedHeight(sizeHint().height());
}

void QVScanEndSaveWindowController::okButtonAction()
{
    // done() hides the dialog before close(). Closing a visible QDialog calls reject(), which here
    // leads to closeWindow and its result 0 instead of 1.
    done(1);
    close();
}

void QVScanEndSaveWindowController::closeWindow()
{
    done(0);
    close();
}

void QVScanEndSaveWindowController::jumpToSavePath()
{
    // The link's own text, which is the destination folder.
    const QString path = savePathLabel->text();
    // Opens only the folder the user can see: a label text that differs from m_savePathStr, or an
    // empty one, opens nothing.
    if (!path.isEmpty() && path == m_savePathStr) m_opener(path);
}

QString QVScanEndSaveWindowController::ShareAddress(const QString& key, const QString& address)
{
    if (address.isEmpty()) return {};
    // The listed characters stay unescaped, so the address keeps its structure and existing
    // escapes are not escaped twice: "a b%20c" becomes "a%20b%20c".
    if (key == QLatin1String("Twitter"))
        return QString::fromLatin1(QUrl::toPercentEncoding(address, QByteArrayLiteral(":/?&=#%")));
    return address;
}

void QVScanEndSaveWindowController::OpenShare(const QString& key)
{
    const QString address = ShareAddress(key, QVLinkUrl::GetUrl(key));
    // A key without an address in the settings makes the button do nothing.
    if (!address.isEmpty()) m_opener(address);
}

void QVScanEndSaveWindowController::facebookButtonAction()
{
    OpenShare(QStringLiteral("FaceBookURL"));
}
void QVScanEndSaveWindowController::twitterButtonAction()
{
    OpenShare(QStringLiteral("Twitter"));
}
void QVScanEndSaveWindowController::googleAddButtonAction()
{
    OpenShare(QStringLiteral("GoogleURL"));
}

bool QVScanEndSaveWindowController::eventFilter(QObject* watched, QEvent* event)
{
    // Acts on the release of any mouse button. Returning true keeps the event from the label;
    // other events take the normal way.
    if (watched == savePathLabel && event->type() == QEvent::MouseButtonRelease) {
        jumpToSavePath();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}
