/*
 * Builds the three child widgets once in the constructor and places them again on each resize from
 * the rectangles LayoutForSize computes. A click travels from the check box through actionButton
 * to the delegate. The row does not change its own picture on a click; that happens when
 * setCheckState is called.
 */
#include "controls/QVFolderExpandCellView.h"

#include "controls/NamedImage.h"

namespace {
constexpr int kPartSize = 16;
constexpr int kGap = 5;
constexpr int kRightMargin = 10;
constexpr int kLabelFontSize = 14;
const QColor kLabelColor(0x26, 0x32, 0x4b);
}  // namespace

QVFolderExpandCellView::RowLayout QVFolderExpandCellView::LayoutForSize(const QSize& size, int labelHeight)
{
    // For a row of 300 x 40 and a label height of 20, middle is 20: the check box is at (5, 12),
    // the icon at (26, 12), and the label at (47, 10) with width 300 - 10 - 47 = 243.
    const int middle = size.height() / 2;
    RowLayout layout;
    layout.checkBox = QRect(kGap, middle - kPartSize / 2, kPartSize, kPartSize);
    layout.icon = QRect(layout.checkBox.x() + kPartSize + kGap, middle - kPartSize / 2, kPartSize, kPartSize);
    const int labelLeft = layout.icon.x() + kPartSize + kGap;
    // A row narrower than 57 would give a negative label width, so it is held at 0.
    layout.label = QRect(labelLeft, middle - labelHeight / 2,
                         std::max(0, size.width() - kRightMargin - labelLeft), labelHeight);
    return layout;
}

QVFolderExpandCellView::QVFolderExpandCellView(QWidget* parent) : QWidget(parent)
{
    setupUI();
}

void QVFolderExpandCellView::setupUI()
{
    m_checkBox = new QPushButton(this);
    m_checkBox->setObjectName(QStringLiteral("checkBox"));
    m_checkBox->setFlat(true);
    m_checkBox->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; }"));
    m_checkBox->setIconSize(QSize(kPartSize, kPartSize));
    m_checkBox->setIcon(QIcon(NamedPixmap(QStringLiteral("checkbox_no"))));
    connect(m_checkBox, &QPushButton::clicked, this, &QVFolderExpandCellView::actionButton);

    m_iconImageCell = new QLabel(this);
    m_iconImageCell->setObjectName(QStringLiteral("iconImageCell"));
    // Icons of other sizes are scaled to the 16-point square instead of being cut off.
    m_iconImageCell->setScaledContents(true);

    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("label"));
    // Names come from the disk: plain text only, and the label takes no clicks.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont font = m_label->font();
    font.setPointSize(kLabelFontSize);
    m_label->setFont(font);
    QPalette palette = m_label->palette();
    palette.setColor(QPalette::WindowText, kLabelColor);
    m_label->setPalette(palette);
}

void QVFolderExpandCellView::setCheckState(int state)
{
    // A state other than 1 or 2 shows the empty box.
    const char* name = state == 2 ? "checkbox_yes" : state == 1 ? "checkbox_election" : "checkbox_no";
    m_checkBox->setIcon(QIcon(NamedPixmap(QString::fromLatin1(name))));
}

void QVFolderExpandCellView::actionButton()
{
    // Without a delegate the click has no effect. The row passes itself so that one delegate can
    // serve many rows.
    if (m_delegate != nullptr) m_delegate->clickButtonAction(this);
}

void QVFolderExpandCellView::resizeEvent(QResizeEvent*)
{
    // The label's height comes from its font, so a font changed later takes effect in the layout
    // at the next resize.
    const RowLayout layout = LayoutForSize(size(), m_label->sizeHint().height());
    m_checkBox->setGeometry(layout.checkBox);
    m_iconImageCell->setGeometry(layout.icon);
    m_label->setGeometry(layout.label);
}
