#include "shell/QVSelectDiskViewController.h"

#include <unistd.h>

#include <QCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cstdio>
#include <functional>
#include <optional>

#include "controls/Localization.h"
#include "controls/NamedImage.h"
#include "controls/PZAdditions.h"
#include "devices/FileSystemType.h"
#include "ops/QVPublicUtilities.h"
#include "qt/QVUINotifier.h"
#include "shell/AppEntry.h"
#include "shell/DiskListOrder.h"
#include "shell/IShellBridge.h"
#include "shell/QVSelectDiskDiskCellView.h"
#include "shell/QVSelectDiskViewControllerDelegate.h"
#include "shell/QVSelectDiskVolumeCellView.h"
#include "shell/USBMonitorNotifier.h"

static void RegisterShellImages()
{
    Q_INIT_RESOURCE(Shell);
}

namespace {

QString NameOf(const DiskVolumeNodeData& record)
{
    return QString::fromUtf8(record.Name().c_str());
}

QString SizeText(int64_t bytes)
{
    return bytes > 0 ? QString::fromStdString(QVPublicUtilities::longlongConvertVolSpace(bytes)) : QString();
}

// A disk's size, and for one that did not answer when the list was built, that it did not: it is
// listed by what the system knows of it, with none of its volumes to scan.
QString DiskDetail(const DiskVolumeNodeData& disk)
{
    const QString size = SizeText(disk.Capacity());
    if (!disk.NotAnswering()) return size;
    const QString said = LocalizedString(QStringLiteral("PAGE_THREE_DISK_NOT_ANSWERING"));
    return size.isEmpty() ? said : QStringLiteral("%1 \u00b7 %2").arg(size, said);
}

// The file system as people know it; "Unknown" for one no recogniser claimed.
QString FileSystemText(int32_t kind)
{
    switch (kind) {
        case kFileSystemFAT12:
            return QStringLiteral("FAT12");
        case kFileSystemFAT16:
            return QStringLiteral("FAT16");
        case kFileSystemFAT32:
            return QStringLiteral("FAT32");
        case kFileSystemNTFS:
            return QStringLiteral("NTFS");
        case kFileSystemEXT2:
            return QStringLiteral("ext2");
        case kFileSystemEXT3:
            return QStringLiteral("ext3");
        case kFileSystemEXFAT:
            return QStringLiteral("exFAT");
        case kFileSystemHFSPlus:
            return QStringLiteral("HFS+");
        case kFileSystemAPFS:
            return QStringLiteral("APFS");
        default:
            return QStringLiteral("Unknown");
    }
}

// A tooltip of lines that may hold names from a disk: shown as the text it is, never as markup.
QString PlainToolTip(const QStringList& lines)
{
    QStringList escaped;
    for (const QString& line : lines)
        if (!line.isEmpty()) escaped << line.toHtmlEscaped();
    return QStringLiteral("<qt>%1</qt>").arg(escaped.join(QStringLiteral("<br>")));
}

std::function<UdevFileSystem(const QString&)>& FileSystemLookup()
{
    static std::function<UdevFileSystem(const QString&)> lookup = UdevFileSystemOf;
    return lookup;
}

// What the system's probe (blkid, through udev's database) says of a volume no recogniser here
// claimed (ext4 and the like): its label and type. Nothing for a volume recognised here.
UdevFileSystem ProbedFileSystem(const DiskVolumeNodeData& volume)
{
    if (FileSystemText(volume.FileSystem()) != QLatin1String("Unknown") || !FileSystemLookup()) return {};
    return FileSystemLookup()(QString::fromStdString(volume.KernelName()));
}

// A volume's name: its own, or for one not recognised here the label the system's probe read.
QString VolumeName(const DiskVolumeNodeData& volume, const UdevFileSystem& probed)
{
    return probed.label.isEmpty() ? NameOf(volume) : probed.label;
}

// "1.07 GB · FAT32": a volume's size and file system (as the system's probe names one not recognised
// here, else "Unknown").
QString VolumeDetail(const DiskVolumeNodeData& volume, const UdevFileSystem& probed)
{
    const QString size = SizeText(volume.Capacity());
    const QString kind = probed.type.isEmpty() ? FileSystemText(volume.FileSystem()) : probed.type;
    return size.isEmpty() ? kind : QStringLiteral("%1 \u00b7 %2").arg(size, kind);
}

}  // namespace

