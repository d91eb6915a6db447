#pragma once
// Compressed disk images (type 113, DMG: a bzip2 first chunk and the 512-byte "koly"
// trailer) and installer packages (type 119, pkg: xar archives sized from their table
// of contents, inflated with zlib and read with TinyXML-2, or 7F 50 4B 47 packages that
// state their size).

#include <cstdint>
#include <memory>
#include <span>

#include "raw/IRawFileAnalyser.h"

class FileDMGAnalyser;

namespace Tolvik {

class DMGAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeDMG;

    class DMGRawFileInfo;

    DMGAnalyser();
    ~DMGAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileDMGAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileDMGAnalyser> m_older;
};

}  // namespace Tolvik

class FileDMGAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint64_t kWalkLimit = 2181038080ULL;

    FileDMGAnalyser() : IRawFileAnalyser(Tolvik::DMGAnalyser::kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
};

class FilePKGAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypePKG;
    static constexpr uint64_t kLimit = 10737418240ULL;
    static constexpr uint64_t kMaxToc = 3145728;

    FilePKGAnalyser() : IRawFileAnalyser(kTypeId) {}
    bool FindFileEnd(CRawFileInfo* info, IStorageDevice* device) override;
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;

    // The end of the heap named by a xar table of contents (the largest data offset +
    // length of any file); false when the text is no table of contents.
    static bool ReadHeapEnd(const char* toc, size_t length, uint64_t* heapEnd);
};
