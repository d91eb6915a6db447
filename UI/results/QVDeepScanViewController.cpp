/*
 * Lays out the offer's text beside its close button and passes the click on to the delegate.
 */
#include "results/QVDeepScanViewController.h"

#include <QHBoxLayout>

#include "controls/Localization.h"

QVDeepScanViewController::QVDeepScanViewController(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QVDeepScanViewController"));
    auto* layout = new QHBoxLayout(this);
    m_deepScanNodeLabel = new QLabel(this);
    m_deepScanNodeLabel->setObjectName(QStringLiteral("deepScanNodeLabel"));
    m_deepScanNodeLabel->setTextFormat(Qt::PlainText);
    m_deepScanNodeLabel->setText(LocalizedString(QStringLiteral("PAGE_FOUR_DEEPSCAN_NODE")));
    m_closeButton = new QPushButton(QStringLiteral("\u00D7"), this);
    m_closeButton->setObjectName(QStringLiteral("closeButton"));
    m_closeButton->setFlat(true);
    // The stretch gives the label the spare width, which keeps the close button at the trailing
    // edge.
    layout->addWidget(m_deepScanNodeLabel, 1);
    layout->addWidget(m_closeButton);
    connect(m_closeButton, &QPushButton::clicked, this, [this] { closeButtonAction(); });
}

void QVDeepScanViewController::closeButtonAction()
{
    // The widget neither hides nor deletes itself, so closing is up to the delegate; without one
    // the click has no effect.
    if (m_delegate) m_delegate->popupViewHidden();
}
