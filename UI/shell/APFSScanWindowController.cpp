/*
 * Builds a fixed-size notice in its constructor from absolute coordinates and turns each way out
 * of it into a modal result. The title strip is made before the texts and buttons, and
 * windowDidLoad, the constructor's last step, hangs the title label in it. Both ending methods go
 * through done, while the link hands an address to the openUrl service and leaves the window up.
 */
#include "shell/APFSScanWindowController.h"

#include <QLabel>

#include "controls/Localization.h"
#include "controls/QVHandButton.h"
#include "windows/QVLinkUrl.h"

namespace {
constexpr int kWidth = 460;
constexpr int kHeight = 230;
constexpr int kTitleBarHeight = 22;
}  // namespace

APFSScanWindowController::APFSScanWindowController(const ShellServices& services, QWidget* parent)
    : QDialog(parent), m_services(services)
{
    setObjectName(QStringLiteral("APFSScanWindowController"));
    setStyleSheet(QStringLiteral("QDialog { background: #ffffff; }"));
    setFixedSize(kWidth, kHeight);
    setWindowTitle(LocalizedStringOrKey(QStringLiteral("WINDOW_TOP_TITLE")));

    m_titleBarView = new QWidget(this);
    m_titleBarView->setObjectName(QStringLiteral("titleBarView"));
    m_titleBarView->setGeometry(0, 0, kWidth, kTitleBarHeight);

    auto* text = new QLabel(LocalizedString(QStringLiteral("APFS_NOTICE_TITLE")), this);
    text->setObjectName(QStringLiteral("textField"));
    // Plain text shows any markup in a translated string literally instead of rendering it.
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    QFont bold = text->font();
    bold.setBold(true);
    text->setFont(bold);
    text->setGeometry(30, 40, kWidth - 60, 40);
    auto* text1 = new QLabel(LocalizedString(QStringLiteral("APFS_NOTICE_TEXT")), this);
    text1->setObjectName(QStringLiteral("textField1"));
    text1->setTextFormat(Qt::PlainText);
    text1->setWordWrap(true);
    text1->setGeometry(30, 80, kWidth - 60, 60);

    auto* linkLabel = new QLabel(this);
    linkLabel->setObjectName(QStringLiteral("actualizarLabel"));
    linkLabel->hide();  // the link's text is the button's own
    m_actualizarButton = new QVHandButton(LocalizedString(QStringLiteral("APFS_NOTICE_LINK")), this);
    m_actualizarButton->setObjectName(QStringLiteral("actualizarButton"));
    m_actualizarButton->setFlat(true);
    m_actualizarButton->setStyleSheet(QStringLiteral("color: #185aa6; border: none; text-align: left;"));
    m_actualizarButton->setGeometry(26, 145, 260, 22);
    connect(m_actualizarButton, &QPushButton::clicked, this, &APFSScanWindowController::linkButtonAction);
    auto* line = new QLabel(this);
    line->setObjectName(QStringLiteral("actualizarLine"));
    line->setStyleSheet(QStringLiteral("background: #185aa6;"));
    // The underline sits on the button's last pixel row (145 + 22 - 1 = 166). Its width follows
    // the translated text up to a limit: a size hint of 200 gives 192, one of 300 gives 250.
    line->setGeometry(30, 166, qMin(250, m_actualizarButton->sizeHint().width() - 8), 1);

    m_actuButton = new QVHandButton(LocalizedStringOrKey(QStringLiteral("APFS_NOTICE_OK")), this);
    m_actuButton->setObjectName(QStringLiteral("actuButton"));
    // Right margin 30 and bottom margin 20: the button lands at x 460 - 30 - 90 = 340 and y 230 -
    // 20 - 28 = 182.
    m_actuButton->setGeometry(kWidth - 30 - 90, kHeight - 20 - 28, 90, 28);
    m_actuButton->setDefault(true);
    connect(m_actuButton, &QPushButton::clicked, this, &APFSScanWindowController::okButtonAction);

    windowDidLoad();
}

void APFSScanWindowController::windowDidLoad()
{
    // A label that is already set stays, so a repeated call adds no second one.
    if (m_aTitleLabel != nullptr) return;
    auto* label = new QLabel(LocalizedStringOrKey(QStringLiteral("WINDOW_TOP_TITLE")), m_titleBarView);
    label->setObjectName(QStringLiteral("aTitleLabel"));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QFont font(QStringLiteral("Helvetica Light"));
    font.setPixelSize(14);
    label->setFont(font);
    // x 80, y 2 from the bottom of the title area, 300 by 18.
    label->setGeometry(80, m_titleBarView->height() - 2 - 18, 300, 18);
    m_aTitleLabel = label;
}

void APFSScanWindowController::okButtonAction()
{
    done(1);
}

void APFSScanWindowController::closeWindow()
{
    // Ends through done directly: reject is overridden to call this method, so calling reject here
    // would recurse without end.
    done(0);
}

void APFSScanWindowController::linkButtonAction()
{
    // Without an openUrl service the click does nothing.
    if (m_services.openUrl) m_services.openUrl(QVLinkUrl::GetUrl(QStringLiteral("APFS_HELP_URL")));
}
