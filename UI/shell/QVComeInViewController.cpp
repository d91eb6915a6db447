/*
 * Lays out a centred column of icon, title, description and information button, and sends its
 * clicks down two separate paths. The information button calls the delegate, if one is set. The
 * icon hands a localized link to the opener chosen at construction, by default the one that starts
 * the desktop's handler for it.
 */
#include "shell/QVComeInViewController.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "controls/Localization.h"
#include "controls/NamedImage.h"
#include "windows/QVOpenAsUser.h"

QVComeInViewController::QVComeInViewController(QWidget* parent, Opener opener)
    : QWidget(parent), m_opener(std::move(opener))
{
    // Calling an empty std::function throws, so a missing opener is replaced here and
    // iconButtonAction can call it unchecked. The lambda drops the bool result.
    if (!m_opener) m_opener = [](const QString& target) { OpenAsInvokingUser(target); };
    setObjectName(QStringLiteral("QVComeInViewController"));
    auto* layout = new QVBoxLayout(this);
    iconButton = new QPushButton(this);
    iconButton->setObjectName(QStringLiteral("iconButton"));
    iconButton->setFlat(true);
    iconButton->setIcon(QIcon(QPixmap::fromImage(ApplicationIconImage())));
    iconButton->setIconSize(QSize(96, 96));
    iconButton->setCursor(Qt::PointingHandCursor);
    imageView = new QLabel(this);
    imageView->setObjectName(QStringLiteral("imageView"));
    blowTitleLabel = new QLabel(LocalizedString(QStringLiteral("PAGE_ONE_BLOW_TITLE")), this);
    blowTitleLabel->setObjectName(QStringLiteral("blowTitleLabel"));
    blowTitleLabel->setAlignment(Qt::AlignCenter);
    QFont title = blowTitleLabel->font();
    title.setPointSize(20);
    title.setBold(true);
    blowTitleLabel->setFont(title);
    blowNodeLabel = new QLabel(LocalizedString(QStringLiteral("PAGE_ONE_BLOW_DISCRIPTION")), this);
    blowNodeLabel->setObjectName(QStringLiteral("blowNodeLabel"));
    blowNodeLabel->setAlignment(Qt::AlignCenter);
    blowNodeLabel->setWordWrap(true);
    infoButton = new QPushButton(QStringLiteral("i"), this);
    infoButton->setObjectName(QStringLiteral("infoButton"));
    infoButton->setFixedSize(24, 24);
    // This stretch and the one at the end share the spare height, which keeps the column
    // vertically centred.
    layout->addStretch();
    layout->addWidget(iconButton, 0, Qt::AlignCenter);
    layout->addWidget(blowTitleLabel);
    layout->addWidget(blowNodeLabel);
    layout->addWidget(infoButton, 0, Qt::AlignCenter);
    layout->addStretch();
    connect(infoButton, &QPushButton::clicked, this, [this] { InfoButtonClick(infoButton); });
    connect(iconButton, &QPushButton::clicked, this, [this] { iconButtonAction(); });
}

void QVComeInViewController::InfoButtonClick(QObject* sender)
{
    // The pointer is not owned: whoever sets the delegate must keep it alive or reset it to null.
    if (m_delegate) m_delegate->InfoButtonClick(sender);
}

void QVComeInViewController::iconButtonAction()
{
    m_opener(LocalizedString(QStringLiteral("MAIN_ICON_LINK")));
}
