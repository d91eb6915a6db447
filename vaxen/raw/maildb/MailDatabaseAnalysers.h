/*
 * Declares analysers that find a file's length in three ways. DbxAnalyser and CMDBAnalyser create
 * a tracker that is fed sectors, and their own FindFileEnd just returns false. FileMDBAnalyser
 * walks the device and is reached through CMDBAnalyser, not through a registry row.
 * FileMNYAnalyser and FilePSTAnalyser set the size while matching the header.
 */
#pragma once
// Mail stores and desktop databases: Outlook Express folders (DBX), Jet and ACE databases (MDB,
// ACCDB), Money's MSISAM files (MNY) and personal folder files (PST).

#include <cstdint>
#include <memory>
#include <span>

#include "raw/CRawFileInfo.h"
#include "raw/IRawFileAnalyser.h"

namespace RawSpeed {

class DbxAnalyser final : public IRawFileAnalyser {
public:
    class DBXRawFileInfo;
    DbxAnalyser() : IRawFileAnalyser(kRawTypeDBX) {}
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

class DbxAnalyser::DBXRawFileInfo final : public CRawFileInfo {
public:
    DBXRawFileInfo() { typeId = kRawTypeDBX, work0 = 14; }
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int64_t m_limit = 500000000;
    // Set from the first sector fed and kept, because later sectors no longer show the signature.
    uint8_t m_signatureF7 = 0;
    uint8_t m_first = 1;
};

}  // namespace RawSpeed

// The Jet/ACE walk on the device: 4096-byte pages until one that is no page.
class FileMDBAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeMDB;
    FileMDBAnalyser() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

namespace RawSpeed {

class CMDBAnalyser final : public IRawFileAnalyser {
public:
    class CMDBRawFileInfo;
    CMDBAnalyser();
    ~CMDBAnalyser() override;
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    FileMDBAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    // Owned here, while candidates hold a plain pointer to it after EndTracking.
    std::unique_ptr<FileMDBAnalyser> m_older;
};

class CMDBAnalyser::CMDBRawFileInfo final : public CRawFileInfo {
public:
    // With work0 at 4096, FeedSector does not judge the header page, which has no page type.
    CMDBRawFileInfo() { typeId = kRawTypeMDB, work0 = 4096, work1 = 0; }
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int64_t m_limit = 2000000000;
    int32_t m_pageSize = 4096;
    // Counts empty pages in a row; a page of known type sets it back to 0.
    uint32_t m_emptyRun = 0;
    uint32_t m_unknown = 0;
    // Stays 1 while page types are checked, and drops to 0 when the second page has an unknown
    // type.
    uint32_t m_strict = 1;
};

}  // namespace RawSpeed

// A Jet page type: 1 to 9 followed by 01.
bool IsJetPageType(uint16_t value);

class FileMNYAnalyser final : public IRawFileAnalyser {
public:
    FileMNYAnalyser() : IRawFileAnalyser(kRawTypeMNY) {}
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

class FilePSTAnalyser final : public IRawFileAnalyser {
public:
    FilePSTAnalyser() : IRawFileAnalyser(kRawTypePST) {}
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
