#pragma once
// A plain view filled with one dark colour (RGB 37, 41, 45).

#include <QWidget>

class SelectTypeTopView : public QWidget {
    Q_OBJECT
public:
    static inline const QColor kFill{37, 41, 45};
    explicit SelectTypeTopView(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
};
