#pragma once
// ZIP archives and the documents that are ZIP archives inside (type 72 ZIP, 118 IPA,
// 73-75 DOCX/XLSX/PPTX, 110-112 iWork, 114 EPUB, 120 OLM, 123-125 OpenDocument, 145
// TAX, 13 CDR). The tracker walks the archive's records while they lie in the block
// being scanned and reads an Office package's core properties on the way; when it
// gives up, the analyser's own walk follows the records on the device.

#include <cstdint>
#include <span>
#include <string>

#include "raw/IRawFileAnalyser.h"

class FileZIPAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeZIP;
    static constexpr uint32_t kIpaTypeId = 118;
    static constexpr uint32_t kCdrTypeId = 13;
    static constexpr uint64_t kWalkLimit = 4362076160ULL;
    static constexpr uint64_t kZeroFillLimit = 209715200;
    static constexpr uint64_t kEndSearchLimit = 218103808;

    class ZIPRawFileInfo;

    FileZIPAnalyser() : IRawFileAnalyser(kTypeId) {}

    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    // The first member's name begins with an iOS application package's folder or file.
    static bool IsIpaArchive(std::span<const uint8_t> sector);

private:
    void NoteFirstMember(std::span<const uint8_t> record);
    // The offset past the end record searched from `offset`; *exact when that record points
    // back at its central directory.
    uint64_t FindZipEnd(IStorageDevice* device, int64_t startSector, uint64_t offset, bool* exact);

    bool m_office = false;
    bool m_cdr = false;
};
