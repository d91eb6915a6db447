#include "raw/jpeg/JpegScanDecoder.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "base/ByteOrder.h"

namespace {

// Marker codes of the segments read here.
constexpr uint8_t kBaselineFrame = 0xC0;
constexpr uint8_t kExtendedFrame = 0xC1;
constexpr uint8_t kProgressiveFrame = 0xC2;
constexpr uint8_t kHuffmanTables = 0xC4;
constexpr uint8_t kArithmeticConditioning = 0xCC;
constexpr uint8_t kRestartInterval = 0xDD;
constexpr uint8_t kStartOfScan = 0xDA;

// In 8-bit pictures a DC difference takes at most 11 bits, an AC coefficient at most 10.
constexpr uint32_t kMaxDcCategory = 11;
constexpr uint32_t kMaxAcCategory = 10;
// A symbol is at most a 16-bit code and its extra bits: with this many bits buffered, it is whole.
constexpr uint32_t kBitsForASymbol = 16 + kMaxDcCategory;
// After the last unit of a scan or restart interval: the padding to a byte and a little more.
constexpr uint32_t kPaddingSlackBits = 32;

uint64_t CeilDiv(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// A symbol's step, as the lookup keeps it: the bits it takes (its code and extra bits); how far it
// moves along the block's 64 coefficients (past them all at an end of block, so that one sum tells
// both); whether no 8-bit picture holds it (then the bits are the code's alone); whether the fast
// walk may take it. Never 0.
constexpr uint32_t kStepBitsMask = 0x1F;
constexpr uint32_t kStepAdvanceShift = 5;
constexpr uint32_t kStepAdvanceMask = 0xFF;
constexpr uint32_t kEndOfBlockAdvance = 128;
constexpr uint32_t kStepInvalid = 1u << 13;
constexpr uint32_t kStepFast = 1u << 14;
constexpr uint32_t kStepKnown = 1u << 15;

uint32_t SymbolStep(bool dc, uint8_t symbol, uint32_t length)
{
    if (dc) {
        // The DC difference's category: that many extra bits; the AC coefficients come next.
        if (symbol > kMaxDcCategory) return kStepKnown | kStepInvalid | length;
        return kStepKnown | kStepFast | (1u << kStepAdvanceShift) | (length + symbol);
    }
    const uint32_t run = symbol >> 4;
    const uint32_t size = symbol & 15;
    if (size == 0 && run != 15)  // end of block
        return kStepKnown | kStepFast | (kEndOfBlockAdvance << kStepAdvanceShift) | length;
    if (size == 0) return kStepKnown | kStepFast | (16u << kStepAdvanceShift) | length;  // sixteen zeros
    if (size > kMaxAcCategory) return kStepKnown | kStepInvalid | length;
    return kStepKnown | kStepFast | ((run + 1) << kStepAdvanceShift) | (length + size);
}

// A group's entry, as the fast walk reads it: the bits the symbols take (their codes and extra
// bits), how far the symbols before an end of block move along the block, and whether an end of
// block closes the group. An entry of no symbols moves past the block, so that the one test that
// keeps a group inside the block sends it the single-symbol way.
constexpr uint32_t kGroupBitsMask = 0x1F;
constexpr uint32_t kGroupAdvanceShift = 5;
constexpr uint32_t kGroupAdvanceMask = 0xFF;
constexpr uint32_t kGroupEndOfBlock = 1u << 13;
constexpr uint16_t kNoGroup = 64u << kGroupAdvanceShift;
static_assert(JpegScanDecoder::kGroupBits <= 16, "a group's bits and advance fit its entry");

struct NoGroups {
    uint16_t entries[1u << JpegScanDecoder::kGroupBits];
    NoGroups()
    {
        for (uint16_t& e : entries) e = kNoGroup;
    }
};
const NoGroups kNoGroups;

// The bits of a progressive scan's data kept whole: read from a 64-bit buffer, zeros past the end
// (a read that reaches into them is past the data).
struct BitReader {
    BitReader(const uint8_t* data, size_t size) : p(data), end(data + size), total(8 * uint64_t{size}) {}
    const uint8_t* p;
    const uint8_t* end;
    uint64_t total;     // the data's bits
    uint64_t used = 0;  // bits read
    uint64_t buffer = 0;
    uint32_t count = 0;
    void Fill()
    {
        while (count <= 56) {
            const uint64_t byte = p < end ? *p++ : 0;
            buffer |= byte << (56 - count);
            count += 8;
        }
    }
    // The next 16 bits, not read.
    uint32_t Peek16()
    {
        if (count < 16) Fill();
        return static_cast<uint32_t>(buffer >> 48);
    }
    // Reads n bits (at most 32) and gives them.
    uint32_t Bits(uint32_t n)
    {
        if (n == 0) return 0;
        if (count < n) Fill();
        const auto v = static_cast<uint32_t>(buffer >> (64 - n));
        buffer <<= n;
        count -= n;
        used += n;
        return v;
    }
    uint32_t Bit() { return Bits(1); }
    void Skip(uint32_t n)
    {
        while (n > 0) {
            const uint32_t k = std::min<uint32_t>(n, 32);
            Bits(k);
            n -= k;
        }
    }
    bool Past() const { return used > total; }
    // Bits not read: the padding after the last unit, and whatever followed it.
    uint64_t Left() const { return Past() ? 0 : total - used; }
};

}  // namespace

// A progressive picture's scans, decoded one by one (see the header).
struct JpegScanDecoder::ProgressiveScans {
    // By component: its blocks across and down (those a scan of it alone codes); the row length
    // and rows of the units' grid of its blocks; by block of that grid, the coefficients (bit k:
    // the k-th in zigzag order) sent nonzero so far, made at its first AC scan.
    uint32_t across[4] = {};
    uint32_t down[4] = {};
    uint32_t rowBlocks[4] = {};
    uint32_t rows[4] = {};
    std::vector<uint64_t> nonzero[4];
    uint64_t unitsAcross = 0;
    uint64_t unitsDown = 0;
    // The scan: its components (indexes into the frame's) and their tables, its band and bits.
    uint8_t count = 0;
    uint8_t index[4] = {};
    uint8_t dc[4] = {};
    uint8_t ac[4] = {};
    uint8_t first = 0;
    uint8_t last = 0;
    uint8_t high = 0;
    uint8_t low = 0;
    uint64_t unitsInScan = 0;
    uint64_t unitsDone = 0;
    // The units all scans may take at most: a picture's encoder sends each block in a handful of
    // scans; hostile headers could ask for a scan of every block (an end-of-band run of thousands
    // of blocks in a few bits) over and over.
    uint64_t unitsLeft = 0;
    uint32_t endOfBlockRun = 0;
    uint8_t nextRestart = 0;
    std::vector<uint8_t> data;  // since the scan's header or its last restart marker
};

JpegScanDecoder::JpegScanDecoder(Walk walk, uint64_t groupsAfter) : m_groupsAfter(groupsAfter), m_walk(walk)
{
}

JpegScanDecoder::~JpegScanDecoder() = default;

namespace {

// The next symbol of a Huffman table; -1 past the data, -2 for bits that are no code of it.
int32_t NextSymbol(const uint16_t* shortCodes, const int32_t* maxCode, const int32_t* valueOffset,
                   const uint8_t* values, BitReader& bits)
{
    const uint32_t next = bits.Peek16();
    const uint32_t known = shortCodes[next >> 8];
    if (known != 0) {
        bits.Skip(known >> 8);
        return bits.Past() ? -1 : static_cast<int32_t>(known & 0xFF);
    }
    for (uint32_t length = 9; length <= 16; ++length) {
        const auto code = static_cast<int32_t>(next >> (16 - length));
        if (code <= maxCode[length]) {
            bits.Skip(length);
            if (bits.Past()) return -1;
            const int32_t at = valueOffset[length] + code;
            return at >= 0 && at < 256 ? values[at] : -2;
        }
    }
    return -2;
}

}  // namespace

void JpegScanDecoder::Segment(uint8_t code, std::span<const uint8_t> body)
{
    if (Decided()) return;
    if (m_phase != Phase::kHeader) {
        // A segment in the scan data is only met after EndOfScan; here it says the caller lost it.
        Broken();
        return;
    }
    switch (code) {
        case kBaselineFrame:
        case kExtendedFrame:
            ReadFrame(body);
            break;
        case kProgressiveFrame:
            ReadFrame(body);
            m_progressive = true;
            break;
        case kHuffmanTables:
            ReadTables(body);
            break;
        case kRestartInterval:
            if (body.size() < 2) {
                Unsupported();
                return;
            }
            m_restartInterval = LoadBE16(body.data());
            break;
        case kStartOfScan:
            ReadScanHeader(body);
            break;
        case kArithmeticConditioning:
            Unsupported();
            break;
        default:
            // Any other frame type: progressive, lossless, hierarchical or arithmetic-coded.
            if (code >= 0xC0 && code <= 0xCF) Unsupported();
            break;
    }
}

void JpegScanDecoder::ReadFrame(std::span<const uint8_t> body)
{
    // Sample precision, lines, samples per line, component count, then 3 bytes per component.
    if (m_frame || body.size() < 6) {
        Unsupported();
        return;
    }
    const uint8_t count = body[5];
    if (body[0] != 8 || count < 1 || count > 4 || body.size() < 6u + 3u * count) {
        Unsupported();
        return;
    }
    m_height = LoadBE16(&body[1]);
    m_width = LoadBE16(&body[3]);
    // A height of 0 is given later by a DNL segment, which this decoder does not follow.
    if (m_height == 0 || m_width == 0) {
        Unsupported();
        return;
    }
    m_componentCount = count;
    for (uint8_t i = 0; i < count; ++i) {
        const uint8_t* c = &body[6 + 3 * i];
        Component& component = m_components[i];
        component.id = c[0];
        component.h = c[1] >> 4;
        component.v = c[1] & 15;
        if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4) {
            Unsupported();
            return;
        }
        m_hMax = component.h > m_hMax ? component.h : m_hMax;
        m_vMax = component.v > m_vMax ? component.v : m_vMax;
    }
    m_frame = true;
}

