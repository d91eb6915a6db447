// Tables, outlines and split views: bands, the page's highlighted row, the empty note, the header's
// title and triangle, the divider, and the folder row's layout.
#include <QApplication>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QtTest>

#include "controls/CustomHeaderCell.h"
#include "controls/CustomSplitView.h"
#include "controls/CustomTableView.h"
#include "controls/Localization.h"
#include "controls/QVCustomOutlineView.h"
#include "controls/QVFolderExpandCellView.h"

namespace {

// Checks the table, outline, header, splitter and folder row in two ways: static layout functions
// are compared with exact rectangles, and live widgets are grabbed so that their painted pixels
// can be read. Pixel positions are worked out from the header height, the row position and the
// section widths, so those are set or queried before a picture is taken. The test of the empty
// note also redirects the localization folder, which is shared state, and resets it at the end.
struct RecordingDelegate : QVFolderExpandCellViewDelegate {
    QVFolderExpandCellView* clicked = nullptr;
    void clickButtonAction(QVFolderExpandCellView* cell) override { clicked = cell; }
};

// Fills only the first column. The parent owns the model, which matters because a view does not
// take ownership of the model it is given.
QStandardItemModel* Rows(QObject* parent, int rows)
{
    auto* model = new QStandardItemModel(rows, 2, parent);
    model->setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size")});
    for (int r = 0; r < rows; ++r) model->setItem(r, 0, new QStandardItem(QStringLiteral("file %1").arg(r)));
    return model;
}

}  // namespace

class ViewTest : public QObject {
    Q_OBJECT
private slots:
    void tableBands()
    {
        const auto bands = CustomTableView::BackgroundBands(200, 100);
        QCOMPARE(bands.size(), size_t(5));
        // The first band starts at 0, and the second already at 5, covering all but its top five
        // pixels. From there the step is 30, and the last band runs past the height of 100 without
        // being cut.
        const int ys[] = {0, 5, 35, 65, 95};
        const QColor colours[] = {QColor(0xff, 0xff, 0xff), QColor(0xf7, 0xf9, 0xff),
                                  QColor(0xff, 0xff, 0xff), QColor(0xf7, 0xf9, 0xff),
                                  QColor(0xff, 0xff, 0xff)};
        for (size_t i = 0; i < bands.size(); ++i) {
            QCOMPARE(bands[i].first, QRect(0, ys[i], 200, 30));
            QCOMPARE(bands[i].second, colours[i]);
        }
        const auto dark = QVCustomOutlineView::BackgroundBands(100, 80);
        QCOMPARE(dark.size(), size_t(4));
        // Entries 0 and 1 overlap, so the order of the list matters: what is painted later wins.
        QCOMPARE(dark[1].first, QRect(0, 0, 100, 39));  // the first band covers the first rectangle
        QCOMPARE(dark[1].second, QVCustomOutlineView::kLight);
        QCOMPARE(dark[2].second, QVCustomOutlineView::kDark);
    }

    void highlightedRowIsThePagesNotTheSelection()
    {
        CustomTableView table;
        table.setModel(Rows(&table, 5));
        table.resize(300, 200);
        QCOMPARE(table.rowNum(), 0);
        table.setRowNum(2);
        // Row 4 is selected while row 2 is the highlighted one, so the two cannot be confused in
        // the picture.
        table.selectRow(4);
        const QImage shot = table.grab().toImage();
        const int header = table.horizontalHeader()->height() + table.frameWidth();
        // rowViewportPosition counts from the viewport, while the grab includes the frame and the
        // header, so both are added; 15 more reaches the middle of a row. Column 250 lies to the
        // right of the short names.
        const int rowMiddle = [&](int row) { return header + table.rowViewportPosition(row) + 15; }(2);
        QCOMPARE(shot.pixelColor(250, rowMiddle), QColor(0xee, 0xee, 0xee));
        // The selected row shows no selection colour: only its band.
        const QColor selected = shot.pixelColor(250, header + table.rowViewportPosition(4) + 15);
        // Either band colour will do, so the check does not depend on which band falls on this
        // row.
        QVERIFY(selected == QColor(0xff, 0xff, 0xff) || selected == QColor(0xf7, 0xf9, 0xff));
        table.setRowNum(-1);  // a row that does not exist: nothing highlighted
        const QImage none = table.grab().toImage();
        QVERIFY(none.pixelColor(250, rowMiddle) != QColor(0xee, 0xee, 0xee));
        QCOMPARE(table.horizontalHeader()->height(), 25);
    }

