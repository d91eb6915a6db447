// The result trees of the page: the two outlines, choosing a node, switching the tree mode, selecting
// and expanding the roots, and the folder check boxes.
#include <QHeaderView>
#include <QKeyEvent>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include "controls/CustomOutlineView.h"
#include "controls/CustomSplitView.h"
#include "results/QVDetailViewController.h"
#include "results/QVFolderCellDelegate.h"
#include "results/QVResultBridge.h"
#include "results/QVResultTreeModel.h"

namespace {

// Typing in an outline chooses nothing: only the up and down arrows move the chosen row; left and
// right open and close the current row without moving it.
class OutlineKeyFilter : public QObject {
public:
    using QObject::QObject;
    // One filter serves both outlines, so the view is taken from the watched object. Returning
    // true swallows the key, and returning false lets the outline handle it.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::KeyPress) return false;
        auto* view = qobject_cast<QTreeView*>(watched);
        if (!view) return false;
        const int key = static_cast<QKeyEvent*>(event)->key();
        switch (key) {
            // The arrows go on to the view, which moves its current row and so triggers the choice
            // of a node. Tab and Backtab pass so that the focus can leave the outline by keyboard.
            case Qt::Key_Up:
            case Qt::Key_Down:
            case Qt::Key_Tab:
            case Qt::Key_Backtab:
                return false;
            // Swallowed even when there is nothing to close: the tree view's own handling of Left
            // would go on to the parent row and thereby choose another node.
            case Qt::Key_Left:
                if (view->currentIndex().isValid()) view->collapse(view->currentIndex());
                return true;
            case Qt::Key_Right:
                if (view->currentIndex().isValid()) view->expand(view->currentIndex());
                return true;
            // Letters must not reach the view: its built-in keyboard search would jump to a
            // matching row, and the changed current row would choose that node. Home, End and the
            // page keys stop here too.
            default:
                return true;
        }
    }
};

// Raised while code, not the user, moves the current row, so that the currentChanged handler does
// not call chooseNode and empty the file list. It is a plain flag and not a counter, so guarded
// stretches must not nest: the inner one would lower it too early.
bool g_choosing = false;

}  // namespace

// The fixed row height lets the view measure one row for all, so the delegate must not draw rows
// of differing heights. The name becomes the object name.
static CustomOutlineView* MakeOutline(QWidget* parent, const char* name)
{
    auto* view = new CustomOutlineView(parent);
    view->setObjectName(QString::fromLatin1(name));
    view->setHeaderHidden(true);
    view->setUniformRowHeights(true);
    view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view->setSelectionMode(QAbstractItemView::SingleSelection);
    view->setFrameShape(QFrame::NoFrame);
    view->setIndentation(14);
    return view;
}

