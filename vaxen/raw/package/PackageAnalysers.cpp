/*
 * Finds where disk images and installer packages end. An image is first tracked sector by sector
 * in DMGRawFileInfo; when tracking ends without a decision, EndTracking hands the file to the
 * older analyser, whose FindFileEnd walks the device for the "koly" trailer. Packages are not
 * tracked here: FilePKGAnalyser::FindFileEnd takes a stated size or adds up header, compressed
 * table of contents and heap, with ReadHeapEnd supplying the heap's length from the XML.
 */
#include "raw/package/PackageAnalysers.h"

#include <tinyxml2.h>
#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/ByteOrder.h"
#include "raw/CSectorWindowReader.h"
#include "raw/RawCarvingRoutines.h"
#include "raw/RawScanContext.h"

namespace {

bool FindKoly(const uint8_t* p, size_t length)
{
    for (size_t i = 0; i + 4 <= length; ++i)
        if (std::memcmp(p + i, "koly", 4) == 0) return true;
    return false;
}

// Needs at least 8 bytes, as the start index would wrap below that; FeedSector turns away sectors
// under 16 bytes first.
bool LastEightZero(std::span<const uint8_t> s)
{
    for (size_t i = s.size() - 8; i < s.size(); ++i)
        if (s[i]) return false;
    return true;
}

}  // namespace

namespace Tolvik {

class DMGAnalyser::DMGRawFileInfo final : public CRawFileInfo {
public:
    static constexpr int64_t kLimit = 209715200;

    DMGRawFileInfo() { typeId = kTypeId; }
    bool IsIncremental() override { return true; }
    void EndTracking(std::span<const uint8_t>, int64_t) override
    {
        // The older analyser is lent, not handed over: DMGAnalyser owns it, so it must live as
        // long as this file may still be walked. When FeedSector has already set analyser to null,
        // the cast yields null and the file stays dropped.
        auto* owner = dynamic_cast<DMGAnalyser*>(analyser);
        analyser = owner ? owner->GetOlderAnalyser() : nullptr;
    }
    int FeedSector(std::span<const uint8_t> s, int64_t sectorNumber, RawScanContext* context) override
    {
        if (!context || sectorNumber < startSector || s.size() < 16) return 2;
        const int64_t rel = sectorNumber - startSector;
        const int64_t bytes = rel * static_cast<int64_t>(s.size());
        int64_t end = -1;
        if (bytes >= kLimit) {
            // No trailer within the largest image looked for: the key was a bzip2 stream's, not
            // an image's. Dropped, not carved to the limit.
            analyser = nullptr;
            return 1;
        }
        // The trailer ends in zero bytes, so a sector with other bytes at its end is passed over
        // without the search for the mark.
        if (LastEightZero(s)) {
            if (FindKoly(s.data(), s.size() - 8)) {
                end = (rel + 1) * static_cast<int64_t>(s.size());
            } else if (bytes >= 10241 && sectorNumber > context->windowFirstSector + 1 &&
                       context->sectorOffset >= s.size() / 2) {
                // The mark may lie in the sector before, with the trailer running on into this
                // one. The search covers the second half of that sector and the first half of this
                // one; the sectorOffset test keeps the pointer inside the window.
                const uint8_t* from = context->window.data() + context->sectorOffset - s.size() / 2;
                if (FindKoly(from, s.size())) end = (rel + 1) * static_cast<int64_t>(s.size());
            }
        }
        if (end < 0) return 2;
        char stem[64];
        std::snprintf(stem, sizeof(stem), "%" PRId64 "-%" PRId64 "_", startSector, sectorNumber);
        nameStem = stem;
        // The size is in whole sectors: with 512-byte sectors and rel 99 it is 51200.
        size = end;
        return 1;
    }
};

DMGAnalyser::DMGAnalyser() : IRawFileAnalyser(kTypeId), m_older(new FileDMGAnalyser()) {}

// Defined here, where FileDMGAnalyser is a complete type, as unique_ptr needs in order to delete
// it.
DMGAnalyser::~DMGAnalyser() = default;

int DMGAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    // These are the bzip2 signature with block size 1 and the mark of its first block, so ordinary
    // bzip2 streams match too; only the trailer tells an image apart.
    if (s.size() < 10 || std::memcmp(s.data(), "BZh11AY&SY", 10) != 0) return 0;
    info->typeId = kTypeId;
    return 1;
}

CRawFileInfo* DMGAnalyser::CreateRawFileInfo()
{
    return new DMGRawFileInfo();
}

}  // namespace Tolvik

int FileDMGAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    if (s.size() < 10 || std::memcmp(s.data(), "BZh11AY&SY", 10) != 0) return 0;
    info->typeId = Tolvik::DMGAnalyser::kTypeId;
    return 1;
}

bool FileDMGAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    // The walked device's own sector size, read on every walk.
    const uint64_t s = reader.GetSectorSize();
    uint64_t offset = 0;
    uint64_t size = 0;
    while (true) {
        const uint8_t* p = reader.GetData(offset);
        // The device ends, or the walk limit is passed, before a trailer: no image (a bzip2
        // stream starts with the same key), nothing is carved.
        if (!p || reader.Available(offset) < s) return false;
        if (LastEightZero({p, s})) {
            if (std::memcmp(p, "koly", 4) == 0) {
                size = offset + 512;
                break;
            }
            // A trailer that does not start on a sector boundary is looked for in the sector
            // before, once this one ends in zeros.
            if (offset >= 10241 && offset > s) {
                const uint8_t* before = reader.GetData(offset - s);
                bool found = false;
                for (uint64_t i = 0; before && i + 4 <= s; ++i) {
                    if (std::memcmp(before + i, "koly", 4) == 0) {
                        // The size is exact to the byte: with s 512, offset 20480 and the mark at
                        // i 100 it is 19968 + 100 + 512 = 20580.
                        size = offset - s + i + 512;
                        found = true;
                        break;
                    }
                }
                if (found) break;
            }
        }
        offset += s;
        if (offset > kWalkLimit) return false;
    }
    info->typeId = Tolvik::DMGAnalyser::kTypeId;
    info->size = ClampToDevice(static_cast<int64_t>(size), device, info->startSector);
    return true;
}

