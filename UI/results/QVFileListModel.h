#pragma once
// The file pane's rows as a Qt model over the page's arrList (file references, in display order).
// Its columns come from one table (QVFileListModel.cpp): each column's identifier, title, width, cell
// text and sort key. Nothing is copied per row; every cell asks the bridge about the file when it is
// painted, so a folder of 100 000 files opens at once. Both file tables show this one model.

#include <QAbstractTableModel>
#include <QStringList>

#include <span>

#include "controller/QVUIController.h"

class QVResultBridge;

// One column of the file list.
struct QVFileListColumn {
    enum SortKind { kUnsorted, kByNumber, kByText };
    // The width of the last column: it takes what the others leave (the header stretches it).
    static constexpr int kStretch = 0;

    int column;              // its QVFileListModel::Column: the rows follow that enum (checked as built)
    const char* identifier;  // "Name"; also the header's object name in tests
    const char* titleKey;    // localized title, or null for none
    int width;               // initial width in pixels; kStretch for the last column only
    bool fixedWidth;
    // The cell's text; null for a column that shows no text (the check box).
    QString (*text)(QVResultBridge& bridge, qint64 ref);
    SortKind sort;
    // The key a header click sorts by: a number (kByNumber) or a text compared case-sensitively
    // (kByText); null when the column does not sort.
    int64_t (*numberKey)(QVResultBridge& bridge, qint64 ref);
    QString (*textKey)(QVResultBridge& bridge, qint64 ref);
};

class QVFileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    // The columns in table order: a new column is a value here (before kColumnCount) and its row in
    // kColumns (QVFileListModel.cpp); the build stops when the two disagree.
    enum Column { kCheckBox = 0, kName, kSize, kPath, kCreated, kColumnCount };
    enum Role {
        kCheckStateRole = Qt::UserRole + 1,
        kFileRefRole,
        kDeletedRole,
        kIdentifierRole,
        kGuessedRole
    };

    static std::span<const QVFileListColumn> Columns();
    // The column's identifier ("CheckBox", "Name", "Size", "Path", "Created"), empty outside the table.
    static QString Identifier(int column);

    QVFileListModel(const FileRefList* rows, QVResultBridge* bridge, QObject* parent = nullptr);

    // The rows changed wholesale (a refill or a sort).
    void reload();
    // Check states or other cells changed; the rows are the same.
    void refreshCells();

    // Whether a header click on the column sorts the rows.
    static bool IsSortable(int column);
    // The rows ordered by the column's key (equal keys keep their order), each key read once; the
    // rows unchanged for a column that does not sort.
    FileRefList SortedRows(const FileRefList& rows, int column, bool ascending) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    const FileRefList* m_rows;
    QVResultBridge* m_bridge;
};
