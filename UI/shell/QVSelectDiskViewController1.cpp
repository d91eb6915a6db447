/*
 * Shows disks and their volumes in a tree model whose name items carry raw record pointers, and
 * tracks one chosen row. A media notice runs RefreshDevice, which refills the shared disk list
 * and, after a short delay, calls InitFinished to rebuild the model and choose a row again.
 * Selecting a row first runs acceptSelection, which records the choice, then selectionDidChange,
 * which reports it to the owner or clears it. Rows are numbered as displayed, so the stored row
 * number holds only until a disk is expanded or collapsed.
 */
#include "shell/QVSelectDiskViewController1.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QStandardItemModel>
#include <QTimer>
#include <QVBoxLayout>

#include "controller/QVUIController.h"
#include "controls/CustomTableHeaderView.h"
#include "controls/Localization.h"
#include "controls/NamedImage.h"
#include "controls/PZImageButton.h"
#include "controls/QVCustomOutlineView.h"
#include "ops/QVPublicUtilities.h"
#include "qt/QVUINotifier.h"
#include "shell/DiskListOrder.h"

namespace {

constexpr int kNodeRole = Qt::UserRole + 1;
const QColor kText(0xAF, 0xBA, 0xDB);

bool IsMedia(const QString& key)
{
    return key == NotificationKeys::kRefreshAttachDevice || key == NotificationKeys::kRefreshDetachDevice;
}

}  // namespace

QVSelectDiskViewController1::QVSelectDiskViewController1(QWidget* parent, Devices devices)
    : QWidget(parent), m_devices(std::move(devices))
{
    // Each hook falls back separately, so a caller can replace get alone and keep the bridge's
    // refresh and notifyAfterInit.
    if (!m_devices.get) m_devices.get = &QVUIController::GetDeviceInfo;
    if (!m_devices.refresh) m_devices.refresh = &QVUIController::RefreshDeviceInfo;
    if (!m_devices.notifyAfterInit) m_devices.notifyAfterInit = &QVUIController::NotifyDeviceInfoAfterInit;
    setObjectName(QStringLiteral("QVSelectDiskViewController1"));
    auto* layout = new QVBoxLayout(this);
    middleLabel = new QLabel(LocalizedString(QStringLiteral("PAGE_THREE_MIDLLE_STRING")), this);
    middleLabel->setObjectName(QStringLiteral("middleLabel"));
    outlineView = new QVCustomOutlineView(this);
    outlineView->setObjectName(QStringLiteral("outlineView"));
    m_model = new QStandardItemModel(0, 4, this);
    m_model->setHorizontalHeaderLabels({LocalizedString(QStringLiteral("PAGE_THREE_TABLEVIEW_DRIVES")),
                                        LocalizedString(QStringLiteral("PAGE_THREE_TABLEVIEW_SIZE")),
                                        LocalizedString(QStringLiteral("PAGE_THREE_TABLEVIEW_FILESYSTEM")),
                                        LocalizedString(QStringLiteral("PAGE_THREE_TABLEVIEW_FILESYSTEM"))});
    // The selection model belongs to this model, so setModel has to come before the
    // selectionChanged connection below.
    outlineView->setModel(m_model);
    // The application's own header look, in the system font at 12 points.
    auto* header = new CustomTableHeaderView(Qt::Horizontal, outlineView);
    QFont headerFont = header->font();
    headerFont.setPointSize(12);
    header->setFont(headerFont);
    // Installed before the sectionPressed connection, which would otherwise listen to the header
    // being replaced.
    outlineView->setHeader(header);
    outlineView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    outlineView->header()->setSectionsMovable(false);
    backButton = new PZImageButton(this);
    backButton->setObjectName(QStringLiteral("backButton"));
    backButton->setImageFromFileNormalName(QStringLiteral("back_normal"), QStringLiteral("back_press"),
                                           QStringLiteral("back_hover"), QStringLiteral("back_disable"));
    backButton->setButtonEnabled(true);
    backButton->setFixedSize(120, 40);
    scanButton = new PZImageButton(this);
    scanButton->setObjectName(QStringLiteral("scanButton"));
    scanButton->setImageFromFileNormalName(QStringLiteral("continue_normal"),
                                           QStringLiteral("continue_press"), QStringLiteral("continue_hover"),
                                           QStringLiteral("continue_disable"));
    scanButton->setButtonEnabled(true);
    scanButton->setFixedSize(120, 40);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(backButton);
    buttons->addStretch();
    buttons->addWidget(scanButton);
    layout->addWidget(middleLabel);
    layout->addWidget(outlineView, 1);
    layout->addLayout(buttons);

    connect(backButton, &QPushButton::clicked, this, [this] { backHomeButtonAction(); });
    connect(scanButton, &QPushButton::clicked, this, [this] { doScanAction(); });
    connect(outlineView, &QTreeView::doubleClicked, this, [this] { doubleToScan(); });
    connect(outlineView->header(), &QHeaderView::sectionPressed, this, [this] { headerPressed(); });
    // Expanding or collapsing renumbers the rows below: with two volumes in the first disk,
    // collapsing it moves the second disk from row 3 to row 1. The stored number would then mark
    // another row, so it is dropped, while m_selectDiskVolume is left as it is.
    connect(outlineView, &QTreeView::expanded, this,
            [this] { m_selectedRow = -1, reloadCellBackgroundColor(); });
    connect(outlineView, &QTreeView::collapsed, this,
            [this] { m_selectedRow = -1, reloadCellBackgroundColor(); });
    connect(outlineView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [this](const QItemSelection& selected) {
                // A pure deselection arrives with an empty selection and skips acceptSelection;
                // selectionDidChange still runs and sees an unchanged choice.
                if (!selected.indexes().isEmpty()) acceptSelection(selected.indexes().first());
                selectionDidChange();
            });
    // The media observers of the page's set-up.
    m_media = connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, this, [this](const QString& key) {
        if (IsMedia(key)) RefreshDevice();
    });
}

