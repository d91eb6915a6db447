#pragma once
// The HFS+ member of the deep scan (searcher type 31). Sector by sector it recognises HFS+ volume
// headers, journal info blocks, journal headers and B-tree leaf and header nodes. Volume headers
// become volume candidates; the journal info block found after a header fixes where that volume
// starts; every folder or file record in a catalog leaf becomes a file node under root folder 2,
// given to the candidate it most plausibly belongs to. A candidate whose volume opens lends it to
// its nodes (compressed files read through it); the first candidate's volume is also walked as the
// quick search walks it. At the end the candidates are reported as partition records.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "HFSPlusLib/HFSPlusUtility.h"
#include "nodes/ICompleteFileSystemSearchController.h"
#include "nodes/UnansweredReads.h"

class CHFSPlusVolume;
class CPartitionVirtualVolumeDevice;
class CStorageDeviceWithCache;
class IDirectoryTreeBuilder;
class IProgress;
class IStorageDevice;

struct HFSPlusVolumeCandidate {
    HFSPlusVolumeCandidate();
    ~HFSPlusVolumeCandidate();
    int64_t startSector = 0;
    uint64_t sectorCount = 0;
    uint32_t blockSize = 4096;
    uint32_t fileCount = 0;
    uint32_t folderCount = 0;
    bool hasHeader = false;
    HFSPlusVolumeHeader header;
    int64_t headerSector = -1;
    bool fromAlternate = false;  // the header was an alternate (the primary is lost)
    std::unique_ptr<CPartitionVirtualVolumeDevice> device;
    std::unique_ptr<CHFSPlusVolume> volume;
    bool opened = false;  // an attempt to open the volume was made
    // Reads of its open went unanswered: its records wait for the end of the pass, when it is opened
    // again once the device answers.
    bool openHeld = false;
    bool hasInfoBlock = false;
    JournalInfoBlock infoBlock;
    int64_t infoBlockSector = -1;
    bool hasJournalHeader = false;
    JournalHeader journalHeader;
    int64_t journalHeaderSector = -1;
    uint32_t index = 0;
};

class CHFSPlusCompleteFileSystemSearchController : public ICompleteFileSystemSearchController {
public:
    CHFSPlusCompleteFileSystemSearchController();
    ~CHFSPlusCompleteFileSystemSearchController() override;

    void SetTreeBuilder(IDirectoryTreeBuilder* builder) override { m_builder = builder; }
    uint64_t GetPartitions(CSearchedPartitionInfo** partitions, int32_t capacity) override;
    void SetDevice(IStorageDevice* device) override;
    void SetBlockSectors(uint32_t sectors) override { m_blockSectors = sectors; }
    void BeginSearch() override;
    void EndSearch(uint32_t buildResults) override;
    void AnalyzeBlock(int64_t firstSector, int64_t sectorCount) override;
    void SetProgress(IProgress* progress) override { m_progress = progress; }
    // A note when catalog leaves were met with records that could not be read (their files are not
    // listed).
    ResultCode GetEndNote(std::string* text) override;