void JpegScanDecoder::ReadTables(std::span<const uint8_t> body)
{
    size_t p = 0;
    while (p < body.size()) {
        // Class and destination, 16 counts of codes by length, then the symbols.
        if (body.size() - p < 17) {
            Unsupported();
            return;
        }
        const uint8_t tableClass = body[p] >> 4;
        const uint8_t destination = body[p] & 15;
        if (tableClass > 1 || destination > 3) {
            Unsupported();
            return;
        }
        const uint8_t* counts = &body[p + 1];
        uint32_t total = 0;
        for (int i = 0; i < 16; ++i) total += counts[i];
        if (total > 256 || body.size() - p - 17 < total) {
            Unsupported();
            return;
        }
        // Each table is made when a picture defines it: most define four of the eight.
        std::unique_ptr<HuffmanTable>& slot = tableClass == 0 ? m_dc[destination] : m_ac[destination];
        slot = std::make_unique<HuffmanTable>();
        HuffmanTable& t = *slot;
        if (tableClass == 1) m_groups[destination].reset();
        t.dc = tableClass == 0;
        for (uint32_t i = 0; i < total; ++i) t.values[i] = body[p + 17 + i];
        // Canonical codes: each length's codes follow the last one of the length before, doubled.
        uint32_t code = 0;
        uint32_t k = 0;
        for (uint32_t length = 1; length <= 16; ++length) {
            const uint32_t n = counts[length - 1];
            t.valueOffset[length] = static_cast<int32_t>(k) - static_cast<int32_t>(code);
            for (uint32_t i = 0; i < n; ++i, ++code, ++k) {
                if (length <= 8) {
                    const uint32_t first = code << (8 - length);
                    for (uint32_t f = first; f < first + (1u << (8 - length)) && f < 256; ++f)
                        t.shortCodes[f] = static_cast<uint16_t>(length << 8 | t.values[k]);
                }
                if (length > kLookupBits) continue;
                const uint32_t step = SymbolStep(t.dc, t.values[k], length);
                const uint32_t first = code << (kLookupBits - length);
                const uint32_t span = 1u << (kLookupBits - length);
                for (uint32_t f = first; f < first + span && f < (1u << kLookupBits); ++f)
                    t.lookup[f] = static_cast<uint16_t>(step);
            }
            // More codes than the length can hold: no decoder could read this table.
            if (code > (1u << length)) {
                Unsupported();
                return;
            }
            t.maxCode[length] = n != 0 ? static_cast<int32_t>(code) - 1 : -1;
            code <<= 1;
        }
        t.defined = true;
        p += 17 + total;
    }
}

