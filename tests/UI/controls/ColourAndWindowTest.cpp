// Colour strings, centring and the zoom snapshot.
#include <QApplication>
#include <QLabel>
#include <QtTest>

#include "controls/PZAdditions.h"
#include "controls/QVCenterer.h"
#include "controls/ZoomWindow.h"

// Checks the colour parser against a table of strings, the centring first as plain arithmetic and
// then on real windows, and the zoom helpers on widgets. The parser returns an optional, so rows
// that must be refused end at the has_value check and the others go on to compare the four
// channels. Window positions and opacity are read back from the widgets after each helper has run.
class ColourAndWindowTest : public QObject {
    Q_OBJECT
private slots:
    void colourStrings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("red");
        QTest::addColumn<int>("green");
        QTest::addColumn<int>("blue");
        QTest::addColumn<int>("alpha");
        // Short forms double each digit: f becomes ff, which is 255.
        QTest::newRow("#fff") << "#fff" << true << 255 << 255 << 255 << 255;
        QTest::newRow("FFF") << "FFF" << true << 255 << 255 << 255 << 255;
        QTest::newRow("#FFFFFF") << "#FFFFFF" << true << 255 << 255 << 255 << 255;
        QTest::newRow("#e9eefb") << "#e9eefb" << true << 233 << 238 << 251 << 255;
        QTest::newRow("e9eefb") << "e9eefb" << true << 233 << 238 << 251 << 255;
        QTest::newRow("##e9eefb") << "##e9eefb" << true << 233 << 238 << 251 << 255;
        // A # is dropped wherever it stands, not only at the front.
        QTest::newRow("e9#eefb") << "e9#eefb" << true << 233 << 238 << 251 << 255;
        // With eight digits the alpha comes first: 80 is 128, then FF, 00 and 00.
        QTest::newRow("AARRGGBB") << "#80FF0000" << true << 255 << 0 << 0 << 128;
        // Four digits are doubled with alpha first as well: 8F00 reads as 88 FF 00 00, so alpha is
        // 136.
        QTest::newRow("ARGB") << "#8F00" << true << 255 << 0 << 0 << 136;
        // The zeros in the refused rows are fillers; colourStrings returns before it fetches them.
        QTest::newRow("empty") << "" << false << 0 << 0 << 0 << 0;
        QTest::newRow("#") << "#" << false << 0 << 0 << 0 << 0;
        // Without the #, only 3, 4, 6 or 8 digits are accepted; this row and the next three have
        // 2, 5, 7 and 9.
        QTest::newRow("#12") << "#12" << false << 0 << 0 << 0 << 0;
        QTest::newRow("#12345") << "#12345" << false << 0 << 0 << 0 << 0;
        QTest::newRow("#1234567") << "#1234567" << false << 0 << 0 << 0 << 0;
        QTest::newRow("#123456789") << "#123456789" << false << 0 << 0 << 0 << 0;
        QTest::newRow("not hex") << "#GG0000" << false << 0 << 0 << 0 << 0;
    }
    void colourStrings()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const std::optional<QColor> colour = colorWithHexString(text);
        QCOMPARE(colour.has_value(), valid);
        // Must come before the channel checks, since reading through an empty optional is
        // undefined.
        if (!valid) return;
        QFETCH(int, red);
        QFETCH(int, green);
        QFETCH(int, blue);
        QFETCH(int, alpha);
        QCOMPARE(colour->red(), red);
        QCOMPARE(colour->green(), green);
        QCOMPARE(colour->blue(), blue);
        QCOMPARE(colour->alpha(), alpha);
    }

    void componentIsDigitsOver255()
    {
        QCOMPARE(colorComponentFrom(u"88", 0, 2), 136 / 255.0);
        // A single digit is doubled, so 8 counts as 0x88 = 136, the same as the line above.
        QCOMPARE(colorComponentFrom(u"8", 0, 1), 136 / 255.0);
        QCOMPARE(colorComponentFrom(u"FF", 0, 2), 1.0);
        QCOMPARE(colorComponentFrom(u"00", 0, 2), 0.0);
    }

    void centringArithmetic()
    {
        // The target's centre is (500, 400); taking off half of 400 by 300 gives (300, 250).
        QCOMPARE(CenteredOrigin(QRectF(0, 0, 400, 300), QRectF(100, 100, 800, 600)), QPointF(300, 250));
        // A window larger than its target sticks out on all sides: 500 - 500 and 400 - 400 put the
        // origin at (0, 0).
        const QPointF larger = CenteredOrigin(QRectF(0, 0, 1000, 800), QRectF(100, 100, 800, 600));
        QVERIFY(larger.x() < 100 && larger.y() < 100);
        // An empty target has its centre at (0, 0), so the origin turns negative; this function
        // does not keep the window on the screen.
        QCOMPARE(CenteredOrigin(QRectF(0, 0, 400, 300), QRectF()), QPointF(-200, -150));
    }

    void centringMovesTheWindowAndStaysOnScreenWithoutTarget()
    {
        QWidget target;
        target.setGeometry(100, 100, 800, 600);
        QWidget window;
        window.resize(400, 300);
        centerToTargetWindow(&window, &target);
        const QRect frame = window.frameGeometry();
        QCOMPARE(frame.center().x() - target.frameGeometry().center().x(), 0);
        centerToTargetWindow(&window, nullptr);
        QVERIFY(window.frameGeometry().x() >= 0);
        QVERIFY(window.frameGeometry().y() >= 0);
    }

    void zoomWindowShowsASnapshot()
    {
        QLabel source(QStringLiteral("snapshot"));
        source.resize(120, 80);
        // The test owns the returned window, and the pointer deletes it before source goes.
        std::unique_ptr<ZoomWindow> zoom(createZoomWindowWithRect(&source, QRect(10, 20, 240, 160)));
        QVERIFY(zoom);
        QCOMPARE(zoom->animationTimeMultiplier(), 0.3);
        QCOMPARE(zoom->geometry(), QRect(10, 20, 240, 160));
        auto* image = zoom->findChild<QLabel*>();
        QVERIFY(image && !image->pixmap().isNull());
    }

    void fadeAndZoomLeaveTheWindowVisible()
    {
        QWidget window;
        zoomInWithOvershot(&window, QRect(), true, true);
        // The opacity may still be changing when the call returns, so this runs the event loop
        // until it reaches 1.0 or the wait times out.
        QTRY_COMPARE(window.windowOpacity(), 1.0);
    }
};

QTEST_MAIN(ColourAndWindowTest)
#include "ColourAndWindowTest.moc"
