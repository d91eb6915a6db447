/*
 * Pairs a line edit with a cell that supplies its icon and paints beneath its text.
 */
#pragma once
// A white rounded search field with a leading magnifier.

#include <QLineEdit>
#include <memory>

#include "controls/THSearchFieldCell.h"

class THSearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit THSearchField(QWidget* parent = nullptr);
    ~THSearchField() override;

    static QString cellClass() { return QStringLiteral("THSearchFieldCell"); }
    static void setCellClass(const QString&) {}
    const THSearchFieldCell* searchCell() const { return m_cell.get(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Created in the constructor and never replaced, so searchCell's pointer lasts as long as the
    // field.
    std::unique_ptr<THSearchFieldCell> m_cell;
};
