#pragma once
// Compound documents (type 48 until the directory tells the kind: Word, Excel,
// PowerPoint, Visio, Publisher, WordPerfect Office, Project, Access projects, 3ds Max,
// Inventor, AAF and others; 41 MOF when nothing matches). The tracker watches for
// the FAT, DIFAT and directory sectors the header points to and for a summary-
// information property set; when it does not finish, the analyser's walk reads the
// header, the DIFAT chain, the last FAT sector and the directory from the device.

#include <cstdint>
#include <span>
#include <vector>

#include "raw/IRawFileAnalyser.h"

class CSectorWindowReader;

class FileOLEAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeOLE;
    static constexpr uint32_t kMofTypeId = 41;
    static constexpr uint32_t kFreeSect = 0xFFFFFFFF;
    static constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
    static constexpr uint32_t kFatSect = 0xFFFFFFFD;
    static constexpr uint32_t kMaxDifatSectors = 65536;  // a loop or a hostile chain ends here

    class OleRawFileInfo;

    FileOLEAnalyser() : IRawFileAnalyser(kTypeId) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    // The directory's tree and the streams whose content has a structure (a workbook's records, a
    // presentation's record tree, a summary's metafile thumbnail, the fixed first bytes of property
    // sets, macro projects and embedded objects) are followed through their FAT chains: a copy cut
    // short after its tables has old data there.
    void ProveExtent(CRawFileInfo* info, IStorageDevice* device) override;
    static constexpr uint32_t kMaxProofFatSectors = 8192;
    static constexpr uint32_t kMaxProofRecords = 1 << 20;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    // The kind by the names of the first directory entries (ordered rules, later ones win).
    static void ClassifyDirectory(std::span<const uint8_t> directory, CRawFileInfo* info);
    // True when one of the directory entries given is the summary-information stream.
    static bool NamesSummary(std::span<const uint8_t> directory);
    // 512 for version 3, 4096 for version 4 with sector shift 12.
    static uint32_t CompoundSectorBytes(std::span<const uint8_t> header);

    uint32_t GetUnitsPerSector() const { return m_n; }

    static constexpr uint64_t kMaxSummaryBytes = 4096;  // what the walk reads of a summary stream
    static constexpr uint64_t kMaxChainSteps = 4096;    // FAT steps to the summary's mini sector

private:
    // The first bytes of the summary-information stream the directory names, read for the walk;
    // false when there is none or it cannot be read.
    static bool ReadSummaryStream(CSectorWindowReader* reader, const uint8_t* header,
                                  std::span<const uint8_t> directory, std::vector<uint8_t>* stream);

    uint32_t m_n = 1;
};

// Office grouping of Word, Excel and PowerPoint files (23, 52, 71): the group is the name
// given and the stem gets it in front.
void SetOfficeGroup(CRawFileInfo* info, const std::string& name);
