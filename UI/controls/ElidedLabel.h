#pragma once
// A one-line plain-text label that never asks its layout for more width than a few characters: when
// the room is narrower than its text, it shows the text cut with "…" and the whole text as its
// tooltip. Texts whose length the label cannot know beforehand (counts, engine notes, names) use it,
// so no text can widen the window past the screen.

#include <QLabel>

class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;
    // Whether the text is shown cut at the present width.
    bool isElided() const;
    // A tooltip set by the owner is kept; without one, a cut text shows itself whole as tooltip.
    void setOwnToolTip(const QString& tip);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QString m_ownToolTip;
};