void JpegScanDecoder::ReadScanHeader(std::span<const uint8_t> body)
{
    if (!m_frame || body.empty()) {
        Unsupported();
        return;
    }
    const uint8_t count = body[0];
    if (count < 1 || count > 4 || body.size() < 1u + 2u * count + 3u) {
        Unsupported();
        return;
    }
    if (m_progressive) {
        ReadProgressiveScanHeader(body);
        return;
    }
    // Spectral selection 0-63 and no successive approximation: anything else is no sequential scan.
    const uint8_t* tail = &body[1 + 2 * count];
    if (tail[0] != 0 || tail[1] != 63 || tail[2] != 0) {
        Unsupported();
        return;
    }
    m_blocksPerUnit = 0;
    uint32_t lastIndex = 0;
    for (uint8_t j = 0; j < count; ++j) {
        const uint8_t id = body[1 + 2 * j];
        const uint8_t dc = body[2 + 2 * j] >> 4;
        const uint8_t ac = body[2 + 2 * j] & 15;
        uint32_t index = 0;
        while (index < m_componentCount && m_components[index].id != id) ++index;
        if (index == m_componentCount || dc > 3 || ac > 3 || !m_dc[dc] || !m_dc[dc]->defined || !m_ac[ac] ||
            !m_ac[ac]->defined) {
            Unsupported();
            return;
        }
        Component& component = m_components[index];
        component.scanned = true;
        lastIndex = index;
        // One component alone is coded block by block; several, in units of each one's blocks.
        const uint32_t blocks = count == 1 ? 1u : uint32_t{component.h} * component.v;
        if (m_blocksPerUnit + blocks > kMaxBlocksPerUnit) {
            Unsupported();
            return;
        }
        for (uint32_t b = 0; b < blocks; ++b) {
            m_blockDc[m_blocksPerUnit] = dc;
            m_blockAc[m_blocksPerUnit] = ac;
            ++m_blocksPerUnit;
        }
    }
    if (count == 1) {
        const Component& c = m_components[lastIndex];
        const uint64_t across = CeilDiv(CeilDiv(uint64_t{m_width} * c.h, m_hMax), 8);
        const uint64_t down = CeilDiv(CeilDiv(uint64_t{m_height} * c.v, m_vMax), 8);
        m_unitsInScan = across * down;
    } else {
        m_unitsInScan = CeilDiv(m_width, 8u * m_hMax) * CeilDiv(m_height, 8u * m_vMax);
    }
    m_unitsDone = 0;
    m_scanBytes = 0;
    m_unitsSinceRestart = 0;
    m_nextRestart = 0;
    m_bits = 0;
    m_bitCount = 0;
    m_bitsAfterUnits = 0;
    m_block = 0;
    m_coefficient = 0;
    m_scanSeen = true;
    m_phase = Phase::kScan;
}

