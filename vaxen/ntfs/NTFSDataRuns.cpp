/*
 * Translates between NTFS mapping pairs, flat lists of run entries and the run-list objects the
 * rest of the program walks. Raw attribute bytes pass a strict header walk before they are
 * decoded; the decoder itself accepts wider fields and turns relative offsets into absolute
 * cluster numbers, while VCNs are the running sum of the lengths. In the other direction a run
 * list is encoded back into pairs and kept as a small record, from which a list of the same kind
 * can be rebuilt. Encoder and decoder must agree on one rule: a sparse run leaves the base for the
 * next offset unchanged.
 */
#include "ntfs/NTFSDataRuns.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "ntfs/NTFSAttributes.h"

namespace {

// Finds the fewest bytes that hold v in two's complement: 127 and -128 take 1, 128 takes 2. The
// loop stops at 7 because the limit for 8 bytes would not fit int64_t, and 8 bytes hold any value.
int SignedFieldSize(int64_t v)
{
    for (int n = 1; n < 8; ++n) {
        const int64_t limit = int64_t{1} << (8 * n - 1);
        if (v >= -limit && v < limit) return n;
    }
    return 8;
}

// Writes the low n bytes, lowest first. A negative offset cast to uint64_t keeps its two's
// complement bytes, so the same loop serves lengths and offsets.
void PutField(std::vector<uint8_t>* out, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// Hops from header to header without reading the fields. A lone 0 passes as a list without runs,
// while no bytes at all fail.
bool CheckNTFSDataRuns(std::span<const uint8_t> pairs)
{
    if (pairs.empty()) return false;
    size_t p = 0;
    if (pairs[0] == 0) return true;
    for (;;) {
        const uint8_t h = pairs[p];
        if (h >= 0x80) return false;
        const size_t o = h >> 4, l = h & 0x0F;
        if (o > 4 || l > 4) return false;
        p += 1 + o + l;
        // Keeps p inside the bytes for the next header read; running out before a 0 header is a
        // failure. Header 0x21, for instance, moves p by 1 + 2 + 1 = 4.
        if (p >= pairs.size()) return false;
        if (pairs[p] == 0) return true;
    }
}

ParseResult DecodeNTFSDataRuns(std::span<const uint8_t> pairs, NTFSRunEntryList* list)
{
    if (!list) return ParseResult::kError;
    size_t p = 0;
    uint64_t vcn = 0;
    int64_t base = 0;
    while (p < pairs.size()) {
        const uint8_t h = pairs[p];
        if (h == 0) return ParseResult::kValid;
        const size_t l = h & 0x0F, o = h >> 4;
        // The whole pair must lie inside the bytes before its fields are read below.
        if (l > 8 || o > 8 || p + 1 + l + o > pairs.size()) return ParseResult::kError;
        uint64_t length = 0;
        for (size_t i = 0; i < l; ++i) length |= uint64_t{pairs[p + 1 + i]} << (8 * i);
        uint64_t raw = 0;
        for (size_t i = 0; i < o; ++i) raw |= uint64_t{pairs[p + 1 + l + i]} << (8 * i);
        int64_t offset = 0;
        if (o > 0 && o < 8) {
            const uint64_t sign = uint64_t{1} << (8 * o - 1);
            // Sign extension from o bytes: for o = 1 and raw 0xF0, the xor with 0x80 gives 0x70,
            // and subtracting 0x80 gives -16. Eight bytes already fill the type and need none of
            // this.
            offset = static_cast<int64_t>((raw ^ sign) - sign);
        } else if (o == 8) {
            offset = static_cast<int64_t>(raw);
        }
        NTFSRunEntry entry;
        if (o > 0) {
            // base is the absolute cluster of the last run that had an offset: offsets 100 and
            // then -16 give clusters 100 and 84.
            if (__builtin_add_overflow(base, offset, &base)) return ParseResult::kError;
            // A cluster number below zero names no cluster: the runs are damaged from here on.
            // (Kept as a hole, it would read as zeros and pass for the file's own sparse range.)
            if (base < 0) return ParseResult::kError;
            entry.lcn = base;
        } else {
            entry.lcn = -1;
        }
        entry.vcn = vcn;
        entry.length = length;
        // Advanced before the entry is stored, so a run whose end would wrap never enters the
        // list.
        if (!CheckedAdd(vcn, length, &vcn)) return ParseResult::kError;
        list->push_back(entry);
        p += 1 + l + o;
    }
    return ParseResult::kValid;
}

bool AppendNTFSDataRunsAt(NTFSRunEntryList* list, std::span<const uint8_t> pairs, uint64_t startVcn)
{
    if (!list) return false;
    if (pairs.empty()) return true;  // nothing recorded, nothing damaged
    if (!CheckNTFSDataRuns(pairs)) return false;
    // Decoded in place: the entries up to the first whose VCN would wrap stay.
    const size_t first = list->size();
    const bool whole = DecodeNTFSDataRuns(pairs, list) == ParseResult::kValid;
    // Only the entries added by this call are shifted; those already in the list carry their own
    // extent's starting VCN.
    for (size_t i = first; i < list->size(); ++i) {
        if (!CheckedAdd((*list)[i].vcn, startVcn, &(*list)[i].vcn)) {
            list->resize(i);
            return false;
        }
    }
    return whole;
}

uint64_t SumNTFSDataRunLengths(std::span<const uint8_t> pairs)
{
    NTFSRunEntryList list;
    DecodeNTFSDataRuns(pairs, &list);
    return NTFSRunEntryTotal(list);
}

int64_t NTFSRunEntryVcnToLcn(const NTFSRunEntryList& list, uint64_t vcn)
{
    for (const NTFSRunEntry& e : list) {
        // Subtracting after the first comparison avoids computing e.vcn + e.length, which could
        // wrap. With vcn 10, length 5 and lcn 100, VCN 12 maps to 102. A hole and a VCN outside
        // the list both answer -1.
        if (vcn >= e.vcn && vcn - e.vcn < e.length) {
            if (e.lcn < 0) return -1;
            int64_t lcn = 0;
            if (__builtin_add_overflow(e.lcn, static_cast<int64_t>(vcn - e.vcn), &lcn)) return -1;
            return lcn;
        }
    }
    return -1;
}

int64_t NTFSRunEntryLcnToVcn(const NTFSRunEntryList& list, int64_t lcn)
{
    for (const NTFSRunEntry& e : list) {
        // Sparse entries have no place on the volume, so no cluster can map back to them.
        if (e.lcn < 0 || lcn < e.lcn) continue;
        const uint64_t into = static_cast<uint64_t>(lcn - e.lcn);
        if (into < e.length) {
            uint64_t vcn = 0;
            if (!CheckedAdd(e.vcn, into, &vcn) || vcn > INT64_MAX) return -1;
            return static_cast<int64_t>(vcn);
        }
    }
    return -1;
}

uint64_t NTFSRunEntryTotal(const NTFSRunEntryList& list)
{
    uint64_t total = 0;
    for (const NTFSRunEntry& e : list) {
        if (!CheckedAdd(total, e.length, &total)) return UINT64_MAX;
    }
    return total;
}

void CopyNTFSRunEntries(const NTFSRunEntryList& from, NTFSRunEntryList* to)
{
    if (to) to->insert(to->end(), from.begin(), from.end());
}

// Entries with equal VCNs keep their order on both paths: the strict comparison lets is_sorted
// accept equals, and the sort is stable.
void SortNTFSRunEntriesByVcn(NTFSRunEntryList* list)
{
    // Nearly every list comes in order (one extent, or extents in their record order).
    if (!list || std::is_sorted(list->begin(), list->end(),
                                [](const NTFSRunEntry& a, const NTFSRunEntry& b) { return a.vcn < b.vcn; }))
        return;
    std::stable_sort(list->begin(), list->end(),
                     [](const NTFSRunEntry& a, const NTFSRunEntry& b) { return a.vcn < b.vcn; });
}

// Copies the runs but not the position of a walk in progress. Null when memory runs out.
IDataRunList* CNoneResidentNTFSDataRunList::Clone()
{
    auto* copy = new (std::nothrow) CNoneResidentNTFSDataRunList();
    if (copy) copy->m_runs = m_runs;
    return copy;
}

bool CNoneResidentNTFSDataRunList::Parse(std::span<const uint8_t> pairs)
{
    NTFSRunEntryList entries;
    DecodeNTFSDataRuns(pairs, &entries);
    m_runs.reserve(m_runs.size() + entries.size());
    // The VCN is dropped: in a DataRun list a run's place follows from the lengths before it.
    for (const NTFSRunEntry& e : entries) m_runs.push_back(DataRun{e.lcn, e.length});
    return true;
}

const uint8_t* CResidentNTFSDataRunList::GetResidentData()
{
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(m_valueOffset));
}

IDataRunList* CResidentNTFSDataRunList::Clone()
{
    auto* copy = new (std::nothrow) CResidentNTFSDataRunList();
    if (copy) {
        copy->m_runs = m_runs;
        copy->m_valueOffset = m_valueOffset;
    }
    return copy;
}

void CResidentNTFSDataRunList::SetRun(int64_t start, uint64_t length, uint32_t valueOffset)
{
    m_runs.clear();
    m_runs.push_back(DataRun{start, length});
    m_valueOffset = static_cast<uint16_t>(valueOffset);
    // The old cursor referred to runs that were just cleared.
    m_cursor = kAtEnd;
}

// Walks with the list's own GetFirstRun and GetNextRun, so it disturbs a walk the caller has under
// way on the same list. Fields may be up to 8 bytes wide, more than CheckNTFSDataRuns accepts; the
// output is meant for DecodeNTFSDataRuns.
std::vector<uint8_t> EncodeNTFSDataRuns(IDataRunList* list)
{
    std::vector<uint8_t> out;
    if (!list) return out;
    out.reserve(128);
    int64_t prev = 0;
    bool any = false;
    for (const DataRun* run = list->GetFirstRun(); run; run = list->GetNextRun()) {
        any = true;
        const int64_t length = static_cast<int64_t>(run->length);
        // A length above INT64_MAX would turn negative in the cast and be measured too short, so
        // it takes all 8 bytes.
        const int l = run->length > INT64_MAX ? 8 : SignedFieldSize(length);
        if (run->start < 0) {
            out.push_back(static_cast<uint8_t>(l));
            PutField(&out, run->length, l);
            // prev stays as it is, matching the decoder, which leaves its base alone for a pair
            // without offset.
            continue;
        }
        const int64_t delta =
            static_cast<int64_t>(static_cast<uint64_t>(run->start) - static_cast<uint64_t>(prev));
        const int o = SignedFieldSize(delta);
        prev = run->start;
        // Both sizes are at least 1, even for a zero length or delta, so this header can be taken
        // neither for the terminator nor for a sparse run. Length 5 and delta 300 give 21 05 2C
        // 01.
        out.push_back(static_cast<uint8_t>(o * 16 + l));
        PutField(&out, run->length, l);
        PutField(&out, static_cast<uint64_t>(delta), o);
    }
    if (!any) return {};
    out.push_back(0);
    return out;
}

std::unique_ptr<NTFSEncodedRunList> EncodeNTFSRunListRecord(IDataRunList* list)
{
    std::vector<uint8_t> pairs = EncodeNTFSDataRuns(list);
    // Also covers a null list, for which the encoder returns nothing, so list can be used below.
    if (pairs.empty()) return nullptr;
    auto record = std::make_unique<NTFSEncodedRunList>();
    if (list->GetListType() == kDataRunListNTFSResident) {
        // Every resident kind answers the offset through GetResidentData.
        record->residentValueOffset =
            static_cast<uint16_t>(reinterpret_cast<uintptr_t>(list->GetResidentData()));
    }
    record->pairs = std::move(pairs);
    // Kept for as long as the file's node lives: no room beyond the pairs (the encoder reserves 128).
    record->pairs.shrink_to_fit();
    return record;
}

size_t NTFSEncodedRunLength(const NTFSEncodedRunList* record)
{
    return record ? record->pairs.size() : 0;
}

IDataRunList* DecodeNTFSRunListRecord(const NTFSEncodedRunList* record)
{
    if (!record || record->pairs.empty()) return nullptr;
    // The offset doubles as the mark of the kind: anything but 0 rebuilds a resident list, from
    // the first run alone.
    if (record->residentValueOffset != 0) {
        NTFSRunEntryList scratch;
        DecodeNTFSDataRuns(record->pairs, &scratch);
        if (scratch.empty()) return nullptr;
        auto* list = new (std::nothrow) CResidentNTFSDataRunList();
        if (list) list->SetRun(scratch.front().lcn, scratch.front().length, record->residentValueOffset);
        return list;
    }
    auto* list = new (std::nothrow) CNoneResidentNTFSDataRunList();
    if (list) list->Parse(record->pairs);
    return list;
}

bool DecodeAttributeDataRuns(std::span<const uint8_t> attribute, NTFSRunEntryList* list)
{
    const std::span<const uint8_t> pairs = MappingPairs(attribute);
    // Checked first, so list is left untouched when the answer is false.
    if (!CheckNTFSDataRuns(pairs)) return false;
    DecodeNTFSDataRuns(pairs, list);
    return true;
}

int64_t GetAttributeTotalClusters(std::span<const uint8_t> attribute)
{
    const std::span<const uint8_t> pairs = MappingPairs(attribute);
    if (!CheckNTFSDataRuns(pairs)) return -1;
    const uint64_t total = SumNTFSDataRunLengths(pairs);
    // The sum saturates at UINT64_MAX, so an overflowing total also ends up as -1.
    return total > INT64_MAX ? -1 : static_cast<int64_t>(total);
}

uint32_t EstimateSectorsPerCluster(std::span<const uint8_t> attribute, uint32_t sectorSize)
{
    NTFSAttributeHeader h;
    if (ParseAttributeHeader(attribute, &h) != ParseResult::kValid || h.IsResident()) return 0;
    const int64_t initialized = static_cast<int64_t>(h.initializedSize);
    if (initialized < 1) return 0;
    const int64_t clusters = static_cast<int32_t>(GetAttributeTotalClusters(attribute));
    if (clusters < 1) return 0;
    const uint32_t s = (sectorSize == 0 || sectorSize % 512 != 0) ? 512 : sectorSize;
    // Bytes per cluster in sectors: 1,000,000 bytes over 250 clusters is 4000, over 512 is 7.8,
    // rounded up to 8. The last cluster is rarely full, which pulls the quotient down; the next
    // power of two makes up for it.
    const double x = std::ceil(static_cast<double>(initialized) / static_cast<double>(clusters) / s);
    if (x > 128) return 0;
    for (uint32_t spc = 1; spc <= 128; spc *= 2) {
        if (spc >= x) return x == 0 ? 0 : spc;
    }
    return 0;
}
