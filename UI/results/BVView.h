#pragma once
// The cell of the thumbnail grid, 120 x 100: background, thumbnail, name, check box and the deleted
// marker of one found file (listData). The check box toggles the file between checked and unchecked
// unless a scan runs.

#include <QWidget>

#include "results/FileRefBridge.h"

class QLabel;
class QPushButton;
class BVViewDelegate;

class BVView : public QWidget {
    Q_OBJECT
public:
    explicit BVView(const QRect& frame = {}, QWidget* parent = nullptr,
                    FileRefBridge bridge = DefaultFileRefBridge());

    qint64 listData() const { return m_listData; }
    void setListData(qint64 fileRef) { m_listData = fileRef; }
    void setDelegate(BVViewDelegate* delegate) { m_delegate = delegate; }
    const FileRefBridge& bridge() const { return m_bridge; }

    void changeButtonState();
    // Shows the check box for a state (2 checked, anything else unchecked).
    void showCheckState(int32_t state);

    QLabel* backgroundImageView = nullptr;
    QLabel* imageView = nullptr;
    QLabel* titleLabel = nullptr;
    QLabel* deleteImageView = nullptr;
    QPushButton* button = nullptr;

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    FileRefBridge m_bridge;
    BVViewDelegate* m_delegate = nullptr;
    qint64 m_listData = 0;
};