void JpegScanDecoder::ReadProgressiveScanHeader(std::span<const uint8_t> body)
{
    // The band of coefficients (DC alone, or a band of AC ones of one component) and the bit it
    // brings them down to: each component's coefficients are noted at the lowest bit sent so far.
    const uint8_t count = body[0];
    const uint8_t* tail = &body[1 + 2 * count];
    const uint8_t first = tail[0];
    const uint8_t last = tail[1];
    const uint8_t low = tail[2] & 15;
    if (first > last || last > 63 || (first == 0 && last != 0) || (first != 0 && count != 1) || low > 13) {
        Unsupported();
        return;
    }
    for (uint8_t j = 0; j < count; ++j) {
        uint32_t index = 0;
        while (index < m_componentCount && m_components[index].id != body[1 + 2 * j]) ++index;
        if (index == m_componentCount) {
            Unsupported();
            return;
        }
        m_components[index].scanned = true;
        for (uint32_t k = first; k <= last; ++k)
            if (m_sentDownTo[index][k] == 0 || m_sentDownTo[index][k] > low + 1u)
                m_sentDownTo[index][k] = static_cast<uint8_t>(low + 1);
    }
    m_scanSeen = true;
    m_phase = Phase::kHeader;
    StartProgressiveScan(body);
}

void JpegScanDecoder::StartProgressiveScan(std::span<const uint8_t> body)
{
    if (!m_scans) {
        // The first scan: the grid of each component's blocks, as the frame gives it.
        if (m_scansGivenUp) return;
        auto scans = std::make_unique<ProgressiveScans>();
        scans->unitsAcross = CeilDiv(m_width, 8u * m_hMax);
        scans->unitsDown = CeilDiv(m_height, 8u * m_vMax);
        uint64_t blocks = 0;
        for (uint8_t i = 0; i < m_componentCount; ++i) {
            const Component& c = m_components[i];
            scans->across[i] = static_cast<uint32_t>(CeilDiv(CeilDiv(uint64_t{m_width} * c.h, m_hMax), 8));
            scans->down[i] = static_cast<uint32_t>(CeilDiv(CeilDiv(uint64_t{m_height} * c.v, m_vMax), 8));
            scans->rowBlocks[i] = static_cast<uint32_t>(scans->unitsAcross * c.h);
            scans->rows[i] = static_cast<uint32_t>(scans->unitsDown * c.v);
            blocks += uint64_t{scans->rowBlocks[i]} * scans->rows[i];
        }
        if (blocks > kMaxProgressiveBlocks) {
            m_scansGivenUp = true;
            return;
        }
        scans->unitsLeft = 64 * blocks;
        m_scans = std::move(scans);
    }
    ProgressiveScans& scan = *m_scans;
    const uint8_t count = body[0];
    const uint8_t* tail = &body[1 + 2 * count];
    scan.count = count;
    scan.first = tail[0];
    scan.last = tail[1];
    scan.high = tail[2] >> 4;
    scan.low = tail[2] & 15;
    for (uint8_t j = 0; j < count; ++j) {
        uint8_t index = 0;
        while (index < m_componentCount && m_components[index].id != body[1 + 2 * j]) ++index;
        scan.index[j] = index;
        scan.dc[j] = body[2 + 2 * j] >> 4;
        scan.ac[j] = body[2 + 2 * j] & 15;
        // The tables the scan reads must be there: a DC scan's first bits take the DC table, an AC
        // scan the AC one (a DC refinement takes none).
        const bool needsDc = scan.first == 0 && scan.high == 0;
        const bool needsAc = scan.first != 0;
        if ((needsDc && (scan.dc[j] > 3 || !m_dc[scan.dc[j]] || !m_dc[scan.dc[j]]->defined)) ||
            (needsAc && (scan.ac[j] > 3 || !m_ac[scan.ac[j]] || !m_ac[scan.ac[j]]->defined))) {
            m_scans.reset();
            m_scansGivenUp = true;  // the scans after it cannot be decoded either
            return;
        }
        if (needsAc && scan.nonzero[index].empty())
            scan.nonzero[index].assign(uint64_t{scan.rowBlocks[index]} * scan.rows[index], 0);
    }
    scan.unitsInScan = count == 1 ? uint64_t{scan.across[scan.index[0]]} * scan.down[scan.index[0]]
                                  : scan.unitsAcross * scan.unitsDown;
    if (scan.unitsInScan > scan.unitsLeft) {
        m_scans.reset();
        m_scansGivenUp = true;
        return;
    }
    scan.unitsLeft -= scan.unitsInScan;
    scan.unitsDone = 0;
    scan.endOfBlockRun = 0;
    scan.nextRestart = 0;
    scan.data.clear();
    m_unitsDone = 0;
    m_phase = Phase::kScan;
}

