// The result browser's search: the search field's text, cleaned, goes to the bridge, which searches on
// a thread of its own and reports "DoSearchValue"; the page then rebuilds the tree of its mode from
// what matched and lists every match. One search runs at a time; a text typed meanwhile is searched
// once the running search has reported and its results were read.
//
// Also here: the wiring of the search, preview, recovery and save parts into the page.
#include <QBoxLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QListView>
#include <QPushButton>
#include <QTimer>

#include "controls/CustomOutlineView.h"
#include "controls/CustomTableView.h"
#include "controls/Localization.h"
#include "qt/QVUINotifier.h"
#include "results/Photo.h"
#include "results/QVDetailViewController.h"
#include "results/QVDetailViewControllerParts.h"
#include "results/QVFileListModel.h"
#include "results/QVResultBridge.h"
#include "results/QVResultDialogs.h"
#include "results/QVSegmentedControl.h"

namespace {

// Escape in the search field clears the search (ending the editing does not: a click on a result's
// check box ends it too).
class EscapeClears : public QObject {
public:
    EscapeClears(QVDetailViewController* page) : QObject(page), m_page(page) {}
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            m_page->searchClearButtonClick();
            return true;
        }
        return false;
    }

private:
    QVDetailViewController* m_page;
};

}  // namespace

std::shared_ptr<QVDetailViewControllerParts> QVDetailViewController::makeParts(QVDetailViewController* page)
{
    auto parts = std::make_shared<QVDetailViewControllerParts>(page);
    QObject::connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, page, [page](const QString& key) {
        if (key == NotificationKeys::kDoSearchValue) page->SearchTreeView();
        if (key == NotificationKeys::kDoSearchFinished) page->searchFinishNotification();
        if (key == NotificationKeys::kDoRecovery) page->recoveryNotification();
    });
    QObject::connect(parts->loader.get(), &QVThumbnailLoader::thumbnailReady, page,
                     [page, raw = parts.get()](quint64 generation, qint64 row, const QImage& image) {
                         if (generation != raw->listGeneration || row < 0 || row >= page->photos.size())
                             return;
                         QImage shown = image;
                         // Nothing decoded (a broken picture, a type whose icon a loader thread could
                         // not draw): the type's icon, drawn here on the GUI thread.
                         if (shown.isNull() && row < page->arrList.size())
                             shown = page->bridge().FileIcon(page->arrList[row]);
                         if (!shown.isNull()) page->photos[row]->setImageRepresentation(shown);
                         raw->previewModel->rowChanged(static_cast<int>(row));
                         if (row == page->flowSelectedIndex) page->showLargePreview();
                     });
    QObject::connect(parts->pictureLoader.get(), &QVThumbnailLoader::thumbnailReady, page,
                     [page, raw = parts.get()](quint64 generation, qint64 row, const QImage& image) {
                         if (generation != raw->pictureGeneration || row != raw->pictureRow || image.isNull())
                             return;
                         raw->picture = image;
                         if (row == page->flowSelectedIndex) page->showLargePreview();
                     });
    QObject::connect(parts->loader.get(), &QVThumbnailLoader::loaderFinished, page,
                     [page] { page->nImageState = 2; });
    // The widgets exist once the constructor has run.
    QTimer::singleShot(0, page, [page] { page->wireSearchPreviewRecovery(); });
    return parts;
}

