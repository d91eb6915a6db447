#include "controls/CustemOutlineView.h"
