/*
 * Builds an alert by hand inside a window it owns and reports which button ended it. Texts, icon,
 * style and buttons are only collected at first; layout() turns them into placed widgets just
 * before the panel is shown, so later changes to texts or style need another layout. A click goes
 * through buttonPressed() and codeForButton() to endWith(), which either ends the modal loop or
 * calls the sheet's handler. Whether m_docWindow is set decides between the two.
 */
#include "controls/NSCustomAlert.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetricsF>
#include <QPainter>
#include <QPushButton>
#include <QStyle>

#include "controls/NSCustomWindow.h"
#include "controls/NamedImage.h"
#include "controls/PlatformAlert.h"
#include "controls/QVCenterer.h"

namespace {

constexpr int kButtonFontSize = 14;
constexpr int kSuppressionFontSize = 13;
constexpr int kSuppressionBoxSize = 18;
// The factory measures with this size and the next one, and layout() draws with them, so the
// choice of alert rests on the fonts that are really shown.
constexpr int kMessageFontSize = 13;
constexpr int kInformativeFontSize = 11;
const char* const kSuppressionTitle = "Do not show this message again";

// A negative heightForWidth() means the label's height does not depend on its width; the size hint
// serves then.
int HeightOfField(QLabel* field, int width)
{
    const int height = field->heightForWidth(width);
    return height >= 0 ? height : field->sizeHint().height();
}

// The height of 10000 only leaves room for wrapping; the result is the height the wrapped text
// takes up.
qreal MeasuredHeight(const StyledText& text)
{
    if (text.text.isEmpty()) return 0;
    const QFontMetricsF metrics(text.font);
    return metrics
        .boundingRect(QRectF(0, 0, NSCustomAlert::kFactoryMeasureWidth, 10000), Qt::TextWordWrap, text.text)
        .height();
}

}  // namespace

// m_panelAlive is set from m_panel and so relies on being declared after it. The back reference
// lets the window's reject() find the second button. The 100 x 100 size is provisional, as
// layout() fixes the real one.
NSCustomAlert::NSCustomAlert() : m_panel(std::make_unique<NSCustomWindow>()), m_panelAlive(m_panel.get())
{
    m_panel->setAlertRef(this);
    m_panel->resize(100, 100);
    m_panel->setModal(true);
}

NSCustomAlert::~NSCustomAlert()
{
    // The panel's children (buttons, fields) go with it. A sheet's window that went first took
    // the panel with it: it must not be freed twice.
    m_buttons.clear();
    // A null m_panelAlive means the panel is already deleted, so the unique_ptr gives up its stale
    // pointer instead of deleting it again.
    if (!m_panelAlive) (void)m_panel.release();
}

// The plain texts stay null here, which is what makes layout() use the styled ones.
std::unique_ptr<NSCustomAlert> NSCustomAlert::createAlertForAttributeMessageText(const StyledText& message,
                                                                                 const StyledText& info)
{
    auto alert = std::make_unique<NSCustomAlert>();
    alert->setAttributedMessageText(message);
    alert->setAttributedInformativeText(info);
    return alert;
}

std::unique_ptr<NSCustomAlertProtocol> NSCustomAlert::createAlertForMessageText(const QString& message,
                                                                                const QString& info)
{
    qreal total = message.isNull() ? 0 : MeasuredHeight(createStyledText(message, kMessageFontSize, true));
    // The extra 15 stands for space between the texts and is added even for an empty text that is
    // not null. A message 150 high with an informative text 60 high gives 225, above 220, so the
    // custom panel is used; exactly 220 still gets the platform alert.
    if (!info.isNull()) total += MeasuredHeight(createStyledText(info, kInformativeFontSize, false)) + 15;
    std::unique_ptr<NSCustomAlertProtocol> alert;
    if (total > kFactoryCustomAbove) {
        alert = std::make_unique<NSCustomAlert>();
    } else {
        alert = std::make_unique<PlatformAlert>();
    }
    alert->setMessageText(message);
    alert->setInformativeText(info);
    return alert;
}