    const std::vector<std::unique_ptr<HFSPlusVolumeCandidate>>& Candidates() const { return m_candidates; }
    ResultCode GetLastError() const { return m_lastError; }

private:
    HFSPlusVolumeCandidate* AddVolumeCandidate(int64_t start, uint64_t count);
    bool TestVolumeHeaderSector(int64_t sector, const uint8_t* bytes);
    // The full test of a sector one of whose slices carries a signature.
    bool TestVolumeHeaderSlices(int64_t sector, const uint8_t* bytes);
    bool TestJournalInfoBlockSector(int64_t sector, const uint8_t* bytes);
    bool TestJournalHeaderSector(int64_t sector, const uint8_t* bytes);
    uint32_t TestBTreeNodeSector(int64_t sector, const uint8_t* bytes, uint64_t remaining, int64_t blockEnd);
    // The size of the node the buffer starts with (0: none; a leaf may be one whose offset table is damaged).
    uint32_t NodeSizeInBuffer(bool leaf) const;
    // The leaves held for the device's answer read again once it answers (a few times at most), whole.
    void ReadHeldLeavesAgain();
    void RecordVolumeHeader(int64_t sector, uint32_t sliceOffset, const HFSPlusVolumeHeader& header);
    // Where the volume of a header found at that device byte starts (-1 when nowhere).
    int64_t VolumeStartOf(uint64_t byte, const HFSPlusVolumeHeader& header);
    // A read of the device; *unanswered tells a read that failed because the device gave no answer
    // (it stalled now, or touched sectors that gave none when the pass met them) from one that failed.
    bool ReadSectorsNotingSilence(uint8_t* out, int64_t sector, uint64_t count, bool* unanswered);
    bool HasCatalogHeaderAt(int64_t start, const HFSPlusVolumeHeader& header);
    // Whether a header whose placement met a read of the catalog that went unanswered
    // (m_catalogUnanswered) is held: it is then placed at the end of the pass, once the device answers.
    bool HoldVolumeHeader(int64_t sector, uint32_t sliceOffset, const HFSPlusVolumeHeader& header);
    // The held headers placed once the device answers (a few times at most); what still gives no
    // answer then is placed as a read that failed places it.
    void PlaceHeldVolumeHeaders();
    void AnalyzeNode(int64_t sector, uint8_t* bytes, uint32_t size);
    HFSPlusVolumeCandidate* FindCandidateForRecord(const HFSPlusCatalogRecord& record, int64_t sector,
                                                   CHFSPlusVolume** volume);
    bool OpenCandidate(HFSPlusVolumeCandidate* candidate);
    // Whether the candidate's volume, opened (or opened again), is kept for its nodes.
    bool KeepOpenedVolume(HFSPlusVolumeCandidate* candidate);
    // The first candidate's volume is also walked as the quick search walks it.
    void WalkFirstVolume(HFSPlusVolumeCandidate* candidate);
    // The candidate's volume opened again once the device answers (not once the device has been silent).
    void OpenAgainOnceAnswered(HFSPlusVolumeCandidate* candidate);
    // A held open made again, the volume then kept or left as any open's, and walked when it is the first.
    void SettleHeldOpen(HFSPlusVolumeCandidate* candidate);
    bool Qualifies(const HFSPlusVolumeCandidate& c, const HFSPlusCatalogRecord& record, int64_t sector) const;
    void AddRecordNode(HFSPlusVolumeCandidate* candidate, CHFSPlusVolume* volume, int64_t sector,
                       const HFSPlusCatalogKey& key, const HFSPlusCatalogRecord& data);
    void PlacePendingRecords();

    // A catalog record no candidate covered when it was met: its sector and key + data bytes.
    struct PendingRecord {
        int64_t sector;
        std::vector<uint8_t> bytes;
    };
    std::vector<PendingRecord> m_pending;
    // A volume header whose placement waits for the device (its catalog's header node did not answer),
    // and whether the first candidate, still without a header, waits for it.
    struct HeldHeader {
        int64_t sector;
        uint32_t sliceOffset;
        HFSPlusVolumeHeader header;
        bool first;
    };
    std::vector<HeldHeader> m_heldHeaders;
    // Sectors of catalog leaves met at a block's end whose rest, read from the device, gave no answer.
    std::vector<int64_t> m_heldLeaves;
    bool m_firstHeld = false;
    // False for the last look at held headers: the catalog is then taken as not there, unasked.
    bool m_askCatalog = true;
    // Whether a read of a catalog's header node for the header being placed went unanswered.
    bool m_catalogUnanswered = false;
    // Catalog leaves with records (or an offset table) that could not be read, and the first's sector.
    uint64_t m_damagedLeaves = 0;
    int64_t m_firstDamagedSector = 0;

    IStorageDevice* m_device = nullptr;
    CStorageDeviceWithCache* m_cache = nullptr;  // the device, when it is the deep scan's cache
    IDirectoryTreeBuilder* m_builder = nullptr;
    uint32_t m_blockSectors = 0;
    uint32_t m_sectorSize = 0;
    uint64_t m_sectorCount = 0;
    std::vector<std::unique_ptr<HFSPlusVolumeCandidate>> m_candidates;
    std::vector<uint8_t> m_block;
    std::vector<uint8_t> m_nodeBuffer;
    ResultCode m_lastError;
    IProgress* m_progress = nullptr;
    // When an open's reads were last given up on, whether the device stayed silent past the wait for
    // them, and whether the pass is over (an open is then made again at once).
    UnansweredHold m_lastHold;
    bool m_deviceSilent = false;
    bool m_passEnded = false;
};

// A new, empty controller; null only when memory runs out.
ICompleteFileSystemSearchController* CreateHFSPlusCompleteSearch();
