// The alert panel: codes of the buttons, the hand-made layout, the factory's choice, sheets.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include "controls/NSCustomAlert.h"
#include "controls/NSCustomWindow.h"
#include "controls/PlatformAlert.h"
#include "controls/QVCenterer.h"

namespace {

// A label without a pixmap counts as text, which leaves out the icon. Only direct children of the
// panel are searched, and callers rely on the order: message first, informative text second.
QList<QLabel*> TextFields(QWidget* panel)
{
    QList<QLabel*> fields;
    for (QLabel* label : panel->findChildren<QLabel*>(Qt::FindDirectChildrenOnly))
        if (label->pixmap().isNull()) fields.append(label);
    return fields;
}

}  // namespace

// Qt Test runs each private slot as a case, initTestCase once before them; a slot ending in _data
// fills the table for the slot it is named after.
class AlertTest : public QObject {
    Q_OBJECT
private slots:
    // The sizes measured below depend on the font, so one is fixed before any case makes a widget.
    void initTestCase() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10)); }

    void buttonCodesAndPositions_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("one") << 1;
        QTest::newRow("two") << 2;
        // Exactly three buttons have a layout rule of their own; the row of five shows that it
        // does not carry over to longer rows.
        QTest::newRow("three") << 3;
        QTest::newRow("five") << 5;
    }
    void buttonCodesAndPositions()
    {
        QFETCH(int, count);
        NSCustomAlert alert;
        alert.setMessageText(QStringLiteral("Message"));
        for (int i = 0; i < count; ++i) alert.addButtonWithTitle(QStringLiteral("B%1").arg(i));
        alert.layout();
        const QWidget* panel = alert.window();
        const QList<QAbstractButton*> buttons = alert.buttons();
        // Codes count up from 1000 in the order of adding, so of five buttons the last answers
        // 1004, while positions run from right to left.
        for (int i = 0; i < count; ++i) QCOMPARE(alert.codeForButton(buttons[i]), 1000 + i);
        // A widget that is not one of the alert's buttons gives 0, which cannot be taken for an
        // answer.
        QCOMPARE(alert.codeForButton(panel), 0);
        // The first stands rightmost, its edge 20 points in, its bottom 20 points up.
        QCOMPARE(buttons[0]->geometry().right() + 1, panel->width() - 20);
        // QRect's right() and bottom() name the last pixel inside, hence the + 1 wherever an edge
        // is compared.
        QCOMPARE(buttons[0]->geometry().bottom() + 1, panel->height() - 20);
        for (int i = 1; i < count; ++i) {
            if (count == 3 && i == 2) {
                QCOMPARE(buttons[i]->x(), 100);  // the third of three opens the text column
            } else {
                QCOMPARE(buttons[i]->geometry().right() + 1, buttons[i - 1]->x());  // adjacent, to the left
            }
        }
        // Return presses a dialog's default button, so just the first may be one. The casts are
        // unchecked and need the alert's buttons to be QPushButtons.
        QVERIFY(static_cast<QPushButton*>(buttons[0])->isDefault());
        for (int i = 1; i < count; ++i) QVERIFY(!static_cast<QPushButton*>(buttons[i])->isDefault());
    }

    // An alert laid out with no button added gets an OK of its own, so it can be answered. Other
    // cases rely on this when they use buttons()[0] without adding one.
    void noButtonGivesOk()
    {
        NSCustomAlert alert;
        alert.layout();
        QCOMPARE(alert.buttons().size(), 1);
        QCOMPARE(alert.buttons()[0]->text(), QStringLiteral("OK"));
    }

    // Widths are settled when a button is added, before any layout(): 75 for a short title, the
    // fitted width of the text plus 20 for a long one.
    void buttonWidths()
    {
        NSCustomAlert alert;
        QAbstractButton* shortButton = alert.addButtonWithTitle(QStringLiteral("OK"));
        QCOMPARE(shortButton->width(), 75);
        QAbstractButton* longButton =
            alert.addButtonWithTitle(QStringLiteral("A rather long button title indeed"));
        QCOMPARE(longButton->width(),
                 NSCustomAlert::FittedButtonWidth(longButton->font(), longButton->text()) + 20);
    }

    void wideButtonsWidenTheTextColumn()
    {
        NSCustomAlert alert;
        int total = 0;
        for (int i = 0; i < 4; ++i)
            total += alert.addButtonWithTitle(QStringLiteral("Quite a long title number %1").arg(i))->width();
        // The four buttons must outgrow the usual column of 345, or the width below would not show
        // any widening.
        QVERIFY(total > 345);
        alert.layout();
        // The 120 is the 100 points left of the column and the 20 at the right edge: buttons
        // adding up to 800 make a panel 920 wide.
        QCOMPARE(alert.window()->width(), 120 + total);
    }

    void heightFollowsTheTextColumn()
    {
        NSCustomAlert plain;
        plain.setMessageText(QStringLiteral("Message"));
        plain.layout();
        const int plainHeight = plain.window()->height();
        const QList<QLabel*> fields = TextFields(plain.window());
        QCOMPARE(fields.size(), 1);
        const int messageHeight = fields[0]->height();
        const int rowHeight = plain.buttons()[0]->height();
        // 40 is the margin of 20 above and below, 10 the gap between text and buttons: a message
        // 16 high over buttons 32 high gives 98.
        QCOMPARE(plainHeight, 40 + messageHeight + 10 + rowHeight);
        QCOMPARE(fields[0]->x(), 100);
        QCOMPARE(fields[0]->y(), 20);  // 20 below the top edge, as the icon

        NSCustomAlert informed;
        informed.setMessageText(QStringLiteral("Message"));
        // Each five of the 600 letters become "word ", which makes 120 words with spaces to wrap
        // at.
        informed.setInformativeText(
            QString(600, QLatin1Char('w')).replace(QStringLiteral("wwwww"), QStringLiteral("word ")));
        informed.layout();
        const QList<QLabel*> two = TextFields(informed.window());
        QCOMPARE(two.size(), 2);
        const int infoHeight = two[1]->height();
        QVERIFY(infoHeight > messageHeight);  // it wrapped within the column
        // The second text adds its own height and one more gap of 10; everything else stays as in
        // the plain panel.
        QCOMPARE(informed.window()->height(), plainHeight + infoHeight + 10);
    }

    void suppressionBoxStandsAboveTheButtons()
    {
        NSCustomAlert alert;
        alert.setMessageText(QStringLiteral("Message"));
        alert.setShowsSuppressionButton(true);
        alert.layout();
        QCheckBox* box = alert.suppressionButton();
        QCOMPARE(box->text(), QStringLiteral("Do not show this message again"));
        QVERIFY(box->isVisible() || !alert.window()->isVisible());
        QCOMPARE(box->geometry().bottom() + 1 + 10, alert.buttons()[0]->y());

        // A box made while it is not shown keeps only its 10-point gap.
        NSCustomAlert hidden;
        hidden.setMessageText(QStringLiteral("Message"));
        hidden.layout();
        const int without = hidden.window()->height();
        // Called for its effect: asking for the box creates it without having it shown, and the
        // next layout() counts its gap.
        hidden.suppressionButton();
        hidden.layout();
        QCOMPARE(hidden.window()->height(), without + 10);
    }

    void iconComposition()
    {
        NSCustomAlert alert;
        QImage red(10, 10, QImage::Format_ARGB32);
        red.fill(Qt::red);
        alert.setIcon(red);
        // The 10 by 10 picture is scaled up to the 64 by 64 the panel shows.
        QCOMPARE(alert.icon().size(), QSize(64, 64));
        const QImage whole = alert.alertIconFromImage(red);
        QCOMPARE(whole.pixelColor(5, 5), QColor(Qt::red));
        // The critical style shrinks the given picture to a badge in the bottom right corner, so
        // (48, 48) is still red and (5, 5) no longer is.
        alert.setAlertStyle(kAlertStyleCritical);
        const QImage badged = alert.alertIconFromImage(red);
        QCOMPARE(badged.pixelColor(48, 48), QColor(Qt::red));  // the badge, bottom right
        QVERIFY(badged.pixelColor(5, 5) != QColor(Qt::red));
        // For style value 7 the centre of the picture stays fully transparent.
        alert.setAlertStyle(7);
        QCOMPARE(alert.alertIconFromImage(red).pixelColor(32, 32).alpha(), 0);
        // The icon stands 20 points from the left and top edges.
        alert.layout();
        QLabel* iconView = nullptr;
        for (QLabel* label : alert.window()->findChildren<QLabel*>())
            if (!label->pixmap().isNull()) iconView = label;
        QVERIFY(iconView);
        QCOMPARE(iconView->geometry(), QRect(20, 20, 64, 64));
    }

    void runModalAnswersTheButtonsCode()
    {
        NSCustomAlert alert;
        alert.setMessageText(QStringLiteral("Run"));
        alert.addButtonWithTitle(QStringLiteral("First"));
        QAbstractButton* second = alert.addButtonWithTitle(QStringLiteral("Second"));
        // The zero timer fires only once an event loop runs, here the one inside runModal(), so
        // the click lands while the panel is up. It has to be set before the call, which blocks
        // until the answer.
        QTimer::singleShot(0, second, &QAbstractButton::click);
        QCOMPARE(alert.runModal(), 1001);
        QVERIFY(!alert.window()->isVisible());
    }

    void escapeIsTheSecondButton()
    {
        NSCustomAlert alert;
        alert.addButtonWithTitle(QStringLiteral("First"));
        alert.addButtonWithTitle(QStringLiteral("Second"));
        // Escape gives the second button's code, though its title says nothing of cancelling.
        QTimer::singleShot(0, alert.window(), [&] { QTest::keyClick(alert.window(), Qt::Key_Escape); });
        QCOMPARE(alert.runModal(), 1001);
    }

    void sheetCallsTheHandler()
    {
        QWidget parent;
        parent.resize(600, 400);
        parent.show();
        NSCustomAlert alert;
        alert.setMessageText(QStringLiteral("Sheet"));
        qint64 answered = -1;
        // With a parent the call returns at once and leaves the panel up. The handler runs within
        // the click, so the answer can be compared without waiting; -1 would mean it was never
        // called.
        alert.beginSheetModalForWindow(&parent, [&](qint64 code) { answered = code; });
        QVERIFY(alert.window()->isVisible());
        alert.buttons()[0]->click();
        QCOMPARE(answered, 1000);
        QVERIFY(!alert.window()->isVisible());
    }

    void sheetWhoseWindowGoesFirst()
    {
        // The parent is on the heap so that it can be deleted while the sheet is still up. Nothing
        // is compared: the case passes by reaching its end without a double free.
        auto* parent = new QWidget;
        parent->resize(600, 400);
        parent->show();
        auto alert = std::make_unique<NSCustomAlert>();
        alert->beginSheetModalForWindow(parent, [](qint64) {});
        delete parent;  // takes the sheet's panel with it
        alert.reset();  // the alert must not free the panel again
    }

    void sheetWithoutParentStillAnswers()
    {
        NSCustomAlert alert;
        qint64 answered = -1;
        // Without a parent the call itself waits for the answer, so the click is queued beforehand
        // and answered is already set on the next line.
        QTimer::singleShot(0, alert.window(), [&] { alert.buttons()[0]->click(); });
        alert.beginSheetModalForWindow(nullptr, [&](qint64 code) { answered = code; });
        QCOMPARE(answered, 1000);
    }

    void factoryChoosesByMeasuredHeight()
    {
        std::unique_ptr<NSCustomAlertProtocol> small =
            NSCustomAlert::createAlertForMessageText(QStringLiteral("Short"), QString());
        QVERIFY(dynamic_cast<PlatformAlert*>(small.get()) != nullptr);
        QCOMPARE(small->messageText(), QStringLiteral("Short"));
        QString tall;
        // Both titles are one short word, so the informative text decides: 60 times 24 characters
        // is too tall for the platform's box, and the factory turns to its own panel.
        for (int i = 0; i < 60; ++i) tall += QStringLiteral("several words on a line ");
        std::unique_ptr<NSCustomAlertProtocol> big =
            NSCustomAlert::createAlertForMessageText(QStringLiteral("Title"), tall);
        QVERIFY(dynamic_cast<NSCustomAlert*>(big.get()) != nullptr);
        QCOMPARE(big->informativeText(), tall);
    }

    // A short question still makes a window wide enough for the title the window manager puts on it
    // (the application's name), so the title is never cut.
    void alertsAreWideEnoughForTheirTitle()
    {
        // The display name belongs to the whole process, so the old one is kept and put back for
        // the cases that follow.
        const QString name = QGuiApplication::applicationDisplayName();
        QGuiApplication::setApplicationDisplayName(
            QStringLiteral("Kestrova Data Recovery Professional Edition"));
        QWidget parent;
        parent.resize(900, 600);
        parent.show();
        PlatformAlert question;
        question.setMessageText(QStringLiteral("Stop?"));
        question.addButtonWithTitle(QStringLiteral("Yes"));
        question.beginSheetModalForWindow(&parent, [](qint64) {});
        QWidget* box = question.window();
        // QTRY_VERIFY runs the event loop until the box is up, so its width is read only once it
        // is shown.
        QTRY_VERIFY(box->isVisible());
        QVERIFY2(box->width() >= WidthForWholeTitle(box), qPrintable(QString::number(box->width())));
        box->hide();
        NSCustomAlert panel;
        panel.setMessageText(QStringLiteral("Stop?"));
        // The custom panel has its final width after layout() alone and need not be shown.
        panel.layout();
        QVERIFY(panel.window()->width() >= WidthForWholeTitle(panel.window()));
        QGuiApplication::setApplicationDisplayName(name);
    }

    void platformAlertCodesFollowTheOrderOfAdding()
    {
        PlatformAlert alert;
        alert.setMessageText(QStringLiteral("<b>not markup</b>"));
        auto* box = static_cast<QMessageBox*>(alert.window());
        QCOMPARE(box->textFormat(), Qt::PlainText);
        alert.addButtonWithTitle(QStringLiteral("Yes"));
        QAbstractButton* no = alert.addButtonWithTitle(QStringLiteral("No"));
        // With two buttons, Escape goes to the second, as on the custom panel.
        QCOMPARE(box->escapeButton(), no);
        QTimer::singleShot(0, no, &QAbstractButton::click);
        // The codes are numbered as on the custom panel, so a caller need not know which kind the
        // factory gave it.
        QCOMPARE(alert.runModal(), 1001);
    }
};

// The Q_OBJECT class is defined in a .cpp, so its moc output has to be included below for the
// program to link.
QTEST_MAIN(AlertTest)
#include "AlertTest.moc"
