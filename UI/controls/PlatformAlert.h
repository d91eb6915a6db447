/*
 * Texts go straight to the message box and are read back from it, while picture, style,
 * suppression flag and button order are kept here. Callers set these up first and then call
 * runModal or beginSheetModalForWindow.
 */
#pragma once
// The toolkit's message box behind the alert vocabulary: buttons answer 1000 + the order they were
// added in (whatever order the box shows them in), Return the first and Escape the second.

#include <QMessageBox>
#include <QPointer>
#include <memory>

#include "controls/NSCustomAlertProtocol.h"

class PlatformAlert : public NSCustomAlertProtocol {
public:
    PlatformAlert();
    ~PlatformAlert() override;

    QString messageText() const override { return m_box->text(); }
    void setMessageText(const QString& text) override { m_box->setText(text); }
    QString informativeText() const override { return m_box->informativeText(); }
    void setInformativeText(const QString& text) override { m_box->setInformativeText(text); }
    QImage icon() const override { return m_icon; }
    void setIcon(const QImage& image) override;
    quint64 alertStyle() const override { return m_style; }
    void setAlertStyle(quint64 style) override;
    bool showsSuppressionButton() const override { return m_showsSuppression; }
    void setShowsSuppressionButton(bool shows) override;
    QCheckBox* suppressionButton() override;

    QAbstractButton* addButtonWithTitle(const QString& title) override;
    QList<QAbstractButton*> buttons() const override { return m_buttons; }

    qint64 runModal() override;
    // With a parent this returns before the user answers; destroying the alert earlier destroys
    // the box and the handler is not called.
    void beginSheetModalForWindow(QWidget* parent, std::function<void(qint64)> handler) override;
    QWidget* window() override { return m_box.get(); }

    qint64 codeForButton(const QAbstractButton* button) const;

private:
    std::unique_ptr<QMessageBox> m_box;
    // Owned by the message box. The index in this list decides the answer code, so the order must
    // not change.
    QList<QAbstractButton*> m_buttons;
    QImage m_icon;
    quint64 m_style = kAlertStyleWarning;
    bool m_showsSuppression = false;
    // A guarded pointer: it turns null if the message box deletes the check box it has taken over.
    QPointer<QCheckBox> m_suppression;
};