// Builds one model and two outlines on it, of which one is visible at a time. The other tree
// methods use the model, both outlines and their state objects without creating them, so this has
// to run before them.
void QVDetailViewController::buildTreePane(QWidget* pane)
{
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_treeModel = new QVResultTreeModel(*m_bridge, this);
    // The model gets the address of the page's own root array. Code that refills the array has to
    // reload the model before it asks for rows.
    m_treeModel->setMode(m_treeMode, rootsForMode(m_treeMode));

    PTOutlineViewBlowView = new QWidget(pane);
    PTOutlineViewBlowView->setObjectName(QStringLiteral("PTOutlineViewBlowView"));
    auto* pt = new QVBoxLayout(PTOutlineViewBlowView);
    pt->setContentsMargins(0, 0, 0, 0);
    outlineView = MakeOutline(PTOutlineViewBlowView, "outlineView");
    pt->addWidget(outlineView);

    timeOutlineBlowView = new QWidget(pane);
    timeOutlineBlowView->setObjectName(QStringLiteral("timeOutlineBlowView"));
    auto* time = new QVBoxLayout(timeOutlineBlowView);
    time->setContentsMargins(0, 0, 0, 0);
    time->setSpacing(0);
    auto* kinds = new QHBoxLayout();
    kinds->setContentsMargins(8, 4, 8, 4);
    creatButton = new QPushButton(timeOutlineBlowView);
    creatButton->setObjectName(QStringLiteral("creatButton"));
    modifyButton = new QPushButton(timeOutlineBlowView);
    modifyButton->setObjectName(QStringLiteral("modifyButton"));
    for (QPushButton* button : {creatButton, modifyButton}) {
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        kinds->addWidget(button);
    }
    time->addLayout(kinds);
    timeOutlineView = MakeOutline(timeOutlineBlowView, "timeOutlineView");
    time->addWidget(timeOutlineView);
    timeOutlineBlowView->setVisible(false);

    layout->addWidget(PTOutlineViewBlowView, 1);
    layout->addWidget(timeOutlineBlowView, 1);

    auto* filter = new OutlineKeyFilter(this);
    for (CustomOutlineView* view : {outlineView, timeOutlineView}) {
        // The model comes first: setting a model gives the view a new selection model, and the
        // currentChanged connection below would otherwise hang on the old one.
        view->setModel(m_treeModel);
        view->setItemDelegate(
            new QVFolderCellDelegate([this](OpNodeData* node) { clickButtonAction(node); }, view));
        view->installEventFilter(filter);
        // Space ticks the chosen row's box, as a click on it does.
        auto* space = new QShortcut(QKeySequence(Qt::Key_Space), view, nullptr, nullptr, Qt::WidgetShortcut);
        space->setObjectName(QStringLiteral("checkRowShortcut"));
        // Qt tries shortcuts before it delivers the key press, so Space arrives here although the
        // key filter swallows it. The widget scope limits it to the outline that has the focus,
        // which keeps the two outlines' Space shortcuts from clashing.
        connect(space, &QShortcut::activated, this, [this, view] {
            if (view->currentIndex().isValid())
                if (OpNodeData* node = m_treeModel->nodeForIndex(view->currentIndex()))
                    clickButtonAction(node);
        });
        // Each outline keeps its own record of open rows. reloadOutlines, chooseNode and
        // SelectRootItem find it by this object name, so the name must stay the same in all of
        // them.
        auto* state = new QVTreeViewState(view, m_treeModel);
        state->setObjectName(QStringLiteral("expandedState"));
        // The node is chosen when the current row changes (a click or an arrow key), not on a press.
        connect(view->selectionModel(), &QItemSelectionModel::currentChanged, this,
                [this](const QModelIndex& current) {
                    if (g_choosing || !current.isValid()) return;
                    chooseNode(m_treeModel->nodeForIndex(current));
                });
    }
}

int QVDetailViewController::getNodeDataIsLeaf(const OpNodeData* node)
{
    return QVResultTreeModel::folderChildCount(node);
}

// The pointer leads to a member of the page, so it is not the caller's to delete. A mode outside
// the four gives null, which callers have to check for.
OpEntryList* QVDetailViewController::rootsForMode(TreeMode mode)
{
    switch (mode) {
        case TreeMode::kPath:
            return &allDiskArr;
        case TreeMode::kType:
            return &allTypeArr;
        case TreeMode::kCreationDate:
            return &allCreateTimeArr;
        case TreeMode::kModificationDate:
            return &allModifyTimeArr;
        default:
            return nullptr;
    }
}

// Turns a row's plain pointer into the shared one by comparing addresses, so that the page can
// hold on to the node. The node must still be alive, since its parent is read through it. Null
// comes back when no list holds it.
OpNodePtr QVDetailViewController::sharedNode(OpNodeData* node) const
{
    if (!node) return nullptr;
    // Besides saving the search, this still finds the chosen node after it has dropped out of the
    // lists.
    if (opDataFile.get() == node) return opDataFile;
    // The row holds a plain pointer; the shared node is the entry of its parent's children (or of a
    // root array) that points at it.
    auto find = [node](const OpEntryList& list) -> OpNodePtr {
        // An entry can hold something other than a node; get_if gives null for those and they are
        // passed over.
        for (const OpEntry& entry : list) {
            if (const auto* child = std::get_if<OpNodePtr>(&entry); child && child->get() == node)
                return *child;
        }
        return nullptr;
    };
    if (OpNodeData* parent = node->GetParent()) {
        if (const auto children = parent->Children()) {
            if (OpNodePtr found = find(*children)) return found;
        }
    }
    // Reached for nodes without a parent and also when the parent's children do not hold the node.
    // All four arrays are tried, not just the one of the current mode.
    for (const OpEntryList* roots : {&allDiskArr, &allTypeArr, &allCreateTimeArr, &allModifyTimeArr}) {
        if (OpNodePtr found = find(*roots)) return found;
    }
    return nullptr;
}

