#pragma once
// A rounded orange bar (RGB 249, 171, 0) with a blue glow (RGB 59, 153, 252, blur 2) over its bounds
// less one point on every side.

#include <QWidget>

class NSProgressBar : public QWidget {
    Q_OBJECT
public:
    static inline const QColor kFill{249, 171, 0};
    static inline const QColor kGlow{59, 153, 252};

    explicit NSProgressBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
