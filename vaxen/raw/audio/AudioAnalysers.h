#pragma once
// Audio files sized from their headers or short chunk chains: AIFF, Sun/NeXT audio, Standard
// MIDI files, the RIFF forms (WAVE, AVI, animated cursors, CorelDRAW), media-library databases
// ("hdfm") and Sibelius scores.

#include <cstdint>
#include <memory>
#include <span>

#include "raw/CRawFileInfo.h"
#include "raw/IRawFileAnalyser.h"
#include "raw/ProofBudget.h"

// AIFF and AIFC ("FORM" ... "AIF"): the FORM length read on the device.
class CFileAIFAnalyzer final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeAIFF;
    CFileAIFAnalyzer() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

// Sun/NeXT audio (".snd"): data offset plus data length.
class FileAUAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeAU;
    FileAUAnalyser() : IRawFileAnalyser(kTypeId) {}
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

// The MIDI walk on the device: the "MTrk" chunk chain, rounded up to whole sectors.
class FileMIDAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeMID;
    static constexpr int64_t kWalkLimit = 0xD000000;
    FileMIDAnalyser() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

// RIFF forms typed by the form and first chunk; the RIFF length read on the device, held against
// the chunk chain (a movie's frame chunks included) that must reach it.
class FileRIFFAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeRIFF;
    static constexpr uint64_t kMaxChunkSteps = 1 << 20;  // chunk headers one walk reads at most
    FileRIFFAnalyser() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;

private:
    CProofBudget m_budget;  // a sound's samples read through, held to the bytes the scan has passed
};

// Media-library databases ("hdfm"): the big-endian length at 8.
class FileITLAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeITL;
    FileITLAnalyser() : IRawFileAnalyser(kTypeId) {}
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

namespace RawSpeed {

// Standard MIDI files ("MThd"): the track chain followed as the sectors go by.
class MIDAnalyser final : public IRawFileAnalyser {
public:
    class MIDRawFileInfo;
    MIDAnalyser();
    ~MIDAnalyser() override;
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    FileMIDAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileMIDAnalyser> m_older;
};

class MIDAnalyser::MIDRawFileInfo final : public CRawFileInfo {
public:
    MIDRawFileInfo() { typeId = kRawTypeMID, work0 = 14; }
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int64_t m_nextChunk = 14;
    int64_t m_limit = 10000000;
};

// Sibelius scores (0F "SIBELIUS"): end at the zero fill of a sector.
class SIBAnalyser final : public IRawFileAnalyser {
public:
    class SIBRawFileInfo;
    SIBAnalyser() : IRawFileAnalyser(kRawTypeSIB) {}
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

class SIBAnalyser::SIBRawFileInfo final : public CRawFileInfo {
public:
    SIBRawFileInfo() { typeId = kRawTypeSIB, work0 = 512, work1 = 0; }
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    uint32_t m_limit = 0xA00000;
};

}  // namespace RawSpeed

// The name stem of a file ended by a tracker: "%lld-%lld_" (start sector, sector fed).
void SetSectorRangeName(CRawFileInfo* info, int64_t sectorNumber, const char* tail = "_");
