// Mapping pairs: the check, the decoder (also on pairs no check passed), the encoder round trip,
// the run-list forms and the compression pieces of the result.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ntfs/CCompressFileReader.h"
#include "ntfs/NTFSDataRuns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::span<const uint8_t> pairs(data, size);
    const bool checked = CheckNTFSDataRuns(pairs);
    NTFSRunEntryList runs;
    (void)DecodeNTFSDataRuns(pairs, &runs);
    (void)NTFSRunEntryTotal(runs);
    (void)NTFSRunEntryVcnToLcn(runs, 12345);
    (void)NTFSRunEntryLcnToVcn(runs, 12345);
    SortNTFSRunEntriesByVcn(&runs);
    CNoneResidentNTFSDataRunList list;
    list.Parse(pairs);
    auto encoded = EncodeNTFSRunListRecord(&list);
    if (encoded) {
        IDataRunList* back = DecodeNTFSRunListRecord(encoded.get());
        if (back) {
            if (checked && back->GetListType() != list.GetListType()) __builtin_trap();
            back->Release();
        }
    }
    (void)BuildCompressionPieces(&list, 4096);
    return 0;
}
