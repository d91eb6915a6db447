// The application's buttons: which image a four-image button shows, clicks of a button that is not
// usable, the hover button's images and title, the hand button's cursor.
#include <QApplication>
#include <QSignalSpy>
#include <QtTest>

#include <cstdlib>

#include "controls/NSHoverableButton.h"
#include "controls/NamedImage.h"
#include "controls/PZImageButton.h"
#include "controls/QVHandButton.h"

using Look = FourImageButton::Look;

namespace {
// Drives the buttons with synthetic events and compares the look, image, cursor or pixels they
// report afterwards. Enter and Leave hand hover events straight to a widget with sendEvent, so no
// shown window or real pointer is needed and the effect can be checked as soon as they return. The
// choice of look is tested as a pure function through a table of rows; the other tests act on live
// widgets, and each builds its own, so no state passes between them.
void Enter(QWidget* widget)
{
    // One point serves as local, window and global position, so the event says that the pointer
    // arrived but gives no consistent place on the screen.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(widget, &enter);
}
void Leave(QWidget* widget)
{
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(widget, &leave);
}
}  // namespace

// Qt Test runs the private slots as tests, except those ending in _data, which fill the table for
// the slot of the same name.
class ButtonTest : public QObject {
    Q_OBJECT
private slots:
    void lookTable_data()
    {
        // Names and types here must match the QFETCH lines in lookTable, and each row lists its
        // values in this column order.
        QTest::addColumn<bool>("hasNormal");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("usable");
        QTest::addColumn<bool>("tracking");
        QTest::addColumn<bool>("focus");
        QTest::addColumn<int>("look");
        // Every other input is true, so this row shows that a missing normal image outranks
        // pressed and hover.
        QTest::newRow("no normal image") << false << true << true << true << true << int(Look::kToolkit);
        QTest::newRow("normal") << true << true << true << false << false << int(Look::kNormal);
        QTest::newRow("hover") << true << true << true << false << true << int(Look::kHover);
        QTest::newRow("pressed beats hover") << true << true << true << true << true << int(Look::kPressed);
        // Focus is on, yet the result is the disabled look: not being usable outranks hover.
        QTest::newRow("not usable") << true << true << false << false << true << int(Look::kDisabled);
        // One of the two switches is enough: usable stays true and a press is under way, and the
        // look is still disabled.
        QTest::newRow("toolkit-disabled") << true << false << true << true << false << int(Look::kDisabled);
    }
    void lookTable()
    {
        QFETCH(bool, hasNormal);
        QFETCH(bool, enabled);
        QFETCH(bool, usable);
        QFETCH(bool, tracking);
        QFETCH(bool, focus);
        QFETCH(int, look);
        // The look travels as an int, so the table needs no column of the enum's own type.
        QCOMPARE(int(FourImageButton::ChooseLook(hasNormal, enabled, usable, tracking, focus)), look);
    }

    void unusableButtonIgnoresClicks()
    {
        PZImageButton button;
        button.resize(120, 36);
        button.setImageFromFileNormalName(QStringLiteral("back_normal"), QStringLiteral("back_press"),
                                          QStringLiteral("back_hover"), QStringLiteral("back_disable"));
        // The spy must exist before the first click. It is not cleared in between, so the count of
        // 1 after the second click means that click added nothing.
        QSignalSpy clicked(&button, &QPushButton::clicked);
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
        // The press must end with the release; tracking left on would keep the pressed look, as
        // the table above shows.
        QVERIFY(!button.isTracking());
        button.setButtonEnabled(false);
        QCOMPARE(button.currentLook(), Look::kDisabled);
        QTest::mouseClick(&button, Qt::LeftButton);
        QCOMPARE(clicked.count(), 1);
    }

    void hoverFollowsEnterAndLeave()
    {
        PZImageButton button;
        button.setImageFromFileNormalName(QStringLiteral("back_normal"), QString(),
                                          QStringLiteral("back_hover"), QString());
        Enter(&button);
        QCOMPARE(button.currentLook(), Look::kHover);
        Leave(&button);
        QCOMPARE(button.currentLook(), Look::kNormal);
        // This is Qt's own switch, not setButtonEnabled as in the test before. The Leave above has
        // already ended the hover, so a true isFocus could only come from the next Enter.
        button.setEnabled(false);
        Enter(&button);  // ignored while disabled
        QVERIFY(!button.isFocus());
    }

    void imageRectangles()
    {
        PZImageButton button;
        button.resize(200, 50);
        button.setImageFromFileNormalName(QStringLiteral("back_normal"), QString(), QString(), QString());
        // The expected size is read from the same named image, so the test holds whatever the
        // picture's dimensions are.
        const QSize image = NamedImage(QStringLiteral("back_normal")).size();
        // Without a text rectangle the image keeps its own size at the origin and is not stretched
        // to the 200 by 50 button.
        QCOMPARE(button.dstRect(), QRectF(QPointF(0, 0), QSizeF(image)));
        button.setTextWithName(QStringLiteral("Back"), QRectF(0, 0, 90, 30));
        QCOMPARE(button.dstRect(), QRectF(0, 0, 90, 30));
        QCOMPARE(button.srcRect(), QRectF(QPointF(0, 0), QSizeF(image)));  // which part: unchanged
        // The text field ignores the 90 by 30 rectangle: it takes the full button width and is
        // centred vertically, (50 - 18) / 2 = 16 from the top.
        QCOMPARE(button.textField()->geometry(), QRect(0, (50 - 18) / 2, 200, 18));
        // Plain text keeps markup in a title from being interpreted.
        QCOMPARE(button.textField()->textFormat(), Qt::PlainText);
    }

