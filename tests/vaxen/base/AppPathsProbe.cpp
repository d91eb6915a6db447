// Prints the two application folders, so a test can run a copy of it from an installed-like tree.
#include "base/AppPaths.h"

#include <cstdio>

int main()
{
    printf("%s\n%s\n", GetAppMacOSPath().c_str(), GetAppResourcesPath().c_str());
    return 0;
}
