#pragma once
#include <QWidget>

// A white rounded rectangle (radii 15) behind the search box.
class NewView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent* event) override;
};
