// The preview's loader range, the loaders (a new one stops only older ones, results tagged with their
// list's generation, nothing decoded on the GUI thread), the preview item and the grid items.
#include <QBuffer>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QtTest>

#include <condition_variable>
#include <mutex>

#include "controller/QVUIController.h"
#include "results/BVPrototype.h"
#include "results/BVPrototypeDelegate.h"
#include "results/BVView.h"
#include "results/BVViewDelegate.h"
#include "results/Photo.h"
#include "results/QVResultGridItem.h"
#include "results/QVResultGridItemDelegate.h"
#include "results/QVThumbnailLoader.h"

namespace {

// File references 1..n with states kept here.
struct FakeFiles {
    // A reference not seen before reads as 0, since operator[] inserts it. The tests use 0 for
    // unchecked, 1 for partly checked and 2 for checked.
    std::map<qint64, int32_t> states;
    bool running = false, paused = false;
    // The lambdas hold this, so copies of the bridge share one set of states, and the object must
    // outlive the widgets that use it. The tests declare it first, so it is destroyed last.
    FileRefBridge Bridge()
    {
        // The entries are matched by position, so their order must follow FileRefBridge. The
        // odd-number test makes reference 3 differ from 4, and the picture entry returns a null
        // image: no cell gets a thumbnail from here.
        return {[this] { return running; },
                [this] { return paused; },
                [this](qint64 r) { return states[r]; },
                [this](qint64 r, int32_t s) { states[r] = s; },
                [](qint64 r) { return QStringLiteral("file-%1.jpg").arg(r); },
                [](qint64 r) { return r % 2 == 1; },
                [](qint64, uint64_t) { return QImage(); },
                [] { return uint64_t{0}; }};
    }
};

// A gate that opens once and stays open: a thread that calls Wait after Open passes straight
// through.
struct Latch {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate guards against spurious wakeups and against an Open that came before the
        // wait.
        cv.wait(lock, [this] { return open; });
    }
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m);
            open = true;
        }
        // Notified after the lock is released, so a woken thread does not run straight into a held
        // mutex.
        cv.notify_all();
    }
};

// One object takes all three delegate roles. The separate counters tell which callback a click
// went through: reloads for a prototype, itemReloads for a bare cell, selected for a grid item.
struct Owner : BVPrototypeDelegate, BVViewDelegate, QVResultGridItemDelegate {
    uint64_t loaded = 0;
    int reloads = 0, itemReloads = 0;
    std::vector<int64_t> selected;
    void reLoadCollectionViewData() override { ++reloads; }
    uint64_t viewLoadCnt() const override { return loaded; }
    void reLoadItemData() override { ++itemReloads; }
    void doSelectItem(int64_t index) override { selected.push_back(index); }
};

