#pragma once
// RAR archives of format versions 1.5 to 4 (type 58). The tracker follows the block
// chain through the block buffer and ends the archive after its end-of-archive block;
// the owned FileRARAnalyser walks the chain on the device when the tracker gives up.

#include <cstdint>
#include <memory>
#include <span>

#include "raw/IRawFileAnalyser.h"

class FileRARAnalyser;

// One block header of a RAR 1.5-4 archive.
class RarBlockHeader {
public:
    static bool IsValid(std::span<const uint8_t> header);
    // The block's length (header and data); false when the header is not a block this
    // carver follows (the end-of-archive block included).
    static bool GetBlockSize(std::span<const uint8_t> header, uint64_t* size);
    // C4 3D 7B 00 40 07 00.
    static bool IsEndOfArchive(std::span<const uint8_t> header);
};

namespace RawSpeed {

class RARAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeRAR;

    class RARRawFileInfo;

    RARAnalyser();
    ~RARAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileRARAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileRARAnalyser> m_older;
};

}  // namespace RawSpeed

class FileRARAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 218103808;

    FileRARAnalyser() : IRawFileAnalyser(RawSpeed::RARAnalyser::kTypeId) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
