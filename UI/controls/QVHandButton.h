#pragma once
// A button that shows the pointing-hand cursor while the pointer is over it (the volume notice's
// link buttons).

#include <QPushButton>

class QVHandButton : public QPushButton {
    Q_OBJECT
public:
    explicit QVHandButton(QWidget* parent = nullptr);
    explicit QVHandButton(const QString& text, QWidget* parent = nullptr);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
};
