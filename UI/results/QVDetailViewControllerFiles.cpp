// The file pane of the page: the two file tables over one model, the row and select-all boxes, the
// header sort, the selection summary and the file-type categories of the next scan.
#include <QHeaderView>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <algorithm>

#include "controls/CustomOutlineView.h"
#include "controls/CustomTableView.h"
#include "controls/Localization.h"
#include "ops/QVPublicUtilities.h"
#include "results/QVDetailViewController.h"
#include "results/QVFileListModel.h"
#include "results/QVLargePreview.h"
#include "results/QVResultBridge.h"
#include "results/QVResultImages.h"
#include "results/QVSegmentedControl.h"

namespace {

// 0 is unchecked and 2 is fully checked; any other value falls through to the mixed image. These
// are the numbers GetCellNodeState returns.
const char* CheckImageName(int state)
{
    return state == 0 ? "checkbox_no" : state == 2 ? "checkbox_yes" : "checkbox_election";
}

}  // namespace

// Builds both file tables with the same settings over the model it is given, so one refresh of
// that model reaches both.
static CustomTableView* MakeFileTable(QWidget* parent, const char* name, QVFileListModel* model)
{
    auto* table = new CustomTableView(parent);
    table->setObjectName(QString::fromLatin1(name));
    table->setModel(model);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    // The view does not sort by itself: a header click goes to didClickTableColumn, which reorders
    // arrList and reloads the tables.
    table->setSortingEnabled(false);
    table->setWordWrap(false);
    table->setShowGrid(false);
    table->setAlternatingRowColors(false);
    table->verticalHeader()->setVisible(false);
    // Fixed row heights: a list of 100 000 rows is laid out without measuring any of them.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(CustomTableView::kBandHeight);
    QHeaderView* header = table->horizontalHeader();
    header->setSectionsMovable(false);
    // QHeaderView emits sectionClicked only for clickable sections, and the sort depends on that
    // signal.
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(false);
    header->setHighlightSections(false);
    header->setStretchLastSection(true);
    header->setMinimumHeight(CustomTableView::kHeaderHeight);
    int section = 0;
    for (const QVFileListColumn& column : QVFileListModel::Columns()) {
        if (column.fixedWidth) header->setSectionResizeMode(section, QHeaderView::Fixed);
        // kStretch is a marker and not a width, so it must not reach resizeSection. The room left
        // over goes to the last section through setStretchLastSection.
        if (column.width != QVFileListColumn::kStretch) header->resizeSection(section, column.width);
        ++section;
    }
    return table;
}

// The select-all box in the first header section: 13 x 13 at (4, 5).
static QPushButton* MakeSelectAllBox(CustomTableView* table, const char* name)
{
    // As a child of the header the box lies over the first section and takes the clicks on it, so
    // ticking everything does not also sort by that column.
    auto* box = new QPushButton(table->horizontalHeader());
    box->setObjectName(QString::fromLatin1(name));
    box->setGeometry(4, 5, 13, 13);
    box->setFlat(true);
    box->setIconSize(QSize(13, 13));
    box->setIcon(ResultImage(QStringLiteral("checkbox_no")));
    // An icon cannot be asked which image it was made from, so the name is kept beside it. Code
    // that changes the icon sets this property too.
    box->setProperty("imageName", QStringLiteral("checkbox_no"));
    box->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
    return box;
}

