/*
 * Prints the problem first, so it is on the error output even when no window can follow, and
 * returns only once the box is closed.
 */
#include "launcher/LaunchProblemWindow.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <cstdio>
#include <cstdlib>

void ShowLaunchProblem(const std::string& title, const std::string& text)
{
    std::fprintf(stderr, "kestrova: %s\n%s\n", title.c_str(), text.c_str());
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return;
    // The launcher runs as the person; Qt gets no options from our command line.
    int argc = 1;
    // QApplication keeps referring to argc and argv, so these locals are declared before it and
    // outlive it.
    char name[] = "kestrova";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QMessageBox box(QMessageBox::Critical, QString::fromStdString(title), QString::fromStdString(title),
                    QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(QString::fromStdString(text));
    box.exec();
}