QByteArray PngBytes()
{
    QImage image(32, 20, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace

class PreviewTest : public QObject {
    Q_OBJECT
private slots:
    // The expected range is half-open. Ten files or fewer are loaded whole; above that the rows
    // fit a window of 100 on each side of the index, cut to the list: index 150 of 300 gives 50 to
    // 250, index 299 gives 199 to 300.
    void loaderRange_data()
    {
        QTest::addColumn<qlonglong>("count");
        QTest::addColumn<qlonglong>("index");
        QTest::addColumn<qlonglong>("first");
        QTest::addColumn<qlonglong>("last");
        QTest::newRow("empty") << 0ll << 0ll << 0ll << 0ll;
        QTest::newRow("10 load all") << 10ll << 7ll << 0ll << 10ll;
        QTest::newRow("11 from 0") << 11ll << 0ll << 0ll << 11ll;
        QTest::newRow("300 at 0") << 300ll << 0ll << 0ll << 100ll;
        QTest::newRow("300 at 150") << 300ll << 150ll << 50ll << 250ll;
        QTest::newRow("300 at 299") << 300ll << 299ll << 199ll << 300ll;
        // The window's start, 1000 - 100 = 900, is cut to 300 like its end, which leaves an empty
        // range instead of one outside the list.
        QTest::newRow("index past the end") << 300ll << 1000ll << 300ll << 300ll;
    }
    void loaderRange()
    {
        QFETCH(qlonglong, count);
        QFETCH(qlonglong, index);
        QFETCH(qlonglong, first);
        QFETCH(qlonglong, last);
        const auto range = ThumbnailLoadRange(count, index);
        // The casts are there because QCOMPARE wants both sides of one type, and int64_t need not
        // be the same type as qlonglong.
        QCOMPARE(range.first, static_cast<int64_t>(first));
        QCOMPARE(range.second, static_cast<int64_t>(last));
    }

    // The name alone ends the placeholder state: no image is set here at any point.
    void placeholderUntilNamed()
    {
        Photo photo;
        QVERIFY(photo.isPlaceholder());
        QCOMPARE(photo.imageUID(), QStringLiteral("Loading..."));
        photo.setName(QStringLiteral("a.jpg"));
        QVERIFY(!photo.isPlaceholder());
        QCOMPARE(photo.imageTitle(), QStringLiteral("a.jpg"));
    }

    void aNewLoaderStopsOnlyOlderOnesAndResultsCarryTheirGeneration()
    {
        Latch latch;
        std::atomic<int> calls{0};
        QThread* gui = QThread::currentThread();
        std::atomic<bool> onGui{false};
        // Runs on loader threads, hence the atomics, and refers to locals of this test. They are
        // declared before the loader, so they still exist while it is being destroyed.
        QVThumbnailLoader loader(nullptr, [&](qint64 ref, uint64_t) {
            if (QThread::currentThread() == gui) onGui = true;
            ++calls;
            if (ref == 1) latch.Wait();  // the first loader's first item blocks
            QImage image(4, 4, QImage::Format_RGB32);
            image.fill(QColor(static_cast<int>(ref), 0, 0));
            return image;
        });
        QList<std::tuple<quint64, qint64, QImage>> got;
        // The receiver lives on the GUI thread, so a signal emitted from a loader thread is
        // queued, and got needs no lock.
        connect(&loader, &QVThumbnailLoader::thumbnailReady, this,
                [&](quint64 g, qint64 row, const QImage& image) {
                    got.append({g, row, image});
                });
        // Each pair is row, then reference: {0, 1} is row 0 with reference 1, the one that blocks
        // on the latch.
        loader.Start(1, {{0, 1}, {1, 2}, {2, 3}});
        // The first loader has to be inside its first item before the second starts. Otherwise it
        // could be stopped earlier, and the count of 3 below would not hold.
        QTRY_COMPARE(calls.load(), 1);
        loader.Start(2, {{5, 6}, {6, 7}});
        QTRY_COMPARE(got.size(), 2);  // the new loader was not stopped by the old one
        QCOMPARE(std::get<0>(got[0]), 2ull);
        // Must come before StopAndWait, which would otherwise wait for a thread still held at the
        // latch.
        latch.Open();
        loader.StopAndWait();
        QCoreApplication::processEvents();
        // The old loader finished its item in hand and stopped before the next.
        QCOMPARE(calls.load(), 3);
        // Calls: one for reference 1, two for references 6 and 7; references 2 and 3 were not
        // reached. The late result is delivered all the same, tagged with generation 1, so telling
        // stale results apart is up to the receiver.
        QCOMPARE(got.size(), 3);
        QCOMPARE(std::get<0>(got[2]), 1ull);
        QCOMPARE(std::get<1>(got[2]), 0ll);
        QVERIFY(!onGui);
        QCOMPARE(loader.runningLoaders(), 0);
    }

    void bridgeDecodesPicturesAndRefusesBrokenOnes()
    {
        const QByteArray png = PngBytes();
        QCOMPARE(QVUIController::DecodePicture(png).size(), QSize(32, 20));
        // A picture cut off part way gives a null image, not its upper rows.
        QVERIFY(QVUIController::DecodePicture(png.left(png.size() / 3)).isNull());
        QVERIFY(QVUIController::DecodePicture(QByteArray()).isNull());
        // A PNG header claiming 60000 x 60000 is refused before any allocation.
        QByteArray huge = png;
        // 0xEA60 is 60000 (234 * 256 + 96), big-endian as PNG stores it, once for the width and
        // once for the height. They start at byte 16, after the 8-byte signature, the chunk length
        // and the chunk type.
        const char dims[8] = {0, 0, char(0xEA), 0x60, 0, 0, char(0xEA), 0x60};
        huge.replace(16, 8, QByteArray(dims, 8));
        QVERIFY(QVUIController::DecodePicture(huge).isNull());
    }

    void cellTogglesUnlessAScanRuns()
    {
        FakeFiles files;
        Owner owner;
        BVView view(QRect(7, 9, 1, 1), nullptr, files.Bridge());
        // The cell keeps the position it was given but not the size: 1 x 1 became 120 x 100.
        QCOMPARE(view.geometry(), QRect(7, 9, 120, 100));
        view.setDelegate(&owner);
        view.setListData(4);
        view.button->click();
        QCOMPARE(files.states[4], 2);
        QCOMPARE(owner.itemReloads, 1);
        files.states[4] = 1;  // partly checked turns to unchecked
        view.button->click();
        QCOMPARE(files.states[4], 0);
        // A paused scan still blocks this cell, unlike the grid item, which accepts clicks while
        // paused. A refused click also triggers no reload, so itemReloads stays at 2.
        files.running = files.paused = true;  // even paused
        view.button->click();
        QCOMPARE(files.states[4], 0);
        QCOMPARE(owner.itemReloads, 2);
    }

    void prototypeFillsItsCellOnlyWhenViewsAreLoaded()
    {
        FakeFiles files;
        Owner owner;
        BVPrototype prototype(nullptr, files.Bridge());
        prototype.setDelegate(&owner);
        prototype.loadView();
        // With viewLoadCnt at 0 the prototype gets the shared view, and setting an object leaves
        // that view hidden and without a reference.
        QCOMPARE(prototype.view(), BVPrototype::SharedView());
        prototype.setRepresentedObject(3);
        QVERIFY(prototype.view()->isHidden());
        QCOMPARE(prototype.view()->listData(), 0);
        // Must be set before loadView: the delegate's count decides there whether the prototype
        // gets a view of its own.
        owner.loaded = 1;
        BVPrototype second(nullptr, files.Bridge());
        second.setDelegate(&owner);
        second.loadView();
        QVERIFY(second.view() != BVPrototype::SharedView());
        // Set before the object is handed over, because the cell takes its check mark from the
        // state at that moment.
        files.states[3] = 2;
        second.setRepresentedObject(3);
        QCOMPARE(second.view()->titleLabel->text(), QStringLiteral("file-3.jpg"));
        QVERIFY(second.view()->button->isChecked());
        QVERIFY(!second.view()->deleteImageView->isHidden());
        second.view()->button->click();
        QCOMPARE(files.states[3], 0);
        QCOMPARE(owner.reloads, 1);
        // The second prototype's own view is deleted by the test; the shared one must not be, as
        // other prototypes may hold it.
        delete second.view();
    }

    void gridItemAsksItsDelegateAndTakesOnlyItsOwnImage()
    {
        FakeFiles files;
        Owner owner;
        QVResultGridItem item(QVGridItemLayout{}, QStringLiteral("cell"), nullptr, files.Bridge());
        QCOMPARE(item.itemButton->geometry(), QRect(16, 121, 13, 13));
        item.setDelegate(&owner);
        item.setIndex(5);
        // The item changes no file state itself: it passes its index to the delegate, so what is
        // recorded is 5, the index.
        item.itemButton->click();
        QCOMPARE(owner.selected, std::vector<int64_t>{5});
        QVERIFY(item.itemButton->isChecked());
        files.running = true;  // unpaused scan: refused
        item.itemButton->click();
        QCOMPARE(owner.selected.size(), 1u);
        files.paused = true;
        item.itemButton->click();
        QCOMPARE(owner.selected.size(), 2u);

        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::blue);
        item.refImageWithImage(QImage());
        QVERIFY(item.itemImage().isNull());
        item.updateImageViewWithImage(image, nullptr);  // not the item's node
        // Gives a queued update time to run, so that the null image below shows a refusal and not
        // merely a late delivery.
        QTest::qWait(30);
        QVERIFY(item.itemImage().isNull());
        item.refImageWithImage(image);
        QCOMPARE(item.itemImage().size(), QSize(40, 30));
        // Reuse has to drop both image and title, or a recycled item would show the previous
        // file's.
        item.prepareForReuse();
        QVERIFY(item.itemImage().isNull());
        QCOMPARE(item.itemTitle(), QString());
    }
};

QTEST_MAIN(PreviewTest)
#include "PreviewTest.moc"
