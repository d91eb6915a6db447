#pragma once
// A disk row of the disk list: the disk's name on the row colour.

#include <QWidget>

class QLabel;

class QVSelectDiskDiskCellView : public QWidget {
    Q_OBJECT
public:
    explicit QVSelectDiskDiskCellView(QWidget* parent = nullptr);
    // The name label: plain text (the name comes from the disk), system font 14, "#7383a3".
    QLabel* nameTextField() const { return m_nameTextField; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* m_nameTextField = nullptr;
};
