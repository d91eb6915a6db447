#pragma once
// The result browser: the right-hand page of the main window on which the user scans a volume, follows
// the scan, browses what was found in four trees (by path, by type, by creation and by modification
// date), checks files and folders, and starts their recovery. Between scans it shows an empty page
// whose link opens the file-type picker.
//
// One page class; its work is split over several source files, each adding its own methods:
//   QVDetailViewController.cpp        set-up, scan states, scan session, progress and end of a scan
//   QVDetailViewControllerMedia.cpp   media attached and removed
//   QVDetailViewControllerTrees.cpp   the result trees, mode switching, folder check boxes
//   QVDetailViewControllerFiles.cpp   the file list, row and select-all boxes, sorting, summary
//   …Search.cpp, …Preview.cpp, …Recovery.cpp, …SaveLoad.cpp (search, preview, recovery, saving)
//
// The page reaches the engine only through QVResultBridge (QVUIController by default) and runs on the
// main thread. Names of members follow the page's original outlets and state; an outlet's objectName
// is its name, so tests and the other files find it.

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "controller/QVUIController.h"
#include "controls/QVSearchField.h"
#include "devices/DiskVolumeNodeData.h"
#include "results/QVDeepScanViewControllerDelegate.h"
#include "results/ResultPageModes.h"
#include "trees/OpNodeData.h"

class CustomOutlineView;
class CustomSplitView;
class CustomTableView;
class NSCustomAlert;
class Photo;
class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QTextBrowser;
class QVDetailViewControllerDelegate;
class QVFileListModel;
class QVResultBridge;
class QVResultTreeModel;
class QVSegmentedControl;
class QVDeepScanViewController;
class QVShowScanProgressWindowController;
class QVSelectTypeWindowController;
class QVariantAnimation;
class QUrl;