// The order matters: the model comes before the tables that show it, the tables before the boxes
// that sit in their headers, and setModel before the selection connections, because setModel gives
// the view a new selection model.
void QVDetailViewController::buildFilePane(QWidget* pane)
{
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The model gets the address of arrList. Methods here that change the list's rows therefore
    // call reloadFileTables afterwards, so that the tables match it again.
    m_fileListModel = new QVFileListModel(&arrList, m_bridge, this);

    listContentView = new QWidget(pane);
    listContentView->setObjectName(QStringLiteral("listContentView"));
    auto* list = new QVBoxLayout(listContentView);
    list->setContentsMargins(0, 0, 0, 0);
    tableView = MakeFileTable(listContentView, "tableView", m_fileListModel);
    list->addWidget(tableView);

    coverFlowContentView = new QWidget(pane);
    coverFlowContentView->setObjectName(QStringLiteral("coverFlowContentView"));
    auto* cover = new QVBoxLayout(coverFlowContentView);
    cover->setContentsMargins(0, 0, 0, 0);
    cover->setSpacing(0);
    // The image flow: the chosen picture large, the strip of all of them below it.
    coverFlowLargeView = new QVLargePreview(coverFlowContentView);
    // The stretch factors share the height left by the fixed strip: in a pane 600 high, 450 remain
    // beside the 150 of the strip, about 300 for the picture and 150 for the table.
    cover->addWidget(coverFlowLargeView, 2);
    flowView = new QListView(coverFlowContentView);
    flowView->setObjectName(QStringLiteral("flowView"));
    flowView->setViewMode(QListView::IconMode);
    flowView->setFlow(QListView::LeftToRight);
    flowView->setWrapping(false);
    flowView->setUniformItemSizes(true);
    flowView->setFixedHeight(150);
    cover->addWidget(flowView);
    coverFlowTableView = MakeFileTable(coverFlowContentView, "coverFlowTableView", m_fileListModel);
    cover->addWidget(coverFlowTableView, 1);
    coverFlowContentView->setVisible(false);

    layout->addWidget(listContentView, 1);
    layout->addWidget(coverFlowContentView, 1);

    listViewSelectAllButton = MakeSelectAllBox(tableView, "listViewSelectAllButton");
    coverViewSelectAllButton = MakeSelectAllBox(coverFlowTableView, "coverViewSelectAllButton");
    for (QPushButton* box : {listViewSelectAllButton, coverViewSelectAllButton}) {
        connect(box, &QPushButton::clicked, this, [this] { setAllSelectOrNoSelect(); });
    }
    for (CustomTableView* table : {tableView, coverFlowTableView}) {
        connect(table, &QAbstractItemView::clicked, this, [this](const QModelIndex& index) {
            if (index.column() == QVFileListModel::kCheckBox) nsbuttonCellClick(index.row());
        });
        connect(table->horizontalHeader(), &QHeaderView::sectionClicked, this,
                [this](int column) { didClickTableColumn(column); });
        // Space ticks the chosen rows' boxes, as a click on a box does.
        auto* space = new QShortcut(QKeySequence(Qt::Key_Space), table, nullptr, nullptr, Qt::WidgetShortcut);
        space->setObjectName(QStringLiteral("checkRowsShortcut"));
        connect(space, &QShortcut::activated, this, [this, table] { checkChosenRows(table); });
    }
    // A chosen row is the table's highlighted row; in the preview's table the preview's own file
    // also selects the flow's item.
    for (CustomTableView* table : {tableView, coverFlowTableView}) {
        connect(table->selectionModel(), &QItemSelectionModel::currentRowChanged, table,
                [table](const QModelIndex& current) {
                    // With no current row, as after a model reset, the row number falls back to 0.
                    table->setRowNum(current.isValid() ? current.row() : 0);
                    table->viewport()->update();
                });
    }
}

void QVDetailViewController::repaintOutlines()
{
    // Check states are read when a row is painted: a repaint shows them without rebuilding the rows.
    outlineView->viewport()->update();
    timeOutlineView->viewport()->update();
}

void QVDetailViewController::reloadFileTables()
{
    m_fileListModel->reload();
}

// --- the pane's central refresh

void QVDetailViewController::refashDetailPageData()
{
    // The tables are reset on an empty list first, so they hold no old rows while the bridge fills
    // arrList. The second reload below then shows the new rows, and the select-all box and the
    // summary come last because they describe the new content.
    arrList.clear();
    reloadFileTables();
    m_bridge->GetFileNodeToArray(&arrList, opDataFile.get());
    reloadOutlines();
    if (!m_bridge->IsScanRunning()) segment->setEnabled(true);
    // A fresh list starts the sort cycle again: the first header click sorts descending, the next
    // one ascending.
    m_nextSortAscending = false;
    reloadFileTables();
    // Preview mode: the preview's own file refreshes the flow and starts its loader at the first item.
    changeSelectAllButtonState();
    showSelectFilesCountAndSize();
}

void QVDetailViewController::reLoadAllDetailPage()
{
    arrList.clear();
    reloadFileTables();
    refashDetailPageData();
}

// --- check boxes

void QVDetailViewController::nsbuttonCellClick(int row)
{
    // Check boxes are locked while a scan is actually running; a paused or ended scan lets the
    // click through.
    if (m_bridge->IsScanRunning() && !m_bridge->IsPause()) return;
    if (row < 0 || row >= arrList.size()) return;
    showRecoveryButton();
    // A mixed state counts as not checked: 0 and 1 become 2, and only 2 goes back to 0.
    m_bridge->SetFileState(arrList[row], m_bridge->FileState(arrList[row]) == 2 ? 0 : 2);
    repaintOutlines();
    if (!m_bridge->IsScanRunning()) segment->setEnabled(true);
    m_fileListModel->refreshCells();
    // Preview mode: the preview's own file refreshes the flow's items here.
    changeSelectAllButtonState();
    showSelectFilesCountAndSize();
    refreshGroupingTreeStates();
}

