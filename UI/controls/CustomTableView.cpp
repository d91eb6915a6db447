/*
 * Paints a table in layers: striped bands, then the chosen row, then the toolkit's cells on top.
 * For the lower layers to show through, the constructor turns off the viewport's own fill, makes
 * the highlight colour transparent and installs a delegate that drops the selected and focused
 * states. The chosen row is m_rowNum, which is separate from the view's selection. The empty-list
 * note is a child widget that changeNoValue builds or deletes and placeNote fits to the table at
 * each resize.
 */
#include "controls/CustomTableView.h"

#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QStyledItemDelegate>

#include "controls/CustomHeaderCell.h"
#include "controls/Localization.h"
#include "controls/NamedImage.h"
#include "controls/PZAdditions.h"

namespace {

const QColor kWhite(0xff, 0xff, 0xff);
const QColor kLightBand(0xf7, 0xf9, 0xff);
const QColor kHighlight(0xee, 0xee, 0xee);
const QColor kFocusFrame(0x3d, 0x6f, 0xd8);
const QColor kNoteColor(152, 164, 208);
constexpr QSize kNoteSize(400, 20);
constexpr int kNoteFontSize = 14;

// The toolkit's selection is never drawn: the page marks its own row.
class NoSelectionDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The option is const, so the states are cleared in a copy.
        QStyleOptionViewItem plain(option);
        plain.state &= ~(QStyle::State_Selected | QStyle::State_HasFocus);
        QStyledItemDelegate::paint(painter, plain, index);
    }
};

}  // namespace

// The first white band is covered from 5 down by the next one, which leaves the 5-point strip. For
// height 100, n is 3 and the bands start at 5, 35, 65 and 95; the last runs past the bottom edge,
// so no part of the height stays unpainted.
std::vector<std::pair<QRect, QColor>> CustomTableView::BackgroundBands(int width, int height)
{
    const int n = height / kBandHeight;
    std::vector<std::pair<QRect, QColor>> bands;
    bands.emplace_back(QRect(0, 0, width, kBandHeight), kWhite);
    for (int k = 0; k <= n; ++k)
        bands.emplace_back(QRect(0, 5 + kBandHeight * k, width, kBandHeight),
                           k % 2 == 0 ? kLightBand : kWhite);
    return bands;
}

CustomTableView::CustomTableView(QWidget* parent) : QTableView(parent)
{
    auto* header = new CustomHeaderCell(Qt::Horizontal, this);
    setHorizontalHeader(header);
    header->setFixedHeight(kHeaderHeight);
    header->setStretchLastSection(true);
    setItemDelegate(new NoSelectionDelegate(this));
    setShowGrid(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    verticalHeader()->hide();
    // Though hidden, the vertical header still sets the row height, here equal to one band.
    verticalHeader()->setDefaultSectionSize(kBandHeight);
    viewport()->setAutoFillBackground(false);
    // The view paints row panels in the highlight colour for selected rows: it is made invisible.
    QPalette palette = this->palette();
    palette.setColor(QPalette::Highlight, Qt::transparent);
    palette.setColor(QPalette::HighlightedText, palette.color(QPalette::Text));
    setPalette(palette);
}

void CustomTableView::focusInEvent(QFocusEvent* event)
{
    QTableView::focusInEvent(event);
    // The frame spans the whole chosen row, which the base class does not know of, so the full
    // viewport is repainted.
    viewport()->update();
}

void CustomTableView::focusOutEvent(QFocusEvent* event)
{
    QTableView::focusOutEvent(event);
    viewport()->update();
}

void CustomTableView::paintEvent(QPaintEvent* event)
{
    {
        // The inner block ends this painter before the base class opens its own on the same
        // viewport; Qt allows one active painter per device.
        QPainter painter(viewport());
        for (const auto& [rect, colour] : BackgroundBands(viewport()->width(), viewport()->height()))
            painter.fillRect(rect, colour);
        // The row is set without a check, and the model may have shrunk since, so a row out of
        // range simply draws no highlight.
        if (model() != nullptr && m_rowNum >= 0 && m_rowNum < model()->rowCount(rootIndex())) {
            // This position follows scrolling, while the bands stay fixed to the viewport.
            const int top = rowViewportPosition(m_rowNum);
            const QRect row(0, top, viewport()->width(), rowHeight(m_rowNum));
            painter.fillRect(row, kHighlight);
            // The keyboard's place: the chosen row framed while the list has the focus.
            if (hasFocus()) {
                painter.setPen(QPen(kFocusFrame, 1));
                // A 1-wide outline reaches one pixel beyond the rectangle's width and height, so
                // both are cut by one to stay inside the row.
                painter.drawRect(row.adjusted(0, 0, -1, -1));
            }
        }
    }
    QTableView::paintEvent(event);
}

void CustomTableView::changeNoValue(bool hasValues)
{
    if (hasValues) {
        // The labels are children and go with it, and the QPointers turn null by themselves, so a
        // later call can build the note afresh. With no note, deleting null does nothing.
        delete m_noValueView;
        return;
    }
    if (m_noValueView != nullptr) return;
    m_noValueView = new QWidget(this);
    m_noValueView->setObjectName(QStringLiteral("noValueView"));
    m_noValueImage = new QLabel(m_noValueView);
    m_noValueImage->setPixmap(NamedPixmap(QStringLiteral("text_bg")));
    m_noValueImage->setScaledContents(true);
    m_noValueText = new QLabel(m_noValueView);
    m_noValueText->setObjectName(QStringLiteral("noValueText"));
    m_noValueText->setTextFormat(Qt::PlainText);
    m_noValueText->setAlignment(Qt::AlignCenter);
    QFont font = m_noValueText->font();
    font.setPointSize(kNoteFontSize);
    m_noValueText->setFont(font);
    QPalette palette = m_noValueText->palette();
    palette.setColor(QPalette::WindowText, kNoteColor);
    m_noValueText->setPalette(palette);
    m_noValueText->setText(LocalizedString(QStringLiteral("TBQ_FOUR_NO_VALUE_NOTE")));
    placeNote();
    // A child added to a parent that is already visible stays hidden until it is shown.
    m_noValueView->show();
}

void CustomTableView::resizeEvent(QResizeEvent* event)
{
    QTableView::resizeEvent(event);
    placeNote();
}

void CustomTableView::placeNote()
{
    if (m_noValueView == nullptr) return;
    const int w = width();
    const int h = height();
    m_noValueView->setGeometry(0, 0, w, h);
    m_noValueImage->setGeometry(0, 0, w, h);
    // Centred across, with its top at half the height: a width of 600 gives x from 100 to 500.
    m_noValueText->setGeometry(w / 2 - kNoteSize.width() / 2, h / 2, kNoteSize.width(), kNoteSize.height());
}
