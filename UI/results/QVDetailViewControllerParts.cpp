/*
 * Feeds the thumbnail strip from the page and passes delegate calls on to it. The strip's model
 * stores no rows: it asks the page for the count and for each row's Photo, so the page changes its
 * own lists first and then calls reload. The helper object owns the two loaders, sets up the
 * dialogs and the destination check, and answers the search box, grid and progress window by
 * calling the page's method of the same name.
 */
#include "results/QVDetailViewControllerParts.h"

#include <QPixmap>

#include "controller/QVUIController.h"
#include "results/Photo.h"
#include "results/QVDetailViewController.h"
#include "results/QVResultBridge.h"
#include "results/QVResultDialogs.h"
#include "windows/QVShowScanProgressWindowController.h"

QVPreviewModel::QVPreviewModel(QVDetailViewController* page) : QAbstractListModel(page), m_page(page) {}

int QVPreviewModel::rowCount(const QModelIndex& parent) const
{
    // The count comes from the file list but the pictures from the photos, so a row may briefly
    // have no Photo; data then returns an empty value.
    return parent.isValid() ? 0 : static_cast<int>(m_page->numberOfItemsInImageFlow());
}

QVariant QVPreviewModel::data(const QModelIndex& index, int role) const
{
    const std::shared_ptr<Photo> photo = m_page->imageFlowItemAtIndex(index.row());
    if (!photo) return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) return photo->imageTitle();
    // Every item the same size: the strip's layout is taken from one item.
    if (role == Qt::SizeHintRole) return QSize(120, 130);
    if (role == Qt::DecorationRole) {
        const QImage image = photo->imageRepresentation();
        if (image.isNull()) {
            // The placeholder: an empty frame of the thumbnail's size.
            QPixmap empty(96, 72);
            empty.fill(QColor(0xee, 0xf1, 0xf8));
            return empty;
        }
        // Pixmaps only here, on the GUI thread.
        return QPixmap::fromImage(image.scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    return {};
}

void QVPreviewModel::reload()
{
    // Nothing happens between the two calls because the page's data has already changed. A reset
    // also clears the view's current item, so callers choose it again afterwards.
    beginResetModel();
    endResetModel();
}

void QVPreviewModel::rowChanged(int row)
{
    const QModelIndex i = index(row);
    emit dataChanged(i, i);
}

QVDetailViewControllerParts::QVDetailViewControllerParts(QVDetailViewController* owner)
    : page(owner),
      loader(std::make_unique<QVThumbnailLoader>()),
      pictureLoader(std::make_unique<QVThumbnailLoader>(nullptr, &QVUIController::PictureForFileRef)),
      previewModel(new QVPreviewModel(owner)),
      dialogs(DefaultResultDialogs()),
      probe(SystemDestinationProbe())
{
    // Where a destination lies against the scanned device is the page's bridge's answer.
    probe.sameDevice = [owner](const QString& folder) {
        return owner->bridge().RecoveryDestinationPlace(folder);
    };
}

QVDetailViewControllerParts::~QVDetailViewControllerParts()
{
    // Both loaders are stopped and waited for while the other members still exist.
    loader->StopAndWait();
    pictureLoader->StopAndWait();
}

void QVDetailViewControllerParts::fileRecoveryDidPauseOrStop(int32_t code)
{
    page->fileRecoveryDidPauseOrStop(code);
}

void QVDetailViewControllerParts::doSearchWithKey(const std::optional<QString>& key)
{
    // A missing key and an empty one reach the page alike, as an empty string.
    page->doSearchWithKey(key ? *key : QString());
}

void QVDetailViewControllerParts::reLoadCollectionViewData()
{
    page->reLoadCollectionViewData();
}

uint64_t QVDetailViewControllerParts::viewLoadCnt() const
{
    return page->viewLoadCnt();
}

void QVDetailViewControllerParts::doSelectItem(int64_t index)
{
    page->doSelectItem(index);
}
