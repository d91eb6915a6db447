/*
 * Draws one volume row and switches it between a plain and a highlighted look. Pointer events
 * highlight the row and show the Scan button unless a scan runs; when the pointer leaves or a mark
 * changes, hoveringIfNeeded hides the button and lets the marks decide the look. A click on Scan
 * goes to the delegate with the cell itself. The child widgets are placed by hand in resizeEvent,
 * without a layout.
 */
#include "shell/QVSelectDiskVolumeCellView.h"

#include <QLabel>
#include <QMouseEvent>

#include "controls/NSHoverableButton.h"
#include "controls/PZAdditions.h"
#include "shell/QVSelectDiskVolumeCellViewDelegate.h"

namespace {
constexpr int kButtonWidth = 60;
constexpr int kButtonHeight = 25;
// Ten pixels more than the background's right inset, so the button ends inside the coloured area.
constexpr int kButtonTrailing = 30;
// The icon spans 12 to 32, which leaves a gap of 6 before the text.
constexpr int kNameLeading = 38;
constexpr int kBackgroundRightInset = 20;
}  // namespace

QVSelectDiskVolumeCellView::QVSelectDiskVolumeCellView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("DataCell"));
    setAttribute(Qt::WA_Hover);

    // Created first so that it lies beneath the icon, labels and button, which are later siblings.
    m_backgroundView = new QWidget(this);
    m_backgroundView->setObjectName(QStringLiteral("backgroundView"));
    m_backgroundView->setAttribute(Qt::WA_StyledBackground);

    m_iconImageView = new QLabel(this);
    m_iconImageView->setObjectName(QStringLiteral("iconImageView"));
    m_iconImageView->setScaledContents(true);  // fills both axes independently

    m_nameTextField = new QLabel(this);
    m_nameTextField->setObjectName(QStringLiteral("nameTextField"));
    // A volume name containing markup is shown literally.
    m_nameTextField->setTextFormat(Qt::PlainText);
    QFont font = m_nameTextField->font();
    font.setPixelSize(14);
    m_nameTextField->setFont(font);
    m_nameTextField->setStyleSheet(QStringLiteral("color: #111532; background: transparent;"));

    m_detailTextField = new QLabel(this);
    m_detailTextField->setObjectName(QStringLiteral("detailTextField"));
    m_detailTextField->setTextFormat(Qt::PlainText);
    QFont small = m_detailTextField->font();
    small.setPixelSize(12);
    m_detailTextField->setFont(small);
    m_detailTextField->setStyleSheet(QStringLiteral("color: #7383a3; background: transparent;"));

    m_scanButton = new NSHoverableButton(this);
    m_scanButton->setObjectName(QStringLiteral("scanButton"));
    m_scanButton->setImageName(QStringLiteral("continue_normal"), QStringLiteral("continue_press"),
                               QStringLiteral("continue_hover"));
    m_scanButton->setTitle(QStringLiteral("Scan"), QStringLiteral("#ffffff"), 14);
    m_scanButton->setFixedSize(kButtonWidth, kButtonHeight);
    m_scanButton->hide();
    connect(m_scanButton, &QPushButton::clicked, this, &QVSelectDiskVolumeCellView::actionScan);

    // Gives the background its first style sheet.
    setHovering(false);
}

QColor QVSelectDiskVolumeCellView::backgroundColor() const
{
    return colorWithHexString(m_hovering ? u"#e4e9f6" : u"#f0f3fb", Qt::white);
}

void QVSelectDiskVolumeCellView::setHovering(bool hovering)
{
    // Stored first, because backgroundColor() reads it for the style sheet below.
    m_hovering = hovering;
    m_backgroundView->setStyleSheet(
        QStringLiteral("background-color: %1; border-radius: 2px;").arg(backgroundColor().name()));
}

void QVSelectDiskVolumeCellView::hoveringIfNeeded()
{
    m_scanButton->hide();
    // Without the null test, a row with no volume would match an unset mark and be highlighted.
    const bool marked =
        m_diskVolume != nullptr && (m_diskVolume == m_lastScanDisk || m_diskVolume == m_scanningDisk);
    setHovering(marked);
}

void QVSelectDiskVolumeCellView::setScanningDisk(DiskVolumeNodeData* volume, bool scanRunning)
{
    m_scanningDisk = volume;
    // Kept apart from the mark: with scanRunning true and a null volume the row is not marked as
    // scanning, yet still offers no button.
    m_scanRunning = scanRunning || volume != nullptr;
    hoveringIfNeeded();
}

// setDiskVolume only stores its pointer, so the volume should be set before the marks, or
// hoveringIfNeeded called afterwards.
void QVSelectDiskVolumeCellView::setLastScanDisk(DiskVolumeNodeData* volume)
{
    m_lastScanDisk = volume;
    hoveringIfNeeded();
}

void QVSelectDiskVolumeCellView::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    // During a scan the row keeps the look its marks gave it.
    if (m_scanRunning) return;
    setHovering(true);
    m_scanButton->show();
}

void QVSelectDiskVolumeCellView::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    hoveringIfNeeded();
}

void QVSelectDiskVolumeCellView::mousePressEvent(QMouseEvent* event)
{
    // The base handler ignores the event, so the press also travels on to the parent widget.
    QWidget::mousePressEvent(event);
    if (m_scanRunning) return;
    setHovering(true);
    // On the row scanned last, a press does not bring the button back; entering the row does.
    if (m_diskVolume == nullptr || m_diskVolume != m_lastScanDisk) m_scanButton->show();
}

void QVSelectDiskVolumeCellView::actionScan()
{
    // The delegate can read the volume from the cell's diskVolume().
    if (m_delegate != nullptr) m_delegate->volumeCellViewDidClickScan(this);
}

// The placement depends on the label texts, and changing them does not run this again, so they
// should be set before the row gets its size.
void QVSelectDiskVolumeCellView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    const int h = height();
    m_backgroundView->setGeometry(0, 0, qMax(0, width() - kBackgroundRightInset), h);
    m_iconImageView->setGeometry(12, (h - 20) / 2, 20, 20);
    // At width 300 the button starts at 210 and the name gets 172 pixels. At width 100 the result
    // of 10 is raised to 38, leaving the name no width.
    const int buttonX = qMax(kNameLeading, width() - kButtonTrailing - kButtonWidth);
    m_scanButton->move(buttonX, (h - kButtonHeight) / 2);
    const int nameHeight = m_nameTextField->sizeHint().height();
    const int nameWidth = qMax(0, buttonX - kNameLeading);
    // With no details the name is centred alone.
    if (m_detailTextField->text().isEmpty()) {
        m_nameTextField->setGeometry(kNameLeading, (h - nameHeight) / 2, nameWidth, nameHeight);
        m_detailTextField->hide();
        return;
    }
    // Name and details stacked, the pair centred vertically.
    const int detailHeight = m_detailTextField->sizeHint().height();
    // For a row height of 42 with labels 18 and 15 high, the pair starts at 4. Labels taller than
    // the row start at 0 rather than above it.
    const int top = qMax(0, (h - nameHeight - detailHeight) / 2);
    m_nameTextField->setGeometry(kNameLeading, top, nameWidth, nameHeight);
    m_detailTextField->setGeometry(kNameLeading, top + nameHeight, nameWidth, detailHeight);
    m_detailTextField->show();
}
