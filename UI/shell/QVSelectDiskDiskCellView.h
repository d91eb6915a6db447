#pragma once
// A disk row of the disk list: the disk's name (its model, else its kernel name) and its size on the
// row colour.

#include <QWidget>

class QLabel;

class QVSelectDiskDiskCellView : public QWidget {
    Q_OBJECT
public:
    explicit QVSelectDiskDiskCellView(QWidget* parent = nullptr);
    // The name label: plain text (the name comes from the disk), system font 14, "#7383a3"; a name
    // longer than the room before the size ends with "…".
    QLabel* nameTextField() const { return m_nameTextField; }
    // The size, at the trailing edge: plain text, system font 12, "#7383a3".
    QLabel* sizeTextField() const { return m_sizeTextField; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* m_nameTextField = nullptr;
    QLabel* m_sizeTextField = nullptr;
};
