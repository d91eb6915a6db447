/*
 * Turns a percentage into a pixel width for a bar at the view's bottom edge. changeProgressValue
 * stores that width, and resizeEvent uses the stored value when it places the bar again.
 */
#include "controls/QVProgressView.h"

#include "controls/NSProgressBar.h"
#include "controls/NamedImage.h"

float QVProgressView::BarWidth(float percent, float viewWidth)
{
    float width = static_cast<float>(double(percent) / 100.0 * double(viewWidth));
    // In a view 200 wide, 99.6 percent gives 199.2, which is past 199 and snaps to 200; so does
    // anything over 100 percent.
    if (width > viewWidth - 1) width = viewWidth;
    // A negative percentage gives an empty bar.
    return std::max(0.0f, width);
}

QVProgressView::QVProgressView(QWidget* parent) : QWidget(parent)
{
    m_progressDownImageView = new QLabel(this);
    m_progressDownImageView->setObjectName(QStringLiteral("progressDownImageView"));
    m_progressDownImageView->setPixmap(NamedPixmap(QStringLiteral("progress_bar_bg")));
    m_progressDownImageView->setScaledContents(true);
    m_pProgress1 = new NSProgressBar(this);
    m_pProgress1->setObjectName(QStringLiteral("pProgress1"));
    m_pProgress1->setGeometry(0, height() - kBarHeight, 0, kBarHeight);
}

void QVProgressView::changeProgressValue(float percent)
{
    m_barWidth = BarWidth(percent, static_cast<float>(width()));
    m_pProgress1->setGeometry(0, height() - kBarHeight, qRound(m_barWidth), kBarHeight);
    m_pProgress1->update();
    update();
}

void QVProgressView::resizeEvent(QResizeEvent*)
{
    m_progressDownImageView->setGeometry(rect());
    m_pProgress1->setGeometry(0, height() - kBarHeight, qRound(m_barWidth), kBarHeight);
}
