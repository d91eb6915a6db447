/*
 * Lays out the icon, name, version, text and link in one centred column and connects the link to
 * the openUrl service. All of it is built once in the constructor, with the texts in the language
 * in force at that moment. The window is made to be run modally: closing goes through closeWindow,
 * while a click on the link does not end it.
 */
#include "shell/QVAboutWindowController.h"

#include <QLabel>
#include <QVBoxLayout>

#include "controls/Localization.h"
#include "controls/NamedImage.h"
#include "controls/QVHandButton.h"
#include "windows/QVLinkUrl.h"

QVAboutWindowController::QVAboutWindowController(const ShellServices& services, QWidget* parent)
    : QDialog(parent), m_services(services)
{
    setObjectName(QStringLiteral("QVAboutWindowController"));
    setWindowTitle(QStringLiteral("About"));
    setAutoFillBackground(true);
    setStyleSheet(QStringLiteral("QDialog { background: #ffffff; }"));
    setFixedSize(420, 280);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(30, 24, 30, 20);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("iconView"));
    // The icon is fitted into a 64 by 64 box with its proportions kept, so an image of 128 by 96
    // would become 64 by 48.
    icon->setPixmap(QPixmap::fromImage(ApplicationIconImage())
                        .scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    icon->setAlignment(Qt::AlignHCenter);
    layout->addWidget(icon);
    auto* name = new QLabel(LocalizedStringOrKey(QStringLiteral("WINDOW_TOP_TITLE")), this);
    name->setObjectName(QStringLiteral("nameLabel"));
    name->setTextFormat(Qt::PlainText);
    name->setAlignment(Qt::AlignHCenter);
    QFont bold = name->font();
    bold.setBold(true);
    bold.setPixelSize(16);
    name->setFont(bold);
    layout->addWidget(name);
    QString versionFormat = LocalizedString(QStringLiteral("ABOUT_VERSION"));
    // The version must appear even when the translation is missing or has no placeholder: the
    // format then becomes the bare "%1". A format of "Version %1" keeps its words around the
    // number.
    if (!versionFormat.contains(QLatin1String("%1"))) versionFormat = QStringLiteral("%1");
    auto* version = new QLabel(versionFormat.arg(QStringLiteral(KV_APP_VERSION)), this);
    version->setObjectName(QStringLiteral("versionLabel"));
    version->setTextFormat(Qt::PlainText);
    version->setAlignment(Qt::AlignHCenter);
    // Lets the user select the version with the mouse and copy it.
    version->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(version);
    auto* text = new QLabel(LocalizedString(QStringLiteral("ABOUT_TEXT")), this);
    text->setObjectName(QStringLiteral("aboutText"));
    text->setTextFormat(Qt::PlainText);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignHCenter);
    layout->addWidget(text);

    m_aboutlink = new QVHandButton(LocalizedString(QStringLiteral("ABOUT_LINK")), this);
    m_aboutlink->setObjectName(QStringLiteral("aboutlink"));
    m_aboutlink->setFlat(true);
    m_aboutlink->setStyleSheet(QStringLiteral("color: #185aa6; border: none;"));
    connect(m_aboutlink, &QPushButton::clicked, this, &QVAboutWindowController::linkButtonAction);
    // The alignment keeps the button at its own width instead of stretching it over the column, so
    // the line below, centred too, sits under the text.
    layout->addWidget(m_aboutlink, 0, Qt::AlignHCenter);
    m_aboutlinkLine = new QLabel(this);
    m_aboutlinkLine->setObjectName(QStringLiteral("aboutlinkLine"));
    m_aboutlinkLine->setFixedHeight(1);
    m_aboutlinkLine->setStyleSheet(QStringLiteral("background: #185aa6;"));
    // Measured after the text and style are set, since both change the size hint. A hint of 120
    // gives a line of 112.
    m_aboutlinkLine->setFixedWidth(m_aboutlink->sizeHint().width() - 8);
    layout->addWidget(m_aboutlinkLine, 0, Qt::AlignHCenter);
    // Takes up the spare height, which keeps the rows above together at the top.
    layout->addStretch(1);
}

void QVAboutWindowController::closeWindow()
{
    // Goes to done and not to reject, which is overridden to come back here.
    done(0);
}

void QVAboutWindowController::linkButtonAction()
{
    // Looked up at each click: a change of language between clicks takes effect.
    if (m_services.openUrl) m_services.openUrl(QVLinkUrl::GetUrl(QStringLiteral("AboutURL")));
}
