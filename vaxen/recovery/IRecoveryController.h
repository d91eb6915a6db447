#pragma once
// One scan of one device inside the engine: the quick controller lets the volume's quick searcher
// walk its metadata; the complete controllers hand every block of the device to every complete
// searcher. Both make the directory-tree builder, whose nodes stay valid exactly as long as the
// controller lives, and make the data-recovery objects through which found files are copied out.

#include <cstdint>

#include "base/ResultCode.h"

class IDataRecovery;
class IDirectoryTree;
class IProgress;
class IRecoveryFilter;
class IRestoreContext;
class IStorageDevice;

enum RecoveryControllerType : uint32_t {
    kRecoveryQuick = 0,      // CDeletedRecoveryController: quick scan of one volume
    kRecoveryComplete = 1,   // CCompleteRecoveryController: deep scan of a volume or partition
    kRecoveryPartition = 2,  // CPartitionRecoveryController: deep scan of a whole disk
};

class IRecoveryController {
public:
    virtual ~IRecoveryController() = default;
    virtual uint32_t GetType() = 0;
    // Null keeps the old filter and gives 0; otherwise stores it (not owned) and gives 1.
    virtual uint32_t SetFilter(IRecoveryFilter* filter) = 0;
    // Runs the scan on the calling thread. Once the start record was sent, every way out (also a
    // failure) sends a kProgressEnd record whose code is the result (the quick searcher sends its
    // own). A quick scan passes on the searcher's own result.
    virtual ResultCode Scan(IStorageDevice* device, IProgress* progress, IDirectoryTree* sink) = 0;
    // A new data-recovery object for the tree of that SearcherType, owned by the caller; null when
    // there is none (no searcher of that type, or it found no partition).
    virtual IDataRecovery* CreateDataRecovery(uint32_t searcherType) = 0;
    // Destroys the controller with its tree builders, searchers, nodes and cache device.
    virtual void Release() = 0;
    // A saved scan to rebuild instead of reading the device (null: none); borrowed for the next Scan
    // only. The controller copies the saved partition records it needs during that Scan.
    virtual void SetRestoreContext(IRestoreContext* context) = 0;
    // From any thread while Scan runs: what the scan found so far and can place goes to the sink
    // now, not only at its next step (which a read that does not come back may hold up for long).
    // A quick scan does it; a deep scan's trees are built at its end and it does nothing.
    virtual void HandOverFound() {}
};

// mode 0, 1 or 2 (RecoveryControllerType) gives a new controller owned by the caller; else null.
IRecoveryController* CreateRecoveryController(int32_t mode);
