// Built while the result browser is not part of the tree: the right page stays empty.
#include "shell/QVRootWindowController.h"

QVRootWindowController::ResultPageFactory QVRootWindowController::ResultBrowserFactory()
{
    return [](QVRootWindowController*) { return ResultPage{}; };
}
