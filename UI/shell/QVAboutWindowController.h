#pragma once
// The about window: the application's name and about text on white, titled "About", with a link to
// the maker's about page (the setting AboutURL). Closing it ends its modal run with 0; the link opens
// the page for the user and leaves the window open.

#include <QDialog>

#include "shell/ShellServices.h"

class QVHandButton;
class QLabel;

class QVAboutWindowController : public QDialog {
    Q_OBJECT
public:
    explicit QVAboutWindowController(const ShellServices& services, QWidget* parent = nullptr);

    void closeWindow();
    void linkButtonAction();

    QVHandButton* aboutlink() const { return m_aboutlink; }

    // Escape and the title bar's close button.
    void reject() override { closeWindow(); }

private:
    ShellServices m_services;
    QVHandButton* m_aboutlink = nullptr;
    QLabel* m_aboutlinkLine = nullptr;
};
