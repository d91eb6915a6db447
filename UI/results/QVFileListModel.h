#pragma once
// The file pane's rows as a Qt model over the page's arrList (file references, in display order):
// columns CheckBox, Name, Size, Path and Created. Nothing is copied per row; every cell asks the
// engine's node when it is painted, so a folder of 100 000 files opens at once. Both file tables
// show this one model.

#include <QAbstractTableModel>
#include <QStringList>

#include "controller/QVUIController.h"

class QVFileListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { kCheckBox = 0, kName, kSize, kPath, kCreated, kColumnCount };
    enum Role {
        kCheckStateRole = Qt::UserRole + 1,
        kFileRefRole,
        kDeletedRole,
        kIdentifierRole,
        kGuessedRole
    };

    // The column's identifier ("CheckBox", "Name", "Size", "Path", "Created").
    static QString Identifier(int column);

    explicit QVFileListModel(const FileRefList* rows, QObject* parent = nullptr);

    // The rows changed wholesale (a refill or a sort).
    void reload();
    // Check states or other cells changed; the rows are the same.
    void refreshCells();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    const FileRefList* m_rows;
};
