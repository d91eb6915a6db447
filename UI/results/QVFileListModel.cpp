#include "results/QVFileListModel.h"

#include <QColor>

#include "controls/Localization.h"
#include "ops/QVPublicUtilities.h"
#include "results/QVResultImages.h"

namespace {

IFileNode* FileOf(qint64 ref)
{
    return reinterpret_cast<IFileNode*>(static_cast<intptr_t>(ref));
}

}  // namespace

QString QVFileListModel::Identifier(int column)
{
    static const char* const names[kColumnCount] = {"CheckBox", "Name", "Size", "Path", "Created"};
    return column >= 0 && column < kColumnCount ? QString::fromLatin1(names[column]) : QString();
}

QVFileListModel::QVFileListModel(const FileRefList* rows, QObject* parent)
    : QAbstractTableModel(parent), m_rows(rows)
{
}

void QVFileListModel::reload()
{
    beginResetModel();
    endResetModel();
}

void QVFileListModel::refreshCells()
{
    if (rowCount() == 0) return;
    emit dataChanged(index(0, 0), index(rowCount() - 1, kColumnCount - 1));
}

int QVFileListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows->size());
}

int QVFileListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : kColumnCount;
}

QVariant QVFileListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows->size()) return {};
    const qint64 ref = m_rows->at(index.row());
    IFileNode* file = FileOf(ref);
    switch (role) {
        case kFileRefRole:
            return ref;
        case kCheckStateRole:
            return OpNodeData::FileNodeState(file);
        case kDeletedRole:
            return OpNodeData::IsFileNodeDeleted(file);
        case kGuessedRole:
            return OpNodeData::IsFileNodeGuessed(file);
        case Qt::ForegroundRole:
            // A file that may not come back whole stands out, and its tip says why.
            return OpNodeData::IsFileNodeGuessed(file) ? QVariant(QColor(0xB0, 0x5A, 0x00)) : QVariant();
        case Qt::DecorationRole:
            if (index.column() == kCheckBox) {
                return ResultImage(OpNodeData::FileNodeState(file) == 2 ? QStringLiteral("checkbox_yes")
                                                                        : QStringLiteral("checkbox_no"));
            }
            if (index.column() == kName && OpNodeData::IsFileNodeDeleted(file))
                return ResultImage(QStringLiteral("deletered"));
            return {};
        case Qt::ToolTipRole:
            if (index.column() != kCheckBox && OpNodeData::IsFileNodeGuessed(file)) {
                const QVariant text = data(index, Qt::DisplayRole);
                return text.toString() + QLatin1Char('\n') +
                       LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_CONTENT_GUESSED"));
            }
            break;
        case Qt::DisplayRole:
            break;
        case Qt::TextAlignmentRole:
            return index.column() == kCheckBox ? QVariant(Qt::AlignCenter)
                                               : QVariant(Qt::AlignLeft | Qt::AlignVCenter);
        default:
            return {};
    }
    switch (index.column()) {
        case kName:
            return QString::fromStdString(OpNodeData::FileNodeName(file));
        case kSize: {
            const auto node = OpNodeData::WithFileNode(file);
            return QString::fromStdString(
                QVPublicUtilities::longlongConvertVolSpace(static_cast<int64_t>(node->Size())));
        }
        case kPath:
            return QString::fromStdString(OpNodeData::WithFileNode(file)->Path());
        case kCreated:
            return QString::fromStdString(OpNodeData::WithFileNode(file)->CreateTimeText());
        default:
            return {};
    }
}

QVariant QVFileListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal) return {};
    if (role == kIdentifierRole) return Identifier(section);
    if (role != Qt::DisplayRole) return {};
    switch (section) {
        case kName:
            return LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_COLUMN_NAME"));
        case kSize:
            return LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_COLUMN_SIZE"));
        case kPath:
            return LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_COLUMN_PATH"));
        case kCreated:
            return LocalizedStringOrKey(QStringLiteral("PAGE_FOUR_COLUMN_CREATED"));
        default:
            return QString();
    }
}

Qt::ItemFlags QVFileListModel::flags(const QModelIndex& index) const
{
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}