bool JpegScanDecoder::DecodeProgressiveData(bool scanEnds)
{
    ProgressiveScans& scan = *m_scans;
    BitReader bits(scan.data.data(), scan.data.size());
    const uint64_t rest = scan.unitsInScan - scan.unitsDone;
    const uint64_t units = m_restartInterval != 0 ? std::min<uint64_t>(rest, m_restartInterval) : rest;
    // One block's bits; false where they are none of this picture's.
    auto block = [&](uint32_t j, uint64_t at) {
        const uint8_t c = scan.index[j];
        if (scan.first == 0) {
            if (scan.high != 0) {
                bits.Bit();
                return true;
            }
            const HuffmanTable& t = *m_dc[scan.dc[j]];
            const int32_t size = NextSymbol(t.shortCodes, t.maxCode, t.valueOffset, t.values, bits);
            if (size < 0 || size > static_cast<int32_t>(kMaxDcCategory)) return false;
            bits.Bits(static_cast<uint32_t>(size));
            return true;
        }
        const HuffmanTable& t = *m_ac[scan.ac[j]];
        uint64_t& sent = scan.nonzero[c][at];
        uint32_t k = scan.first;
        if (scan.high == 0) {
            // The first bits of a band: runs of zeros, coefficients, and runs of blocks that hold
            // none of the band (an end-of-band run).
            if (scan.endOfBlockRun > 0) {
                --scan.endOfBlockRun;
                return true;
            }
            while (k <= scan.last) {
                const int32_t symbol = NextSymbol(t.shortCodes, t.maxCode, t.valueOffset, t.values, bits);
                if (symbol < 0) return false;
                const uint32_t run = static_cast<uint32_t>(symbol) >> 4;
                const uint32_t size = static_cast<uint32_t>(symbol) & 15;
                if (size == 0) {
                    if (run < 15) {
                        scan.endOfBlockRun = (1u << run) + bits.Bits(run) - 1;
                        break;
                    }
                    k += 16;
                    continue;
                }
                k += run;
                if (k > scan.last || size > kMaxAcCategory) return false;
                bits.Bits(size);
                sent |= uint64_t{1} << k;
                ++k;
            }
            return !bits.Past();
        }
        // A band's next bit: one correction bit for each coefficient sent nonzero before, and the
        // coefficients that become nonzero at this bit (size 1), among runs of the zero ones.
        if (scan.endOfBlockRun == 0) {
            while (k <= scan.last) {
                const int32_t symbol = NextSymbol(t.shortCodes, t.maxCode, t.valueOffset, t.values, bits);
                if (symbol < 0) return false;
                int32_t run = static_cast<int32_t>(static_cast<uint32_t>(symbol) >> 4);
                const uint32_t size = static_cast<uint32_t>(symbol) & 15;
                if (size > 1) return false;
                if (size == 0 && run < 15) {
                    scan.endOfBlockRun = (1u << run) + bits.Bits(static_cast<uint32_t>(run));
                    break;
                }
                if (size == 1) bits.Bit();  // its sign
                // Past the coefficients sent nonzero before (a correction bit each) and `run` zero
                // ones: the new coefficient goes to the next zero one.
                for (; k <= scan.last; ++k) {
                    if ((sent >> k) & 1) {
                        bits.Bit();
                    } else if (--run < 0) {
                        break;
                    }
                }
                if (size == 1) {
                    if (k > scan.last) return false;
                    sent |= uint64_t{1} << k;
                }
                ++k;
            }
        }
        if (scan.endOfBlockRun > 0) {
            // A correction bit for each coefficient sent nonzero before in the rest of the band.
            if (k <= scan.last) {
                const uint64_t band =
                    (scan.last == 63 ? ~uint64_t{0} : (uint64_t{1} << (scan.last + 1)) - 1) &
                    ~((uint64_t{1} << k) - 1);
                bits.Skip(static_cast<uint32_t>(std::popcount(sent & band)));
            }
            --scan.endOfBlockRun;
        }
        return !bits.Past();
    };
    for (uint64_t u = 0; u < units; ++u) {
        const uint64_t unit = scan.unitsDone;
        if (scan.count == 1) {
            const uint8_t c = scan.index[0];
            const uint64_t at = unit / scan.across[c] * scan.rowBlocks[c] + unit % scan.across[c];
            if (!block(0, at)) return false;
        } else {
            const uint64_t unitX = unit % scan.unitsAcross;
            const uint64_t unitY = unit / scan.unitsAcross;
            for (uint32_t j = 0; j < scan.count; ++j) {
                const Component& c = m_components[scan.index[j]];
                for (uint32_t v = 0; v < c.v; ++v)
                    for (uint32_t h = 0; h < c.h; ++h)
                        if (!block(j, (unitY * c.v + v) * scan.rowBlocks[scan.index[j]] + unitX * c.h + h))
                            return false;
            }
        }
        if (bits.Past()) return false;
        ++scan.unitsDone;
        m_unitsDone = scan.unitsDone;
    }
    // After the last unit only the padding may stand (as in a sequential scan); the scan ends
    // with its last unit.
    if (bits.Left() >= kPaddingSlackBits) return false;
    scan.data.clear();
    scan.endOfBlockRun = 0;
    return !scanEnds || scan.unitsDone == scan.unitsInScan;
}