void QVDetailViewController::checkChosenRows(QAbstractItemView* table)
{
    QList<int> rows;
    for (const QModelIndex& index : table->selectionModel()->selectedRows()) rows << index.row();
    // Without a selected row the current row stands in, so Space still works after moving by
    // keyboard only.
    if (rows.isEmpty() && table->currentIndex().isValid()) rows << table->currentIndex().row();
    std::sort(rows.begin(), rows.end());
    // One tick for all: checked when any of them is not, else all unchecked.
    bool anyUnchecked = false;
    for (int row : rows)
        if (row >= 0 && row < arrList.size() && m_bridge->FileState(arrList[row]) != 2) anyUnchecked = true;
    for (int row : rows) {
        if (row < 0 || row >= arrList.size()) continue;
        const bool checked = m_bridge->FileState(arrList[row]) == 2;
        // Only rows that differ from the goal are toggled. With states 2 and 0, anyUnchecked is
        // true, so the first row is skipped and the second clicked, and both end checked. Pressing
        // again finds none unchecked and clears both.
        if (checked == anyUnchecked) continue;
        nsbuttonCellClick(row);
    }
}

void QVDetailViewController::refreshGroupingTreeStates()
{
    // The engine carries a file's state up its folders; the type and date trees are asked to follow.
    if (m_treeMode == TreeMode::kType) {
        // A category shows the files of all its extensions: the whole type tree follows then.
        const bool category = opDataFile && opDataFile->IsFadeNode() && !opDataFile->GetParent();
        m_bridge->RefreshTypeTreeState(category ? nullptr : opDataFile.get());
    } else if (m_treeMode == TreeMode::kCreationDate) {
        m_bridge->RefreshTimeTreeState(&allCreateTimeArr);
    } else if (m_treeMode == TreeMode::kModificationDate) {
        m_bridge->RefreshTimeTreeState(&allModifyTimeArr);
    } else {
        // Other tree modes need nothing more, since the callers have already repainted or reloaded
        // the outlines.
        return;
    }
    // The callers' repaint came before the tree states were refreshed, so the outlines are painted
    // once more.
    repaintOutlines();
}

void QVDetailViewController::setAllSelectOrNoSelect()
{
    if (arrList.isEmpty()) return;
    if (m_bridge->IsScanRunning() && !m_bridge->IsPause()) return;
    showRecoveryButton();
    // The target is fixed once before the loop: a fully checked node is cleared, an unchecked or
    // mixed one is checked. Asking again inside the loop could change the answer as files are set.
    const int state = GetCellNodeState(opDataFile.get()) == 2 ? 0 : 2;
    for (qint64 ref : arrList) {
        if (!m_bridge->IsFileFolder(ref)) m_bridge->SetFileState(ref, state);
    }
    repaintOutlines();
    if (!m_bridge->IsScanRunning()) segment->setEnabled(true);
    m_fileListModel->refreshCells();
    // Preview mode: the preview's own file refreshes the flow's items here.
    changeSelectAllButtonState();
    showSelectFilesCountAndSize();
    refreshGroupingTreeStates();
}

// Folds many states into one by comparing their sum with the largest possible sum. States 2, 0, 2
// give 4 against 6, so the result is 1 (mixed); 2, 2, 2 give 6 and so 2. A null node stands for
// the rows in arrList.
int QVDetailViewController::GetCellNodeState(OpNodeData* node)
{
    int64_t sum = 0;
    int64_t count = 0;
    if (node && node->IsFadeNode() && !node->GetParent()) {
        // A category or a date root: its groups' states and its own files'.
        if (const auto children = node->Children()) {
            for (const OpEntry& entry : *children) {
                if (const auto* child = std::get_if<OpNodePtr>(&entry)) {
                    if (!*child) continue;
                    sum += (*child)->State();
                    ++count;
                } else {
                    IFileNode* file = std::get<IFileNode*>(entry);
                    if (OpNodeData::IsFileNodeFolder(file)) continue;
                    sum += OpNodeData::FileNodeState(file);
                    ++count;
                }
            }
        }
    } else {
        // Declared outside the branch because files may point to it during the loop below. A given
        // node's files are fetched anew, so the result does not depend on what arrList holds.
        FileRefList own;
        const FileRefList* files = &arrList;
        if (node) {
            m_bridge->GetFileNodeToArray(&own, node);
            files = &own;
        }
        for (qint64 ref : *files) {
            // Folders stay out of both sum and count, just as setAllSelectOrNoSelect leaves them
            // unset; counting them could keep a full selection looking mixed.
            if (m_bridge->IsFileFolder(ref)) continue;
            sum += m_bridge->FileState(ref);
            ++count;
        }
    }
    // Must be tested first: with nothing counted, 0 == 2 * 0 would report an empty list as fully
    // checked.
    if (sum == 0) return 0;
    return sum == 2 * count ? 2 : 1;
}

