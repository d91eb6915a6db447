/*
 * Serves a flat file table to Qt views out of one constant column table. The small functions at
 * the top adapt bridge calls to the function pointers in kColumns; data() takes a row's reference
 * from the list behind m_rows, then asks the bridge or the column's own text function for the
 * cell. SortedRows() returns a new list and leaves the shown one alone, so a new order appears
 * only once it is put into that list and reload() is called. The list and the bridge are held by
 * plain pointer and not owned, so both must outlive the model.
 */
#include "results/QVFileListModel.h"

#include <QColor>

#include <algorithm>
#include <numeric>
#include <vector>

#include "controls/Localization.h"
#include "ops/QVPublicUtilities.h"
#include "results/QVResultBridge.h"
#include "results/QVResultImages.h"

namespace {

QString SizeText(QVResultBridge& bridge, qint64 ref)
{
    return QString::fromStdString(
        QVPublicUtilities::longlongConvertVolSpace(static_cast<int64_t>(bridge.FileSize(ref))));
}

int64_t SizeKey(QVResultBridge& bridge, qint64 ref)
{
    // Capped before the cast: a size above INT64_MAX would otherwise turn negative and sort below
    // an empty file.
    return static_cast<int64_t>(std::min<uint64_t>(bridge.FileSize(ref), INT64_MAX));
}

QString NameText(QVResultBridge& bridge, qint64 ref)
{
    return bridge.FileName(ref);
}

QString PathText(QVResultBridge& bridge, qint64 ref)
{
    return bridge.FilePath(ref);
}

QString CreatedText(QVResultBridge& bridge, qint64 ref)
{
    return bridge.FileCreatedText(ref);
}

// The Created column shows FileCreatedText but sorts by this number, so its order does not depend
// on how the date is written.
int64_t CreatedKey(QVResultBridge& bridge, qint64 ref)
{
    return bridge.FileCreatedValue(ref);
}

using C = QVFileListColumn;

using M = QVFileListModel;

// The file list's columns, in the order of QVFileListModel::Column.
constexpr QVFileListColumn kColumns[] = {
    {M::kCheckBox, "CheckBox", nullptr, 30, true, nullptr, C::kUnsorted, nullptr, nullptr},
    {M::kName, "Name", "PAGE_FOUR_COLUMN_NAME", 220, false, &NameText, C::kByText, nullptr, &NameText},
    {M::kSize, "Size", "PAGE_FOUR_COLUMN_SIZE", 90, false, &SizeText, C::kByNumber, &SizeKey, nullptr},
    {M::kPath, "Path", "PAGE_FOUR_COLUMN_PATH", 260, false, &PathText, C::kByText, nullptr, &PathText},
    {M::kCreated, "Created", "PAGE_FOUR_COLUMN_CREATED", C::kStretch, false, &CreatedText, C::kByNumber,
     &CreatedKey, nullptr},
};

// One row per value of QVFileListModel::Column, in its order; only the last row stretches.
constexpr bool RowsFollowTheColumnEnum()
{
    if (std::size(kColumns) != M::kColumnCount) return false;
    for (size_t i = 0; i < std::size(kColumns); ++i) {
        // ColumnAt and SortedRows index kColumns by column number, so a row out of place would
        // show another column's data. With the Size and Path rows swapped, index 2 would hold
        // column 3 and the build would stop.
        if (kColumns[i].column != static_cast<int>(i)) return false;
        if (kColumns[i].width == C::kStretch && i + 1 != std::size(kColumns)) return false;
    }
    return true;
}
static_assert(RowsFollowTheColumnEnum(),
              "kColumns needs one row per QVFileListModel::Column value, in the enum's order, and only "
              "its last row may have the width kStretch");

// Null stands for any column outside the table, including the -1 that an invalid QModelIndex
// reports; callers test for it instead of checking the range themselves.
const QVFileListColumn* ColumnAt(int column)
{
    return column >= 0 && column < static_cast<int>(std::size(kColumns)) ? &kColumns[column] : nullptr;
}

}  // namespace

std::span<const QVFileListColumn> QVFileListModel::Columns()
{
    return kColumns;
}

QString QVFileListModel::Identifier(int column)
{
    const QVFileListColumn* c = ColumnAt(column);
    return c ? QString::fromLatin1(c->identifier) : QString();
}

QVFileListModel::QVFileListModel(const FileRefList* rows, QVResultBridge* bridge, QObject* parent)
    : QAbstractTableModel(parent), m_rows(rows), m_bridge(bridge)
{
}

void QVFileListModel::reload()
{
    // Nothing happens between the two calls because the rows live outside the model. The reset
    // makes views drop their indexes, selection and current cell and ask for everything again.
    beginResetModel();
    endResetModel();
}

