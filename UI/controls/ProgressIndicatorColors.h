#pragma once
// Tints a progress bar in one flat colour: every pixel of its bar takes the colour's red, green and
// blue (a second tint replaces the first).

#include <QColor>

class QProgressBar;

struct TintCoefficients {
    double red = 0, green = 0, blue = 0;  // the constant term of each channel's polynomial
};

TintCoefficients TintCoefficientsFor(const QColor& color);
void setCustomColor(QProgressBar* indicator, const QColor& color);
// The tint a bar carries, or an invalid colour when it has none.
QColor customColorOf(const QProgressBar* indicator);
