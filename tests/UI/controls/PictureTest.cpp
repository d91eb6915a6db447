// The pictures the windows show: icons from the desktop's theme (Adwaita here) at the size they are
// shown, our own drawings standing in for every one of them, and the alert panel's rounded shape.
#include <QApplication>
#include <QImage>
#include <QResizeEvent>
#include <QtTest>

#include "controls/NSCustomAlert.h"
#include "controls/NSCustomWindow.h"
#include "controls/NamedImage.h"

namespace {

const char* const kNames[] = {"drive-harddisk",    "drive-removable-media", "folder",
                              "image-x-generic",   "x-office-document",     "audio-x-generic",
                              "video-x-generic",   "package-x-generic",     "text-x-generic",
                              "x-office-calendar", "dialog-warning",        "view-list-symbolic",
                              "view-grid-symbolic"};

// Pixels that are not transparent: a blank picture has none.
int OpaquePixels(const QImage& image)
{
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) count += qAlpha(image.pixel(x, y)) > 0;
    return count;
}

}  // namespace

class PictureTest : public QObject {
    Q_OBJECT
private slots:
    void themedPicturesFillTheirSize_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("size");
        for (const char* name : kNames) {
            for (int size : {16, 20, 64, 128})
                QTest::newRow(qPrintable(QStringLiteral("%1@%2").arg(name).arg(size)))
                    << QString::fromLatin1(name) << size;
        }
    }
    void themedPicturesFillTheirSize()
    {
        QFETCH(QString, name);
        QFETCH(int, size);
        const QImage image = ThemedPixmap(name, size).toImage();
        QVERIFY(!image.isNull());
        QCOMPARE(image.width(), size);
        // A picture scaled up from a small one would still have pixels; one that is drawn for the size
        // covers a fair share of it.
        QVERIFY2(OpaquePixels(image) > size * size / 8, qPrintable(name));
    }

    void ourDrawingsStandInForEveryPicture()
    {
        for (const char* name : kNames) {
            const QIcon ours(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name)));
            const QImage image = ours.pixmap(QSize(64, 64)).toImage();
            QVERIFY2(!image.isNull() && OpaquePixels(image) > 64 * 64 / 8, name);
        }
    }

    void theCautionPictureIsSharp()
    {
        const QImage warning = NamedImage(QStringLiteral("warning"));
        QVERIFY(warning.width() >= 128);
        QVERIFY(OpaquePixels(warning) > 0);
    }

    void alertPanelCornersAreCutAway()
    {
        // Without a compositor transparent corners show black: the window's shape leaves them out.
        NSCustomWindow window;
        window.resize(300, 120);
        QResizeEvent event(QSize(300, 120), QSize());
        QApplication::sendEvent(&window, &event);
        const QRegion mask = window.mask();
        QVERIFY(!mask.isEmpty());
        QVERIFY(!mask.contains(QPoint(0, 0)));
        QVERIFY(!mask.contains(QPoint(299, 119)));
        QVERIFY(mask.contains(QPoint(150, 60)));
        QVERIFY(mask.contains(QPoint(150, 1)));
        // And whatever the shape keeps is opaque: a half-transparent edge shows dark there too.
        QVERIFY(!window.testAttribute(Qt::WA_TranslucentBackground));
        const QImage shown = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        int seeThrough = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x)
                if (mask.contains(QPoint(x, y)) && qAlpha(shown.pixel(x, y)) != 255) ++seeThrough;
        QCOMPARE(seeThrough, 0);
    }
};

QTEST_MAIN(PictureTest)
#include "PictureTest.moc"