    void emptyNoteAppearsOnce()
    {
        QTemporaryDir dir;
        QDir(dir.path()).mkpath(QStringLiteral("en.lproj"));
        QFile strings(dir.path() + QStringLiteral("/en.lproj/Localizable.strings"));
        QVERIFY(strings.open(QIODevice::WriteOnly));
        strings.write(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>TBQ_FOUR_NO_VALUE_NOTE</key><string>Nothing here</string></dict></plist>\n");
        // Closing writes out the buffered text, which has to be on disk before the table looks up
        // the note.
        strings.close();
        // Has to come before the note is created, as its text is looked up in this folder.
        SetLocalizationFolderForTesting(dir.path());

        CustomTableView table;
        table.resize(600, 300);
        // The argument says whether there are values: true removes the note, false puts it up.
        table.changeNoValue(true);  // no note to remove
        QVERIFY(table.noValueView() == nullptr);
        table.changeNoValue(false);
        QWidget* note = table.noValueView();
        QVERIFY(note);
        table.changeNoValue(false);
        // A repeated call must keep the same widget; the search by object name below would also
        // find a second one stacked on top.
        QCOMPARE(table.noValueView(), note);
        QCOMPARE(table.findChildren<QWidget*>(QStringLiteral("noValueView")).size(), 1);
        auto* text = note->findChild<QLabel*>(QStringLiteral("noValueText"));
        // In a table of 600 by 300 the text keeps 100 free on each side, 600 - 200 = 400, and
        // starts at half the height.
        QCOMPARE(text->geometry(), QRect(100, 150, 400, 20));
        QCOMPARE(text->text(), QStringLiteral("Nothing here"));
        table.changeNoValue(true);
        // The note may go only once events are processed, so the check waits for it.
        QTRY_VERIFY(table.noValueView() == nullptr);
        // The setting outlives this test, and the temporary folder is deleted when dir goes out of
        // scope.
        SetLocalizationFolderForTesting(QString());
    }

    void headerTitleAndTriangle()
    {
        QCOMPARE(CustomHeaderCell::TitleRect(QRectF(0, 0, 100, 25), 1), QRectF(5, 5, 100, 25));
        // With 0 as the second argument the title gets 8 less width, 92 instead of 100; the shift
        // by 5 stays.
        QCOMPARE(CustomHeaderCell::TitleRect(QRectF(0, 0, 100, 25), 0), QRectF(5, 5, 92, 25));
        const QPolygonF up = CustomHeaderCell::SortTriangle(QRectF(0, 0, 100, 25), true);
        QCOMPARE(up.boundingRect(), QRectF(88, 8, 8, 7));  // 8 wide, 7 high, centred 8 in from the right
        const QPolygonF down = CustomHeaderCell::SortTriangle(QRectF(0, 0, 100, 25), false);
        // The downward triangle has the same size but sits 2 lower, so each direction needs its
        // own rectangle.
        QCOMPARE(down.boundingRect(), QRectF(88, 10, 8, 7));
        CustomTableView table;
        // The cast holds only because the table installs a CustomHeaderCell as its horizontal
        // header.
        auto* header = static_cast<CustomHeaderCell*>(table.horizontalHeader());
        QCOMPARE(header->sortState(0).priority, 1);
        QVERIFY(header->sortState(0).ascending);
    }

    // The column the list is sorted by shows a triangle that can be seen on the white header, where
    // the view's sort indicator says, pointing the indicator's way; the other columns show none.
    void theSortedColumnShowsItsTriangle()
    {
        CustomTableView table;
        QStandardItemModel model(3, 2);
        model.setHorizontalHeaderLabels({QString(), QString()});  // no title over the triangle's place
        table.setModel(&model);
        table.resize(400, 200);
        auto* header = table.horizontalHeader();
        // A stretched last section would not keep its 100, and the second triangle would not be
        // where the test looks.
        header->setStretchLastSection(false);
        header->resizeSection(0, 100);
        header->resizeSection(1, 100);
        header->resize(200, CustomTableView::kHeaderHeight);
        // Takes a fresh picture on each call and counts pixels with a grey value below 160, so it
        // always sees the current indicator.
        const auto darkIn = [&](const QRectF& area) {
            const QImage image = header->grab().toImage();
            int dark = 0;
            for (int y = int(area.top()); y <= int(area.bottom()); ++y)
                for (int x = int(area.left()); x <= int(area.right()); ++x)
                    if (qGray(image.pixel(x, y)) < 160) ++dark;
            return dark;
        };
        const QRectF first = CustomHeaderCell::SortTriangle(QRectF(0, 0, 100, 25), true).boundingRect();
        const QRectF second = first.translated(100, 0);
        header->setSortIndicatorShown(false);
        // The baseline: with no indicator nothing dark is there, so dark pixels found later must
        // come from the triangle.
        QCOMPARE(darkIn(first) + darkIn(second), 0);
        header->setSortIndicatorShown(true);
        header->setSortIndicator(1, Qt::AscendingOrder);
        QCOMPARE(darkIn(first), 0);
        QVERIFY(darkIn(second) > 5);
        header->setSortIndicator(0, Qt::DescendingOrder);
        const QRectF down = CustomHeaderCell::SortTriangle(QRectF(0, 0, 100, 25), false).boundingRect();
        QVERIFY(darkIn(down) > 5);
        // Moving the indicator must also clear the column that had it before.
        QCOMPARE(darkIn(second), 0);
    }

    void splitViewDivider()
    {
        CustomSplitView split;
        split.addWidget(new QWidget);
        split.addWidget(new QWidget);
        split.resize(200, 100);
        // Handle 1 lies between the two widgets; Qt keeps handle 0 hidden.
        QSplitterHandle* handle = split.handle(1);
        // The splitter is never shown, so the handle is given its size by hand; (2, 50) is then
        // its middle.
        handle->resize(5, 100);
        QCOMPARE(handle->grab().toImage().pixelColor(2, 50), QColor(0xe9, 0xee, 0xfb));
    }

    void folderRowLayoutAndDelegate()
    {
        const auto layout = QVFolderExpandCellView::LayoutForSize(QSize(300, 30), 20);
        // The box is centred in the row: (30 - 16) / 2 = 7.
        QCOMPARE(layout.checkBox, QRect(5, 7, 16, 16));
        QCOMPARE(layout.icon.left(), 26);
        // QRect::right is left + width - 1, hence the + 1. The icon spans 26 to 42, the label
        // starts 5 later at 47 and ends 10 before the row's edge.
        QCOMPARE(layout.icon.right() + 1, 42);
        QCOMPARE(layout.label.left(), 47);
        QCOMPARE(layout.label.right() + 1, 290);

        QVFolderExpandCellView cell;
        cell.resize(300, 30);
        cell.checkBox()->click();  // no delegate: nothing happens
        RecordingDelegate delegate;
        cell.setDelegate(&delegate);
        cell.checkBox()->click();
        // The delegate receives the row itself, not the check box that was clicked.
        QCOMPARE(delegate.clicked, &cell);
        QCOMPARE(cell.label()->textFormat(), Qt::PlainText);
        // The label lets mouse events through to the row beneath it.
        QVERIFY(cell.label()->testAttribute(Qt::WA_TransparentForMouseEvents));
    }
};

QTEST_MAIN(ViewTest)
#include "ViewTest.moc"
