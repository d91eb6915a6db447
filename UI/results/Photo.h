#pragma once
// One item of the preview strip: a thumbnail (none until loaded) and an identifier that is the
// placeholder's "Loading..." until a loader has given the item its file's name.

#include <QImage>
#include <QString>

class Photo {
public:
    static inline const QString kPlaceholderID = QStringLiteral("Loading...");

    Photo() = default;
    Photo(const QImage& image, const QString& imageID) : m_image(image), m_imageID(imageID) {}

    QString imageUID() const { return m_imageID; }
    QString imageTitle() const { return m_imageID; }
    QImage imageRepresentation() const { return m_image; }
    void setImageRepresentation(const QImage& image) { m_image = image; }
    void setName(const QString& name) { m_imageID = name; }
    // Not loaded while it carries the placeholder's identifier.
    bool isPlaceholder() const { return m_imageID == kPlaceholderID; }

private:
    QImage m_image;
    QString m_imageID = kPlaceholderID;
};
