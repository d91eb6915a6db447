#pragma once
// Compiled HTML help (type 14 CHM), WinHelp (32 HLP) and WordPerfect files (68 WPD,
// 69 WPG, 61 SHW) take their length from the header; Unix mailboxes (126 MBOX) are
// walked until a 512-byte unit before zero fill shows the end of the last message.

#include <cstdint>
#include <span>

#include "raw/IRawFileAnalyser.h"

class FileCHMAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeCHM;
    FileCHMAnalyser() : IRawFileAnalyser(kTypeId) {}
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

class FileHLPAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeHLP;
    FileHLPAnalyser() : IRawFileAnalyser(kTypeId) {}
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

class FileWPDAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeWPD;
    FileWPDAnalyser() : IRawFileAnalyser(kTypeId) {}
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

class FileMboxAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeMBOX;
    static constexpr uint64_t kWalkLimit = 218103808;
    FileMboxAnalyser() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};