void QVSelectDiskViewController::SetFileSystemLookupForTesting(
    std::function<UdevFileSystem(const QString&)> lookup)
{
    FileSystemLookup() = lookup ? std::move(lookup) : UdevFileSystemOf;
}

QVSelectDiskViewController::QVSelectDiskViewController(const ShellServices& services, QWidget* parent)
    : QWidget(parent), m_services(services)
{
    static const bool registered = (RegisterShellImages(), true);
    (void)registered;
    setObjectName(QStringLiteral("QVSelectDiskViewController"));
    const QColor page = colorWithHexString(u"#f0f3fd", Qt::white);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, page);
    setPalette(palette);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_kestrovaView = new QWidget(this);
    m_kestrovaView->setObjectName(QStringLiteral("KestrovaView"));
    m_kestrovaView->setAutoFillBackground(true);
    m_kestrovaView->setPalette(palette);
    layout->addWidget(m_kestrovaView);
    auto* inner = new QVBoxLayout(m_kestrovaView);
    inner->setContentsMargins(0, 30, 0, 0);
    m_outlineView = new QScrollArea(m_kestrovaView);
    m_outlineView->setObjectName(QStringLiteral("outlineView"));
    m_outlineView->setFrameShape(QFrame::NoFrame);
    m_outlineView->setWidgetResizable(true);
    m_outlineView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    content->setAutoFillBackground(true);
    content->setPalette(palette);
    m_rows = new QVBoxLayout(content);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(0);
    m_rows->addStretch(1);
    m_outlineView->setWidget(content);
    inner->addWidget(m_outlineView);
    setMinimumWidth(260);

    // Start-up duties of the first page.
    connect(&QVUINotifier::Instance(), &QVUINotifier::Notified, this,
            &QVSelectDiskViewController::OnNotification);
    m_observingMedia = true;
    IShellBridge* bridge = m_services.bridge;
    if (bridge->IsAppRunning()) {
        // Another copy holds the instance lock: this one ends before it shows a window.
        SayAlreadyRunning();
        std::fflush(nullptr);
        _exit(1);
    }
    bridge->InitFileType();
    bridge->ReleaseDataRecovery();
    bridge->SetRecoveryType(kAllCategories);
    getDiskData();
    getDiskValue();
}

QVSelectDiskViewController::~QVSelectDiskViewController() = default;

void QVSelectDiskViewController::getDiskData()
{
    m_services.bridge->NotifyDeviceInfoAfterInit(NotificationKeys::kInitFinished);
}

void QVSelectDiskViewController::OnNotification(const QString& key)
{
    if (key == NotificationKeys::kInitFinished) {
        getDiskValue();
    } else if (m_observingMedia && (key == NotificationKeys::kRefreshAttachDevice ||
                                    key == NotificationKeys::kRefreshDetachDevice)) {
        RefreshDevice();
    }
}

void QVSelectDiskViewController::getDiskValue()
{
    // The marks follow their devices into the new records (a device listed above or below them moves
    // their rows); a mark whose device is no longer listed goes.
    const auto identityOf = [](DiskVolumeNodeData* mark) {
        return mark != nullptr && mark->Identity() != nullptr ? std::optional(*mark->Identity())
                                                              : std::nullopt;
    };
    const std::optional<DeviceIdentity> scanning = identityOf(m_scanningDisk);
    const std::optional<DeviceIdentity> last = identityOf(m_lastScanDisk);
    // Rows stay where they are shown: new devices come after them, gone ones leave their place.
    std::vector<DiskVolumeNodePtr> disks = KeepShownOrder(m_allDiskArr, m_services.bridge->GetDeviceInfo());
    // The rows shown point into the records they were made from: those live on until the rows are
    // rebuilt (the rebuild reads the row under the pointer to keep it in place).
    const std::vector<DiskVolumeNodePtr> shown = std::move(m_allDiskArr);
    m_allDiskArr = std::move(disks);
    m_scanningDisk = scanning ? FindVolume(*scanning) : nullptr;
    m_lastScanDisk = last ? FindVolume(*last) : nullptr;
    ReloadData();
}

