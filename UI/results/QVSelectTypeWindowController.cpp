/*
 * Lets the user check file categories in a grid and gives the resulting list of bits to a
 * callback. A click on a cell goes to toggle, which edits the working list m_selectedType, and
 * reloadData then sets the marks from that list, so the list and not the cells is the truth.
 * Confirm, Cancel and the close button share m_ended, which lets only the first of them act. It is
 * never set back, so one picker serves one showing.
 */
#include "results/QVSelectTypeWindowController.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "controls/Localization.h"
#include "results/QVResultImages.h"
#include "results/QVSelectTypeViewItem.h"

QVSelectTypeWindowController::QVSelectTypeWindowController(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("QVSelectTypeWindowController"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    // The order here fixes the grid position and the index shared by m_types and m_items;
    // reloadData relies on both having the same order.
    m_types = {
        // Each label names the category whose bit the engine's extension lists (the FileType list)
        // and its type tree give it: 2 audio, 4 video, 8 archives, 16 documents.
        {QStringLiteral("Pictures"), QStringLiteral("photos"), 1},
        {QStringLiteral("Document"), QStringLiteral("documents"), 16},
        {QStringLiteral("Audio"), QStringLiteral("music"), 2},
        {QStringLiteral("Video"), QStringLiteral("video"), 4},
        {QStringLiteral("Archives"), QStringLiteral("archives"), 8},
        {QStringLiteral("Other Files"), QStringLiteral("file"), 32},
    };
    auto* layout = new QVBoxLayout(this);
    auto* grid = new QGridLayout();
    grid->setObjectName(QStringLiteral("collectionView"));
    for (int i = 0; i < m_types.size(); ++i) {
        auto* item = new QVSelectTypeViewItem(this);
        const QVSelectTypeData& category = m_types[i];
        item->titleLabel()->setText(category.title());
        QPixmap picture = ResultImage(category.icon());
        // The fallback name counts from 2 in table order, so Audio at index 2 asks for
        // "4IconImage".
        if (picture.isNull()) picture = ResultImage(QStringLiteral("%1IconImage").arg(2 + i));
        item->icon()->setPixmap(picture.scaled(32, 32, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        const qint64 bit = category.type();
        // The mark handed over by the cell is ignored, since toggle looks the bit up in the
        // working list.
        item->setItemBlock([this, bit](bool) { toggle(bit); });
        m_items.push_back(item);
        // Three cells to a row: index 4 lands in row 1, column 1.
        grid->addWidget(item, i / 3, i % 3);
    }
    layout->addLayout(grid);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    m_cancel = new QPushButton(LocalizedStringOrKey(QStringLiteral("SELECT_TYPE_CANCEL")), this);
    m_cancel->setObjectName(QStringLiteral("cancelButton"));
    m_confirm = new QPushButton(LocalizedStringOrKey(QStringLiteral("SELECT_TYPE_CONFIRM")), this);
    m_confirm->setObjectName(QStringLiteral("confirmButton"));
    m_confirm->setDefault(true);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    layout->addLayout(buttons);
    connect(m_confirm, &QPushButton::clicked, this, [this] { actionConfirm(); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { actionCancel(); });
    reloadData();
}

void QVSelectTypeWindowController::setSelectedTypes(const QList<qint64>& types)
{
    // Only the second list is edited by toggle; the first stays as the opener gave it.
    m_selectedTypes = types;
    m_selectedType = types;
    reloadData();
}

QVSelectTypeViewItem* QVSelectTypeWindowController::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items[index] : nullptr;
}

void QVSelectTypeWindowController::toggle(qint64 bit)
{
    // Order follows the clicks: from {1, 4, 64}, toggling 4 leaves {1, 64}, and toggling it again
    // gives {1, 64, 4}.
    if (m_selectedType.contains(bit)) {
        m_selectedType.removeAll(bit);
    } else {
        m_selectedType.append(bit);
    }
    reloadData();
}

void QVSelectTypeWindowController::reloadData()
{
    for (int i = 0; i < m_items.size(); ++i)
        m_items[i]->setMarkSelected(m_selectedType.contains(m_types[i].type()));
}

void QVSelectTypeWindowController::actionConfirm()
{
    if (m_ended) return;
    m_ended = true;
    // The list and block are copied before closing, so the call at the end reads no member. It
    // runs last, when the picker is already off the screen.
    const QList<qint64> chosen = m_selectedType;
    auto block = m_selectTypeBlock;
    // m_ended must be set by now: close() leads to closeEvent, which would otherwise call done(0)
    // over this result.
    done(1);
    close();
    if (block) block(chosen);
}

void QVSelectTypeWindowController::actionCancel()
{
    if (m_ended) return;
    m_ended = true;
    done(0);
    close();
}

void QVSelectTypeWindowController::closeEvent(QCloseEvent* event)
{
    // The title bar's close button is Cancel.
    if (!m_ended) {
        m_ended = true;
        done(0);
    }
    QDialog::closeEvent(event);
}

void QVSelectTypeWindowController::beginSheet()
{
    setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    // The size must be settled before centring, because rect() is read below. A 300 by 200 picker
    // on an owner centred at (500, 400) has its own centre at (149, 99) and moves to (351, 301).
    adjustSize();
    if (QWidget* owner = parentWidget()) {
        const QPoint centre = owner->mapToGlobal(owner->rect().center());
        move(centre - rect().center());
    }
    // open() returns at once; the choice arrives later through the block.
    open();
}
