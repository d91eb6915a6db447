#pragma once
// The preview's thumbnail loaders. Each loader runs on a pool thread over a snapshot of the rows it
// is to load (row, file reference) and asks the bridge's thumbnail operation for each, one at a time;
// it never touches the page's lists. Results come back queued to the GUI thread tagged with the
// list generation they were asked for, so a result for a list that was rebuilt meanwhile is dropped
// by the receiver. The result trees' generation of the moment is taken along too, so a loader stops
// and the bridge reads nothing once a new scan frees the nodes. A new loader stops the older ones at their
// next item (only older ones); the page stops and waits for all of them before the scan's trees, and so the
// file references, go away.

#include <QImage>
#include <QObject>
#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// The positions a loader around index covers: all of them below 11 items, else from index - 100 (not
// below 0) to index + 100 (exclusive), cut at count. Answered as [first, last).
std::pair<int64_t, int64_t> ThumbnailLoadRange(int64_t count, int64_t index);

class QVThumbnailLoader : public QObject {
    Q_OBJECT
public:
    // Makes a thumbnail for a file reference taken under the given result-tree generation; by default
    // the bridge's, which gives none once the trees changed, never decodes on the GUI thread and
    // gives the type icon for what does not decode.
    using Thumbnailer = std::function<QImage(qint64 fileRef, uint64_t trees)>;
    struct Item {
        int64_t row;
        qint64 fileRef;
    };

    explicit QVThumbnailLoader(QObject* parent = nullptr, Thumbnailer thumbnailer = {});
    ~QVThumbnailLoader() override;

    // Starts a loader over the items, whose file references belong to the result trees of now; the
    // loaders already running stop at their next item. A loader also stops when the trees change
    // (a new scan), and the bridge refuses its item in hand then.
    void Start(uint64_t generation, std::vector<Item> items);
    // Stops every loader at its next item and waits until all have returned.
    void StopAndWait();
    int runningLoaders() const { return m_running.load(); }

signals:
    // On the GUI thread; image may be null (no thumbnail).
    void thumbnailReady(quint64 generation, qint64 row, const QImage& image);
    // A loader returned (stopped or done).
    void loaderFinished();

private:
    Thumbnailer m_thumbnailer;
    QThreadPool m_pool;
    std::shared_ptr<std::atomic<bool>> m_current;
    std::atomic<int> m_running{0};
};