// The page is its search field's delegate (the search's own file overrides what it listens to) and
// the deep-scan offer's.
class QVDetailViewController : public QWidget,
                               public QVSearchFieldDelegate,
                               public QVDeepScanViewControllerDelegate {
    Q_OBJECT
public:
    // The page listens to the process's QVUINotifier; the bridge is the forwarder unless given.
    explicit QVDetailViewController(QWidget* parent = nullptr);
    explicit QVDetailViewController(QVResultBridge* bridge, QWidget* parent = nullptr);
    ~QVDetailViewController() override;

    // --- owner's interface (the main window)
    void setDelegate(QVDetailViewControllerDelegate* delegate) { m_delegate = delegate; }
    QVDetailViewControllerDelegate* delegate() const { return m_delegate; }
    // The Scan button of a volume: starts a quick scan (asking first when a result is shown). The page
    // keeps its own copy of the record (the disk list may rebuild its records meanwhile), so callers
    // match selectDiskVolumeData() by disk and volume index, not by address.
    void beginScanDisk(DiskVolumeNodeData* volume);
    void beginScanDisk(const DiskVolumeNodePtr& volume);
    DiskVolumeNodeData* selectDiskVolumeData() const { return m_selectDiskVolumeData.get(); }
    ScanState scanState() const { return m_scanState; }
    // Whether the last scan was stopped (by the user, or by a medium attached or removed) rather than
    // run to its end.
    bool scanWasStopped() const { return m_scanStopped; }
    // Stores the state, sets the page's look, tells the delegate.
    void setScanState(ScanState state);

    // Events that arrive as notifications; public so the shell and tests can hand them over too.
    void DataInitFinished();
    // A medium attached: nothing changes here (the disk list shows it).
    void RefreshDevice();
    // The removed medium's name ("USBPath", shown) and kernel name ("KernelName"): a removal matches
    // when its kernel name is the scanned volume's disk's; a partition's, another disk's of the same
    // model, or an empty one matches nothing.
    void refreshDeviceNotification(const QString& usbPath, const QString& kernelName = QString());

    // --- scan session
    void cleanAndScanDisk(const DiskVolumeNodePtr& volume);
    // Starts the scan of volume once the scan stopped before has ended in the bridge.
    void scanOnceFree(const DiskVolumeNodePtr& volume);
    void askForWaitingScan();
    void clearData();
    void getScanProgress();
    void setFoundAllFiles();
    // The summary line while a scan runs: what it found so far, the count the header gives.
    void showFoundSoFar();
    void showFilesFoundLine(uint64_t size, uint64_t count);
    void stopAction();
    void doDeepScanAction();
    // The bridge started no deep scan (the scanned device is gone): the page ends the scan state,
    // shows the results the bridge still holds and tells the user, instead of waiting for ever.
    void deepScanNotStarted();
    void showDeviceDetachedSheet();
    void showNoValueNote();
    void pauseButtonClick();
    void stopButtonClick();
    void deepSrcanButtonAction();
    void linkButtonFindFiles();
    // The "click here" link of the empty page: opens the file-type picker as a sheet.
    bool textViewClickedOnLink(const QUrl& link);
    void refreshTableView();
    void popupViewHidden() override;
    // The deep-scan offer's presenter: it keeps and shows nothing, so the offer goes with the call.
    void showPopoverWithViewController(std::unique_ptr<QVDeepScanViewController> offer);
    // The back-home reset (no control sends it): unchecks every root, back to the path mode with
    // empty labels, and stops listening to the notifications.
    void doBackHomeAction(int32_t save);
    bool SaveScanResult() { return true; }
    // The text as markup with the lavender background (174, 184, 222); the text is escaped.
    static QString getAttString(const QString& text);
    QPushButton* listViewTableHeaderView() const { return listViewSelectAllButton; }
    QPushButton* changeCoverViewTableHeaderView() const { return coverViewSelectAllButton; }
    static void setButtonTitleColor(QPushButton* button, const QColor& color);
    quint64 viewLoadCnt() const { return m_viewLoadCnt; }
    void setViewLoadCnt(quint64 count) { m_viewLoadCnt = count; }
    CustomSplitView* splitView() const { return m_splitView; }
    void setSplitView(CustomSplitView* view) { m_splitView = view; }
    // The file-type picker the link opened, while its sheet is up.
    QVSelectTypeWindowController* selectTypeWindow() const;

    // --- result trees
    void pathButtonClick();
    void typeButtonClick();
    void timeButtonClick();
    void modifyTimeButtonClick();
    // Makes the node the chosen one (as a click or an arrow key on it does).
    void chooseNode(OpNodeData* node);
    void SelectRootItem();
    void ExpandRootItem();
    // A tree row's check box.
    void clickButtonAction(OpNodeData* node);
    static bool isRootNodeUnselected(const OpEntryList& roots);
    // The root array of a mode; null for a value outside the enum.
    OpEntryList* rootsForMode(TreeMode mode);
    // The folder rows the trees show below a node: its children that are folders or groups.
    static int getNodeDataIsLeaf(const OpNodeData* node);
    QVResultTreeModel* treeModel() const { return m_treeModel; }

    // --- file list, check states, summary
    void refashDetailPageData();
    void reLoadAllDetailPage();
    int GetCellNodeState(OpNodeData* node);
    void changeSelectAllButtonState();
    void ClearSelectedFilesInfo();
    void showSelectFilesCountAndSize();
    void showRecoveryButton();
    void reLoadTableVolumeIndicatorImage();
    void changeSelectedTypes(const QList<qint64>& types);
    // A row's check box, by row of arrList.
    void nsbuttonCellClick(int row);
    // Space in a file table: the chosen rows' boxes all checked (when one was not), else unchecked.
    void checkChosenRows(class QAbstractItemView* table);
    void setAllSelectOrNoSelect();
    // A click on a column header (logical column of the file tables).
    void didClickTableColumn(int column);
    void actionBack();
    void reloadFileTables();
    void reloadOutlines();
    // Shows changed check states in both trees (rows unchanged).
    void repaintOutlines();
    QVFileListModel* fileListModel() const { return m_fileListModel; }

    // Tests: the clock of the remaining-time throttle (whole seconds).
    void setClockForTesting(std::function<qint64()> clock) { m_clock = std::move(clock); }
    QVResultBridge& bridge() const { return *m_bridge; }

    // --- read-only views of the state (the owner and tests)
    TreeMode treeMode() const { return m_treeMode; }
    // The file pane's segment: 0 the list, 1 the preview.
    qint64 fileSegment() const { return m_fileSegment; }
    // The direction the next click on a column sorts in (false: descending), and the column that last
    // got a sort indicator (-1: none).
    bool nextSortAscending() const { return m_nextSortAscending; }
    int sortColumn() const { return m_sortColumn; }
    // The file-type mask the picker last gave the bridge.
    int32_t recoveryTypeMask() const { return selectValues; }
    // The preview's current item.
    std::shared_ptr<Photo> shownPhoto() const { return publicItem; }
    // Whether the results were loaded from a file, and whether they come from a deep scan.
    bool isImportedResult() const { return isImport != 0; }
    bool isDeepScanResult() const { return isDeepScan != 0; }
    // Media came or went since the scan began: its end then neither starts a deep scan nor alerts.
    bool mediaChangedDuringScan() const { return isAddDevice != 0; }
    // The checked files' bytes; the recovery's destination folder; whether the recovery's end (or
    // stop) was shown.
    uint64_t selectedSize() const { return selectedFileSize; }
    const QString& recoveryFolder() const { return recoverySavePathStr; }
    bool recoveryFinished() const { return isFinishRecovery != 0; }
    // Whether a date tree is built afresh the next time its mode is shown.
    bool dateTreeNeedsRebuild(TreeMode mode) const
    {
        return (mode == TreeMode::kCreationDate ? isCreateTimeTreeRebuild : isModifyTimeTreeRebuild) != 0;
    }
    // Tests: states a road would reach only through a real recovery or a running scan.
    void setSelectedSizeForTesting(uint64_t size) { selectedFileSize = size; }
    void setRecoveryFolderForTesting(const QString& folder) { recoverySavePathStr = folder; }
    void setRecoveryFinishedForTesting(bool finished) { isFinishRecovery = finished ? 1 : 0; }
    void setDateTreeNeedsRebuildForTesting(TreeMode mode)
    {
        (mode == TreeMode::kCreationDate ? isCreateTimeTreeRebuild : isModifyTimeTreeRebuild) = 1;
    }
    // The chosen tree node, the file references the file pane shows (display order) and their
    // preview items.
    const OpNodePtr& chosenNode() const { return opDataFile; }
    const FileRefList& fileRefs() const { return arrList; }
    const QList<std::shared_ptr<Photo>>& previewPhotos() const { return photos; }
    // -1 before any thumbnails were asked for, 2 once the loaders finished.
    int32_t thumbnailState() const { return nImageState; }
    int32_t selectedFileCount() const { return selectedFileCnt; }
    const QString& lastSearchText() const { return lastSearchStr; }
    // The file types the picker last chose.
    const QList<qint64>& selectedTypeList() const { return selectedTypes; }
    // The "nothing found" alert while it is up.
    NSCustomAlert* notFoundAlertShown() const;
    // How often the end of a scan offered the deep scan (its popover) since the page was made.
    int deepScanOffers() const { return m_deepScanOffers; }
    QVShowScanProgressWindowController* recoveryWindow() const { return recoveryProgressWindow; }

    // An outlet by its name (tests, the gallery, benchmarks): the page's own widget, never one of a
    // window the page opened.
    template <class T>
    T* outlet(const char* name) const
    {
        for (T* widget : findChildren<T*>(QString::fromLatin1(name)))
            if (widget->window() == window()) return widget;
        return nullptr;
    }

    // --- search, preview, recovery start, saving (declared by their own files' author) ---
    // Search (…Search.cpp). The search field's delegate methods; a search box (NewSearchTextField)
    // reaches doSearchWithKey through searchBoxDelegate().
    void textDidChange(const QString& text) override;
    void textDidEndEditing(const QString& text) override;
    void doSearchWithKey(const QString& key);  // a null text: the box was emptied
    class NewSearchTextFieldDelegate* searchBoxDelegate();
    void searchClearButtonClick();
    void selectClear() {}
    void doSearch();
    static QString GetSearchText(const QString& text);
    void SearchTreeView();
    void searchFinishNotification();
    // Preview and thumbnails (…Preview.cpp).
    void segmentSelect(int segmentIndex);
    void showCoverFlowViewWithRefresh(int refresh);
    qint64 numberOfItemsInImageFlow() const;
    std::shared_ptr<Photo> imageFlowItemAtIndex(qint64 index) const;
    void imageFlowDidSelectItemAtIndex(qint64 index);
    void selectedCoverFlow(quint64 index);
    // Starts a loader around index (on a pool thread; never decodes on this one).
    void coverFlowLoadImageThread(qint64 index);
    void doSelectItem(int64_t index);
    void reLoadCollectionViewData();
    // Stops the thumbnail loaders and waits for them: call before the scan's trees go away.
    void stopThumbnailLoaders();
    // The preview after the file list was refilled or sorted (preview mode only).
    void refreshPreviewAfterListChange();
    // The large picture shows the image flow's chosen item.
    void showLargePreview();
    // Recovery start (…Recovery.cpp); the page is the progress window's delegate through
    // recoveryWindowDelegate().
    void recoveryButtonClick();
    void beginRecovery();
    void panelDidCompletion(qint64 result, const QString& folder);
    void recoveryNotification();
    void fileRecoveryDidPauseOrStop(int32_t code);
    class QVShowScanProgressWindowControllerDelegate* recoveryWindowDelegate();
    void showRecoveryEndWindow();
    void showRecoveryNotEndWindow();
    // Saving and loading a scan result (…SaveLoad.cpp). True once the file was written.
    bool exportButtonAction();
    // A result quitting would lose: a scan's (not an opened saved scan's) that found files and has
    // been neither saved nor recovered from since; none while a scan runs.
    bool hasUnkeptResult() const;
    // A recovery was started from the result shown: it is no longer lost by quitting.
    void markResultKept() { m_resultKept = true; }
    // Reads a saved result into the page (the bridge's load, announced as scan progress).
    void getImportData(const QString& path);
    // Opens a saved scan (the Open Scan action, the start page, a file given at start): nothing while
    // a scan runs; asks first when a finished result is shown.
    void openSavedScan(const QString& path);
    // The end of an opened saved scan: says why it is not shown whole (the device it was saved from
    // is missing or holds another volume, the file is damaged or no saved scan).
    void importEnded();
    void clearImportData();
    // Connects the search field, list/preview switch, image flow, recovery and save buttons and the
    // search and recovery notifications; runs once (right after construction, or on first need).
    void wireSearchPreviewRecovery();
    // Tests: the panels, questions and modal runs; the destination checks; the thumbnailer.
    void setResultDialogsForTesting(std::shared_ptr<class QVResultDialogs> dialogs);
    void setDestinationProbeForTesting(const struct DestinationProbe& probe);
    static std::shared_ptr<class QVDetailViewControllerParts> makeParts(QVDetailViewController* page);
    std::shared_ptr<QVDetailViewControllerParts> m_parts = makeParts(this);
    // --- end of search, preview, recovery start, saving ---

private:
    void setupPage();
    void buildWidgets();
    void buildTreePane(QWidget* pane);
    void buildFilePane(QWidget* pane);
    void connectNotifications();
    void onNotification(const QString& key);
    void endOfScan();
    // Pauses the bridge's scan when the user paused the page before the bridge ran it.
    void applyWantedPause();
    // The tree by path keeps, when keep is set, the roots the bridge lists now; none otherwise.
    void keepListedRoots(bool keep);
    void showNotFoundAlert();
    void setIndicatorAnimating(bool animating);
    // The header's words for the state: the remaining time while scanning, "Paused", or how the scan
    // ended with the number of files found; and the note about areas that could not be read.
    void showStateText();
    void showUnreadableNote();
    // While the scan is paused because its device stopped answering: since when, and how much.
    void showSilenceNote();
    // While the scan runs on past a disk that failed: since when nothing could be read of it.
    void showFailingNote();
    // Why the scan found what it found, when its disk failed: it failed during the scan (since when), or
    // nothing of it could be read; empty otherwise.
    QString deviceFailureReason();
    void applyModeButtonLooks(TreeMode mode);
    void switchMode(TreeMode mode);
    void refreshGroupingTreeStates();
    // The shared node behind a tree row (roots and children are shared; the row holds a plain pointer).
    OpNodePtr sharedNode(OpNodeData* node) const;
    qint64 now() const;

    // State and widgets only the page itself uses (outlets keep objectName = the name).
    CustomOutlineView* outlineView = nullptr;      // trees of modes 0 and 1
    CustomOutlineView* timeOutlineView = nullptr;  // trees of modes 2 and 3
    QWidget* PTOutlineViewBlowView = nullptr;
    QPushButton* pathButton = nullptr;
    QPushButton* typeButton = nullptr;
    QPushButton* creatButton = nullptr;
    QPushButton* modifyButton = nullptr;
    CustomTableView* tableView = nullptr;
    CustomTableView* coverFlowTableView = nullptr;
    QVSegmentedControl* segment = nullptr;
    QListView* flowView = nullptr;
    class QVLargePreview* coverFlowLargeView = nullptr;
    QVSearchField* search = nullptr;
    QWidget* bottomStateSelectedView = nullptr;
    QWidget* emptyContentView = nullptr;
    QTextBrowser* emptyLabel = nullptr;
    QLabel* remainTimeLabel = nullptr;
    QLabel* findFilesLabel = nullptr;
    QLabel* tipsLabel = nullptr;
    QLabel* unreadableLabel = nullptr;  // how much of the disk could not be read; the ranges as tooltip
    QProgressBar* progressView = nullptr;
    QPushButton* pauseButton = nullptr;
    QPushButton* stopButton = nullptr;
    QPushButton* recoveryButton = nullptr;
    QPushButton* deepScanButton = nullptr;
    QPushButton* exportButton = nullptr;
    QPushButton* listViewSelectAllButton = nullptr;
    OpEntryList allDiskArr;        // roots of the tree by path (mode 0)
    OpEntryList allTypeArr;        // roots of the tree by file type (mode 1)
    OpEntryList allCreateTimeArr;  // roots of the tree by creation date (mode 2)
    OpEntryList allModifyTimeArr;  // roots of the tree by modification date (mode 3)
    // The chosen tree node; held so that it outlives a tree the bridge rebuilds.
    OpNodePtr opDataFile;
    FileRefList arrList;  // file references the file pane shows, in display order
    int32_t selectedFileCnt = 0;
    QString lastSearchStr;
    QList<std::shared_ptr<Photo>> photos;
    std::atomic<int32_t> nImageState{-1};
    QVShowScanProgressWindowController* recoveryProgressWindow = nullptr;
    QPointer<NSCustomAlert> notFoundAlert;
    QList<qint64> selectedTypes;
    TreeMode m_treeMode = TreeMode::kPath;  // the tree mode, the bridge's view type
    qint64 m_fileSegment = 0;               // file pane: 0 list, 1 preview
    bool m_nextSortAscending = false;       // the direction of the next header click's sort
    int m_sortColumn = -1;                  // the column that last got a sort indicator
    int32_t selectValues = 0;
    std::shared_ptr<Photo> publicItem;
    int32_t isImport = 0;
    int32_t isDeepScan = 0;
    QPushButton* coverViewSelectAllButton = nullptr;
    qint64 flowSelectedIndex = 0;
    qint64 lastUpdateTime = 0;
    int32_t isAddDevice = 0;
    int32_t isCreateTimeTreeRebuild = 0;
    int32_t isModifyTimeTreeRebuild = 0;
    uint64_t selectedFileSize = 0;
    QString recoverySavePathStr;
    int32_t isFinishRecovery = 0;
    QWidget* attachedWindow = nullptr;  // the deep-scan offer's window: never made
    QWidget* timeOutlineBlowView = nullptr;
    QPushButton* timeButton = nullptr;
    QWidget* listContentView = nullptr;
    QWidget* coverFlowContentView = nullptr;
    QWidget* titleBarContainerView = nullptr;
    QWidget* headerContentView = nullptr;
    QWidget* separatorView = nullptr;
    QWidget* bottomTooBar = nullptr;
    QLabel* emptyView = nullptr;
    QLabel* selectFilesLabel = nullptr;
    QLabel* scanningIndicatorView = nullptr;

    QVResultBridge* m_bridge = nullptr;
    QVDetailViewControllerDelegate* m_delegate = nullptr;
    DiskVolumeNodePtr m_selectDiskVolumeData;
    ScanState m_scanState = ScanState::kIdle;
    bool m_scanStopped = false;
    // The result shown was saved, recovered from, or opened from a file since its scan began.
    bool m_resultKept = false;
    // A deep scan runs whose bridge lists the result it deepens beside its own: at its end the page
    // lets go of every root and takes the deep scan's alone.
    bool m_dropRootsAtDeepScanEnd = false;
    // The scan that ended last was a deep scan the page asked for.
    bool m_deepScanEnded = false;
    // The scan shown last was asked for as a deep scan (its end follows with neither the tip nor
    // another deep scan, whatever mode the bridge answers for the result it leaves listed).
    bool m_deepScanAsked = false;
    // A deep scan was started and the page has not asked the bridge for it yet (doDeepScanAction).
    bool m_deepScanWaiting = false;
    // A scan asked for while the scan stopped before still winds down (scanOnceFree).
    DiskVolumeNodePtr m_scanWaiting;
    // The end of the scan shown was handled: its offer, alert, automatic deep scan or the opened
    // file's outcome come once, however often its end is announced afterwards. A new scan, a deep
    // scan or a saved scan being opened clears it; a pause and its resume do not.
    bool m_scanEndHandled = false;
    int m_deepScanOffers = 0;
    // Scans the page asked the bridge for: the stop after a Stop answer is for the scan shown then.
    quint64 m_scansAsked = 0;
    // The user paused the page before the bridge ran the scan: the bridge is paused once it runs it.
    bool m_pauseWanted = false;
    QString m_lastRemaining = QStringLiteral("-:-:-");
    quint64 m_viewLoadCnt = 0;
    CustomSplitView* m_splitView = nullptr;
    QVResultTreeModel* m_treeModel = nullptr;
    QVFileListModel* m_fileListModel = nullptr;
    QVariantAnimation* m_indicatorAnimation = nullptr;
    QPointer<QVSelectTypeWindowController> m_selectTypeWindow;
    QMetaObject::Connection m_detachConnection;
    bool m_detachObserved = true;
    // The scanned volume's disk was removed: what was found stays listed, no deep scan is offered.
    bool m_scannedDiskGone = false;
    // The removal of the scanned disk has been said (one window per removal, whichever way the page
    // learnt of it: the media monitor, or a deep scan the bridge could not start).
    bool m_detachSaid = false;
    // Why the scan shown ended early when the user did not simply stop it (its disk pulled, or no
    // longer answering when it was stopped): said beside what could not be read.
    QString m_endReason;
    std::function<qint64()> m_clock;
};