void JpegScanDecoder::ProgressiveRestart(uint8_t n)
{
    ProgressiveScans& scan = *m_scans;
    if (m_restartInterval == 0) {
        Broken();
        return;
    }
    if (scan.unitsDone == scan.unitsInScan) return;  // a marker after the last interval changes nothing
    if (!DecodeProgressiveData(false) || (n & 7) != scan.nextRestart) {
        Broken();
        return;
    }
    scan.nextRestart = static_cast<uint8_t>((scan.nextRestart + 1) & 7);
}

uint32_t JpegScanDecoder::SlowStep(const HuffmanTable& t, uint64_t bits, uint32_t count) const
{
    // Every code up to kLookupBits long is in the lookup: only longer ones are looked for.
    const auto code16 = static_cast<int32_t>(bits >> 48);
    for (uint32_t l = kLookupBits + 1; l <= 16; ++l) {
        const int32_t code = code16 >> (16 - l);
        if (code <= t.maxCode[l]) {
            // Past the bits buffered (at a marker, read as zeros) it is no symbol to judge.
            if (l > count) return 0;
            return SymbolStep(t.dc, t.values[t.valueOffset[l] + code], l);
        }
    }
    return 0;
}

void JpegScanDecoder::MakeGroups(uint8_t ac)
{
    const HuffmanTable& t = *m_ac[ac];
    auto groups = std::make_unique<uint16_t[]>(1u << kGroupBits);
    constexpr uint32_t kLookupMask = (1u << kLookupBits) - 1;
    for (uint32_t x = 0; x < (1u << kGroupBits); ++x) {
        uint32_t taken = 0;
        uint32_t advance = 0;
        uint32_t endOfBlock = 0;
        while (taken < kGroupBits) {
            // The next symbol's lookup, with zeros past the group's bits: a code that reaches
            // into them takes more bits than are left and ends the group.
            const uint32_t rest = kGroupBits - taken;
            const uint32_t window =
                rest >= kLookupBits ? x >> (rest - kLookupBits) : x << (kLookupBits - rest);
            const uint32_t step = t.lookup[window & kLookupMask];
            if ((step & kStepFast) == 0 || (step & kStepBitsMask) > rest) break;
            taken += step & kStepBitsMask;
            const uint32_t move = (step >> kStepAdvanceShift) & kStepAdvanceMask;
            if (move == kEndOfBlockAdvance) {
                endOfBlock = kGroupEndOfBlock;
                break;
            }
            advance += move;
        }
        groups[x] = taken == 0 ? kNoGroup
                               : static_cast<uint16_t>(endOfBlock | (advance << kGroupAdvanceShift) | taken);
    }
    m_groups[ac] = std::move(groups);
}

const uint16_t* JpegScanDecoder::GroupsOf(uint8_t ac) const
{
    return m_groups[ac] ? m_groups[ac].get() : kNoGroups.entries;
}

bool JpegScanDecoder::EndUnit(uint32_t bitsAfter)
{
    ++m_unitsDone;
    ++m_unitsSinceRestart;
    if (m_unitsDone == m_unitsInScan)
        m_phase = Phase::kScanDone;
    else if (m_restartInterval != 0 && m_unitsSinceRestart == m_restartInterval)
        m_phase = Phase::kIntervalDone;
    if (m_phase == Phase::kScan) return true;
    // Bits and bytes after the last unit: only the padding may stand there (counted up to the
    // slack, so it does not matter how many of them were buffered).
    m_bitsAfterUnits = bitsAfter;
    return false;
}

