// The file pane's preview: a strip of thumbnails (the image flow, a QListView in icon mode) above a
// second table of the same files, and the page's answers to the thumbnail grid's check boxes.
// Thumbnails are made by the bridge on loader threads over a snapshot of the rows; they come back
// queued and tagged with the list's generation, so a list rebuilt meanwhile never gets a stale one.
#include <QListView>

#include "controls/CustomTableView.h"
#include "results/Photo.h"
#include "results/QVDetailViewController.h"
#include "results/QVDetailViewControllerParts.h"
#include "results/QVFileListModel.h"
#include "results/QVLargePreview.h"
#include "results/QVResultBridge.h"
#include "results/QVSegmentedControl.h"

void QVDetailViewController::segmentSelect(int segmentIndex)
{
    wireSearchPreviewRecovery();
    if (segmentIndex == m_fileSegment) return;
    m_fileSegment = segmentIndex;
    segment->setSelectedSegment(segmentIndex);
    reloadOutlines();
    showNoValueNote();
    if (!bridge().IsScanRunning()) segment->setEnabled(true);
    if (m_fileSegment == 1) {
        stopThumbnailLoaders();
        photos.clear();
        ++m_parts->listGeneration;
        reloadFileTables();
        showCoverFlowViewWithRefresh(1);
        selectedCoverFlow(0);
    } else {
        reloadFileTables();
    }
    changeSelectAllButtonState();
    showSelectFilesCountAndSize();
}

void QVDetailViewController::showCoverFlowViewWithRefresh(int refresh)
{
    wireSearchPreviewRecovery();
    if (!publicItem) publicItem = std::make_shared<Photo>(QImage(), Photo::kPlaceholderID);
    const QModelIndex current = flowView->currentIndex();
    const qint64 index = refresh != 0 || !current.isValid() ? 0 : current.row();
    if (flowSelectedIndex == index && !photos.isEmpty()) return;
    if (flowSelectedIndex == -1) flowSelectedIndex = 0;
    for (qsizetype i = 0; i < arrList.size(); ++i)
        photos.append(std::make_shared<Photo>(publicItem->imageRepresentation(), publicItem->imageUID()));
    m_parts->listSignature = qHashRange(arrList.begin(), arrList.end());
    m_parts->previewModel->reload();
    if (flowSelectedIndex < arrList.size())
        flowView->setCurrentIndex(m_parts->previewModel->index(static_cast<int>(flowSelectedIndex)));
}

qint64 QVDetailViewController::numberOfItemsInImageFlow() const
{
    return arrList.size();
}

std::shared_ptr<Photo> QVDetailViewController::imageFlowItemAtIndex(qint64 index) const
{
    if (index < 0 || index >= photos.size()) return nullptr;
    return photos[index];
}

void QVDetailViewController::imageFlowDidSelectItemAtIndex(qint64 index)
{
    selectedCoverFlow(static_cast<quint64>(index));
    if (index < 0 || index >= photos.size() || index >= arrList.size()) return;
    const QModelIndex row = fileListModel()->index(static_cast<int>(index), 0);
    tableView->scrollTo(row);
    coverFlowTableView->scrollTo(row);
    coverFlowTableView->selectionModel()->setCurrentIndex(
        row, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void QVDetailViewController::selectedCoverFlow(quint64 index)
{
    wireSearchPreviewRecovery();
    flowSelectedIndex = static_cast<qint64>(index);
    if (static_cast<qint64>(index) < arrList.size()) {
        const QModelIndex item = m_parts->previewModel->index(static_cast<int>(index));
        if (flowView->currentIndex() != item) flowView->setCurrentIndex(item);
    }
    nImageState = 0;
    showLargePreview();
    coverFlowLoadImageThread(static_cast<qint64>(index));
}

void QVDetailViewController::showLargePreview()
{
    const std::shared_ptr<Photo> photo = imageFlowItemAtIndex(flowSelectedIndex);
    if (!photo) {
        coverFlowLargeView->showItem(QImage(), QString());
        return;
    }
    // The whole picture once it was read for this item; until then the thumbnail, which may be the
    // small picture a camera embeds and so would stay small however large the pane grows.
    QVDetailViewControllerParts& parts = *m_parts;
    const int64_t row = static_cast<int64_t>(flowSelectedIndex);
    const bool asked = parts.pictureRow == row && parts.pictureGeneration == parts.listGeneration;
    if (asked && !parts.picture.isNull()) {
        coverFlowLargeView->showItem(parts.picture, photo->imageTitle());
        return;
    }
    coverFlowLargeView->showItem(photo->imageRepresentation(), photo->imageTitle());
    if (asked || row < 0 || row >= arrList.size()) return;
    parts.pictureRow = row;
    parts.pictureGeneration = parts.listGeneration;
    parts.picture = QImage();
    parts.pictureLoader->Start(parts.listGeneration, {{row, arrList[row]}});
}

void QVDetailViewController::coverFlowLoadImageThread(qint64 index)
{
    // The snapshot: rows of the range still showing the placeholder. Each gets its file's name now,
    // so it is asked for once; the thumbnail follows when the loader has made it.
    const auto [first, last] = ThumbnailLoadRange(photos.size(), index);
    std::vector<QVThumbnailLoader::Item> items;
    for (int64_t row = first; row < last && row < arrList.size(); ++row) {
        Photo& photo = *photos[row];
        if (!photo.isPlaceholder()) continue;
        photo.setName(bridge().FileName(arrList[row]));
        items.push_back({row, arrList[row]});
    }
    if (items.empty()) return;
    m_parts->previewModel->reload();
    m_parts->loader->Start(m_parts->listGeneration, std::move(items));
}

void QVDetailViewController::doSelectItem(int64_t index)
{
    if (bridge().IsScanRunning() && !bridge().IsPause()) return;
    if (index < 0 || index >= arrList.size()) return;
    bridge().SetFileState(arrList[index], bridge().FileState(arrList[index]) != 2 ? 2 : 0);
    showRecoveryButton();
    reloadOutlines();
    if (!bridge().IsScanRunning()) segment->setEnabled(true);
    fileListModel()->refreshCells();
    if (m_fileSegment == 1) showCoverFlowViewWithRefresh(1);
    changeSelectAllButtonState();
    showSelectFilesCountAndSize();
    refreshGroupingTreeStates();
}

void QVDetailViewController::reLoadCollectionViewData()
{
    if (bridge().IsScanRunning()) return;
    reloadOutlines();
    showSelectFilesCountAndSize();
    refreshGroupingTreeStates();
}

void QVDetailViewController::stopThumbnailLoaders()
{
    m_parts->loader->StopAndWait();
    m_parts->pictureLoader->StopAndWait();
    m_parts->pictureRow = -1;
    m_parts->picture = QImage();
}

void QVDetailViewController::refreshPreviewAfterListChange()
{
    const size_t signature = qHashRange(arrList.begin(), arrList.end());
    if (signature == m_parts->listSignature && photos.size() == arrList.size()) return;
    stopThumbnailLoaders();
    if (m_fileSegment != 1) {
        m_parts->listSignature = signature;
        photos.clear();
        ++m_parts->listGeneration;
        m_parts->previewModel->reload();
        return;
    }
    flowSelectedIndex = 0;
    photos.clear();
    ++m_parts->listGeneration;
    showCoverFlowViewWithRefresh(1);
    nImageState = 0;
    showLargePreview();
    coverFlowLoadImageThread(0);
}