DiskVolumeNodeData* QVSelectDiskViewController::FindVolume(const DeviceIdentity& identity) const
{
    for (const DiskVolumeNodePtr& disk : m_allDiskArr) {
        if (!disk) continue;
        for (const DiskVolumeNodePtr& child : disk->Children()) {
            if (child && child->Identity() != nullptr && *child->Identity() == identity) return child.get();
        }
    }
    return nullptr;
}

void QVSelectDiskViewController::RefreshDevice()
{
    // The rebuild runs on the bridge's thread and ends with "aInitFinished", whose handler shows the
    // new lists; until then the rows shown stay.
    m_services.bridge->RefreshDeviceInfo();
}

void QVSelectDiskViewController::disableRefreshDevice()
{
    m_observingMedia = false;
}

void QVSelectDiskViewController::setScanningDisk(DiskVolumeNodeData* volume)
{
    m_scanningDisk = volume;
    m_scanRunning = volume != nullptr;
    ReloadData();
}

void QVSelectDiskViewController::setLastScanDisk(DiskVolumeNodeData* volume)
{
    m_lastScanDisk = volume;
    ReloadData();
}

DiskVolumeNodeData* QVSelectDiskViewController::RecordFor(DiskVolumeNodeData* volume) const
{
    if (volume == nullptr) return nullptr;
    DiskVolumeNodeData* same = nullptr;
    for (const DiskVolumeNodePtr& disk : m_allDiskArr) {
        if (!disk) continue;
        for (const DiskVolumeNodePtr& child : disk->Children()) {
            if (!child) continue;
            if (child.get() == volume) return volume;
            if (same == nullptr && child->IsSameDevice(*volume)) same = child.get();
        }
    }
    return same != nullptr ? same : volume;
}

bool QVSelectDiskViewController::shouldSelectItem()
{
    if (m_scanRunning && m_services.beep) m_services.beep();
    return false;
}

void QVSelectDiskViewController::mousePressEvent(QMouseEvent* event)
{
    shouldSelectItem();
    QWidget::mousePressEvent(event);
}

int QVSelectDiskViewController::heightOfRowByItem(const DiskVolumeNodeData& item)
{
    return item.Children().empty() ? 42 : 35;
}

QList<QWidget*> QVSelectDiskViewController::rowViews() const
{
    QList<QWidget*> rows;
    for (int i = 0; i < m_rows->count(); ++i) {
        if (QWidget* widget = m_rows->itemAt(i)->widget()) rows.append(widget);
    }
    return rows;
}

