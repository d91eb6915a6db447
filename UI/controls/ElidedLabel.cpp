/*
 * Draws one line of text and cuts it with an ellipsis when the contents rectangle is too narrow.
 * Painting and the automatic tooltip both ask isElided, which measures the present text and width
 * at each call, so the two agree without any stored state.
 */
#include "controls/ElidedLabel.h"

#include <QEvent>

#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QToolTip>
#include <algorithm>

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const
{
    // Room for the ellipsis and a character or two; the rest of the text is what the layout can spare.
    const QSize full = QLabel::minimumSizeHint();
    const int least = fontMetrics().horizontalAdvance(QStringLiteral("Ab…")) + contentsMargins().left() +
                      contentsMargins().right();
    // A text narrower than the sample keeps its own smaller width.
    return QSize(std::min(full.width(), least), full.height());
}

bool ElidedLabel::isElided() const
{
    return fontMetrics().horizontalAdvance(text()) > contentsRect().width();
}

void ElidedLabel::setOwnToolTip(const QString& tip)
{
    m_ownToolTip = tip;
    setToolTip(tip);
}

void ElidedLabel::paintEvent(QPaintEvent* event)
{
    if (!isElided()) {
        // A text that fits is left to QLabel.
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    const QRect room = contentsRect();
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, room.width());
    style()->drawItemText(&painter, room, static_cast<int>(alignment()), palette(), isEnabled(), shown,
                          foregroundRole());
}

bool ElidedLabel::event(QEvent* event)
{
    // With an owner's tooltip set, the event goes on to QLabel, which shows that one.
    if (event->type() == QEvent::ToolTip && m_ownToolTip.isEmpty()) {
        auto* help = static_cast<QHelpEvent*>(event);
        if (isElided())
            QToolTip::showText(help->globalPos(), text(), this);
        else
            QToolTip::hideText();
        // Reported as handled even when nothing is shown, so QLabel does not act on it too.
        return true;
    }
    return QLabel::event(event);
}
