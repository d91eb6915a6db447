/*
 * Turns typing, Return and button clicks into search requests for the delegate. Typing text only
 * reveals the clear button; the request waits for Return or the search button, while emptying the
 * field sends one at once. With no delegate set, the field and buttons still react but nothing is
 * searched. The constructor wires the signals, and the field's look follows later from a timer.
 */
#include "results/NewSearchTextField.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "controls/NamedImage.h"
#include "results/NewSearchTextFieldDelegate.h"

NewSearchTextField::NewSearchTextField(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("NewSearchTextField"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(6, 2, 6, 2);
    searchButton = new QPushButton(this);
    searchButton->setObjectName(QStringLiteral("searchButton"));
    searchButton->setFlat(true);
    searchButton->setIcon(QIcon(NamedPixmap(QStringLiteral("search_normal"))));
    textField = new QLineEdit(this);
    textField->setObjectName(QStringLiteral("textField"));
    clearButton = new QPushButton(QStringLiteral("\u00d7"), this);
    clearButton->setObjectName(QStringLiteral("clearButton"));
    clearButton->setFlat(true);
    clearButton->setFixedWidth(22);
    clearButton->hide();
    layout->addWidget(searchButton);
    layout->addWidget(textField, 1);
    layout->addWidget(clearButton);
    // textEdited fires for the user's edits but not for clear() or setText(), so the methods that
    // empty the field in code must hide the clear button themselves.
    connect(textField, &QLineEdit::textEdited, this, [this] { controlTextDidChange(); });
    connect(textField, &QLineEdit::returnPressed, this, [this] { controlTextDidEndEditing(); });
    connect(clearButton, &QPushButton::clicked, this, [this] { clearTextFieldAction(); });
    connect(searchButton, &QPushButton::clicked, this, [this] { doSearchAction(); });
    // With this as the context object, the call is dropped if the widget is destroyed within the
    // 300 ms.
    QTimer::singleShot(300, this, [this] { setNormalValue(); });
}

void NewSearchTextField::setNormalValue()
{
    textField->setFrame(false);
    textField->setAttribute(Qt::WA_TranslucentBackground);
    // Replaces the whole style sheet, so a white background added by controlTextDidEndEditing goes
    // away.
    textField->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; border: none; }"));
    QPalette palette = textField->palette();
    // The alpha is 0.98 * 255 = 249.9, rounded to 250.
    palette.setColor(QPalette::PlaceholderText, QColor(94, 98, 120, qRound(0.98 * 255)));
    textField->setPalette(palette);
    textField->setPlaceholderText(QStringLiteral("Search"));
}

void NewSearchTextField::setEnabled(bool enabled)
{
    textField->setEnabled(enabled);
    searchButton->setEnabled(enabled);
    clearButton->setEnabled(enabled);
}

void NewSearchTextField::setTitleWithMnemonic(const QString&)
{
    // The delegate is not told: the last search stays in force although the field is now empty.
    clearButton->hide();
    textField->clear();
}

void NewSearchTextField::controlTextDidChange()
{
    if (!textField->text().isEmpty()) {
        clearButton->show();
        return;
    }
    clearButton->hide();
    if (m_searchDelegate) m_searchDelegate->doSearchWithKey(std::nullopt);
}

void NewSearchTextField::controlTextDidEndEditing()
{
    if (m_searchDelegate) m_searchDelegate->doSearchWithKey(textField->text());
    textField->setStyleSheet(textField->styleSheet() + QStringLiteral(" QLineEdit { background: #ffffff; }"));
}

void NewSearchTextField::clearTextFieldAction()
{
    // Read before the field is cleared; clearing an already empty field then sends no request.
    const bool hadText = !textField->text().isEmpty();
    clearButton->hide();
    textField->clear();
    if (hadText && m_searchDelegate) m_searchDelegate->doSearchWithKey(std::nullopt);
}

void NewSearchTextField::doSearchAction()
{
    // An empty field is sent as an empty string here, not as the nullopt that emptying it sends.
    if (m_searchDelegate) m_searchDelegate->doSearchWithKey(textField->text());
}
