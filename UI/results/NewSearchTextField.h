#pragma once
// A search box: a borderless text field with a search button and a clear button that shows only
// while there is text. Return or the search button search the text; emptying the field (typing or
// clear) searches with none.

#include <QWidget>

class QLineEdit;
class QPushButton;
class NewSearchTextFieldDelegate;

class NewSearchTextField : public QWidget {
    Q_OBJECT
public:
    explicit NewSearchTextField(QWidget* parent = nullptr);

    void setSearchDelegate(NewSearchTextFieldDelegate* delegate) { m_searchDelegate = delegate; }
    NewSearchTextFieldDelegate* searchDelegate() const { return m_searchDelegate; }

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
    NewSearchTextFieldDelegate* m_searchDelegate = nullptr;
};