// To be called after a root array has changed. The open rows are restored first, then the chosen
// node is looked up again by its address and made current, with g_choosing raised so that this
// counts as no new choice.
void QVDetailViewController::reloadOutlines()
{
    // Both outlines show the one model; the expanded rows and the chosen row survive the reload.
    g_choosing = true;
    m_treeModel->reload();
    for (CustomOutlineView* view : {outlineView, timeOutlineView}) {
        auto* state = view->findChild<QVTreeViewState*>(QStringLiteral("expandedState"));
        if (state) state->restore();
        if (opDataFile) {
            const QModelIndex row = m_treeModel->findNode(
                opDataFile.get(), state ? state->expanded() : QSet<const OpNodeData*>());
            // A chosen node that is not found leaves this outline's row alone; opDataFile itself
            // is kept.
            if (row.isValid())
                view->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
        }
    }
    g_choosing = false;
}

// Makes the node the page's current one and refreshes the page for it. A null node, or one that no
// list holds, leaves the previous choice and its file list in place.
void QVDetailViewController::chooseNode(OpNodeData* node)
{
    reLoadTableVolumeIndicatorImage();
    OpNodePtr shared = sharedNode(node);
    if (!shared) return;
    opDataFile = shared;
    if (!arrList.isEmpty()) {
        arrList.clear();
        reloadFileTables();
    }
    // Photos and the selected index count by rows of the file list, so they must not outlive the
    // list they belong to.
    flowSelectedIndex = 0;
    photos.clear();
    // The preview's own file reloads flowView here.
    refashDetailPageData();
    // Open the chosen node in the path-and-type outline.
    const QModelIndex row = m_treeModel->findNode(
        opDataFile.get(),
        outlineView->findChild<QVTreeViewState*>(QStringLiteral("expandedState"))->expanded());
    if (row.isValid()) outlineView->expand(row);
}

// Chooses the first root, then marks it in both outlines. The model must already have been
// reloaded with the filled roots; without roots the former choice stays.
void QVDetailViewController::SelectRootItem()
{
    OpEntryList* roots = rootsForMode(m_treeMode);
    if (!roots || roots->empty()) return;
    const QModelIndex first = m_treeModel->index(0, 0);
    if (!first.isValid()) return;
    // Called directly because the marking below runs with the handler silenced and would choose
    // nothing by itself.
    chooseNode(m_treeModel->nodeForIndex(first));
    g_choosing = true;
    for (CustomOutlineView* view : {outlineView, timeOutlineView}) {
        auto* state = view->findChild<QVTreeViewState*>(QStringLiteral("expandedState"));
        // Looks for opDataFile and not simply for row 0, so the outlines agree with the page even
        // if chooseNode kept the former node.
        const QModelIndex row = m_treeModel->findNode(opDataFile.get(), state->expanded());
        if (row.isValid()) view->selectionModel()->setCurrentIndex(row, QItemSelectionModel::ClearAndSelect);
    }
    g_choosing = false;
}

// Opens the first root alone in the type tree and every root in the others: with three roots, the
// type tree opens one and the path tree three.
void QVDetailViewController::ExpandRootItem()
{
    const int roots = m_treeModel->rowCount();
    // Relies on the order of TreeMode: the date modes come after path and type.
    CustomOutlineView* view = m_treeMode >= TreeMode::kCreationDate ? timeOutlineView : outlineView;
    if (m_treeMode == TreeMode::kType) {
        if (roots > 0) view->expand(m_treeModel->index(0, 0));
        return;
    }
    if (m_treeMode < TreeMode::kPath || m_treeMode > TreeMode::kModificationDate) return;
    for (int row = 0; row < roots; ++row) view->expand(m_treeModel->index(row, 0));
}

