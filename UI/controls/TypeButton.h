#pragma once
// A 90-point-wide button of the four-image kind: a 50 x 50 image, a caption beneath it and a check
// mark beneath the caption.

#include "controls/FourImageButton.h"

class TypeButton : public FourImageButton {
    Q_OBJECT
public:
    static constexpr QRect kImageRect{20, 0, 50, 50};
    static constexpr QRect kCaptionRect{0, 51, 90, 17};
    static constexpr QRect kCheckRect{37, 74, 16, 16};

    explicit TypeButton(QWidget* parent = nullptr);

    // Makes the caption and the check mark (on).
    void setTextWithName(const QString& text);
    void changeSelect(bool select);
    bool isSelect() const { return m_isSelect; }
    void setIsSelect(bool select) { m_isSelect = select; }
    QLabel* checkBox() const { return m_checkBox; }

protected:
    void setImageRectsForNormalImage() override;
    QColor captionColor(Look look) const override;
    void drawImage(QPainter& painter, const QImage& image) const override;

private:
    bool m_isSelect = false;
    QPointer<QLabel> m_checkBox;
};
