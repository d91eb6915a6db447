#pragma once
// The result trees as a Qt model: the roots of the page's current tree mode, and below each node its
// children that are folders or groups (files never appear in a tree; they are the file pane's). One
// model serves both outlines: the page hands it its mode and that mode's roots, the bridge gives the
// counts and type icons. Rows are worked out once per reload and hold their nodes, so a node the bridge
// drops stays valid until the next reload.

#include <QAbstractItemModel>
#include <QColor>
#include <QHash>
#include <QSet>
#include <QVector>

#include "results/ResultPageModes.h"
#include "trees/OpNodeData.h"

class QTreeView;
class QVResultBridge;

class QVResultTreeModel : public QAbstractItemModel {
    Q_OBJECT
public:
    // kCountColorRole: in the grouping modes, the colour of the "(count)" after a name (the name
    // itself keeps the text colour, so no row looks disabled).
    enum Role { kNodeRole = Qt::UserRole + 1, kCheckStateRole, kCountColorRole };
    static inline const QColor kCountColor{160, 170, 211};

    QVResultTreeModel(QVResultBridge& bridge, QObject* parent);

    // The mode to label rows for and the roots it shows (held, not copied: the owner keeps them and
    // calls reload when they change). Null roots show no rows.
    void setMode(TreeMode mode, const OpEntryList* roots);
    TreeMode mode() const { return m_mode; }
    // The folder rows a tree shows below a node: its children that are folders or groups.
    static int folderChildCount(const OpNodeData* node);

    // Forgets every row and reads the page's trees afresh (the views keep their expanded nodes and
    // the chosen node through restoreViewState).
    void reload();
    OpNodeData* nodeForIndex(const QModelIndex& index) const;
    OpNodePtr sharedNodeForIndex(const QModelIndex& index) const;
    // The row of a node among those reached from the roots through the given expanded nodes.
    QModelIndex findNode(const OpNodeData* target, const QSet<const OpNodeData*>& expanded) const;
    // The label of a node in the current mode: mode 0 its name ("Unknown" without one), other modes
    // "name(count)".
    QString labelFor(OpNodeData* node) const;
    bool isExpandable(OpNodeData* node) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Rows {
        QVector<OpNodePtr> rows;
    };
    struct Place {
        const OpNodeData* parent = nullptr;
        int row = 0;
    };
    const QVector<OpNodePtr>& rowsOf(const OpNodeData* parent) const;

    QVResultBridge& m_bridge;
    TreeMode m_mode = TreeMode::kPath;
    const OpEntryList* m_roots = nullptr;
    mutable QHash<const OpNodeData*, Rows> m_rows;  // key null: the roots
    mutable QHash<const OpNodeData*, Place> m_place;
    mutable QHash<const OpNodeData*, quint64> m_counts;
};

// Keeps a tree view's expanded nodes across reloads of the model (compared by address only, and only
// with nodes reached from the roots, so a node the bridge freed is never touched).
class QVTreeViewState : public QObject {
    Q_OBJECT
public:
    QVTreeViewState(QTreeView* view, QVResultTreeModel* model);
    void clear() { m_expanded.clear(); }
    // Expands again what was expanded before the reload.
    void restore();
    const QSet<const OpNodeData*>& expanded() const { return m_expanded; }

private:
    QTreeView* m_view;
    QVResultTreeModel* m_model;
    QSet<const OpNodeData*> m_expanded;
    bool m_restoring = false;
};
