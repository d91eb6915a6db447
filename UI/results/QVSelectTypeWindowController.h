#pragma once
// The file-type picker: six categories with check boxes, shown as a sheet on the main window. It
// starts from the opener's list of bits and hands the working list back once, on Confirm; Cancel and
// the close button hand nothing back. Numbers of the opener's list that are no category bit are kept
// as they are.

#include <QDialog>
#include <QList>
#include <QVector>
#include <functional>

#include "results/QVSelectTypeData.h"

class QGridLayout;
class QPushButton;
class QVSelectTypeViewItem;

class QVSelectTypeWindowController : public QDialog {
    Q_OBJECT
public:
    explicit QVSelectTypeWindowController(QWidget* parent = nullptr);

    void setSelectedTypes(const QList<qint64>& types);
    const QList<qint64>& selectedTypes() const { return m_selectedTypes; }
    // The working list: the bits checked now.
    const QList<qint64>& selectedType() const { return m_selectedType; }
    void setSelectTypeBlock(std::function<void(const QList<qint64>&)> block)
    {
        m_selectTypeBlock = std::move(block);
    }
    const QVector<QVSelectTypeData>& types() const { return m_types; }

    int numberOfItems() const { return static_cast<int>(m_types.size()); }
    QVSelectTypeViewItem* itemAt(int index) const;
    // Removes every number equal to the bit, or appends the bit; then every cell is marked afresh.
    void toggle(qint64 bit);
    void actionConfirm();
    void actionCancel();
    void closeWindow() { actionCancel(); }
    // Shows the picker window-modally on its parent, centred on it.
    void beginSheet();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void reloadData();

    QVector<QVSelectTypeData> m_types;
    QList<qint64> m_selectedTypes;
    QList<qint64> m_selectedType;
    std::function<void(const QList<qint64>&)> m_selectTypeBlock;
    QVector<QVSelectTypeViewItem*> m_items;
    QPushButton* m_confirm = nullptr;
    QPushButton* m_cancel = nullptr;
    bool m_ended = false;
};
