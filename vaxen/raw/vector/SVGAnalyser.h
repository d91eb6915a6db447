#pragma once
// XML drawings and their relatives: SVG (type 91), GPX (130), property lists (131), Evernote
// exports (139) and citation styles (19). The header check types the sector from its XML
// prolog and first elements; the tracker ends an SVG, GPX or property list at the closing tag
// of its root element, other XML at a sector ending in zero fill that holds a closing tag. A
// tracker that gives up leaves the walk to the owned FileSVGAnalyser.

#include <cstdint>
#include <memory>

#include "raw/IRawFileAnalyser.h"

class FileSVGAnalyser;

namespace Tolvik {

class SVGAnalyser final : public IRawFileAnalyser {
public:
    static constexpr uint32_t kTypeId = kRawTypeSVG;
    static constexpr uint64_t kTrackLimit = 0xA00000;

    class SVGRawFileInfo;

    SVGAnalyser();
    ~SVGAnalyser() override;

    bool FindFileEnd(CRawFileInfo*, IStorageDevice*) override { return false; }
    int MatchHeader(std::span<const uint8_t> sector, CRawFileInfo* info) override;
    CRawFileInfo* CreateRawFileInfo() override;

    FileSVGAnalyser* GetOlderAnalyser() const { return m_older.get(); }

private:
    std::unique_ptr<FileSVGAnalyser> m_older;
};

// Whether one of the six "<svg" openings stands in the bytes.
bool HoldsSvgOpening(std::span<const uint8_t> bytes);
// Whether the bytes begin with the text, ASCII case ignored.
bool StartsWithAnyCase(std::span<const uint8_t> bytes, size_t at, const char* text);

}  // namespace Tolvik