void QVSelectDiskViewController1::getDiskData()
{
    // A second registration of the media observers: each media notification refreshes twice from now.
    m_mediaAgain =
        connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, this, [this](const QString& key) {
            if (IsMedia(key)) RefreshDevice();
            // Rebuilds from what m_allDiskArr already holds; unlike a media notice, this path
            // fetches nothing.
            if (key == NotificationKeys::kInitFinished) InitFinished();
        });
    // Asked for only after the connection above exists, so that a notice sent at once is not
    // missed.
    m_devices.notifyAfterInit(NotificationKeys::kInitFinished);
}

void QVSelectDiskViewController1::RefreshDevice()
{
    // The refresh comes first because getDiskValue reads the lists straight afterwards.
    m_devices.refresh();
    getDiskValue();
}

// Also ends the wait for kInitFinished, which shares the second connection. A rebuild already
// scheduled by getDiskValue still runs, and without an earlier getDiskData the second disconnect
// does nothing.
void QVSelectDiskViewController1::disableRefreshDevice()
{
    disconnect(m_media);
    disconnect(m_mediaAgain);
}

void QVSelectDiskViewController1::getDiskValue()
{
    // Rows stay where they are shown: new devices come after them, gone ones leave their place.
    std::vector<DiskVolumeNodePtr> disks = KeepShownOrder(*m_allDiskArr, m_devices.get());
    // The old order has already been used by KeepShownOrder. The vector is refilled in place
    // because setAllDiskArr may have pointed it at the owner's list, which must outlive its use
    // here.
    m_allDiskArr->clear();
    for (DiskVolumeNodePtr& disk : disks) m_allDiskArr->push_back(std::move(disk));
    // Until the timer fires the model still shows the old rows. With this as context, the call is
    // dropped if the page is destroyed first.
    QTimer::singleShot(m_initDelayMs, this, [this] { InitFinished(); });
}

