#pragma once
// Colours written as hexadecimal strings ("#e9eefb", "646d81", "#80FF0000"): every '#' is dropped,
// the rest read as RGB, ARGB, RRGGBB or AARRGGBB (alpha first in the 4- and 8-digit forms).

#include <QColor>
#include <QStringView>
#include <optional>

// The colour of a string, or none for any length other than 3, 4, 6 or 8 digits after the '#'
// characters are removed, and for a string holding a character that is not a hexadecimal digit.
std::optional<QColor> colorWithHexString(QStringView text);
// Like colorWithHexString, but an unreadable string gives the fallback.
QColor colorWithHexString(QStringView text, const QColor& fallback);

// One component of an upper-case digit string: length 2 reads two digits, length 1 one digit
// written twice ("8" is "88"). The value is that number / 255.0; -1 when the digits are not hex.
double colorComponentFrom(QStringView digits, unsigned start, unsigned length);
