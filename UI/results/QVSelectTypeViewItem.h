#pragma once
// One cell of the file-type picker: a check box, the category's picture and its title. A click on the
// box calls itemBlock with the cell's current mark; the cell does not change its own mark.

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

class QVSelectTypeViewItem : public QWidget {
    Q_OBJECT
public:
    static inline const QString kIdentifier = QStringLiteral("kQVSelectTypeViewItem");

    explicit QVSelectTypeViewItem(QWidget* parent = nullptr);

    QPushButton* checkbox() const { return m_checkbox; }
    QLabel* icon() const { return m_icon; }
    QLabel* titleLabel() const { return m_titleLabel; }
    bool markSelected() const { return m_markSelected; }
    // Stores the mark and shows "checkbox_yes" or "checkbox_no".
    void setMarkSelected(bool selected);
    void setItemBlock(std::function<void(bool)> block) { m_itemBlock = std::move(block); }
    void actionCheckbox();

private:
    QPushButton* m_checkbox = nullptr;
    QLabel* m_icon = nullptr;
    QLabel* m_titleLabel = nullptr;
    bool m_markSelected = false;
    std::function<void(bool)> m_itemBlock;
};