void QVDetailViewController::changeSelectAllButtonState()
{
    const QString name = QString::fromLatin1(CheckImageName(GetCellNodeState(opDataFile.get())));
    // Both boxes are updated although only one table is on screen, so a switch of view finds the
    // right image.
    for (QPushButton* box : {listViewSelectAllButton, coverViewSelectAllButton}) {
        box->setIcon(ResultImage(name));
        box->setProperty("imageName", name);
    }
}

void QVDetailViewController::ClearSelectedFilesInfo()
{
    // The chosen node is dropped and the boxes are set to unchecked directly, without asking
    // GetCellNodeState; the summary is read after the engine has cleared its selection, so it
    // shows the new totals.
    opDataFile = nullptr;
    for (QPushButton* box : {listViewSelectAllButton, coverViewSelectAllButton}) {
        box->setIcon(ResultImage(QStringLiteral("checkbox_no")));
        box->setProperty("imageName", QStringLiteral("checkbox_no"));
    }
    m_bridge->UnselectedAllNodes();
    showSelectFilesCountAndSize();
}

void QVDetailViewController::showSelectFilesCountAndSize()
{
    // While a scan runs, the label, the stored totals and the recovery button keep their last
    // values; only the note below is still updated.
    if (!(m_bridge->IsScanRunning() && !m_bridge->IsPause())) {
        int32_t count = 0;
        uint64_t size = 0;
        m_bridge->GetSelectedFilesAmount(&count, &size);
        selectedFileCnt = count;
        selectedFileSize = size;
        recoveryButton->setEnabled(count >= 1);
        const QString sizeText =
            QString::fromStdString(QVPublicUtilities::longlongConvertVolSpace(static_cast<int64_t>(size)));
        QString format = LocalizedString(QStringLiteral("PAGE_FOUR_SELECT_FILES"));
        // A text without place markers, such as a missing translation, would swallow both values,
        // so a plain format replaces it. The size fills %1 and the count %2: "3 MB" and 2 give "3
        // MB, 2".
        if (!format.contains(QLatin1String("%1"))) format = QStringLiteral("%1, %2");
        selectFilesLabel->setText(format.arg(sizeText).arg(count));
    }
    showNoValueNote();
}

void QVDetailViewController::showRecoveryButton()
{
    // Despite the method's name, only the progress bar changes here. The count is fetched because
    // the call delivers both values.
    double percent = 0;
    uint64_t count = 0;
    m_bridge->GetScanProgress(&percent, &count);
    // The percentage is held within 0 to 100 and its fraction is cut off, so 99.9 shows as 99.
    progressView->setValue(static_cast<int>(std::clamp(percent, 0.0, 100.0)));
}

// --- sorting

void QVDetailViewController::reLoadTableVolumeIndicatorImage()
{
    for (CustomTableView* table : {tableView, coverFlowTableView}) {
        table->horizontalHeader()->setSortIndicatorShown(false);
        // Section -1 means that no column is marked as sorted. Both tables are cleared, so a mark
        // left in the hidden one does not outlive a new sort.
        table->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
    }
}

void QVDetailViewController::didClickTableColumn(int column)
{
    if (m_bridge->IsScanRunning() && !m_bridge->IsPause()) return;
    // One direction serves all columns and flips after each accepted click: a first click on one
    // column sorts descending, a following click on another sorts ascending.
    const bool ascending = m_nextSortAscending;
    if (QVFileListModel::IsSortable(column))
        arrList = m_fileListModel->SortedRows(arrList, column, ascending);
    reLoadTableVolumeIndicatorImage();
    CustomTableView* table = m_fileSegment == 1 ? coverFlowTableView : tableView;
    table->horizontalHeader()->setSortIndicatorShown(true);
    table->horizontalHeader()->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
    reloadFileTables();
    if (m_fileSegment == 1) {
        // Photos are matched to files by row number, so after a reorder the old ones would show
        // under the wrong files.
        flowSelectedIndex = 0;
        photos.clear();
        // The preview's own file refreshes the flow here.
    }
    m_sortColumn = column;
    m_nextSortAscending = !m_nextSortAscending;
}

// --- categories of the next scan, the back action

void QVDetailViewController::changeSelectedTypes(const QList<qint64>& types)
{
    int32_t mask = 0;
    // The types are combined bit by bit: 1 and 4 give 5, a repeated type changes nothing and an
    // empty list gives 0.
    for (qint64 type : types) mask |= static_cast<int32_t>(type);
    selectValues = mask;
    m_bridge->SetRecoveryType(mask);
}

void QVDetailViewController::actionBack()
{
    clearData();
}