std::unique_ptr<NSCustomAlert> NSCustomAlert::alertWithError(const QString&)
{
    return std::make_unique<NSCustomAlert>();
}

StyledText NSCustomAlert::createStyledText(const QString& text, qreal fontSize, bool makeBold)
{
    QFont font(QStringLiteral("Helvetica Neue"));
    font.setPointSizeF(fontSize);
    font.setBold(makeBold);
    return {text, font};
}

// The label has no parent yet; the caller must give it one, which then owns it. Plain text format
// shows any markup in the text literally.
QLabel* NSCustomAlert::createTextField(const StyledText& text)
{
    auto* field = new QLabel();
    field->setTextFormat(Qt::PlainText);
    field->setWordWrap(true);
    field->setTextInteractionFlags(Qt::TextSelectableByMouse);
    field->setFont(text.font);
    field->setText(text.text);
    field->setContentsMargins(0, 0, 0, 0);
    field->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return field;
}

QCheckBox* NSCustomAlert::createSuppressionButton()
{
    auto* box = new QCheckBox(QString::fromLatin1(kSuppressionTitle));
    QFont font = box->font();
    font.setPointSize(kSuppressionFontSize);
    box->setFont(font);
    box->resize(kSuppressionBoxSize, kSuppressionBoxSize);
    return box;
}

// The image is stretched to the size without keeping its proportions. A null image gives a fully
// transparent result of that size.
QImage NSCustomAlert::resizeImage(const QImage& image, const QSize& size)
{
    QImage result(size, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    if (image.isNull()) return result;
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint(0, 0), size), image);
    return result;
}

QImage NSCustomAlert::icon() const
{
    return m_icon.isNull() ? alertIconFromImage(QImage()) : m_icon;
}

// A null image is stored as it is and brings back the default icon.
void NSCustomAlert::setIcon(const QImage& image)
{
    m_icon = image.isNull() ? image : resizeImage(image, QSize(kIconSize, kIconSize));
}

// The box is made on the first call and belongs to the panel. Merely asking for it has an effect:
// layout() reserves a gap once it exists, even if it is never shown.
QCheckBox* NSCustomAlert::suppressionButton()
{
    if (m_suppressionButton == nullptr) {
        m_suppressionButton = createSuppressionButton();
        m_suppressionButton->setParent(m_panel.get());
        m_suppressionButton->hide();
    }
    return m_suppressionButton;
}

// The position in m_buttons decides the button's answer, so the order of adding matters. A title
// 40 wide becomes 40 + 16 = 56, then 56 + 20 = 76; one 30 wide would reach 66 and is raised to 75.
QAbstractButton* NSCustomAlert::addButtonWithTitle(const QString& title)
{
    auto* button = new QPushButton(title, m_panel.get());
    QFont font = button->font();
    font.setPointSize(kButtonFontSize);
    button->setFont(font);
    // Otherwise a dialog's push button could become the default by taking the focus; layout()
    // alone picks the default.
    button->setAutoDefault(false);
    button->resize(FittedButtonWidth(font, title), button->sizeHint().height());
    expandButtonSize(button, kButtonExpansion, kMinButtonWidth);
    connect(button, &QPushButton::clicked, this, &NSCustomAlert::buttonPressed);
    m_buttons.append(button);
    return button;
}

QList<QAbstractButton*> NSCustomAlert::buttons() const
{
    QList<QAbstractButton*> list;
    for (QPushButton* button : m_buttons) list.append(button);
    return list;
}

int NSCustomAlert::FittedButtonWidth(const QFont& font, const QString& title)
{
    // The title and the rounded bezel's padding on both sides.
    constexpr int kBezelPadding = 8;
    return QFontMetrics(font).horizontalAdvance(title) + 2 * kBezelPadding;
}

void NSCustomAlert::expandButtonSize(QWidget* button, int expandHorz, int minWidth)
{
    const int width = std::max(button->width() + 2 * expandHorz, minWidth);
    button->resize(width, button->height());
}

