#pragma once
// Video and multimedia containers that are streams of packets, tags or objects: MPEG program
// streams, MPEG-2 transport streams (188- and timecoded 192-byte packets), ASF (typed WMA or
// WMV by their streams), Flash video, Flash movies and Matroska.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "raw/CRawFileInfo.h"
#include "raw/IRawFileAnalyser.h"

// One transport stream is followed at a time; its packet size (188 or 192).
extern uint8_t M2tsStreamActive;
extern int32_t M2tsPacketSize;

// ---- MPEG program stream ----------------------------------------------------------------------

// The result of one packet step at an offset of a program stream.
struct MpgStep {
    // kEnd: the program end code; the stream ends after its four bytes (next).
    enum Kind { kPacket, kZero, kNoPacket, kNoStartAfterSystemHeader, kNeedBytes, kEnd } kind = kNoPacket;
    uint64_t next = 0;    // the offset of the next packet
    uint16_t length = 0;  // the packet's length field
};
// Reads n bytes at a file offset; null when they are not readable (yet).
using MpgBytes = std::function<const uint8_t*(uint64_t offset, size_t n)>;
MpgStep MpgPacketStep(const MpgBytes& bytes, uint64_t offset, uint64_t packHeaderLength);
// 14 for an MPEG-2 pack header (by the clock bytes 4 to 7), else 12.
uint64_t MpgPackHeaderLength(const uint8_t* sector);

class FileMPGAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeMPG;
    static constexpr uint64_t kWalkLimit = 0x82000000;
    FileMPGAnalyser() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

namespace Tolvik {

class MPGAnalyser final : public IRawFileAnalyser {
public:
    class MPGRawFileInfo;
    MPGAnalyser();
    ~MPGAnalyser() override;
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    FileMPGAnalyser* GetOlderAnalyser() const { return m_older.get(); }
    // Matches closer than 21 sectors to the last accepted one are refused.
    bool AcceptStart(int64_t sector);

private:
    std::unique_ptr<FileMPGAnalyser> m_older;
    uint64_t m_lastMatch = 0;
    bool m_matched = false;
};

class MPGAnalyser::MPGRawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kSizeCap = 209715200;
    MPGRawFileInfo() { typeId = kRawTypeMPG; }
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int End(int64_t sectorNumber, int64_t rel, int64_t sectorSize, uint64_t add);
    uint64_t m_next = 0;
    uint64_t m_zeroLimit = 100;
    uint16_t m_lastLength = 0;
    uint64_t m_lastEnd = 0;  // just past the last whole packet
    uint64_t m_packHeaderLength = 12;
    uint64_t m_zeroRun = 0;
    uint32_t m_resyncs = 0;
    uint64_t m_fedEnd = 0;
};

}  // namespace Tolvik

// ---- MPEG-2 transport stream ----------------------------------------------------------------

namespace BruteForce {

class CM2TSAnalyser final : public IRawFileAnalyser {
public:
    class CM2TSFileInfo;
    CM2TSAnalyser() = default;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

class CM2TSAnalyser::CM2TSFileInfo final : public CRawFileInfo {
public:
    static constexpr int64_t kCap = 10000000000LL;
    explicit CM2TSFileInfo(int32_t packetSize) : m_packetSize(packetSize) { typeId = kRawTypeM2TS; }
    ~CM2TSFileInfo() override;
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    void Release();
    int32_t m_offset = 0;  // the next packet's offset from this sector's start (may be negative)
    uint32_t m_group = 0;
    int64_t m_total = 0;
    bool m_owner = true;
    int32_t m_packetSize = 188;
};

// ---- ASF --------------------------------------------------------------------------------------

class CAsfAnalyser final : public IRawFileAnalyser {
public:
    CAsfAnalyser() = default;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
};

class CAsfRawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kCap = 0x1964000000ULL;
    bool IsIncremental() override { return true; }
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int End(uint64_t offset);
    uint64_t m_fed = 0;
    uint64_t m_nextTop = 0;
    uint64_t m_headerEnd = 0;
    uint64_t m_nextSub = 30;
    uint32_t m_audioOrVideo = 0;
    uint32_t m_video = 0;
    uint32_t m_other = 0;
};

}  // namespace BruteForce

// ---- Flash video, Flash movies, Matroska ----------------------------------------------------

class FileFLVAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeFLV;
    static constexpr uint64_t kWalkLimit = 0x82000000;
    FileFLVAnalyser() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

namespace Tolvik {

class FLVAnalyser final : public IRawFileAnalyser {
public:
    class FLVRawFileInfo;
    FLVAnalyser();
    ~FLVAnalyser() override;
    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;
    FileFLVAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileFLVAnalyser> m_older;
};

class FLVAnalyser::FLVRawFileInfo final : public CRawFileInfo {
public:
    static constexpr uint64_t kSizeCap = 209715200;
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t> sector, int64_t sectorNumber) override;
    int FeedSector(std::span<const uint8_t> sector, int64_t sectorNumber, RawScanContext* context) override;

private:
    int End(int64_t sectorNumber, int64_t rel, int64_t sectorSize);
    uint64_t m_next = 0;
    uint64_t m_expected = 0;
    uint64_t m_lastData = 1;
    uint64_t m_confirmed = 0;  // just past the last previous-tag size that closed a tag of the file
    uint64_t m_fedEnd = 0;
};

}  // namespace Tolvik

// Flash movies: "FWS" (length at 4) and "CWS" (version 6 on; length at 4 + 8).
class FileSWFAnalyser final : public IRawFileAnalyser {
public:
    FileSWFAnalyser() : IRawFileAnalyser(kRawTypeSWF) {}
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

// Matroska: the EBML header and the Segment that follows it within 512 bytes.
class FileMKVAnalyser final : public IRawFileAnalyser {
public:
    FileMKVAnalyser() : IRawFileAnalyser(kRawTypeMKV) {}
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

// The tag reading of both FLV walks: 1 stops the walk, 0 goes on (8 bytes at p).
int FlvReadTag(const uint8_t* p, uint64_t lastData, uint64_t* previous, uint32_t* type, uint64_t* data);
