#pragma once
// Decodes the entropy-coded data of a sequential Huffman-coded 8-bit JPEG picture (SOF0, SOF1)
// with the picture's own tables and headers, keeping no picture data: it tells whether the bytes
// up to the end-of-image marker are the whole scan data of the picture its headers describe. A
// picture cut short and followed by other bytes fails to decode there, or reaches an end marker
// (another file's) with blocks missing; a whole one decodes every block of every scan.
//
// It is fed in pieces of any size, in order: the marker segments (their code and the bytes after
// the length field), the scan data between markers and the markers that stand in the scan. Its
// state is about 2.4 KiB for each table the picture defines (most define four), and 8 KiB more for
// each AC table a long scan uses (its group table); the time is linear in the bytes fed. Only the positions
// of the symbols matter (code lengths and the count of extra bits), never their values. Pictures it does not
// read (arithmetic-coded, 12-bit, more than four components, tables missing) are not judged:
// kUnsupported. A progressive picture's scans are decoded each at its end (its data is kept till
// then, up to kMaxProgressiveScanBytes), noting by block which coefficients were sent nonzero so far
// (8 bytes a block, for pictures of up to kMaxProgressiveBlocks blocks), as its refining scans need;
// one whose end marker comes before its scans brought every coefficient of every component down to
// its last bit is kBroken. A larger one, or one whose scans would take more than 64 units for each
// of its blocks, has only its scan headers read: kBroken so, else kUnsupported.

#include <cstdint>
#include <memory>
#include <span>

class JpegScanDecoder {
public:
    // How the scan data is walked: kFast takes the common symbols with few data-dependent branches
    // and hands the rest to the careful walk; kCareful walks every symbol the careful way (the
    // reference the fast walk must agree with).
    enum class Walk : uint8_t { kFast, kCareful };
    // The AC symbols that lie wholly in the next kGroupBits bits, taken in one step by the fast
    // walk: a table of them is made for an AC table once a scan has used it for `groupsAfter`
    // bytes of data (small pictures, and headers that lead nowhere, never pay for it).
    static constexpr uint32_t kGroupBits = 12;
    static constexpr uint64_t kGroupsAfterBytes = 16384;

    static constexpr uint64_t kMaxProgressiveScanBytes = 16u << 20;
    static constexpr uint64_t kMaxProgressiveBlocks = 1u << 21;

    explicit JpegScanDecoder(Walk walk = Walk::kFast, uint64_t groupsAfter = kGroupsAfterBytes);
    ~JpegScanDecoder();
    JpegScanDecoder(const JpegScanDecoder&) = delete;
    JpegScanDecoder& operator=(const JpegScanDecoder&) = delete;

    enum class Verdict : uint8_t {
        kUndecided,    // no end of image reached yet (or none of a picture it reads)
        kUnsupported,  // a picture this decoder does not read
        kBroken,       // the data is not the picture's whole scan data
        kWhole,        // every block of every scan decoded, then the end-of-image marker
    };

    // A marker segment outside the scan data: its code and the bytes after its length field.
    // Only frame headers, Huffman tables, the restart interval and scan headers matter.
    void Segment(uint8_t code, std::span<const uint8_t> body);
    // Scan data bytes, a stuffed FF 00 given as the one FF byte.
    void Data(std::span<const uint8_t> bytes);
    // A restart marker RSTn in the scan data.
    void Restart(uint8_t n);
    // A marker that ends the scan data (a segment follows).
    void EndOfScan();
    // The end-of-image marker.
    void EndOfImage();
    // Bytes that belong to no picture where a marker or scan data must stand.
    void StructureBroken();

    Verdict GetVerdict() const { return m_verdict; }
    // The verdict is final: nothing fed any more changes it.
    bool Decided() const { return m_verdict != Verdict::kUndecided; }
    uint64_t DecodedUnits() const { return m_unitsDone; }

private:
    // How many of the next bits the lookup of a symbol takes at once: codes up to this long are
    // found in one step (their extra bits need not lie in them: only their count matters).
    static constexpr uint32_t kLookupBits = 10;
    struct HuffmanTable {
        bool defined = false;
        bool dc = false;
        // By the next kLookupBits bits, the step of the symbol whose code starts them: see the
        // Step fields in the source. 0: a longer code (or none), decoded the long way.
        uint16_t lookup[1u << kLookupBits] = {};
        int32_t maxCode[17] = {};  // the largest code of each length, -1 when there is none
        int32_t valueOffset[17] = {};
        uint8_t values[256] = {};
        // By the next 8 bits, the symbol whose code starts them and its code's length (length << 8 |
        // symbol); 0: a longer code, or none. The progressive scans' decode reads it.
        uint16_t shortCodes[256] = {};
    };
    enum class Phase : uint8_t {
        kHeader,        // before the first scan or between scans
        kScan,          // decoding
        kIntervalDone,  // a restart interval decoded: its restart marker must follow
        kScanDone,      // every unit of the scan decoded: a marker must follow
    };

