// Progress-bar colours and the result page's search field.
#include <QApplication>
#include <QProgressBar>
#include <QtTest>

#include "controls/PZAdditions.h"
#include "controls/ProgressIndicatorColors.h"
#include "controls/QVSearchField.h"

namespace {

// Checks the tint of a progress bar, by its stored colour and by a painted pixel, and the way
// QVSearchField passes typing, clicks and the end of editing to a delegate. The delegates here
// override only some of the callbacks, so the rest must have defaults. The tests switch delegates
// on one field while its text carries over.
struct ChangeOnlyDelegate : QVSearchFieldDelegate {
    QStringList changes;
    void textDidChange(const QString& text) override { changes << text; }
};

// Counts calls, so a click reported twice would show as 2.
struct EveryEventDelegate : QVSearchFieldDelegate {
    int presses = 0, ends = 0;
    void mouseDown(QMouseEvent*) override { ++presses; }
    void textDidEndEditing(const QString&) override { ++ends; }
};

}  // namespace

class FieldTest : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the other slots; a fixed font keeps text sizes from following the desktop's
    // setting.
    void initTestCase() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10)); }

    void tintReplacesTheLastOne()
    {
        // Each coefficient is the channel over 255: 07, d1 and 9a are 7, 209 and 154.
        const TintCoefficients c = TintCoefficientsFor(*colorWithHexString(u"#07d19a"));
        QVERIFY(qAbs(c.red - 7 / 255.0) < 1e-6);
        QVERIFY(qAbs(c.green - 209 / 255.0) < 1e-6);
        QVERIFY(qAbs(c.blue - 154 / 255.0) < 1e-6);
        QProgressBar bar;
        setCustomColor(&bar, QColor(Qt::red));
        setCustomColor(&bar, *colorWithHexString(u"#07d19a"));
        QCOMPARE(customColorOf(&bar), QColor(7, 209, 154));
        // A second rule added to the sheet instead of replacing the first would make this 2.
        QCOMPARE(bar.styleSheet().count(QStringLiteral("chunk")), 1);
        bar.setRange(0, 100);
        // At the full value the bar covers its middle, and the hidden text cannot paint over the
        // pixel read below.
        bar.setValue(100);
        bar.setTextVisible(false);
        bar.resize(100, 20);
        QCOMPARE(bar.grab().toImage().pixelColor(50, 10), QColor(7, 209, 154));
    }

    void searchFieldTellsItsDelegate()
    {
        QVSearchField field;
        field.resize(300, 30);
        ChangeOnlyDelegate changes;
        field.setQvDelegate(&changes);
        QTest::keyClicks(&field, QStringLiteral("ab"));
        // Each key brings one call with the whole text so far, not just the new letter.
        QCOMPARE(changes.changes, QStringList({QStringLiteral("a"), QStringLiteral("ab")}));
        EveryEventDelegate every;
        field.setQvDelegate(&every);
        QTest::mouseClick(&field, Qt::LeftButton);
        QCOMPARE(every.presses, 1);
        // Emitted by hand in place of the Return key or a loss of focus.
        emit field.editingFinished();
        QCOMPARE(every.ends, 1);
        // The delegate is declared after the field and so is destroyed first; detaching it leaves
        // the field no stale pointer.
        field.setQvDelegate(nullptr);
        QTest::keyClicks(&field, QStringLiteral("c"));  // no delegate: the field alone
        QCOMPARE(field.text(), QStringLiteral("abc"));
    }

    void searchFieldLook()
    {
        QVSearchField field;
        field.show();
        QVSearchField::setCellClass(QStringLiteral("SomethingElse"));
        // The other class name is ignored, and the answer stays the same.
        QCOMPARE(QVSearchField::cellClass(), QStringLiteral("QVSearchFieldCell"));
        QVERIFY(!field.isClearButtonEnabled());
        QVERIFY(!field.searchCell()->hasCancelButton());
        const QVSearchFieldCell* cell = field.searchCell();
        QCOMPARE(cell->searchButtonRectForBounds(QRectF(0, 0, 300, 25)), QRectF(10, 5, 15, 15));
        for (int width : {200, 500}) {
            field.resize(width, 30);
            const QMargins margins = field.textMargins();
            QCOMPARE(margins.left(), 40);
            // The text area stays 100 wide: the right margin is 60 in a field of 200 and 360 in
            // one of 500.
            QCOMPARE(width - margins.left() - margins.right(), 100);
        }
    }
};

QTEST_MAIN(FieldTest)
#include "FieldTest.moc"