// Goes by the state and not by the name: true as soon as one root node has a state other than 0,
// false when all are 0 or the list is empty. Null nodes and other entries are skipped.
bool QVDetailViewController::isRootNodeUnselected(const OpEntryList& roots)
{
    for (const OpEntry& entry : roots) {
        if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node && (*node)->State() != 0)
            return true;
    }
    return false;
}

// Both a click on a box and the Space key end here. State 2 turns to 0 and any other state to 2,
// so a node at 1 becomes 2 first and 0 on the next click. While a scan runs unpaused the click has
// no effect.
void QVDetailViewController::clickButtonAction(OpNodeData* node)
{
    if (!node) return;
    if (m_bridge->IsScanRunning() && !m_bridge->IsPause()) return;
    showRecoveryButton();
    m_bridge->SetTreeNodeState(node, node->State() == 2 ? 0 : 2);
    refashDetailPageData();
}

// --- switching the tree mode

void QVDetailViewController::applyModeButtonLooks(TreeMode mode)
{
    const QColor tabTitle(0x64, 0x6d, 0x81);
    const QColor lavender(174, 184, 222);
    // "bg_tab" marks the active tab, "text_bg" the date kind not shown; " " and "" name no image.
    auto look = [](QPushButton* button, const QString& image) {
        // The style sheet is replaced as a whole, so anything added to a button has to be added
        // after this call.
        button->setProperty("imageName", image);
        const bool tab = image == QLatin1String("bg_tab");
        const bool text = image == QLatin1String("text_bg");
        button->setStyleSheet(
            tab    ? QStringLiteral("QPushButton { border: none; border-bottom: 2px solid #07d19a; "
                                       "padding: 4px 10px; font-weight: bold; }")
            : text ? QStringLiteral("QPushButton { border: none; background: #f0f2fa; "
                                    "border-radius: 3px; padding: 3px 8px; }")
                   : QStringLiteral("QPushButton { border: none; padding: 4px 10px; }"));
    };
    const QString blank = QStringLiteral(" ");
    const QString none = QString();
    switch (mode) {
        case TreeMode::kPath:
        case TreeMode::kType:
            look(pathButton, mode == TreeMode::kPath ? QStringLiteral("bg_tab") : blank);
            look(typeButton, mode == TreeMode::kType ? QStringLiteral("bg_tab") : blank);
            look(timeButton, blank);
            look(creatButton, blank);
            look(modifyButton, blank);
            for (QPushButton* tab : {pathButton, typeButton, timeButton}) setButtonTitleColor(tab, tabTitle);
            // The date buttons get their first colour here only if none was set; coming back from
            // a date mode keeps the colours they had. One button is tested for both, since they
            // are coloured together.
            if (!creatButton->property("titleColor").isValid()) {
                setButtonTitleColor(creatButton, lavender);
                setButtonTitleColor(modifyButton, lavender);
            }
            break;
        case TreeMode::kCreationDate:
            look(pathButton, none);
            look(typeButton, none);
            look(timeButton, QStringLiteral("bg_tab"));
            look(creatButton, none);
            look(modifyButton, QStringLiteral("text_bg"));
            for (QPushButton* tab : {pathButton, typeButton, timeButton}) setButtonTitleColor(tab, tabTitle);
            setButtonTitleColor(creatButton, Qt::white);
            setButtonTitleColor(modifyButton, lavender);
            // Appended to the sheet that look set: of two equally specific rules the later one
            // wins, so the green background shows while the border setting stays.
            creatButton->setStyleSheet(
                creatButton->styleSheet() +
                QStringLiteral("QPushButton { background: #07d19a; color: white; border-radius: 3px; }"));
            break;
        case TreeMode::kModificationDate:
            look(pathButton, none);
            look(typeButton, none);
            look(timeButton, QStringLiteral("bg_tab"));
            look(creatButton, QStringLiteral("text_bg"));
            look(modifyButton, none);
            setButtonTitleColor(creatButton, lavender);
            setButtonTitleColor(modifyButton, Qt::white);
            modifyButton->setStyleSheet(
                modifyButton->styleSheet() +
                QStringLiteral("QPushButton { background: #07d19a; color: white; border-radius: 3px; }"));
            break;
        default:
            break;
    }
}

