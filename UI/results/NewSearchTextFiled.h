#pragma once
// A search box: a borderless text field with a search button and a clear button that shows only
// while there is text. Return or the search button search the text; emptying the field (typing or
// clear) searches with none.

#include <QWidget>

class QLineEdit;
class QPushButton;
class NewSearchTextFiledDelegate;

class NewSearchTextFiled : public QWidget {
    Q_OBJECT
public:
    explicit NewSearchTextFiled(QWidget* parent = nullptr);

    void setSearchDelegate(NewSearchTextFiledDelegate* delegate) { m_searchDelegate = delegate; }
    NewSearchTextFiledDelegate* searchDelegate() const { return m_searchDelegate; }

    void setNormalValue();
    void setEnabled(bool enabled);
    // Empties the field; the argument is not used.
    void setTitleWithMnemonic(const QString& ignored = {});
    void controlTextDidChange();
    void controlTextDidEndEditing();
    void clearTextFieldAction();
    void doSearchAction();

    QPushButton* searchButton = nullptr;
    QLineEdit* textField = nullptr;
    QPushButton* clearButton = nullptr;

private:
    NewSearchTextFiledDelegate* m_searchDelegate = nullptr;
};
