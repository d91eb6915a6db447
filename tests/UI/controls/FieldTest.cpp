// Progress bars, search fields and the link field.
#include <QApplication>
#include <QProgressBar>
#include <QtTest>

#include "controls/HyperlinkTextField.h"
#include "controls/NSProgressBar.h"
#include "controls/PZAdditions.h"
#include "controls/ProgressIndicatorColors.h"
#include "controls/QVProgressView.h"
#include "controls/QVSearchField.h"
#include "controls/THSearchField.h"

namespace {

struct ChangeOnlyDelegate : QVSearchFieldDelegate {
    QStringList changes;
    void textDidChange(const QString& text) override { changes << text; }
};

struct EveryEventDelegate : QVSearchFieldDelegate {
    int presses = 0, ends = 0;
    void mouseDown(QMouseEvent*) override { ++presses; }
    void textDidEndEditing(const QString&) override { ++ends; }
};

}  // namespace

class FieldTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10)); }

    void barWidthRule_data()
    {
        QTest::addColumn<float>("percent");
        QTest::addColumn<float>("width");
        QTest::newRow("half") << 50.0f << 100.0f;
        QTest::newRow("within a point of the end") << 99.6f << 200.0f;
        QTest::newRow("whole") << 100.0f << 200.0f;
        QTest::newRow("above") << 150.0f << 200.0f;
        QTest::newRow("empty") << 0.0f << 0.0f;
    }
    void barWidthRule()
    {
        QFETCH(float, percent);
        QFETCH(float, width);
        QCOMPARE(QVProgressView::BarWidth(percent, 200), width);
    }

    void progressViewPlacesItsBar()
    {
        QVProgressView view;
        view.resize(200, 20);
        view.show();
        view.changeProgressValue(50);
        QCOMPARE(view.pProgress1()->geometry(), QRect(0, 14, 100, 6));
        QCOMPARE(view.progressDownImageView()->geometry(), QRect(0, 0, 200, 20));
    }

    void tintReplacesTheLastOne()
    {
        const TintCoefficients c = TintCoefficientsFor(*colorWithHexString(u"#07d19a"));
        QVERIFY(qAbs(c.red - 7 / 255.0) < 1e-6);
        QVERIFY(qAbs(c.green - 209 / 255.0) < 1e-6);
        QVERIFY(qAbs(c.blue - 154 / 255.0) < 1e-6);
        QProgressBar bar;
        setCustomColor(&bar, QColor(Qt::red));
        setCustomColor(&bar, *colorWithHexString(u"#07d19a"));
        QCOMPARE(customColorOf(&bar), QColor(7, 209, 154));
        QCOMPARE(bar.styleSheet().count(QStringLiteral("chunk")), 1);
        bar.setRange(0, 100);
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
        QCOMPARE(changes.changes, QStringList({QStringLiteral("a"), QStringLiteral("ab")}));
        EveryEventDelegate every;
        field.setQvDelegate(&every);
        QTest::mouseClick(&field, Qt::LeftButton);
        QCOMPARE(every.presses, 1);
        emit field.editingFinished();
        QCOMPARE(every.ends, 1);
        field.setQvDelegate(nullptr);
        QTest::keyClicks(&field, QStringLiteral("c"));  // no delegate: the field alone
        QCOMPARE(field.text(), QStringLiteral("abc"));
    }

    void searchFieldLook()
    {
        QVSearchField field;
        field.show();
        QVSearchField::setCellClass(QStringLiteral("SomethingElse"));
        QCOMPARE(QVSearchField::cellClass(), QStringLiteral("QVSearchFieldCell"));
        QCOMPARE(THSearchField::cellClass(), QStringLiteral("THSearchFieldCell"));
        QVERIFY(!field.isClearButtonEnabled());
        QVERIFY(!field.searchCell()->hasCancelButton());
        const QVSearchFieldCell* cell = field.searchCell();
        QCOMPARE(cell->searchButtonRectForBounds(QRectF(0, 0, 300, 25)), QRectF(10, 5, 15, 15));
        for (int width : {200, 500}) {
            field.resize(width, 30);
            const QMargins margins = field.textMargins();
            QCOMPARE(margins.left(), 40);
            QCOMPARE(width - margins.left() - margins.right(), 100);
        }
        THSearchField white;
        white.resize(200, 24);
        QCOMPARE(THSearchFieldCell::CornerRadius(QRectF(0, 0, 200, 24)), 6.0);
        QVERIFY(!white.searchCell()->searchButtonImage().isNull());
        QCOMPARE(white.searchCell()->searchButtonImage().size(), QSize(16, 16));
    }

    void linkFieldHandsOnTheNearestLink()
    {
        HyperlinkTextField field;
        field.resize(400, 40);
        QVERIFY(field.hyperlinkInfos().isEmpty());
        field.setRuns({{QStringLiteral("Read the "), {}},
                       {QStringLiteral("manual"), QUrl(QStringLiteral("https://example.org/manual"))},
                       {QStringLiteral(" now <b>"), {}}});
        QVERIFY(!field.text().contains(QStringLiteral("<b>")));  // a run's text is never markup
        const auto infos = field.hyperlinkInfos();
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos[0].start, 9);
        QCOMPARE(infos[0].length, 6);
        QString clicked;
        // No callback: a click on the link does nothing.
        QTest::mouseClick(&field, Qt::LeftButton, {}, infos[0].rect.center().toPoint());
        field.setHyperlinkBlock([&](const QString& url) { clicked = url; });
        QTest::mouseClick(&field, Qt::LeftButton, {}, infos[0].rect.center().toPoint());
        QCOMPARE(clicked, QStringLiteral("https://example.org/manual"));
        clicked.clear();
        QTest::mouseClick(&field, Qt::LeftButton, {}, QPoint(2, 5));  // on plain text
        QVERIFY(clicked.isEmpty());
        QCOMPARE(field.textInteractionFlags(), Qt::NoTextInteraction);
    }
};

QTEST_MAIN(FieldTest)
#include "FieldTest.moc"