void JpegScanDecoder::Decode(const uint8_t* p, const uint8_t* end, bool last)
{
    // The state is kept in locals: the tables' bytes would otherwise alias it in every step.
    uint64_t bits = m_bits;
    uint32_t count = m_bitCount;
    uint32_t k = m_coefficient;
    uint32_t block = m_block;
    const uint32_t need = last ? 1 : kBitsForASymbol;
    const bool fast = m_walk == Walk::kFast;
    const HuffmanTable* table = k == 0 ? m_dc[m_blockDc[block]].get() : m_ac[m_blockAc[block]].get();
    auto bitsAfter = [&] { return count + 8 * static_cast<uint32_t>(std::min<ptrdiff_t>(end - p, 8)); };
    for (;;) {
        if (fast && end - p >= 8 && count < 64) {
            // The fast walk: while eight bytes remain, the buffer is topped up to at least 56 bits
            // before each symbol (a whole byte count of them taken, the bits of the next byte
            // below them left as they are: the next load puts the same bits there). One lookup
            // gives the symbol's bits and its move along the block; anything unusual (a long code,
            // no code, an invalid size, a run past the block) is left to the careful walk below.
            if (m_scanBytes >= m_groupsAfter) {
                for (uint8_t b = 0; b < m_blocksPerUnit; ++b)
                    if (!m_groups[m_blockAc[b]]) MakeGroups(m_blockAc[b]);
            }
            // Each block's tables, for the step from one block to the next.
            const uint16_t* dcOf[kMaxBlocksPerUnit];
            const uint16_t* acOf[kMaxBlocksPerUnit];
            const uint16_t* groupsOf[kMaxBlocksPerUnit];
            for (uint32_t b = 0; b < m_blocksPerUnit; ++b) {
                dcOf[b] = m_dc[m_blockDc[b]]->lookup;
                acOf[b] = m_ac[m_blockAc[b]]->lookup;
                groupsOf[b] = GroupsOf(m_blockAc[b]);
            }
            const uint16_t* dcLookup = dcOf[block];
            const uint16_t* acLookup = acOf[block];
            const uint16_t* acGroups = groupsOf[block];
            bool markerNext = false;
            auto refill = [&] {
                bits |= LoadBE64(p) >> count;
                p += (63 - count) >> 3;
                count |= 56;
            };
            refill();
            // Each pass refills once more: eight bytes must remain for it.
            while (end - p >= 8) {
                // At least kGroupBits bits are counted here, all that a lookup reads: each lookup
                // comes before the refill, which then does not hold it up.
                if (k == 0) {
                    const uint32_t step = dcLookup[bits >> (64 - kLookupBits)];
                    refill();
                    if ((step & kStepFast) == 0) break;
                    const uint32_t used = step & kStepBitsMask;
                    bits <<= used;
                    count -= used;
                    k = 1;
                    continue;
                }
                // The AC symbols wholly in the next bits at once, while they stay inside the block.
                const uint32_t group = acGroups[bits >> (64 - kGroupBits)];
                refill();
                const uint32_t afterGroup = k + ((group >> kGroupAdvanceShift) & kGroupAdvanceMask);
                if (afterGroup < 64) {
                    const uint32_t used = group & kGroupBitsMask;
                    bits <<= used;
                    count -= used;
                    k = afterGroup;
                    if ((group & kGroupEndOfBlock) == 0) continue;
                } else {
                    const uint32_t step = acLookup[bits >> (64 - kLookupBits)];
                    if ((step & kStepFast) == 0) break;
                    const uint32_t next = k + ((step >> kStepAdvanceShift) & kStepAdvanceMask);
                    const uint32_t used = step & kStepBitsMask;
                    if (next < 64) {
                        bits <<= used;
                        count -= used;
                        k = next;
                        continue;
                    }
                    if (next > 64 && next < kEndOfBlockAdvance) break;
                    bits <<= used;
                    count -= used;
                }
                k = 0;
                if (++block == m_blocksPerUnit) {
                    block = 0;
                    if (!EndUnit(bitsAfter())) {
                        markerNext = true;
                        break;
                    }
                }
                dcLookup = dcOf[block];
                acLookup = acOf[block];
                acGroups = groupsOf[block];
                // The next block's DC difference: the bits left hold it (at least 56 were
                // counted at the refill, at most 20 taken since: a code of the lookup and its
                // extra bits), so it needs no refill; the test keeps enough for the next lookup.
                const uint32_t dc = dcLookup[bits >> (64 - kLookupBits)];
                const uint32_t dcUsed = dc & kStepBitsMask;
                if ((dc & kStepFast) == 0 || count < dcUsed + kGroupBits) continue;
                bits <<= dcUsed;
                count -= dcUsed;
                k = 1;
            }
            // Only the bits counted stay buffered, as the careful walk keeps them.
            bits = count == 0 ? 0 : bits & (~uint64_t{0} << (64 - count));
            table = k == 0 ? m_dc[m_blockDc[block]].get() : m_ac[m_blockAc[block]].get();
            if (markerNext) break;
        }
        // The careful walk: one symbol.
        if (count < kBitsForASymbol) {
            // Whole bytes into the buffer, eight at a time where the run holds them.
            if (end - p >= 8) {
                const uint32_t take = (64 - count) / 8;
                bits |= LoadBE64(p) >> count;
                count += take * 8;
                p += take;
                if (count < 64) bits &= ~uint64_t{0} << (64 - count);
            } else {
                while (count <= 56 && p < end) {
                    bits |= uint64_t{*p++} << (56 - count);
                    count += 8;
                }
            }
            if (count < need) break;
        }
        uint32_t step = table->lookup[bits >> (64 - kLookupBits)];
        if (step == 0) {
            step = SlowStep(*table, bits, count);
            if (step == 0) {
                // No code of the table: with all the bits a code can take, the data is not this
                // picture's; with fewer (at a marker), what is left is padding or cut data.
                if (count >= 16) Broken();
                break;
            }
        }
        const uint32_t used = step & kStepBitsMask;
        // At a marker the bits past those buffered read as zeros: a symbol reaching into them is
        // padding or cut data, not one to judge.
        if (used > count) break;
        if ((step & kStepInvalid) != 0) {
            Broken();
            break;
        }
        const uint32_t advance = (step >> kStepAdvanceShift) & kStepAdvanceMask;
        const bool endOfBlock = advance == kEndOfBlockAdvance;
        // A run of zeros must stay inside the block's 64 coefficients.
        if (!endOfBlock && k + advance > 64) {
            Broken();
            break;
        }
        bits <<= used;
        count -= used;
        k = endOfBlock ? 64 : k + advance;
        if (k < 64) {
            table = m_ac[m_blockAc[block]].get();
            continue;
        }
        k = 0;
        if (++block < m_blocksPerUnit) {
            table = m_dc[m_blockDc[block]].get();
            continue;
        }
        block = 0;
        table = m_dc[m_blockDc[0]].get();
        if (!EndUnit(bitsAfter())) break;
    }
    m_bits = bits;
    m_bitCount = count;
    m_coefficient = static_cast<uint8_t>(k);
    m_block = static_cast<uint8_t>(block);
}