QImage NSCustomAlert::alertIconFromImage(const QImage& image) const
{
    QImage result(kIconSize, kIconSize, QImage::Format_ARGB32_Premultiplied);
    result.fill(Qt::transparent);
    const QImage source = image.isNull() ? ApplicationIconImage() : image;
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m_alertStyle == kAlertStyleWarning || m_alertStyle == kAlertStyleInformational) {
        if (!source.isNull()) painter.drawImage(QRect(0, 0, kIconSize, kIconSize), source);
    } else if (m_alertStyle == kAlertStyleCritical) {
        painter.drawPixmap(QRect(0, 0, kIconSize, kIconSize),
                           ThemedPixmap(QStringLiteral("dialog-warning"), kIconSize));
        // The badge is 32 x 32 and starts at (32, 32), filling the bottom right quarter over the
        // caution sign.
        const int badge = kIconSize / 2;
        painter.drawImage(QPoint(badge, badge), resizeImage(source, QSize(badge, badge)));
    }
    return result;
}

// Runs at every showing, so it must cope with widgets from an earlier run. An OK button added here
// stays in the list and is not added twice.
void NSCustomAlert::layout()
{
    if (m_buttons.isEmpty()) addButtonWithTitle(QStringLiteral("OK"));
    NSCustomWindow* panel = m_panel.get();

    int rowWidth = 0;
    int rowHeight = 0;
    for (QPushButton* button : m_buttons) {
        rowWidth += button->width();
        rowHeight = std::max(rowHeight, button->height());
    }
    // Wide enough for the window's title as well, so the window manager does not cut it.
    const int textWidth = std::max({kMinTextWidth, rowWidth, WidthForWholeTitle(panel) - kExtraWidth});
    // The extra 120 is the text column's left edge at 100 plus the right margin of 20, so the
    // narrowest panel is 465 wide.
    const int contentWidth = kExtraWidth + textWidth;

    // Each layout makes its fields anew; the previous ones go.
    delete m_messageField;
    // Deleting also clears the QPointer. The checks of m_infoField below rely on this to tell that
    // the present layout has no informative text.
    delete m_infoField;
    delete m_imageView;
    // A plain text wins over the styled one as soon as it is not null, even when it is empty.
    const StyledText message = !m_messageText.isNull()
                                   ? createStyledText(m_messageText, kMessageFontSize, true)
                                   : m_attributedMessageText;
    m_messageField = createTextField(message);
    m_messageField->setParent(panel);
    const int messageHeight = HeightOfField(m_messageField, textWidth);
    m_messageField->resize(textWidth, messageHeight);

    StyledText info;
    if (!m_informativeText.isNull()) {
        info = createStyledText(m_informativeText, kInformativeFontSize, false);
    } else if (!m_attributedInformativeText.isNull()) {
        info = m_attributedInformativeText;
    }
    int infoHeight = 0;
    if (!info.isNull()) {
        m_infoField = createTextField(info);
        m_infoField->setParent(panel);
        infoHeight = HeightOfField(m_infoField, textWidth);
        m_infoField->resize(textWidth, infoHeight);
    }

    // A box made through suppressionButton() while it is not to be shown keeps only its gap.
    int suppressionHeight = 0;
    if (m_showsSuppressionButton) {
        QCheckBox* box = suppressionButton();
        box->resize(box->sizeHint());
        box->show();
        suppressionHeight = box->height();
    } else if (m_suppressionButton != nullptr) {
        m_suppressionButton->hide();
    }

    // These sums must match the steps of fromBottom below, so that the message ends up 20 from the
    // top. With message 16, row 32 and info 14 the height is 98 + 24 = 122; the info stands at 122
    // - 62 - 14 = 46 and the message at 122 - 86 - 16 = 20.
    int contentHeight = 40 + messageHeight + kGap + rowHeight;
    if (m_infoField != nullptr) contentHeight += kGap + infoHeight;
    if (m_suppressionButton != nullptr) contentHeight += kGap + suppressionHeight;
    panel->setFixedSize(contentWidth, contentHeight);

    // The button row runs right to left from 20 points inside the right edge, its bottom 20 points
    // above the panel's bottom; with exactly three buttons the third starts the text column instead.
    int x = contentWidth - kMargin;
    for (int i = 0; i < m_buttons.size(); ++i) {
        QPushButton* button = m_buttons[i];
        int left;
        if (m_buttons.size() == 3 && i == 2) {
            left = kTextLeft;
        } else {
            // In a panel 465 wide, buttons of 76 and 75 start at 369 and 294, so the first added
            // is the rightmost and there is no space between them.
            x -= button->width();
            left = x;
        }
        button->move(left, contentHeight - kMargin - button->height());
        button->show();
    }

    // The text column, from the bottom up, starting 10 points above the button row.
    int fromBottom = kMargin + rowHeight + kGap;
    if (m_suppressionButton != nullptr) {
        if (m_showsSuppressionButton)
            m_suppressionButton->move(kTextLeft, contentHeight - fromBottom - suppressionHeight);
        fromBottom += suppressionHeight + kGap;
    }
    if (m_infoField != nullptr) {
        m_infoField->move(kTextLeft, contentHeight - fromBottom - infoHeight);
        m_infoField->show();
        fromBottom += infoHeight + kGap;
    }
    m_messageField->move(kTextLeft, contentHeight - fromBottom - messageHeight);
    m_messageField->show();

    // The stored image is passed, not icon(): that one may already be composed for the style, and
    // a critical alert would then get a caution sign inside its badge.
    const QImage composed = alertIconFromImage(m_icon);
    m_imageView = new QLabel(panel);
    m_imageView->setPixmap(QPixmap::fromImage(composed));
    m_imageView->setGeometry(kMargin, kMargin, composed.width(), composed.height());
    m_imageView->show();

    // Return presses the first button; Escape the second (the window's reject()).
    for (int i = 0; i < m_buttons.size(); ++i) m_buttons[i]->setDefault(i == 0);
}

