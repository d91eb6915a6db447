#pragma once
// The row of the result browser's folder trees: a 16-point check box 5 points in, a 16-point icon 5
// points after it, and a one-line label 5 points after that up to 10 points before the right edge,
// all centred vertically. A click on the check box goes to the delegate.

#include <QLabel>
#include <QPushButton>
#include <QWidget>

class OpNodeData;
class QVFolderExpandCellView;

class QVFolderExpandCellViewDelegate {
public:
    virtual ~QVFolderExpandCellViewDelegate() = default;
    virtual void clickButtonAction(QVFolderExpandCellView* cell) = 0;
};

class QVFolderExpandCellView : public QWidget {
    Q_OBJECT
public:
    struct RowLayout {
        QRect checkBox;
        QRect icon;
        QRect label;
    };
    // Where the three parts stand in a row of the given size (label height: its own).
    static RowLayout LayoutForSize(const QSize& size, int labelHeight);

    explicit QVFolderExpandCellView(QWidget* parent = nullptr);

    QPushButton* checkBox() const { return m_checkBox; }
    QLabel* iconImageCell() const { return m_iconImageCell; }
    QLabel* label() const { return m_label; }
    // The tree node the row shows; the row only keeps it (the page owns the node).
    OpNodeData* opNodeData() const { return m_opNodeData; }
    void setOpNodeData(OpNodeData* node) { m_opNodeData = node; }
    QVFolderExpandCellViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(QVFolderExpandCellViewDelegate* delegate) { m_delegate = delegate; }
    QString identifier() const { return objectName(); }
    void setIdentifier(const QString& identifier) { setObjectName(identifier); }

    // Shows the check-box image for a check state: 0 "checkbox_no", 1 "checkbox_election",
    // 2 "checkbox_yes".
    void setCheckState(int state);

public slots:
    void actionButton();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void setupUI();

    QPushButton* m_checkBox = nullptr;
    QLabel* m_iconImageCell = nullptr;
    QLabel* m_label = nullptr;
    OpNodeData* m_opNodeData = nullptr;
    QVFolderExpandCellViewDelegate* m_delegate = nullptr;
};
