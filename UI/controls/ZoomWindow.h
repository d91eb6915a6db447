#pragma once
// A borderless window showing a snapshot of another window, for zoom effects. Its resize animation
// lasts the usual time times animationTimeMultiplier (ten times that while Shift is held).

#include <QWidget>

class ZoomWindow : public QWidget {
    Q_OBJECT
public:
    explicit ZoomWindow(QWidget* parent = nullptr) : QWidget(parent) {}

    double animationTimeMultiplier() const { return m_animationTimeMultiplier; }
    void setAnimationTimeMultiplier(double factor) { m_animationTimeMultiplier = factor; }
    // Seconds for an animated resize to newFrame.
    double animationResizeTime(const QRect& newFrame) const;

private:
    double m_animationTimeMultiplier = 1.0;
};