// Sets the new mode in the page, the model and the bridge, fills its root array where needed, then
// opens and selects the roots. Choosing the mode already shown changes nothing, so the chosen node
// and open rows stay.
void QVDetailViewController::switchMode(TreeMode mode)
{
    if (m_treeMode == mode) return;
    applyModeButtonLooks(mode);
    // Set before the steps below, because ExpandRootItem and SelectRootItem pick their outline and
    // root array by m_treeMode.
    m_treeMode = mode;
    m_treeModel->setMode(mode, rootsForMode(mode));
    m_bridge->SetViewType(static_cast<int32_t>(mode));
    const bool runningUnpaused = m_bridge->IsScanRunning() && !m_bridge->IsPause();
    if (mode == TreeMode::kPath) {
        PTOutlineViewBlowView->setVisible(true);
        timeOutlineBlowView->setVisible(false);
        // A path tree that is already filled is shown again as it is; it is fetched anew only when
        // empty or while the scan is paused.
        if (allDiskArr.empty() || m_bridge->IsPause()) {
            m_bridge->RefreshData();
            m_bridge->GetScanTreeNodeData(&allDiskArr, 0);
        }
        // The model has to see the fetched roots first: expanding and selecting both go by its
        // rows.
        reloadOutlines();
        if (!allDiskArr.empty()) {
            ExpandRootItem();
            SelectRootItem();
        }
        return;
    }
    if (mode == TreeMode::kType) {
        PTOutlineViewBlowView->setVisible(true);
        timeOutlineBlowView->setVisible(false);
        arrList.clear();
        reloadFileTables();
        m_bridge->RefreshData();
        m_bridge->GetScanTreeNodeData(&allTypeArr, 0);
        reloadOutlines();
        if (!allTypeArr.empty()) {
            ExpandRootItem();
            if (!runningUnpaused) m_bridge->RefreshTypeTreeState(nullptr);
            SelectRootItem();
        }
        return;
    }
    // The date modes: the creation-date tab opens mode 2; both date kinds share the date outline.
    if (mode == TreeMode::kCreationDate) {
        // Only the creation date swaps the panes here; modifyTimeButtonClick does it itself before
        // it switches to the other kind.
        PTOutlineViewBlowView->setVisible(false);
        timeOutlineBlowView->setVisible(true);
    }
    // The references bind the array and the flag of the same date kind, so the shared code below
    // cannot mix the two.
    OpEntryList& roots = mode == TreeMode::kCreationDate ? allCreateTimeArr : allModifyTimeArr;
    int32_t& rebuild = mode == TreeMode::kCreationDate ? isCreateTimeTreeRebuild : isModifyTimeTreeRebuild;
    arrList.clear();
    reloadFileTables();
    if (rebuild) {
        m_bridge->RefreshData();
        m_bridge->GetScanTreeNodeData(&roots, 0);
        // The flag drops only when no scan is running. A tree fetched during a scan is therefore
        // fetched again on the next visit; one fetched after the end is reused until a search or
        // an opened scan sets the flag to 1 again.
        if (!m_bridge->IsScanRunning()) rebuild = 0;
    }
    refashDetailPageData();
    if (!roots.empty()) {
        ExpandRootItem();
        if (!runningUnpaused) m_bridge->RefreshTimeTreeState(&roots);
        SelectRootItem();
    }
}

void QVDetailViewController::pathButtonClick()
{
    switchMode(TreeMode::kPath);
}

void QVDetailViewController::typeButtonClick()
{
    switchMode(TreeMode::kType);
}

void QVDetailViewController::timeButtonClick()
{
    switchMode(TreeMode::kCreationDate);
}

// The test needs the mode being left, so it has to come before switchMode overwrites m_treeMode.
void QVDetailViewController::modifyTimeButtonClick()
{
    // The modification-date kind keeps the date outline and the tabs as they are.
    if (m_treeMode < TreeMode::kCreationDate) {
        PTOutlineViewBlowView->setVisible(false);
        timeOutlineBlowView->setVisible(true);
    }
    switchMode(TreeMode::kModificationDate);
}
