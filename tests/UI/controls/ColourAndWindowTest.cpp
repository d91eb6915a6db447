// Colour strings, centring, the zoom snapshot and the tinted window's frame geometry and colours.
#include <QApplication>
#include <QLabel>
#include <QtTest>

#include "controls/PZAdditions.h"
#include "controls/QVCenterer.h"
#include "controls/SBTintedWindow.h"
#include "controls/ZoomWindow.h"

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
        QTest::newRow("#fff") << "#fff" << true << 255 << 255 << 255 << 255;
        QTest::newRow("FFF") << "FFF" << true << 255 << 255 << 255 << 255;
        QTest::newRow("#FFFFFF") << "#FFFFFF" << true << 255 << 255 << 255 << 255;
        QTest::newRow("#e9eefb") << "#e9eefb" << true << 233 << 238 << 251 << 255;
        QTest::newRow("e9eefb") << "e9eefb" << true << 233 << 238 << 251 << 255;
        QTest::newRow("##e9eefb") << "##e9eefb" << true << 233 << 238 << 251 << 255;
        QTest::newRow("e9#eefb") << "e9#eefb" << true << 233 << 238 << 251 << 255;
        QTest::newRow("AARRGGBB") << "#80FF0000" << true << 255 << 0 << 0 << 128;
        QTest::newRow("ARGB") << "#8F00" << true << 255 << 0 << 0 << 136;
        QTest::newRow("empty") << "" << false << 0 << 0 << 0 << 0;
        QTest::newRow("#") << "#" << false << 0 << 0 << 0 << 0;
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
        QCOMPARE(colorComponentFrom(u"8", 0, 1), 136 / 255.0);
        QCOMPARE(colorComponentFrom(u"FF", 0, 2), 1.0);
        QCOMPARE(colorComponentFrom(u"00", 0, 2), 0.0);
    }

    void centringArithmetic()
    {
        QCOMPARE(CenteredOrigin(QRectF(0, 0, 400, 300), QRectF(100, 100, 800, 600)), QPointF(300, 250));
        const QPointF larger = CenteredOrigin(QRectF(0, 0, 1000, 800), QRectF(100, 100, 800, 600));
        QVERIFY(larger.x() < 100 && larger.y() < 100);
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
        QTRY_COMPARE(window.windowOpacity(), 1.0);
    }

    void offsetColourSpreadsNegativeChannels()
    {
        const TintComponents c =
            SBTintedWindowFrame::offsetColor(TintComponents{0.1, 0.5, 0.5, 1}, -0.15, false);
        QVERIFY(qFuzzyCompare(c.red + 1, -0.05 + 1));
        QVERIFY(qFuzzyCompare(c.green, 0.325));
        QVERIFY(qFuzzyCompare(c.blue, 0.325));
    }

    void defaultFrameColoursAndGeometry()
    {
        SBTintedWindow window(QRect(0, 0, 500, 300));
        SBTintedWindowFrame* frame = window._frameView();
        const int h = window.height();
        QCOMPARE(frame->titlebarRect(), QRectF(0, h - 22, 500, 22));
        QCOMPARE(window.contentRectForFrameRect(QRectF(window.rect())), QRectF(0, 0, 500, h - 22));
        QVERIFY(qAbs(frame->titlebarColor(true).redF() - 0.5f) < 0.005f);
        QVERIFY(qAbs(frame->titlebarColor(false).redF() - 0.58f) < 0.005f);
        QVERIFY(qAbs(frame->titlebarSeparatorColor(true).redF() - 0.35f) < 0.005f);
        QVERIFY(qAbs(frame->titlebarSeparatorColor(false).redF() - 0.42f) < 0.005f);
        QVERIFY(qAbs(frame->contentBorderHighlightColor().redF() - 1.0f) < 0.005f);
        // The content sits below the 22-point bar.
        QCOMPARE(window.contentView()->geometry().top(), 22);

        window.setTitlebarHeight(40);
        QCOMPARE(frame->titlebarRect(), QRectF(0, h - 40, 500, 40));
        QCOMPARE(window.contentView()->geometry().top(), 40);
    }

    void trafficLightOrigins()
    {
        SBTintedWindow window(QRect(0, 0, 500, 300));
        SBTintedWindowFrame* frame = window._frameView();
        const double w = window.width(), h = window.height();
        QCOMPARE(frame->_closeButtonOrigin(), QPointF(6, h - 19));
        QCOMPARE(frame->_zoomButtonOrigin(), QPointF(46, h - 19));
        QCOMPARE(frame->_fullScreenButtonOrigin(), QPointF(w - 20, h - 20));
        window.setCenterControls(true);
        QCOMPARE(frame->_closeButtonOrigin().y(), h - 26);
        QCOMPARE(frame->_fullScreenButtonOrigin().y(), h - 26);
        window.setControlsXOffset(10);
        QCOMPARE(frame->_closeButtonOrigin().x(), 16.0);
        QCOMPARE(frame->_zoomButtonOrigin().x(), 56.0);
        QCOMPARE(frame->_fullScreenButtonOrigin().x(), w - 10);
    }

    void titleShadowFollowsTheTitleColour()
    {
        SBTintedWindow window;
        window.setTitleColor(QColor::fromRgbF(0.9f, 0.1f, 0.1f));
        QCOMPARE(window._frameView()->_defaultTitleStringShadowColor(), QColor::fromRgbF(0, 0, 0, 0.7f));
        window.setTitleColor(QColor::fromRgbF(0.2f, 0.2f, 0.2f));
        QCOMPARE(window._frameView()->_defaultTitleStringShadowColor(), QColor::fromRgbF(1, 1, 1, 0.7f));
    }

    void drawingByStyle()
    {
        SBTintedWindow window(QRect(0, 0, 500, 300));
        window.setTitlebarColor(QColor(200, 40, 40));
        SBTintedWindowFrame* frame = window._frameView();
        // Key: the separator (bar's bottom line) is darker than the bar above it.
        QImage key = frame->renderFrame(true);
        const QColor bar = key.pixelColor(450, 5);
        const QColor separator = key.pixelColor(450, 21);
        QVERIFY(separator.red() < bar.red());
        QVERIFY(frame->renderFrame(false).pixelColor(450, 5) != bar);
        // Without gradients the bar is the plain bar colour.
        window.setEnableGradients(false);
        QCOMPARE(frame->renderFrame(true).pixelColor(450, 5), QColor(200, 40, 40));
        // Full screen: neither bar nor border; the content takes the whole frame.
        window.setStyleMask(SBTintedWindowFrame::kStyleFullScreen);
        QCOMPARE(window.contentRectForFrameRect(QRectF(window.rect())), QRectF(window.rect()));
        QVERIFY(frame->renderFrame(true).pixelColor(450, 5) != QColor(200, 40, 40));
        // Textured: filled whole in the bar colour.
        window.setStyleMask(SBTintedWindowFrame::kStyleTexturedBackground);
        QCOMPARE(frame->renderFrame(true).pixelColor(450, 200), QColor(200, 40, 40));
    }

    void invalidTitlebarColourIsRefused()
    {
        SBTintedWindow window;
        window.setTitlebarColor(QColor(10, 20, 30));
        window.setTitlebarColor(QColor());
        QCOMPARE(window._frameView()->titlebarColor(true), QColor(10, 20, 30));
    }
};

QTEST_MAIN(ColourAndWindowTest)
#include "ColourAndWindowTest.moc"