void QVSelectDiskViewController1::Rebuild()
{
    // Removing a selected row would emit selectionChanged, and selectionDidChange could then clear
    // the choice that InitFinished wants to restore.
    const QSignalBlocker block(outlineView->selectionModel());
    // Removes rows only; clear() would drop the header labels too.
    m_model->removeRows(0, m_model->rowCount());
    auto row = [](const DiskVolumeNodePtr& node) {
        QList<QStandardItem*> items;
        auto* name = new QStandardItem(QString::fromStdString(node->Name()));
        // A plain address that keeps nothing alive: it may be dereferenced only while m_allDiskArr
        // still holds the record, as it does right after a rebuild.
        name->setData(QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(node.get())), kNodeRole);
        // The disk image test comes first, so a record that is both an image and USB gets
        // mirror_image.
        const char* icon = node->IsDmg() ? "mirror_image" : node->IsUsb() ? "usb.png" : "0IconImage";
        name->setData(NamedPixmap(QString::fromLatin1(icon)), Qt::DecorationRole);
        items << name
              << new QStandardItem(
                     QString::fromStdString(QVPublicUtilities::longlongDiskSize(node->Capacity())))
              << new QStandardItem(QString::fromStdString(
                     QVPublicUtilities::fileSystemTypeForInt(node->FileSystem(), node->IsDmg())))
              << new QStandardItem();
        return items;
    };
    for (const DiskVolumeNodePtr& disk : *m_allDiskArr) {
        QList<QStandardItem*> items = row(disk);
        // Volumes hang below the name item because the row functions look for children under
        // column 0. Only two levels are built.
        for (const DiskVolumeNodePtr& volume : disk->Children()) items.first()->appendRow(row(volume));
        m_model->appendRow(items);
    }
}

