#pragma once
// The result browser's search box. After the field has handled a press, an edit or the end of
// editing, it tells its delegate, which overrides only what it wants to hear.

#include <QLineEdit>
#include <QString>
#include <memory>

#include "controls/QVSearchFieldCell.h"

class QVSearchFieldDelegate {
public:
    virtual ~QVSearchFieldDelegate() = default;
    virtual void mouseDown(QMouseEvent*) {}
    virtual void textDidChange(const QString&) {}
    virtual void textDidEndEditing(const QString&) {}
};

class QVSearchField : public QLineEdit {
    Q_OBJECT
public:
    explicit QVSearchField(QWidget* parent = nullptr);
    ~QVSearchField() override;

    // The field's cell is always a QVSearchFieldCell, whatever is asked for.
    static QString cellClass() { return QStringLiteral("QVSearchFieldCell"); }
    static void setCellClass(const QString&) {}
    const QVSearchFieldCell* searchCell() const { return m_cell.get(); }

    QVSearchFieldDelegate* qvDelegate() const { return m_qvDelegate; }
    void setQvDelegate(QVSearchFieldDelegate* delegate) { m_qvDelegate = delegate; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placeText();

    std::unique_ptr<QVSearchFieldCell> m_cell;
    QVSearchFieldDelegate* m_qvDelegate = nullptr;
};