void QVSelectDiskViewController::ReloadData()
{
    // A device coming or going elsewhere must not move the row the user looks at: the volume row under
    // the pointer (else the first one shown at the top) keeps its place in the view across the rebuild.
    QScrollBar* bar = m_outlineView->verticalScrollBar();
    std::optional<DiskVolumeNodeData> anchor;
    int anchorOffset = 0;
    {
        const int pointerY = m_outlineView->viewport()->mapFromGlobal(QCursor::pos()).y();
        const bool pointerInside = m_outlineView->viewport()->rect().contains(
            m_outlineView->viewport()->mapFromGlobal(QCursor::pos()));
        for (QWidget* row : rowViews()) {
            auto* cell = qobject_cast<QVSelectDiskVolumeCellView*>(row);
            if (cell == nullptr || cell->diskVolume() == nullptr) continue;
            const int top = row->y() - bar->value();
            const bool underPointer = pointerInside && pointerY >= top && pointerY < top + row->height();
            const bool firstShown = !pointerInside && top >= 0;
            if (underPointer || (firstShown && !anchor)) {
                anchor = *cell->diskVolume();
                anchorOffset = top;
                if (underPointer) break;
            }
        }
    }
    // The short list is rebuilt whole: one row widget per disk and per volume. Old rows go later:
    // the reload may run inside a click of one of them.
    while (m_rows->count() > 1) {
        QLayoutItem* item = m_rows->takeAt(0);
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    int index = 0;
    const auto addVolume = [&](const DiskVolumeNodePtr& volume, const DiskVolumeNodeData& disk) {
        auto* cell = new QVSelectDiskVolumeCellView;
        cell->setDelegate(this);
        cell->setFixedHeight(heightOfRowByItem(*volume));
        cell->setDiskVolume(volume.get());
        cell->setScanningDisk(m_scanningDisk, m_scanRunning);
        cell->setLastScanDisk(m_lastScanDisk);
        const UdevFileSystem probed = ProbedFileSystem(*volume);
        cell->nameTextField()->setText(VolumeName(*volume, probed));
        cell->detailTextField()->setText(VolumeDetail(*volume, probed));
        cell->setToolTip(
            PlainToolTip({VolumeName(*volume, probed), VolumeDetail(*volume, probed), NameOf(disk)}));
        cell->iconImageView()->setPixmap(ThemedPixmap(
            volume->IsUsb() ? QStringLiteral("drive-removable-media") : QStringLiteral("drive-harddisk"),
            20));
        m_rows->insertWidget(index++, cell);
    };
    for (const DiskVolumeNodePtr& disk : m_allDiskArr) {
        if (!disk) continue;
        auto* row = new QVSelectDiskDiskCellView;
        row->setFixedHeight(heightOfRowByItem(*disk));
        row->nameTextField()->setText(NameOf(*disk));
        row->sizeTextField()->setText(DiskDetail(*disk));
        const QString path = QString::fromStdString(disk->DiskPath());
        row->setToolTip(PlainToolTip({NameOf(*disk), DiskDetail(*disk), path}));
        m_rows->insertWidget(index++, row);
        for (const DiskVolumeNodePtr& volume : disk->Children())
            if (volume) addVolume(volume, *disk);
    }
    if (!anchor) return;
    // New rows take part in the layout once shown (the layout would show them later).
    for (QWidget* row : rowViews()) row->setVisible(true);
    // The new rows' places now (the scroll area would lay them out later): the content takes its new
    // height, which also gives the scroll bar its new range.
    QWidget* content = m_outlineView->widget();
    content->layout()->activate();
    content->resize(m_outlineView->viewport()->width(),
                    qMax(m_outlineView->viewport()->height(), content->sizeHint().height()));
    content->layout()->activate();
    for (QWidget* row : rowViews()) {
        auto* cell = qobject_cast<QVSelectDiskVolumeCellView*>(row);
        if (cell != nullptr && cell->diskVolume() != nullptr && cell->diskVolume()->IsSameDevice(*anchor)) {
            bar->setValue(row->y() - anchorOffset);
            break;
        }
    }
}

void QVSelectDiskViewController::volumeCellViewDidClickScan(QVSelectDiskVolumeCellView* cell)
{
    DiskVolumeNodeData* volume = cell->diskVolume();
    if (volume == nullptr) return;
    // The volume learns the name of the disk that holds it (a volume without one takes its own).
    std::string parentName = volume->Name();
    std::string parentKernelName;
    DiskVolumeNodePtr held;
    for (const DiskVolumeNodePtr& disk : m_allDiskArr) {
        if (!disk) continue;
        for (const DiskVolumeNodePtr& child : disk->Children()) {
            if (child.get() == volume) {
                parentName = disk->Name();
                parentKernelName = disk->KernelName();
                held = child;
            }
        }
    }
    if (!held) return;
    volume->SetParentName(parentName);
    volume->SetParentKernelName(parentKernelName);
    m_handedOut = held;
    // Sent from the event loop, not from inside the row's click: what it starts may run a modal window
    // during which the list (and this row) are rebuilt.
    QTimer::singleShot(0, this, [this, held] {
        if (m_delegate != nullptr) m_delegate->diskViewControllerBeginScanDisk(this, held.get());
    });
}