void QVDetailViewController::wireSearchPreviewRecovery()
{
    if (m_parts->wired || !search) return;
    m_parts->wired = true;
    search->installEventFilter(new EscapeClears(this));
    flowView->setModel(m_parts->previewModel);
    flowView->setIconSize(QSize(96, 96));
    flowView->setGridSize(QSize(120, 130));
    connect(flowView->selectionModel(), &QItemSelectionModel::currentChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid() && current.row() != flowSelectedIndex)
                    imageFlowDidSelectItemAtIndex(current.row());
            });
    // Every refill or sort of the file list resets the file tables' model.
    connect(fileListModel(), &QAbstractItemModel::modelReset, this,
            [this] { refreshPreviewAfterListChange(); });
    connect(segment, &QVSegmentedControl::segmentClicked, this, [this](int s) { segmentSelect(s); });
    connect(coverFlowTableView->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex& current) {
                if (current.isValid() && current.row() != flowSelectedIndex) selectedCoverFlow(current.row());
            });
    connect(recoveryButton, &QPushButton::clicked, this, [this] { recoveryButtonClick(); });
    exportButton = new QPushButton(LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_SAVE_BUTTON")),
                                   recoveryButton->parentWidget());
    exportButton->setObjectName(QStringLiteral("exportButton"));
    if (auto* box = qobject_cast<QBoxLayout*>(recoveryButton->parentWidget()->layout()))
        box->insertWidget(box->indexOf(recoveryButton), exportButton);
    connect(exportButton, &QPushButton::clicked, this, [this] { exportButtonAction(); });
}

void QVDetailViewController::setResultDialogsForTesting(std::shared_ptr<QVResultDialogs> dialogs)
{
    m_parts->dialogs = std::move(dialogs);
}

void QVDetailViewController::setDestinationProbeForTesting(const DestinationProbe& probe)
{
    m_parts->probe = probe;
}

NewSearchTextFieldDelegate* QVDetailViewController::searchBoxDelegate()
{
    return m_parts.get();
}

QString QVDetailViewController::GetSearchText(const QString& text)
{
    return ::GetSearchText(text);
}

void QVDetailViewController::textDidChange(const QString&)
{
    doSearch();
}

void QVDetailViewController::textDidEndEditing(const QString&)
{
    // Ending the editing keeps the search and its check boxes: the field loses the focus to every
    // click elsewhere, a click on a found file's check box too. The clear button and Escape clear it.
}

void QVDetailViewController::doSearchWithKey(const QString& key)
{
    search->setText(key);
    doSearch();
}

void QVDetailViewController::searchClearButtonClick()
{
    search->setText(QString());
    doSearch();
}

void QVDetailViewController::doSearch()
{
    wireSearchPreviewRecovery();
    const std::optional<QString> key = m_parts->search.KeyFor(search->text());
    if (!key) return;
    isCreateTimeTreeRebuild = 1;
    isModifyTimeTreeRebuild = 1;
    stopThumbnailLoaders();
    allDiskArr.clear();
    allTypeArr.clear();
    allCreateTimeArr.clear();
    allModifyTimeArr.clear();
    reloadOutlines();
    arrList.clear();
    reloadFileTables();
    ClearSelectedFilesInfo();
    tableView->changeNoValue(true);
    coverFlowTableView->changeNoValue(true);
    if (m_parts->search.Start(*key)) lastSearchStr = *key;
}

void QVDetailViewController::SearchTreeView()
{
    stopThumbnailLoaders();
    OpEntryList* roots = rootsForMode(m_treeMode);
    if (roots) roots->clear();
    reloadOutlines();
    if (roots) bridge().GetScanTreeNodeData(roots, 1);
    reloadOutlines();
    ExpandRootItem();
    // The results are read before a follow-up search starts: the search thread flips the shown
    // marks the list is built from.
    arrList.clear();
    reloadFileTables();
    bridge().GetSearchResults(&arrList);
    reloadFileTables();
    flowSelectedIndex = 0;
    photos.clear();
    ++m_parts->listGeneration;
    showCoverFlowViewWithRefresh(1);
    if (m_fileSegment == 1) {
        nImageState = 0;
        coverFlowLoadImageThread(0);
    }
    showNoValueNote();
    if (const std::optional<QString> next = m_parts->search.Reported(search->text())) lastSearchStr = *next;
}

void QVDetailViewController::searchFinishNotification()
{
    reloadOutlines();
    if (const std::optional<QString> next = m_parts->search.Reported(search->text())) lastSearchStr = *next;
}
