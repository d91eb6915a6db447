/*
 * Gives every caller the same sink holder.
 */
#include "raw/RawScanContinueCheck.h"

RawScanContinueCheck& RawScanContinueCheck::Instance()
{
    // Built once, on first call, without a sink.
    static RawScanContinueCheck check;
    return check;
}
