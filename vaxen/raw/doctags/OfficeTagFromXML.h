#pragma once
// Reads the core properties of an Office Open XML package ("docProps/core.xml")
// straight out of the block the carving searcher is scanning: the member is inflated
// (at most 10240 bytes out, so a deflate bomb costs nothing) and five properties are
// read with TinyXML-2, which expands no entities declared by the document.
//
// One instance for the process owns the inflate buffer. The position of a member
// whose data was not yet complete in its block is kept by the caller (each ZIP
// tracker has its own), so one candidate's pending member never moves another's read.

#include <cstdint>
#include <span>

#include "raw/CRawFileInfo.h"
#include "raw/doctags/DocumentTags.h"

struct RawScanContext;

namespace Tolvik {

class OfficeTagFromXML final : public CRawFileInfo {
public:
    static constexpr uint32_t kBufferSize = 10241;
    static constexpr uint32_t kMaxMemberSize = 10239;

    // A member whose data ran past its block: its sector and the offset of its local
    // header there; sector 0 holds none.
    struct Pending {
        int64_t sector = 0;
        uint64_t offset = 0;
    };

    static OfficeTagFromXML& Instance();

    OfficeTagFromXML();
    ~OfficeTagFromXML() override;

    // The member whose 30-byte local header (saved) lies memberOffset bytes into the sector
    // being fed (context: its window). True: inflated and parsed, the fields found are in the
    // tags. False with *pendingFlag 1: the data ends past the block (the first such position is
    // held in pending); false with it 0: the member cannot be read.
    bool ReadCoreMember(int64_t sectorNumber, uint32_t sectorSize, uint64_t memberOffset,
                        const RawScanContext* context, const uint8_t savedHeader[30], DocumentTags* tags,
                        Pending* pending, uint32_t* pendingFlag);

    // Inflates (raw deflate; a stored member is copied) into the buffer, zero after the output.
    bool InflateMember(std::span<const uint8_t> data, uint16_t method, uint32_t uncompressedSize);
    // Reads the five properties from the buffer into the tags.
    void ParseCoreXml(DocumentTags* tags);

    const char* Buffer() const { return reinterpret_cast<const char*>(m_buffer); }

private:
    uint8_t* m_buffer;
    uint32_t m_bufferSize = kBufferSize;
};

}  // namespace Tolvik

// 2023-04-05T10:20:30Z -> "2023-04-05 10-20-30 ": from the second character on, letters
// become blanks and ':' becomes '-'.
std::string XmlDateToText(const std::string& text);
