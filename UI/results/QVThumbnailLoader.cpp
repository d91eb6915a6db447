/*
 * Loads thumbnails on pool threads and hands each image to the GUI thread as a queued signal. Each
 * Start makes a stop flag shared with its loader, and m_current points to the newest one. Start
 * and StopAndWait use m_current without a lock, so they belong on one thread.
 */
#include "results/QVThumbnailLoader.h"

#include <QMetaObject>
#include <QPointer>
#include <QRunnable>

#include <algorithm>

#include "controller/QVUIController.h"

// Of 1000 items, index 250 gives [150, 350) and index 30 gives [0, 130). Using first as the lower
// bound of the second clamp keeps last from falling below it, so an index far outside gives an
// empty range.
std::pair<int64_t, int64_t> ThumbnailLoadRange(int64_t count, int64_t index)
{
    if (count <= 0) return {0, 0};
    if (count < 11) return {0, count};
    const int64_t first = std::clamp<int64_t>(index - 100, 0, count);
    const int64_t last = std::clamp<int64_t>(index + 100, first, count);
    return {first, last};
}

QVThumbnailLoader::QVThumbnailLoader(QObject* parent, Thumbnailer thumbnailer)
    : QObject(parent), m_thumbnailer(std::move(thumbnailer))
{
    if (!m_thumbnailer) m_thumbnailer = &QVUIController::ThumbnailForFileRef;
    // The bridge serialises the reading anyway; two threads keep a new loader from waiting behind a
    // stopping one.
    m_pool.setMaxThreadCount(2);
}

QVThumbnailLoader::~QVThumbnailLoader()
{
    // The runnables use this object and its counter directly, so they must have returned before
    // the members go.
    StopAndWait();
}

void QVThumbnailLoader::Start(uint64_t generation, std::vector<Item> items)
{
    if (m_current) m_current->store(true);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    m_current = stop;
    ++m_running;
    QPointer<QVThumbnailLoader> self(this);
    Thumbnailer thumbnailer = m_thumbnailer;
    const uint64_t trees = QVUIController::ResultTreeGeneration();
    m_pool.start(
        QRunnable::create([self, stop, generation, trees, items = std::move(items), thumbnailer, this] {
            for (const Item& item : items) {
                if (stop->load() || QVUIController::ResultTreeGeneration() != trees) {
                    break;
                }
                const QImage image = thumbnailer(item.fileRef, trees);
                // Only a QImage crosses threads; pixmaps are made on the GUI thread.
                QMetaObject::invokeMethod(
                    this,
                    [self, generation, row = item.row, image] {
                        if (self) emit self->thumbnailReady(generation, row, image);
                    },
                    Qt::QueuedConnection);
            }
            // Counted down before the signal is queued, so a receiver of loaderFinished no longer
            // finds this loader in runningLoaders.
            --m_running;
            QMetaObject::invokeMethod(
                this,
                [self] {
                    if (self) emit self->loaderFinished();
                },
                Qt::QueuedConnection);
        }));
}

void QVThumbnailLoader::StopAndWait()
{
    // One flag is enough here, as each Start has already set the flag of the loader before it.
    if (m_current) m_current->store(true);
    m_pool.waitForDone();
}
