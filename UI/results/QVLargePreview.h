#pragma once
// The large picture of the preview: the image flow's chosen item, scaled to fit the room it has
// (never enlarged past its own size), with its name below; the name alone while the item loads.

#include <QImage>
#include <QLabel>
#include <QString>

class QVLargePreview : public QLabel {
    Q_OBJECT
public:
    explicit QVLargePreview(QWidget* parent = nullptr);

    // A null image shows the title only.
    void showItem(const QImage& image, const QString& title);
    QImage shownImage() const { return m_image; }
    QString shownTitle() const { return m_title; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rescale();

    QImage m_image;
    QString m_title;
};