void JpegScanDecoder::Data(std::span<const uint8_t> bytes)
{
    if (Decided()) return;
    if (m_progressive) {
        if (m_phase != Phase::kScan || !m_scans) return;
        if (m_scans->data.size() + bytes.size() > kMaxProgressiveScanBytes) {
            // Too long a scan to keep: the scans are not decoded, only their headers read.
            m_scans.reset();
            m_scansGivenUp = true;
            m_phase = Phase::kHeader;
            return;
        }
        m_scans->data.insert(m_scans->data.end(), bytes.begin(), bytes.end());
        return;
    }
    if (m_phase == Phase::kScan) {
        m_scanBytes += bytes.size();
        Decode(bytes.data(), bytes.data() + bytes.size(), false);
    } else if (m_phase == Phase::kIntervalDone || m_phase == Phase::kScanDone) {
        if (m_bitsAfterUnits < kPaddingSlackBits)
            m_bitsAfterUnits += 8 * static_cast<uint32_t>(std::min<size_t>(bytes.size(), 8));
    }
}

bool JpegScanDecoder::FinishData()
{
    if (m_phase == Phase::kScan) Decode(nullptr, nullptr, true);
    if (Decided() || (m_phase != Phase::kIntervalDone && m_phase != Phase::kScanDone)) return false;
    // Encoders pad the last unit's bits to a byte with 1 bits. More than a little after it is
    // data of no unit: the picture's bytes stopped and other data (the same picture's from
    // another place, whose codes fall back into step) made up the count.
    if (m_bitsAfterUnits >= kPaddingSlackBits) {
        Broken();
        return false;
    }
    return true;
}

void JpegScanDecoder::Restart(uint8_t n)
{
    if (Decided() || m_phase == Phase::kHeader) return;
    if (m_progressive) {
        ProgressiveRestart(n);
        return;
    }
    if (m_restartInterval == 0) {
        Broken();
        return;
    }
    if (!FinishData()) {
        if (!Decided()) Broken();
        return;
    }
    if (m_phase == Phase::kScanDone) return;  // a marker after the last interval changes nothing
    if ((n & 7) != m_nextRestart) {
        Broken();
        return;
    }
    m_nextRestart = static_cast<uint8_t>((m_nextRestart + 1) & 7);
    m_unitsSinceRestart = 0;
    m_bits = 0;
    m_bitCount = 0;
    m_bitsAfterUnits = 0;
    m_phase = Phase::kScan;
}

void JpegScanDecoder::EndOfScan()
{
    if (Decided() || m_phase == Phase::kHeader) return;
    if (m_progressive) {
        m_phase = Phase::kHeader;
        if (m_scans && !DecodeProgressiveData(true)) Broken();
        return;
    }
    if (!FinishData() || m_phase != Phase::kScanDone) {
        if (!Decided()) Broken();
        return;
    }
    m_phase = Phase::kHeader;
}

void JpegScanDecoder::EndOfImage()
{
    if (Decided()) return;
    if (!m_scanSeen) {
        // No scan of a picture this decoder reads came before it: nothing to tell.
        Unsupported();
        return;
    }
    if (m_progressive) {
        // Its last scan's data decodes whole up to the marker (a copy cut short inside it, then
        // another picture's bytes up to that one's end marker, does not).
        if (m_phase == Phase::kScan) {
            m_phase = Phase::kHeader;
            if (m_scans && !DecodeProgressiveData(true)) {
                Broken();
                return;
            }
        }
        // A progressive picture's encoder sends every coefficient of every component down to its
        // last bit: one that ends before (a copy cut short, then another picture's bytes up to its
        // end marker) lacks scans.
        for (uint8_t i = 0; i < m_componentCount; ++i) {
            for (uint32_t k = 0; k < 64; ++k) {
                if (m_sentDownTo[i][k] != 1) {
                    Broken();
                    return;
                }
            }
        }
        // Every scan decoded whole: the picture is.
        if (m_scans) {
            m_verdict = Verdict::kWhole;
        } else {
            Unsupported();
        }
        return;
    }
    if (m_phase != Phase::kHeader) {
        if (!FinishData() || m_phase != Phase::kScanDone) {
            if (!Decided()) Broken();
            return;
        }
    }
    for (uint8_t i = 0; i < m_componentCount; ++i) {
        if (!m_components[i].scanned) {
            Broken();
            return;
        }
    }
    m_verdict = Verdict::kWhole;
}

void JpegScanDecoder::StructureBroken()
{
    if (!Decided() && m_scanSeen) Broken();
}
