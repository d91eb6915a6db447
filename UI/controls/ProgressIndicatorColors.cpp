/*
 * Stores a bar's tint twice: as a style sheet that paints the filled part, and as a dynamic
 * property from which customColorOf reads it back without parsing the sheet.
 */
#include "controls/ProgressIndicatorColors.h"

#include <QProgressBar>

namespace {
const char* const kTintProperty = "kvCustomColor";
}

TintCoefficients TintCoefficientsFor(const QColor& color)
{
    const QColor rgb = color.toRgb();
    return {rgb.redF(), rgb.greenF(), rgb.blueF()};
}

void setCustomColor(QProgressBar* indicator, const QColor& color)
{
    // An invalid colour leaves the present tint in place; it does not remove it.
    if (indicator == nullptr || !color.isValid()) return;
    const QColor rgb = color.toRgb();
    indicator->setProperty(kTintProperty, rgb);
    indicator->setStyleSheet(QStringLiteral("QProgressBar::chunk { background-color: rgba(%1, %2, %3, %4); }")
                                 .arg(rgb.red())
                                 .arg(rgb.green())
                                 .arg(rgb.blue())
                                 .arg(rgb.alpha()));
}

QColor customColorOf(const QProgressBar* indicator)
{
    // A bar without the property yields an empty variant, which converts to an invalid colour.
    return indicator == nullptr ? QColor() : indicator->property(kTintProperty).value<QColor>();
}
