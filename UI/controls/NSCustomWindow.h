#pragma once
// The window of the application's alert panel. It refers to the alert it shows; the alert owns it.

#include <QDialog>
#include <QPointer>

class NSCustomAlert;

class NSCustomWindow : public QDialog {
    Q_OBJECT
public:
    explicit NSCustomWindow(QWidget* parent = nullptr);

    NSCustomAlert* alertRef() const { return m_alertRef; }
    void setAlertRef(NSCustomAlert* alert) { m_alertRef = alert; }

    // Escape answers as the second button; with fewer than two buttons it does nothing.
    void reject() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<NSCustomAlert> m_alertRef;
};