qint64 NSCustomAlert::runModal()
{
    layout();
    // Clearing what an earlier sheet left makes endWith() take the path that ends exec().
    m_docWindow = nullptr;
    m_sheetHandler = nullptr;
    m_panel->setWindowModality(Qt::ApplicationModal);
    const int code = m_panel->exec();
    return code;
}

void NSCustomAlert::beginSheetModalForWindow(QWidget* parent, std::function<void(qint64)> handler)
{
    if (parent == nullptr) {
        // No window to attach to: run application-modal, so the handler still hears the answer.
        const qint64 code = runModal();
        if (handler) handler(code);
        return;
    }
    layout();
    // Must be set before the panel opens, since endWith() reads it to know that a handler, not
    // exec(), waits for the code.
    m_docWindow = parent;
    m_sheetHandler = std::move(handler);
    // Setting the parent replaces the window flags, so the frameless one is given again. The
    // parent now owns the panel too, which is why the destructor checks m_panelAlive.
    m_panel->setParent(parent, Qt::Sheet | Qt::FramelessWindowHint);
    m_panel->setWindowModality(Qt::WindowModal);
    m_panel->open();
}

QWidget* NSCustomAlert::window()
{
    return m_panel.get();
}

qint64 NSCustomAlert::codeForButton(const QObject* sender) const
{
    for (int i = 0; i < m_buttons.size(); ++i) {
        if (m_buttons[i] == sender) return kAlertFirstButtonReturn + i;
    }
    return 0;
}

// sender() is known only while a signal is being delivered; a direct call would end the alert with
// 0.
void NSCustomAlert::buttonPressed()
{
    endWith(codeForButton(sender()));
}

void NSCustomAlert::endWith(qint64 code)
{
    if (m_docWindow != nullptr) {
        // The handler may let go of this alert: it is called last.
        std::function<void(qint64)> handler = m_sheetHandler;
        m_panel->hide();
        if (handler) handler(code);
        return;
    }
    // The code passed to done() is what exec() returns in runModal().
    m_panel->done(static_cast<int>(code));
    m_panel->hide();
}