int FilePKGAnalyser::MatchHeader(std::span<const uint8_t> s, CRawFileInfo* info)
{
    static const uint8_t kPkg[4] = {0x7F, 'P', 'K', 'G'};
    if (s.size() < 4 || (std::memcmp(s.data(), "xar!", 4) != 0 && std::memcmp(s.data(), kPkg, 4) != 0))
        return 0;
    info->typeId = kTypeId;
    // FindFileEnd can return true without setting a size; the 0 then stands for none found.
    info->size = 0;
    return 1;
}

bool FilePKGAnalyser::ReadHeapEnd(const char* toc, size_t length, uint64_t* heapEnd)
{
    tinyxml2::XMLDocument document;
    if (document.Parse(toc, length) != tinyxml2::XML_SUCCESS) return false;
    const tinyxml2::XMLElement* xar = document.FirstChildElement();
    const tinyxml2::XMLElement* tocElement = xar ? xar->FirstChildElement("toc") : nullptr;
    if (!tocElement) return false;
    // Every file at every depth, without recursion: the largest data end is the heap's end.
    uint64_t end = 0;
    bool anyFile = false;
    std::vector<const tinyxml2::XMLElement*> pending = {tocElement};
    while (!pending.empty()) {
        const tinyxml2::XMLElement* element = pending.back();
        pending.pop_back();
        for (const tinyxml2::XMLElement* child = element->FirstChildElement(); child;
             child = child->NextSiblingElement()) {
            // Directories in a xar table are file elements that hold further file elements, so
            // following this one name reaches every depth.
            if (std::strcmp(child->Name(), "file") != 0) continue;
            anyFile = true;
            pending.push_back(child);
            const tinyxml2::XMLElement* data = child->FirstChildElement("data");
            if (!data) continue;
            const tinyxml2::XMLElement* offset = data->FirstChildElement("offset");
            const tinyxml2::XMLElement* size = data->FirstChildElement("length");
            const char* o = offset ? offset->GetText() : nullptr;
            const char* l = size ? size->GetText() : nullptr;
            const uint64_t a = o ? std::strtoull(o, nullptr, 10) : 0;
            const uint64_t b = l ? std::strtoull(l, nullptr, 10) : 0;
            // Bounding both numbers first keeps the sum from wrapping; strtoull gives its maximum
            // for an overlong number, which is refused as well. Files at 0 + 100 and 100 + 50 give
            // an end of 150, counted from the heap's start.
            if (a <= kLimit && b <= kLimit && a + b > end) end = a + b;
        }
    }
    *heapEnd = end;
    return anyFile;
}

bool FilePKGAnalyser::FindFileEnd(CRawFileInfo* info, IStorageDevice* device)
{
    if (!info || !device) return false;
    CSectorWindowReader reader;
    reader.Open(device, static_cast<uint64_t>(info->startSector));
    const uint8_t* head = reader.GetData(0);
    if (!head || reader.Available(0) < 32) return false;
    static const uint8_t kPkg[4] = {0x7F, 'P', 'K', 'G'};
    if (std::memcmp(head, kPkg, 4) == 0) {
        const uint16_t type = LoadBE16(head + 6);
        const uint64_t size = LoadBE64(head + 24);
        if (type == 1 || type == 2) {
            if (size > kLimit) return true;  // no size found
            info->size = ClampToDevice(static_cast<int64_t>(size), device, info->startSector);
            return true;
        }
    }
    const uint64_t headerSize = LoadBE16(head + 4);
    const uint64_t c = LoadBE64(head + 8);
    const uint64_t u = LoadBE64(head + 16);
    // The lengths come from the file itself, so they are bounded before they size the two buffers.
    // 28 bytes is the fixed part of a xar header.
    if (c == 0 || c > kMaxToc || u == 0 || u > kMaxToc || headerSize < 28 || headerSize > 4096) return false;
    // The compressed table of contents, read window by window.
    std::vector<uint8_t> packed(c);
    for (uint64_t done = 0; done < c;) {
        const uint8_t* p = reader.GetData(headerSize + done);
        if (!p) return false;
        const uint64_t n = std::min<uint64_t>(c - done, reader.Available(headerSize + done));
        // Without this an empty window would leave done unchanged and the loop would not end.
        if (n == 0) return false;
        std::memcpy(packed.data() + done, p, n);
        done += n;
    }
    std::vector<char> toc(u + 1, 0);
    uLongf length = static_cast<uLongf>(u);
    // The call fails when the table inflates to more than the u bytes stated; on success length
    // holds the true size, which may be smaller.
    if (uncompress(reinterpret_cast<Bytef*>(toc.data()), &length, packed.data(), static_cast<uLong>(c)) !=
        Z_OK)
        return false;
    uint64_t heapEnd = 0;
    if (!ReadHeapEnd(toc.data(), length, &heapEnd)) return false;
    uint64_t size = headerSize + c + heapEnd;
    // A heap end too large to believe is left out, and header and table alone are kept. Otherwise
    // 28 + 2000 + 50000 gives 52028.
    if (size > kLimit) size = headerSize + c;
    info->size = ClampToDevice(static_cast<int64_t>(size), device, info->startSector);
    return true;
}
