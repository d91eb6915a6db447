#pragma once
// What the application's alert panel and the toolkit's message box share: texts, icon, style,
// buttons added one by one, the suppression check box, a modal run or a sheet. Every button ends the
// alert with 1000 plus its position in the order of adding (1000, 1001, …).

#include <QFont>
#include <QImage>
#include <QList>
#include <QString>
#include <functional>

class QAbstractButton;
class QCheckBox;
class QWidget;

// A text with the one font it is shown in (the panel never shows rich text: texts may come from a
// disk).
struct StyledText {
    QString text;
    QFont font;
    bool isNull() const { return text.isNull(); }
};

enum AlertStyle : quint64 { kAlertStyleWarning = 0, kAlertStyleInformational = 1, kAlertStyleCritical = 2 };

// The answers of the first three buttons (a fourth answers 1003, and so on).
enum AlertAnswer : qint64 {
    kAlertFirstButtonReturn = 1000,
    kAlertSecondButtonReturn = 1001,
    kAlertThirdButtonReturn = 1002,
};

class NSCustomAlertProtocol {
public:
    virtual ~NSCustomAlertProtocol() = default;

    virtual QString messageText() const = 0;
    virtual void setMessageText(const QString& text) = 0;
    virtual QString informativeText() const = 0;
    virtual void setInformativeText(const QString& text) = 0;
    virtual QImage icon() const = 0;
    virtual void setIcon(const QImage& image) = 0;
    virtual quint64 alertStyle() const = 0;
    virtual void setAlertStyle(quint64 style) = 0;
    virtual bool showsSuppressionButton() const = 0;
    virtual void setShowsSuppressionButton(bool shows) = 0;
    virtual QCheckBox* suppressionButton() = 0;

    virtual QAbstractButton* addButtonWithTitle(const QString& title) = 0;
    virtual QList<QAbstractButton*> buttons() const = 0;

    // Shows the alert application-modal and gives back the code of the button that ended it.
    virtual qint64 runModal() = 0;
    // Shows the alert as a sheet on parent and returns at once; the handler gets the code (it must
    // not destroy the alert at once: let it go with deleteLater or a queued call). Without a parent
    // the alert runs application-modal and the handler gets the code when it ends.
    virtual void beginSheetModalForWindow(QWidget* parent, std::function<void(qint64)> handler) = 0;
    virtual QWidget* window() = 0;
};
