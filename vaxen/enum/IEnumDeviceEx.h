#pragma once
// The process-wide device lists: the disks, and for each disk its partitions and
// its volumes, all made by one enumeration and kept until the next refresh.
//
// Calling protocol of the three array operations: the caller passes an array of
// IStorageDevice pointers and a pointer to a signed 32-bit count. A null array
// asks for the number of devices (written to the count, result 0). Otherwise the
// count is the array's capacity; the devices are copied in list order and the
// count becomes the number copied; a capacity too small fails with kReasonBufferTooSmall and
// leaves the count unchanged.
//
// Ownership. The lists own every device they hand out, the window volumes that
// GetVolumes adds for partitions without a kernel volume included (those are
// made once per Init, so two calls return the same objects). A raw pointer from
// the lists is valid until the next Uninit (or Init, which releases the previous
// lists first). Whoever must keep using a device past that point - a running
// scan, the results of the previous scan, a reader of found files - takes a
// shared reference with Retain while the pointer is still listed. A retained
// device also keeps alive the disk it lies on, so partitions and windows never
// read through a freed disk. Devices are freed when the lists and the last
// retained reference have let go of them, volumes and partitions before their
// disk.
//
// Init, Uninit and the queries may be called from any thread; they are
// serialised by the lists' own lock, and Uninit never frees a retained device.

#include <cstdint>
#include <functional>
#include <memory>

#include "base/ResultCode.h"

class IStorageDevice;

class IEnumDeviceEx {
public:
    virtual ~IEnumDeviceEx() = default;

    // Builds the lists (releasing lists still held from an earlier Init first).
    // 0 on success; kReasonFailed when no disk was found, and the object is then not
    // initialised.
    virtual ResultCode Init() = 0;
    // Releases the lists; kReasonNotInitialised when not initialised.
    virtual ResultCode Uninit() = 0;
    // The disks, in the order of CompareStorageDevices. Reason 2 when not
    // initialised; capacity 0 succeeds and copies nothing.
    virtual ResultCode GetDisks(IStorageDevice** devices, int32_t* count) = 0;
    // The disk's partition-table entries as partition devices, by index.
    // Reason 2 not initialised, 7 null disk, 5 disk not listed; capacity 0 succeeds.
    virtual ResultCode GetPartitions(IStorageDevice* disk, IStorageDevice** devices, int32_t* count) = 0;
    // The disk's volumes as the kernel shows them, in partition order, followed
    // by one window volume (StorageDeviceType 2) per partition that matches no
    // kernel volume (same sector size, same first sector, sizes within 10 MiB).
    // Reason 2 not initialised, 7 null disk, 5 disk not listed; capacity 0 fails
    // with kReasonBufferTooSmall when the list is not empty.
    virtual ResultCode GetVolumes(IStorageDevice* disk, IStorageDevice** devices, int32_t* count) = 0;

    // A shared reference to a listed disk, partition or volume (window volumes
    // included) that keeps it, and the disk it lies on, alive after the lists
    // have been released or rebuilt. Null for null or a device not in the
    // current lists.
    virtual std::shared_ptr<IStorageDevice> Retain(IStorageDevice* device) = 0;

    // False for a listed disk that did not answer the listing's look at it in time (or whose reads
    // it gave up on): listed as sysfs describes it (name, size), with no partition or volume, and
    // nothing to read. True for any other device.
    virtual bool IsAnswering(IStorageDevice* /*disk*/) { return true; }
    // Called (on a thread of the listing's) when a disk listed as not answering answers after all,
    // so that the lists can be built again; once per disk and process.
    virtual void SetLateAnswerCallback(std::function<void()> /*callback*/) {}
};

// The one instance over the real system. It is made on first use and never
// destroyed, so no exit-time destructor can free devices that another
// process-wide object (the message centre, a running scan) still uses.
IEnumDeviceEx* GetEnumDeviceEx();
