/*
 * Returns fixed English strings, built anew on each call; the blank line in the body splits the
 * reason from the advice.
 */
#include "platform/StartRefusal.h"

std::string StartRefusalTitle()
{
    return "Kestrova Data Recovery cannot start";
}

std::string AlreadyRunningText()
{
    return "Kestrova Data Recovery is already running on this computer; only one copy can read the disks at "
           "a time.\n\nSwitch to its window, or quit it and start Kestrova Data Recovery again. A copy that "
           "is "
           "quitting lets go within a few seconds.";
}
