#pragma once
// A split view whose dividers are filled with "#e9eefb".

#include <QSplitter>

class CustomSplitView : public QSplitter {
    Q_OBJECT
public:
    static inline const QColor kDividerColor{0xe9, 0xee, 0xfb};
    explicit CustomSplitView(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

protected:
    QSplitterHandle* createHandle() override;
};
