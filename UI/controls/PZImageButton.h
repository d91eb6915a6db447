#pragma once
// A button drawn from four named images with an optional caption centred across it (the older disk
// page's back and continue buttons). It draws the part srcRect of the image into dstRect.

#include "controls/FourImageButton.h"

class PZImageButton : public FourImageButton {
    Q_OBJECT
public:
    explicit PZImageButton(QWidget* parent = nullptr);

    // A caption across the button's middle, 18 points high; the image is then drawn at the size of
    // frame (which part of it stays as it was).
    void setTextWithName(const QString& text, const QRectF& frame);

protected:
    void setImageRectsForNormalImage() override;
    QColor captionColor(Look look) const override;
    void drawImage(QPainter& painter, const QImage& image) const override;
};
