/*
 * Serves the result trees to Qt's views, working out the rows below a node when they are first
 * asked for. rowsOf fills two caches together: m_rows owns the nodes shown under each parent, and
 * m_place records where each node stands, which is how parent and sharedNodeForIndex find their
 * way back from the raw pointer in an index. setMode must be followed by reload, which empties the
 * caches. QVTreeViewState records what the user expands and, called after a reload, opens it again
 * by walking down from the roots.
 */
#include "results/QVResultTreeModel.h"

#include <QTreeView>

#include "results/QVResultBridge.h"
#include "results/QVResultImages.h"

QVResultTreeModel::QVResultTreeModel(QVResultBridge& bridge, QObject* parent)
    : QAbstractItemModel(parent), m_bridge(bridge)
{
}

void QVResultTreeModel::setMode(TreeMode mode, const OpEntryList* roots)
{
    // Rows already cached still belong to the former roots until reload is called.
    m_mode = mode;
    m_roots = roots;
}

void QVResultTreeModel::reload()
{
    // The caches are emptied inside the reset, so views drop their indexes along with them.
    // Clearing m_rows can free nodes, so no index or raw node pointer taken earlier may be used
    // afterwards.
    beginResetModel();
    m_rows.clear();
    m_place.clear();
    m_counts.clear();
    endResetModel();
}

int QVResultTreeModel::folderChildCount(const OpNodeData* node)
{
    if (!node) return 0;
    const auto children = node->Children();
    if (!children) return 0;
    int count = 0;
    for (const OpEntry& entry : *children) {
        // A child is either a tree node, counted if it is direct, or a file entry, counted if it
        // is a folder. Null nodes are skipped.
        if (const auto* child = std::get_if<OpNodePtr>(&entry)) {
            if (*child && (*child)->IsDirect()) ++count;
        } else if (OpNodeData::IsFileNodeFolder(std::get<IFileNode*>(entry))) {
            ++count;
        }
    }
    return count;
}

const QVector<OpNodePtr>& QVResultTreeModel::rowsOf(const OpNodeData* parent) const
{
    // An empty list is cached as well, so a node without rows is examined once per reload.
    auto found = m_rows.find(parent);
    if (found != m_rows.end()) return found->rows;
    Rows rows;
    if (!parent) {
        if (m_roots) {
            for (const OpEntry& entry : *m_roots) {
                // Roots are taken without the IsDirect test that children must pass below.
                if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node)
                    rows.rows.push_back(*node);
            }
        }
    } else if (isExpandable(const_cast<OpNodeData*>(parent))) {
        // Only the children that are folders or groups are rows; a file entry, even a folder's, has no
        // tree node to stand for it (the bridge never puts folders there).
        if (const auto children = parent->Children()) {
            for (const OpEntry& entry : *children) {
                if (const auto* node = std::get_if<OpNodePtr>(&entry); node && *node && (*node)->IsDirect()) {
                    rows.rows.push_back(*node);
                }
            }
        }
    }
    // Each node has one place: if it appeared under two parents, the later insert would replace
    // the earlier and parent() would answer with the wrong branch.
    for (int i = 0; i < rows.rows.size(); ++i) m_place.insert(rows.rows[i].get(), Place{parent, i});
    // The reference points into m_rows, so do not keep it across another rowsOf call, which may
    // insert and move the entries.
    return m_rows.insert(parent, std::move(rows))->rows;
}

bool QVResultTreeModel::isExpandable(OpNodeData* node) const
{
    // The cheap flags come first; the children are fetched and counted if both hold.
    return node && node->IsDirect() && node->IsHasFolderChildren() && folderChildCount(node) != 0;
}

OpNodeData* QVResultTreeModel::nodeForIndex(const QModelIndex& index) const
{
    // The raw pointer stays valid because m_rows holds the node until the next reload.
    return index.isValid() ? static_cast<OpNodeData*>(index.internalPointer()) : nullptr;
}

OpNodePtr QVResultTreeModel::sharedNodeForIndex(const QModelIndex& index) const
{
    OpNodeData* node = nodeForIndex(index);
    if (!node) return nullptr;
    // An index carries just a raw pointer, so the owning one is fetched from the cached row list.
    auto place = m_place.constFind(node);
    if (place == m_place.constEnd()) return nullptr;
    const auto& rows = rowsOf(place->parent);
    return place->row < rows.size() ? rows[place->row] : nullptr;
}

QModelIndex QVResultTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column != 0 || row < 0) return {};
    // An invalid parent gives a null node here, which is the key of the roots.
    const auto& rows = rowsOf(nodeForIndex(parent));
    if (row >= rows.size()) return {};
    return createIndex(row, 0, rows[row].get());
}

QModelIndex QVResultTreeModel::parent(const QModelIndex& child) const
{
    OpNodeData* node = nodeForIndex(child);
    if (!node) return {};
    auto place = m_place.constFind(node);
    // A root has a null parent in m_place and so answers with an invalid index, as Qt expects at
    // the top level.
    if (place == m_place.constEnd() || !place->parent) return {};
    auto parentPlace = m_place.constFind(place->parent);
    if (parentPlace == m_place.constEnd()) return {};
    // The index needs the parent's own row, not the child's: for a child at row 2 below a root at
    // row 0, this is row 0 with the root's pointer.
    return createIndex(parentPlace->row, 0, const_cast<OpNodeData*>(place->parent));
}