void QVFileListModel::refreshCells()
{
    // Without rows, index(0, 0) is invalid and the last row would be -1, which is no range to
    // announce.
    if (rowCount() == 0) return;
    // No roles are listed, which tells views that every role may have changed; unlike a reset,
    // this keeps the selection.
    emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

bool QVFileListModel::IsSortable(int column)
{
    const QVFileListColumn* c = ColumnAt(column);
    // The sort kind must come with its matching key function, because SortedRows calls that
    // pointer without testing it.
    return c && ((c->sort == C::kByNumber && c->numberKey) || (c->sort == C::kByText && c->textKey));
}

FileRefList QVFileListModel::SortedRows(const FileRefList& rows, int column, bool ascending) const
{
    // This also turns away columns outside the table, so the index into kColumns below is in
    // range.
    if (!IsSortable(column)) return rows;
    const QVFileListColumn& c = kColumns[column];
    const qsizetype n = rows.size();
    // Positions are sorted rather than the references, so keys[i] goes on belonging to rows[i].
    // Sizes 30, 10, 20 give the ascending order 1, 2, 0.
    std::vector<qsizetype> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    if (c.sort == C::kByNumber) {
        std::vector<int64_t> keys(static_cast<size_t>(n));
        for (qsizetype i = 0; i < n; ++i) keys[i] = c.numberKey(*m_bridge, rows[i]);
        std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
            // Descending turns the comparison round instead of reversing the result, which keeps
            // ties in their given order. Sizes a=5, b=5, c=9 come out as c, a, b; a reversed
            // ascending list would give c, b, a.
            return ascending ? keys[a] < keys[b] : keys[a] > keys[b];
        });
    } else {
        std::vector<QString> keys(static_cast<size_t>(n));
        for (qsizetype i = 0; i < n; ++i) keys[i] = c.textKey(*m_bridge, rows[i]);
        std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) {
            // This compares character codes, not the locale's order, so "B" comes before "a".
            const int result = keys[a].compare(keys[b], Qt::CaseSensitive);
            return ascending ? result < 0 : result > 0;
        });
    }
    FileRefList sorted;
    sorted.reserve(n);
    for (qsizetype i : order) sorted.push_back(rows[i]);
    return sorted;
}

int QVFileListModel::rowCount(const QModelIndex& parent) const
{
    // A table has no child rows, so a valid parent has none.
    return parent.isValid() ? 0 : static_cast<int>(m_rows->size());
}

int QVFileListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(std::size(kColumns));
}

QVariant QVFileListModel::data(const QModelIndex& index, int role) const
{
    const QVFileListColumn* column = ColumnAt(index.column());
    // The row is checked against the list as it is now, since the list can shrink before reload()
    // has told the views.
    if (!index.isValid() || !column || index.row() >= m_rows->size()) return {};
    const qint64 ref = m_rows->at(index.row());
    switch (role) {
        case kFileRefRole:
            return ref;
        case kCheckStateRole:
            return m_bridge->FileState(ref);
        case kDeletedRole:
            return m_bridge->IsFileDeleted(ref);
        case kGuessedRole:
            return m_bridge->IsFileGuessed(ref);
        case Qt::ForegroundRole:
            // A file that may not come back whole stands out, and its tip says why.
            return m_bridge->IsFileGuessed(ref) ? QVariant(QColor(0xB0, 0x5A, 0x00)) : QVariant();
        case Qt::DecorationRole:
            if (index.column() == kCheckBox) {
                // Only state 2 draws a tick; any other value shows the empty box.
                return ResultImage(m_bridge->FileState(ref) == 2 ? QStringLiteral("checkbox_yes")
                                                                 : QStringLiteral("checkbox_no"));
            }
            if (index.column() == kName && m_bridge->IsFileDeleted(ref))
                return ResultImage(QStringLiteral("deletered"));
            return {};
        case Qt::ToolTipRole:
            // The cell's text, for a file that may not come back whole with why.
            if (!column->text) return {};
            // The check box column has already returned, so column->text is not null from here on.
            if (m_bridge->IsFileGuessed(ref)) {
                return column->text(*m_bridge, ref) + QLatin1Char('\n') +
                       LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_CONTENT_GUESSED"));
            }
            return column->text(*m_bridge, ref);
        case Qt::DisplayRole:
            return column->text ? QVariant(column->text(*m_bridge, ref)) : QVariant();
        case Qt::TextAlignmentRole:
            return index.column() == kCheckBox ? QVariant(Qt::AlignCenter)
                                               : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
        default:
            return {};
    }
}

QVariant QVFileListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    const QVFileListColumn* column = ColumnAt(section);
    if (orientation != Qt::Horizontal || !column) return {};
    // Must come before the DisplayRole test, which would turn this role away.
    if (role == kIdentifierRole) return Identifier(section);
    if (role != Qt::DisplayRole) return {};
    return column->titleKey ? LocalizedStringOrKey(QString::fromLatin1(column->titleKey)) : QString();
}

Qt::ItemFlags QVFileListModel::flags(const QModelIndex& index) const
{
    // The check state travels under kCheckStateRole and the items are not marked user-checkable,
    // so Qt does not toggle anything on a click by itself.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}
