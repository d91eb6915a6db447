/*
 * Builds a horizontal splitter and runs its empty load hook.
 */
#include "shell/QVScanSplitViewController.h"

QVScanSplitViewController::QVScanSplitViewController(QWidget* parent) : QSplitter(Qt::Horizontal, parent)
{
    viewDidLoad();
}
