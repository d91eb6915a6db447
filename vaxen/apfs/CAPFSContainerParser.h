#pragma once
// Reader of an APFS container: turns the records of its volumes' file-system trees into APFSFileNode
// trees, also from the object maps of older checkpoints and from stray tree blocks, so that deleted
// files can be shown. No scan path creates it yet: a caller supplies an APFSParserHost that reads
// container blocks, answers whether to go on and receives finished nodes.
//
// Every structure is little-endian and read with explicit loads from a block buffer; every key and
// value position is checked against the block before it is read. Block sizes are powers of two
// from 4096 to 65536.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/ByteOrder.h"  // ParseResult

class APFSFileNode;
class CAPFSContainerParser;

class APFSParserHost {
public:
    virtual ~APFSParserHost() = default;
    virtual bool IsContinue() = 0;
    // A node that is ready; it stays the parser's (valid until the parser is destroyed).
    virtual void OnNode(APFSFileNode* node) = 0;
    // bytes of container block `block` (numbered from the container start) into buffer.
    virtual bool ReadBlock(CAPFSContainerParser* parser, uint64_t block, uint32_t bytes, uint8_t* buffer) = 0;
};

class CAPFSContainerParser {
public:
    static constexpr uint32_t kMaxBlockSize = 65536;

    CAPFSContainerParser(APFSParserHost* host, uint32_t volumeIndex, uint64_t containerStartSector);
    ~CAPFSContainerParser();
    CAPFSContainerParser(const CAPFSContainerParser&) = delete;
    CAPFSContainerParser& operator=(const CAPFSContainerParser&) = delete;

    void SetSectorSize(uint32_t sectorSize)
    {
        if (sectorSize >= 512) m_sectorSize = sectorSize;
    }
    // kError: the superblock read failed; kNotThisStructure: the superblock is not sane.
    ParseResult ParseContainer();
    ParseResult ParseVolume(uint64_t block);
    void ParseFsTreeNode(uint64_t block, const uint8_t* node);
    void ScanFsTreeBlock(uint64_t sector, uint64_t block, const uint8_t* node);
    // Links the nodes still waiting for their folder (to the folder of their parent's key nearest
    // to block), then decides the AppleDouble companions held back (see Offer): one whose data file
    // or folder is present beside it is excluded, every other one is handed to the host.
    void FlushPending(uint64_t block);
    void BorrowRuns(APFSFileNode* node);

    uint32_t GetBlockSize() const { return m_blockSize; }
    uint64_t GetBlockCount() const { return m_blockCount; }
    const std::string& GetVolumeLabel() const { return m_volumeLabel; }
    // Every node made so far (files and folders), in the order they were made.
    const std::vector<std::unique_ptr<APFSFileNode>>& Nodes() const { return m_owned; }

private:
    enum class Record { kExtent, kInode, kDirectory };
    struct RecordInfo {
        Record kind;
        uint64_t key;
        uint64_t parentKey;
        bool folder;
        const uint8_t* name;
        size_t nameLength;
        uint64_t created;  // inode: create time; directory record: date added
    };

    bool ReadBlock(uint64_t block, uint8_t* buffer);
    void SetLabel(const uint8_t* volumeSuperblock);
    void WalkVolumeObjectMap(uint64_t omapBlock);
    void HandleExtent(uint64_t block, const uint8_t* key, const uint8_t* value, uint16_t valueLength);
    void HandleInode(uint64_t block, const uint8_t* key, const uint8_t* value, uint16_t valueLength);
    void HandleDirectory(uint64_t block, const uint8_t* key, uint16_t keyLength, const uint8_t* value,
                         uint16_t valueLength);
    APFSFileNode* ChooseNode(const RecordInfo& record, uint64_t block);
    APFSFileNode* MakeNode(const RecordInfo& record, uint64_t block);
    APFSFileNode* NearestFolder(uint64_t key, uint64_t block);
    void Link(APFSFileNode* node, uint64_t block);
    // Hands a ready node to the host, or keeps it waiting. An AppleDouble companion ("._name") is
    // held back until FlushPending, when its folder's other entries are known.
    void Offer(APFSFileNode* node);
    // The companion's data file or folder ("name" for "._name") is a present entry of its folder,
    // matched as the volume matches names.
    bool HasPresentDataEntry(const APFSFileNode* companion) const;
    bool IsSane(const uint8_t* header) const;

    APFSParserHost* m_host;
    uint32_t m_blockSize = 4096;
    uint32_t m_sectorSize = 512;
    uint32_t m_volumeIndex;
    std::vector<uint8_t> m_buffer;
    uint64_t m_startSector;
    uint64_t m_startBlock = 0;
    uint64_t m_blockCount = 0;
    uint64_t m_lengthSectors = 0;
    std::string m_volumeLabel;
    bool m_olderCheckpoint = false;
    uint8_t m_uuid[16] = {};
    std::multimap<uint64_t, APFSFileNode*> m_files;
    std::multimap<uint64_t, APFSFileNode*> m_folders;
    std::set<APFSFileNode*> m_pending;
    std::set<APFSFileNode*> m_companions;
    // The volume matches names without regard to case (its incompatible-features flag).
    bool m_caseInsensitive = false;
    std::set<uint64_t> m_parsed;
    std::vector<std::unique_ptr<APFSFileNode>> m_owned;
    uint64_t m_uniqueId = 0;
};