    void hoverableButtonSwapsOnlyWhenItMay()
    {
        NSHoverableButton button;
        button.setImageName(QStringLiteral("continue_normal"), QStringLiteral("continue_press"),
                            QStringLiteral("continue_hover"));
        const QImage normal = NamedImage(QStringLiteral("continue_normal"));
        const QImage hover = NamedImage(QStringLiteral("continue_hover"));
        // The hand is there before any Enter, so this cursor does not depend on hovering.
        QCOMPARE(button.cursor().shape(), Qt::PointingHandCursor);
        Enter(&button);
        QCOMPARE(button.shownImage(), hover);
        Leave(&button);
        QCOMPARE(button.shownImage(), normal);
        // Checked: no swap; and a state change while inside leaves nothing swapped for good.
        button.setCheckable(true);
        // setChecked has no effect on a button that is not checkable, so setCheckable has to come
        // first.
        button.setChecked(true);
        Enter(&button);
        QCOMPARE(button.shownImage(), normal);
        // No second Enter is sent. The button has to remember that the pointer is inside and show
        // the hover image as soon as it is unchecked.
        button.setChecked(false);
        QCOMPARE(button.shownImage(), hover);
        Leave(&button);
        QCOMPARE(button.shownImage(), normal);
    }

    void hoverableTitle()
    {
        NSHoverableButton button;
        const QFont before = button.font();
        button.setTitle(QStringLiteral("Scan"), QStringLiteral("#ffffff"), 14);
        QCOMPARE(button.text(), QStringLiteral("Scan"));
        QCOMPARE(button.titleColor(), QColor(Qt::white));
        QCOMPARE(button.font().pointSizeF(), 14.0);
        // The text still changes to "Again"; a bad colour or size does not make the whole call
        // fail.
        button.setTitle(QStringLiteral("Again"), QStringLiteral("#GG"),
                        0);  // unreadable colour, size 0: kept
        QCOMPARE(button.titleColor(), QColor(Qt::white));
        QCOMPARE(button.font().pointSizeF(), 14.0);
        // An empty title is a real value and clears the text, unlike the empty colour and the zero
        // size beside it.
        button.setTitle(QString(), QString(), 0);
        QVERIFY(button.text().isEmpty());
        Q_UNUSED(before);
    }

    // What is painted, not what is stored: the title in its colour, over the image or, without one,
    // inside a frame of that colour (the recovery window's text-only buttons).
    void hoverablePaintsItsTitleColour_data()
    {
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("image");
        QTest::newRow("stop, no image") << QStringLiteral("#ff6848") << QString();
        QTest::newRow("go on, no image") << QStringLiteral("#07d19a") << QString();
        QTest::newRow("no, no image") << QStringLiteral("#4a5469") << QString();
        QTest::newRow("scan over its image")
            << QStringLiteral("#ffffff") << QStringLiteral("continue_normal");
    }
    void hoverablePaintsItsTitleColour()
    {
        QFETCH(QString, colour);
        QFETCH(QString, image);
        NSHoverableButton button;
        // Rows without an image skip the call altogether, which leaves the button in the state
        // where it draws its own frame.
        if (!image.isEmpty()) button.setImageName(image, QString(), QString());
        button.setTitle(QStringLiteral("Stop"), colour, 13);
        button.resize(110, 30);
        const QColor want(colour);
        // Adds up the differences of the three channels and accepts less than 60, which leaves
        // room for smoothed glyph edges. White against #ff6848 gives 0 + 151 + 183 = 334, so the
        // background is never taken for the title.
        const auto near = [&](QRgb pixel) {
            return std::abs(qRed(pixel) - want.red()) + std::abs(qGreen(pixel) - want.green()) +
                       std::abs(qBlue(pixel) - want.blue()) <
                   60;
        };
        // Looks only at x 30 to 79 and y 8 to 21, 700 pixels around the middle, so the frame at
        // the edges cannot pass for title text.
        auto count = [&](const QImage& shot) {
            int n = 0;
            for (int y = 8; y < 22; ++y)
                for (int x = 30; x < 80; ++x) n += near(shot.pixel(x, y)) ? 1 : 0;
            return n;
        };
        // On a screen with a higher pixel ratio the grab is larger than the widget; scaling it
        // back keeps the coordinates below valid.
        const QImage shot = button.grab().toImage().scaled(110, 30);
        QVERIFY2(count(shot) >= 8, "the title is not painted in its colour");
        if (image.isEmpty()) {
            QVERIFY(near(shot.pixel(55, 0)));   // the frame, top
            QVERIFY(near(shot.pixel(0, 15)));   // and left
            // Row 4 lies between the frame at row 0 and the title area from row 8, so it shows the
            // bare inside.
            QVERIFY(!near(shot.pixel(55, 4)));  // white inside
            Enter(&button);
            QVERIFY(button.grab().toImage().scaled(110, 30).pixel(55, 4) != shot.pixel(55, 4));  // tinted
            // The hover ends before the button is disabled, so the last picture is not a mixture
            // of both states.
            Leave(&button);
            button.setEnabled(false);
            // Even the greyish #4a5469 must be left by a distance of at least 60, or its pixels
            // would still count.
            QCOMPARE(count(button.grab().toImage().scaled(110, 30)), 0);  // disabled: grey
        }
    }

    void handButtonCursor()
    {
        QVHandButton hand(QStringLiteral("Link"));
        Enter(&hand);
        QCOMPARE(hand.cursor().shape(), Qt::PointingHandCursor);
        Leave(&hand);
        QCOMPARE(hand.cursor().shape(), Qt::ArrowCursor);
    }
};

// Supplies main with the application object that widgets need. The .moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(ButtonTest)
#include "ButtonTest.moc"