void QVSelectDiskViewController1::InitFinished()
{
    m_rootArr.clear();
    const DiskVolumeNodePtr chosen = m_selectDiskVolume;
    Rebuild();
    // Has to precede the search below, since volumes of a collapsed disk have no flat row and
    // could not be found.
    outlineView->expandAll();
    reloadCellBackgroundColor();
    // The chosen device stays chosen across a rebuild of the list (a double-click scans the chosen
    // row); without one, or when it is gone, row 1 (the first volume of the first disk) is chosen,
    // when there is one.
    int row = 1;
    for (int r = 0; chosen; ++r) {
        const QModelIndex at = IndexOfFlatRow(r);
        if (!at.isValid()) break;
        // Compared by device rather than by address, because a refill may have brought a new
        // record for the same disk.
        const auto* node = reinterpret_cast<const DiskVolumeNodeData*>(at.data(kNodeRole).value<quintptr>());
        if (node != nullptr && node->IsSameDevice(*chosen)) {
            row = r;
            break;
        }
    }
    // Row 1 is simply the second visible row: if the first disk has no volumes it is the next
    // disk, and with a single row nothing is selected.
    const QModelIndex first = IndexOfFlatRow(row);
    if (first.isValid()) {
        outlineView->selectionModel()->select(
            first, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        outlineView->setSelectCellBackgroundColorWithRow(row);
        // Set again because select() runs the selection handlers before it returns, and
        // selectionDidChange may have put -1 here.
        m_selectedRow = row;
    }
    outlineView->setFocus();
    Repaint();
}

// Counts visible rows from the top. With disk A holding two volumes and disk B holding one, all
// expanded, A is 0, its volumes 1 and 2, B 3 and its volume 4. An index in any column works; a
// volume under a collapsed disk gives -1.
int QVSelectDiskViewController1::FlatRow(const QModelIndex& index) const
{
    int row = 0;
    for (int d = 0; d < m_model->rowCount(); ++d) {
        const QModelIndex disk = m_model->index(d, 0);
        if (disk == index.siblingAtColumn(0)) return row;
        ++row;
        if (!outlineView->isExpanded(disk)) continue;
        for (int v = 0; v < m_model->rowCount(disk); ++v, ++row)
            if (m_model->index(v, 0, disk) == index.siblingAtColumn(0)) return row;
    }
    return -1;
}

// The inverse of FlatRow, using the same walk: in that example 3 gives disk B, or B's volume once
// A is collapsed. A negative number or one past the end gives an invalid index, which callers use
// to end their loops.
QModelIndex QVSelectDiskViewController1::IndexOfFlatRow(int wanted) const
{
    int row = 0;
    for (int d = 0; d < m_model->rowCount(); ++d) {
        const QModelIndex disk = m_model->index(d, 0);
        if (row++ == wanted) return disk;
        if (!outlineView->isExpanded(disk)) continue;
        for (int v = 0; v < m_model->rowCount(disk); ++v)
            if (row++ == wanted) return m_model->index(v, 0, disk);
    }
    return {};
}

void QVSelectDiskViewController1::acceptSelection(const QModelIndex& index)
{
    // Choosing a row lifts the block that a header press puts on doubleToScan.
    m_bClickHead = false;
    const QModelIndex name = index.siblingAtColumn(0);
    m_selectedRow = FlatRow(name);
    outlineView->setSelectCellBackgroundColorWithRow(static_cast<int>(m_selectedRow));
    // Used only for comparing addresses, since a refill may have replaced the record while the old
    // rows are still shown. With no match the choice stays null.
    const auto* raw = reinterpret_cast<const DiskVolumeNodeData*>(name.data(kNodeRole).value<quintptr>());
    m_selectDiskVolume.reset();
    for (const DiskVolumeNodePtr& disk : *m_allDiskArr) {
        if (disk.get() == raw) {
            m_selectDiskVolume = disk;
            // A whole disk is recorded as its own parent, so the parent names are filled in for
            // either kind of choice.
            disk->SetParentName(disk->Name());
            disk->SetParentKernelName(disk->KernelName());
        }
        for (const DiskVolumeNodePtr& volume : disk->Children())
            if (volume.get() == raw) {
                m_selectDiskVolume = volume;
                volume->SetParentName(disk->Name());
                volume->SetParentKernelName(disk->KernelName());
            }
    }
    scanButton->setButtonEnabled(true);
    Repaint();
}

void QVSelectDiskViewController1::selectionDidChange()
{
    // Equal pointers mean nothing new was accepted. Choosing A reports A and remembers it;
    // deselecting it then finds A on both sides, clears the choice and reports null.
    if (m_selectDiskVolume == m_oldSelectDiskVolume) {
        m_selectedRow = -1;
        m_selectDiskVolume.reset();
        scanButton->setButtonEnabled(false);
        outlineView->setSelectCellBackgroundColorWithRow(-1);
        Repaint();
    }
    if (m_delegate.changeSelectDiskViewContinueButtonEnabled) {
        m_delegate.changeSelectDiskViewContinueButtonEnabled(m_selectDiskVolume);
        // Remembered only when the owner listens; otherwise the old value stays null and a
        // deselection keeps the choice.
        m_oldSelectDiskVolume = m_selectDiskVolume;
    }
}

void QVSelectDiskViewController1::doScanAction()
{
    // Passes no volume; the owner gets that through changeSelectDiskViewContinueButtonEnabled.
    if (m_delegate.doubleClickedListToScan) m_delegate.doubleClickedListToScan();
}

void QVSelectDiskViewController1::backHomeButtonAction()
{
    if (m_delegate.backHomeButtonAction) m_delegate.backHomeButtonAction();
}

void QVSelectDiskViewController1::doubleToScan()
{
    // A header press blocks scanning until a row is accepted again.
    if (m_selectedRow != -1 && !m_bClickHead) doScanAction();
}

void QVSelectDiskViewController1::reloadCellBackgroundColor()
{
    m_rootArr.clear();
    QVariantList roots;
    for (int d = 0; d < m_model->rowCount(); ++d) {
        const QModelIndex disk = m_model->index(d, 0);
        // Disks without volumes are left out. In the example at FlatRow the list becomes "0" and
        // "3".
        if (m_model->rowCount(disk) == 0) continue;
        const QString row = QString::number(FlatRow(disk));
        if (!m_rootArr.contains(row)) m_rootArr << row, roots << row;
    }
    outlineView->setIsRootArr(roots);
    Repaint();
}

void QVSelectDiskViewController1::Repaint()
{
    // White text and the "select" mark on the chosen row; AFBADB on the others.
    for (int r = 0;; ++r) {
        // Visits visible rows only; those under a collapsed disk are recoloured when expanding
        // calls this again.
        const QModelIndex name = IndexOfFlatRow(r);
        if (!name.isValid()) break;
        // A selected row of -1 matches nothing, so every visited row gets the normal look.
        const bool chosen = r == m_selectedRow;
        for (int c = 0; c < 4; ++c) {
            QStandardItem* item = m_model->itemFromIndex(name.siblingAtColumn(c));
            if (!item) continue;
            item->setForeground(chosen ? QColor(Qt::white) : kText);
            if (c == 3)
                item->setData(chosen ? QVariant(NamedPixmap(QStringLiteral("select"))) : QVariant(),
                              Qt::DecorationRole);
        }
    }
    outlineView->viewport()->update();
}
