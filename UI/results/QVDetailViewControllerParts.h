#pragma once
// What the result browser page keeps for its search, preview, recovery start and saving: the search
// session, the thumbnail loaders and the preview strip's model, the dialogs and destination checks,
// and the delegates the page answers through (the progress window's, the search box's, the grid's).

#include <QAbstractListModel>
#include <QPointer>

#include <cstdint>
#include <memory>

#include "results/BVPrototypeDelegate.h"
#include "results/NewSearchTextFieldDelegate.h"
#include "results/QVResultGridItemDelegate.h"
#include "results/QVThumbnailLoader.h"
#include "results/RecoveryStart.h"
#include "results/SearchSession.h"
#include "windows/QVShowScanProgressWindowController.h"
#include "windows/QVShowScanProgressWindowControllerDelegate.h"

class QVDetailViewController;
class QVResultDialogs;

// The preview strip: one item per row of the page's file list, showing the row's Photo.
class QVPreviewModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit QVPreviewModel(QVDetailViewController* page);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    void reload();
    void rowChanged(int row);

private:
    QVDetailViewController* m_page;
};

class QVDetailViewControllerParts : public QVShowScanProgressWindowControllerDelegate,
                                    public NewSearchTextFieldDelegate,
                                    public BVPrototypeDelegate,
                                    public QVResultGridItemDelegate {
public:
    explicit QVDetailViewControllerParts(QVDetailViewController* page);
    ~QVDetailViewControllerParts() override;

    void fileRecoveryDidPauseOrStop(int32_t code) override;
    void doSearchWithKey(const std::optional<QString>& key) override;
    void reLoadCollectionViewData() override;
    uint64_t viewLoadCnt() const override;
    void doSelectItem(int64_t index) override;

    QVDetailViewController* page;
    bool wired = false;
    SearchSession search;
    std::unique_ptr<QVThumbnailLoader> loader;
    // The large preview's whole picture, read apart from the thumbnails (which may be the small
    // pictures cameras embed): the row and list generation it was asked for and, once read, the picture.
    std::unique_ptr<QVThumbnailLoader> pictureLoader;
    int64_t pictureRow = -1;
    uint64_t pictureGeneration = 0;
    QImage picture;
    QVPreviewModel* previewModel = nullptr;
    // The generation of the file list the preview shows; loader results of an older one are dropped.
    uint64_t listGeneration = 1;
    // A fingerprint of the file list the preview was built for; a reset of the file tables with
    // another list stops the loaders (their file references may go) and, in preview mode, rebuilds.
    size_t listSignature = 0;
    std::shared_ptr<QVResultDialogs> dialogs;
    DestinationProbe probe;
    QPointer<QVShowScanProgressWindowController> progressWindow;
};
