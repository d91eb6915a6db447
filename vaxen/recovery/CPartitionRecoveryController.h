#pragma once
// The deep controller of a whole disk: the complete controller under another type.

#include "recovery/CCompleteRecoveryController.h"

class CPartitionRecoveryController : public CCompleteRecoveryController {
public:
    uint32_t GetType() override { return kRecoveryPartition; }
};
