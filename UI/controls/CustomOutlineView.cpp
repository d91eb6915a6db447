#include "controls/CustomOutlineView.h"
