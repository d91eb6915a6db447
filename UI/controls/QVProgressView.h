#pragma once
// A progress view: the background image "progress_bar_bg" filling it, and an NSProgressBar 6 points
// high along its bottom whose width follows a percentage.

#include <QLabel>
#include <QWidget>

class NSProgressBar;

class QVProgressView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kBarHeight = 6;

    // The bar's width for a percentage in a view width: p / 100 of it, the whole width once within
    // one point of it.
    static float BarWidth(float percent, float viewWidth);

    explicit QVProgressView(QWidget* parent = nullptr);

    void changeProgressValue(float percent);
    QLabel* progressDownImageView() const { return m_progressDownImageView; }
    NSProgressBar* pProgress1() const { return m_pProgress1; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* m_progressDownImageView = nullptr;
    NSProgressBar* m_pProgress1 = nullptr;
    float m_barWidth = 0;
};
