// An INDX block of exactly the input's length: header, fixups on a copy, entries, owner.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/NTFSIndexRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> block(data, size);
    NTFSIndexRecordHeader header;
    (void)ParseIndexRecordHeader(block, &header);
    (void)CheckIndexRecord(block);
    (void)CheckIndexRecordEntries(block);
    (void)GetIndexRecordOwner(block);
    std::vector<uint8_t> copy(data, data + size);
    if (ApplyIndexRecordFixups(copy)) (void)CheckIndexRecordEntries(copy);
    return 0;
}
