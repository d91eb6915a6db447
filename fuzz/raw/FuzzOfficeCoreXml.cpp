// The Office core-properties reader: the input's first byte picks stored or deflated data, the
// rest is the member's data, inflated (at most 10240 bytes) and read with TinyXML-2; then the
// same bytes as a block holding a local header, read in place through ReadCoreMember.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "raw/RawScanContext.h"
#include "raw/doctags/OfficeTagFromXML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 65536) return 0;
    Tolvik::OfficeTagFromXML& reader = Tolvik::OfficeTagFromXML::Instance();
    const std::span<const uint8_t> body(data + 1, size - 1);
    DocumentTags tags;
    if (reader.InflateMember(body, (data[0] & 1) ? 8 : 0,
                             static_cast<uint32_t>(std::min<size_t>(body.size() * 4, 10240))))
        reader.ParseCoreXml(&tags);

    if (body.size() >= 30) {
        RawScanContext context;
        context.window = body;
        context.sectorOffset = 0;
        Tolvik::OfficeTagFromXML::Pending pending;
        uint32_t flag = 0;
        reader.ReadCoreMember(1, 512, 0, &context, body.data(), &tags, &pending, &flag);
        reader.ReadCoreMember(3, 512, 0, &context, body.data(), &tags, &pending, &flag);
    }
    return 0;
}
