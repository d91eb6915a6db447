#pragma once
// The volume notice: shown in place of a scan when the chosen volume cannot be opened. White, with
// the application's title in its title area, the notice texts, a link to the help page (the setting
// APFS_HELP_URL) and OK. OK ends the modal run with 1, closing with 0; no scan follows either way.

#include <QDialog>

#include "shell/ShellServices.h"

class QLabel;
class QVHandButton;

class APFSScanWindowController : public QDialog {
    Q_OBJECT
public:
    explicit APFSScanWindowController(const ShellServices& services, QWidget* parent = nullptr);

    // Makes the title label when none is set yet; the constructor runs it.
    void windowDidLoad();
    // A title label of the window's own, set before windowDidLoad.
    void setTitleLabel(QLabel* label) { m_aTitleLabel = label; }

    void okButtonAction();
    void closeWindow();
    void linkButtonAction();

    QWidget* titleBarView() const { return m_titleBarView; }
    QLabel* aTitleLabel() const { return m_aTitleLabel; }
    QVHandButton* actualizarButton() const { return m_actualizarButton; }
    QVHandButton* actuButton() const { return m_actuButton; }

    // Escape and the title bar's close button.
    void reject() override { closeWindow(); }

private:
    ShellServices m_services;
    QWidget* m_titleBarView = nullptr;
    QLabel* m_aTitleLabel = nullptr;
    QVHandButton* m_actualizarButton = nullptr;
    QVHandButton* m_actuButton = nullptr;
};
