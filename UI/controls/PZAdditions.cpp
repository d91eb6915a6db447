/*
 * Turns a hexadecimal string into a QColor. The text loses its '#' characters, its length picks
 * where each component starts, and colorComponentFrom reads each component, with -1 as the failure
 * value. One failed component empties the whole result, which the second overload replaces with
 * its fallback.
 */
#include "controls/PZAdditions.h"

#include <QString>

namespace {

int HexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= '0' && u <= '9') return u - '0';
    if (u >= 'A' && u <= 'F') return u - 'A' + 10;
    if (u >= 'a' && u <= 'f') return u - 'a' + 10;
    return -1;
}

}  // namespace

double colorComponentFrom(QStringView digits, unsigned start, unsigned length)
{
    // Comparing length with what remains after start, instead of adding the two, keeps a large
    // start from wrapping round in unsigned arithmetic.
    if (length < 1 || length > 2 || start > static_cast<unsigned>(digits.size()) ||
        length > static_cast<unsigned>(digits.size()) - start)
        return -1;
    const int high = HexValue(digits[start]);
    // With length 1 this is the same digit again: "8" gives 8 * 16 + 8 = 136, so 136 / 255.
    const int low = HexValue(digits[start + length - 1]);
    if (high < 0 || low < 0) return -1;
    return (high * 16 + low) / 255.0;
}

std::optional<QColor> colorWithHexString(QStringView text)
{
    QString digits = text.toString();
    digits.remove(QLatin1Char('#'));
    digits = digits.toUpper();
    // Start index of alpha, red, green and blue, and the digits per component.
    int a = -1, r = 0, g = 0, b = 0;
    unsigned length = 1;
    switch (digits.size()) {
        case 3:
            r = 0, g = 1, b = 2;
            break;
        case 4:
            a = 0, r = 1, g = 2, b = 3;
            break;
        case 6:
            r = 0, g = 2, b = 4, length = 2;
            break;
        case 8:
            a = 0, r = 2, g = 4, b = 6, length = 2;
            break;
        default:
            return std::nullopt;
    }
    const double red = colorComponentFrom(digits, r, length);
    const double green = colorComponentFrom(digits, g, length);
    const double blue = colorComponentFrom(digits, b, length);
    // A start of -1 marks the forms without alpha digits, which are opaque.
    const double alpha = a < 0 ? 1.0 : colorComponentFrom(digits, a, length);
    if (red < 0 || green < 0 || blue < 0 || alpha < 0) return std::nullopt;
    return QColor::fromRgbF(float(red), float(green), float(blue), float(alpha));
}

QColor colorWithHexString(QStringView text, const QColor& fallback)
{
    return colorWithHexString(text).value_or(fallback);
}
