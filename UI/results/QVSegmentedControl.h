#pragma once
// The file pane's list/preview switch: two checkable buttons of which exactly one is down. A click on
// the other segment emits segmentClicked; setSelectedSegment changes the look without a signal.

#include <QButtonGroup>
#include <QToolButton>
#include <QWidget>

class QVSegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit QVSegmentedControl(QWidget* parent = nullptr);

    int selectedSegment() const;
    void setSelectedSegment(int segment);
    QToolButton* segmentButton(int segment) const { return segment == 0 ? m_list : m_preview; }

signals:
    void segmentClicked(int segment);

private:
    QButtonGroup* m_group = nullptr;
    QToolButton* m_list = nullptr;
    QToolButton* m_preview = nullptr;
};
