/*
 * Runs one QMessageBox either as a blocking dialog or as a sheet on a parent window, and
 * translates the clicked button into a number through the order kept in m_buttons. Both ways first
 * add an OK button if there is none and widen the box for its title. The sheet way returns at once
 * and reports through the handler, so the alert must stay alive until then.
 */
#include "controls/PlatformAlert.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QPushButton>

#include "controls/QVCenterer.h"

PlatformAlert::PlatformAlert() : m_box(std::make_unique<QMessageBox>())
{
    // Texts of an alert may name things read from a disk: never rich text.
    m_box->setTextFormat(Qt::PlainText);
    m_box->setIcon(QMessageBox::Warning);
}

PlatformAlert::~PlatformAlert() = default;

// A message box sizes itself to its texts: a strut under them keeps it wide enough for its title, so
// the window manager does not cut it.
static void KeepTitleWhole(QMessageBox* box)
{
    // The property marks a box that already has its strut, so running the same alert again does
    // not add another row.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid || box->property("titleStrut").toBool()) return;
    box->setProperty("titleStrut", true);
    grid->addItem(new QSpacerItem(WidthForWholeTitle(box), 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

void PlatformAlert::setIcon(const QImage& image)
{
    m_icon = image;
    if (!image.isNull()) m_box->setIconPixmap(QPixmap::fromImage(image).scaled(64, 64));
}

void PlatformAlert::setAlertStyle(quint64 style)
{
    m_style = style;
    // A picture given through setIcon wins over the style's standard icon.
    if (m_icon.isNull())
        m_box->setIcon(style == kAlertStyleInformational ? QMessageBox::Information : QMessageBox::Warning);
}

void PlatformAlert::setShowsSuppressionButton(bool shows)
{
    m_showsSuppression = shows;
    if (shows) m_box->setCheckBox(suppressionButton());
}

QCheckBox* PlatformAlert::suppressionButton()
{
    // Created on first request, so a caller can change its text or state before it is shown; it
    // enters the message box only when m_showsSuppression is set.
    if (m_suppression == nullptr)
        m_suppression = new QCheckBox(QStringLiteral("Do not show this message again"));
    if (m_showsSuppression) m_box->setCheckBox(m_suppression);
    return m_suppression;
}

QAbstractButton* PlatformAlert::addButtonWithTitle(const QString& title)
{
    QPushButton* button = m_box->addButton(title, QMessageBox::ActionRole);
    m_buttons.append(button);
    if (m_buttons.size() == 1) m_box->setDefaultButton(button);
    if (m_buttons.size() == 2) m_box->setEscapeButton(button);
    return button;
}

qint64 PlatformAlert::codeForButton(const QAbstractButton* button) const
{
    // A null button or one added elsewhere is not in the list and gives 0; the third button added
    // gives 1000 + 2 = 1002.
    const qsizetype index = m_buttons.indexOf(const_cast<QAbstractButton*>(button));
    return index < 0 ? 0 : kAlertFirstButtonReturn + index;
}

qint64 PlatformAlert::runModal()
{
    if (m_buttons.isEmpty()) addButtonWithTitle(QStringLiteral("OK"));
    m_box->setWindowModality(Qt::ApplicationModal);
    KeepTitleWhole(m_box.get());
    m_box->exec();
    return codeForButton(m_box->clickedButton());
}

void PlatformAlert::beginSheetModalForWindow(QWidget* parent, std::function<void(qint64)> handler)
{
    // There is no window to attach a sheet to, so the call blocks and the handler runs before it
    // returns.
    if (parent == nullptr) {
        const qint64 code = runModal();
        if (handler) handler(code);
        return;
    }
    if (m_buttons.isEmpty()) addButtonWithTitle(QStringLiteral("OK"));
    // Setting a parent replaces the window flags; passing Qt::Sheet keeps the box a window instead
    // of an embedded child.
    m_box->setParent(parent, Qt::Sheet);
    m_box->setWindowModality(Qt::WindowModal);
    KeepTitleWhole(m_box.get());
    // Drops the connection of an earlier sheet, whose handler would otherwise be called again
    // along with the new one.
    QObject::disconnect(m_box.get(), &QMessageBox::buttonClicked, nullptr, nullptr);
    QObject::connect(m_box.get(), &QMessageBox::buttonClicked, m_box.get(),
                     [this, handler](QAbstractButton* button) {
                         if (handler) handler(codeForButton(button));
                     });
    m_box->open();
}