int QVResultTreeModel::rowCount(const QModelIndex& parent) const
{
    // By Qt's convention children hang from column 0. An invalid index has column -1 and passes,
    // giving the number of roots.
    if (parent.column() > 0) return 0;
    return static_cast<int>(rowsOf(nodeForIndex(parent)).size());
}

int QVResultTreeModel::columnCount(const QModelIndex&) const
{
    return 1;
}

bool QVResultTreeModel::hasChildren(const QModelIndex& parent) const
{
    // Answers from the real rows, so a view shows no expander on a node that would open empty. The
    // price is that drawing a node works out its rows one level ahead.
    return rowCount(parent) > 0;
}

QString QVResultTreeModel::labelFor(OpNodeData* node) const
{
    const QString name = QString::fromStdString(node->Name());
    if (m_mode == TreeMode::kPath) return name.isEmpty() ? QStringLiteral("Unknown") : name;
    auto count = m_counts.constFind(node);
    // The bridge is asked once per node and reload, since views request labels on every repaint.
    if (count == m_counts.constEnd()) count = m_counts.insert(node, m_bridge.GetNodeChildrenCnt(node));
    return QStringLiteral("%1(%2)").arg(name).arg(*count);
}

QVariant QVResultTreeModel::data(const QModelIndex& index, int role) const
{
    OpNodeData* node = nodeForIndex(index);
    if (!node) return {};
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return labelFor(node);
        case kCountColorRole:
            if (m_mode != TreeMode::kPath) return kCountColor;
            return {};
        case Qt::DecorationRole: {
            // An extension node of the type tree shows its file type's icon.
            if (m_mode == TreeMode::kType && node->IsFadeNode() && node->GetParent()) {
                const QImage icon = m_bridge.getImageForType(QString::fromStdString(node->Name()));
                // Without a type icon the node falls through to the icon of its kind.
                if (!icon.isNull()) return QPixmap::fromImage(icon);
            }
            return ResultImage(QStringLiteral("%1IconImage").arg(node->NodeType()));
        }
        case kCheckStateRole:
            return node->State();
        case kNodeRole:
            // A bare pointer without ownership; use sharedNodeForIndex to keep the node beyond a
            // reload.
            return QVariant::fromValue(static_cast<void*>(node));
        default:
            return {};
    }
}

Qt::ItemFlags QVResultTreeModel::flags(const QModelIndex& index) const
{
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}

QModelIndex QVResultTreeModel::findNode(const OpNodeData* target,
                                        const QSet<const OpNodeData*>& expanded) const
{
    if (!target) return {};
    QVector<QModelIndex> queue{QModelIndex()};
    while (!queue.isEmpty()) {
        // Taking from the back makes this depth first; the order does not matter, as a node has
        // one place.
        const QModelIndex parent = queue.takeLast();
        const int rows = rowCount(parent);
        for (int row = 0; row < rows; ++row) {
            const QModelIndex child = index(row, 0, parent);
            const OpNodeData* node = nodeForIndex(child);
            // The target is compared by address and never dereferenced, so a stale pointer is
            // simply not found.
            if (node == target) return child;
            // Collapsed branches are not entered, which avoids building their rows; a node inside
            // one gives an invalid index.
            if (expanded.contains(node)) queue.push_back(child);
        }
    }
    return {};
}

QVTreeViewState::QVTreeViewState(QTreeView* view, QVResultTreeModel* model)
    : QObject(view), m_view(view), m_model(model)
{
    connect(view, &QTreeView::expanded, this,
            [this](const QModelIndex& index) { m_expanded.insert(m_model->nodeForIndex(index)); });
    connect(view, &QTreeView::collapsed, this, [this](const QModelIndex& index) {
        // Collapsing removes this node alone. Expanded nodes below it stay in the set, but restore
        // forgets them because it no longer reaches them.
        if (!m_restoring) m_expanded.remove(m_model->nodeForIndex(index));
    });
}

void QVTreeViewState::restore()
{
    if (m_expanded.isEmpty()) return;
    m_restoring = true;
    // Works from a copy, since each expand below fires the signal that inserts into m_expanded. If
    // A, its child B and a vanished X were expanded, the walk opens A, then B, and the set ends
    // without X.
    const QSet<const OpNodeData*> before = m_expanded;
    m_expanded.clear();
    // Walk from the roots through what was expanded: a node no longer reached is forgotten.
    QVector<QModelIndex> queue{QModelIndex()};
    while (!queue.isEmpty()) {
        const QModelIndex parent = queue.takeLast();
        const int rows = m_model->rowCount(parent);
        for (int row = 0; row < rows; ++row) {
            const QModelIndex child = m_model->index(row, 0, parent);
            if (before.contains(m_model->nodeForIndex(child))) {
                // A node is opened before its children are queued, so the view is always expanded
                // from the top down.
                m_view->expand(child);
                queue.push_back(child);
            }
        }
    }
    m_restoring = false;
}