    void Unsupported() { m_verdict = Verdict::kUnsupported; }
    void Broken() { m_verdict = Verdict::kBroken; }
    void ReadFrame(std::span<const uint8_t> body);
    void ReadTables(std::span<const uint8_t> body);
    void ReadScanHeader(std::span<const uint8_t> body);
    // A progressive picture's scan header: what its scan brings each component's coefficients to.
    void ReadProgressiveScanHeader(std::span<const uint8_t> body);
    // Decodes the bytes (with the bits buffered before them) while the bits surely hold a whole
    // symbol, keeping the rest buffered; with `last`, the bits buffered are all there will be
    // before the marker.
    void Decode(const uint8_t* p, const uint8_t* end, bool last);
    // Ends a unit just decoded; false when a marker must come next (the scan or interval is done),
    // with `bitsAfter` the bits that followed it.
    bool EndUnit(uint32_t bitsAfter);
    // Makes the group table of AC table `ac` (see the Group fields in the source).
    void MakeGroups(uint8_t ac);
    // The group table of AC table `ac`, or one of no groups while it is not made.
    const uint16_t* GroupsOf(uint8_t ac) const;
    // A symbol's step (see the source) from the bits, the long way.
    uint32_t SlowStep(const HuffmanTable& t, uint64_t bits, uint32_t count) const;
    // The scan data ended at a marker: the units it should hold by now must all have decoded.
    bool FinishData();
    // A progressive picture's scan: set up from its header; its data kept, then decoded up to a
    // restart marker or its end (false when it does not decode whole).
    struct ProgressiveScans;
    void StartProgressiveScan(std::span<const uint8_t> body);
    bool DecodeProgressiveData(bool scanEnds);
    void ProgressiveRestart(uint8_t n);

    std::unique_ptr<HuffmanTable> m_dc[4];
    std::unique_ptr<HuffmanTable> m_ac[4];
    std::unique_ptr<uint16_t[]> m_groups[4];

    struct Component {
        uint8_t id = 0;
        uint8_t h = 1;
        uint8_t v = 1;
        bool scanned = false;
    };
    Component m_components[4];
    uint8_t m_componentCount = 0;
    bool m_frame = false;
    // A progressive picture: by component and coefficient, 1 + the lowest bit its scans sent so far
    // (0: none yet).
    bool m_progressive = false;
    uint8_t m_sentDownTo[4][64] = {};
    std::unique_ptr<ProgressiveScans> m_scans;  // null: its scans are not decoded (yet)
    bool m_scansGivenUp = false;                // too large, or a table missing: never decoded
    bool m_scanSeen = false;
    uint16_t m_width = 0;
    uint16_t m_height = 0;
    uint8_t m_hMax = 1;
    uint8_t m_vMax = 1;
    uint16_t m_restartInterval = 0;

    // The scan: the tables of each block of a unit (an MCU), in order.
    static constexpr uint8_t kMaxBlocksPerUnit = 10;
    uint8_t m_blockDc[kMaxBlocksPerUnit] = {};
    uint8_t m_blockAc[kMaxBlocksPerUnit] = {};
    uint8_t m_blocksPerUnit = 0;
    uint64_t m_unitsInScan = 0;
    uint64_t m_scanBytes = 0;
    uint64_t m_groupsAfter = kGroupsAfterBytes;
    uint64_t m_unitsDone = 0;
    uint32_t m_unitsSinceRestart = 0;
    uint8_t m_nextRestart = 0;

    // Where the decode stands: the bits not yet used (left-aligned), the block within the unit and
    // the coefficient within the block (0: the DC difference comes next).
    uint64_t m_bits = 0;
    uint32_t m_bitCount = 0;
    uint8_t m_block = 0;
    uint8_t m_coefficient = 0;
    // Bits that followed the last unit of the scan or restart interval before its marker.
    uint32_t m_bitsAfterUnits = 0;

    Phase m_phase = Phase::kHeader;
    Verdict m_verdict = Verdict::kUndecided;
    Walk m_walk = Walk::kFast;
};
