#pragma once
// A saved scan being rebuilt: the open scan-result file and the partition records read for each
// tree. Made by the restore for one scan and handed to the recovery controller, which calls
// RestoreSavedScan in place of searching and copies the saved partitions it needs.

#include <map>
#include <string>
#include <vector>

#include "ops/ScanResultCheck.h"
#include "recovery/IRestoreContext.h"

class CRSData;

class QVRestoreContext : public IRestoreContext {
public:
    // data: the open file (not owned), positioned anywhere.
    explicit QVRestoreContext(CRSData* data) : m_data(data) {}

    // Reads the NodeTreeSection and rebuilds, through the builder, every saved tree that belongs to
    // the device: all of them for a whole disk, else those saved under the device's name. Ends at the
    // first record that is damaged; the trees completed before stay. 0, or a failure of the bridge
    // module when the file ended early or held values no writer makes (GetLastError tells which).
    ResultCode RestoreSavedScan(IDirectoryTreeBuilder* builder, IProgress* progress,
                                IStorageDevice* device) override;
    // The saved records of that tree type (an empty list when none were read).
    std::vector<SavedPartitionImage> GetSavedPartitions(uint32_t searcherType) override;
    void ClearSavedPartitions() { m_partitions.clear(); }

    // The error code of the restore (ScanResultError) left by the last RestoreSavedScan.
    uint32_t GetLastError() const { return m_lastError; }
    // Roots read and rebuilt by the last RestoreSavedScan.
    uint32_t GetRestoredRootCount() const { return m_restoredRoots; }
    // Over every RestoreSavedScan of this context: the roots the file holds, those rebuilt, and those
    // not rebuilt because their check failed.
    uint64_t GetSavedRootCount() const { return m_savedRoots; }
    // The most roots one RestoreSavedScan went through (fewer than saved when the scan was stopped).
    uint64_t GetReadRootCount() const { return m_readRoots; }
    uint64_t GetTotalRestoredRoots() const { return m_totalRestored; }
    uint64_t GetDamagedRootCount() const { return m_damagedRoots; }
    // How often the saved trees were opened (once per volume the restore scanned).
    uint64_t GetOpenCount() const { return m_opens; }
    // The check of the file (CheckScanFile): a root whose bytes do not match it is skipped whole.
    void SetFileCheck(ScanFileCheck check) { m_check = std::move(check); }
    // The name a root must carry to belong to a device; the volume's display name by default (tests
    // and the command-line tools name it themselves).
    void SetDeviceNameOverride(const std::string& name)
    {
        m_nameOverride = name;
        m_hasOverride = true;
    }

private:
    CRSData* m_data;
    std::map<uint32_t, std::vector<SavedPartitionImage>> m_partitions;
    uint32_t m_lastError = 0;
    uint32_t m_restoredRoots = 0;
    uint64_t m_refused = 0;  // saved partitions and files refused or cut as not fitting the device
    uint64_t m_savedRoots = 0;
    uint64_t m_readRoots = 0;
    uint64_t m_totalRestored = 0;
    uint64_t m_damagedRoots = 0;
    uint64_t m_opens = 0;
    ScanFileCheck m_check;
    std::string m_nameOverride;
    bool m_hasOverride = false;
};
