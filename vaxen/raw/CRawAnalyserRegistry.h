#pragma once
// The process-wide catalogue of carver analysers, in two independent sets of the
// same three lookups: set 0 for the carving searcher, refilled with fresh instances
// at the start of every scan, and set 1, built once, for the FAT start-cluster
// recovery, so the two never share an analyser object. A lookup key is a sector's
// first four (or two) bytes read as a little-endian number. The registry owns every
// analyser it holds; callers iterate or copy the containers and never free one.
// Analysers come from the carved-file type catalogue (RawFileTypeCatalogue.cpp).
// Not thread safe: one scan at a time, set 0 rebuilt only between scans.

#include <array>
#include <cstdint>
#include <list>
#include <map>

#include "raw/IRawFileAnalyser.h"

using RawMagic4Map = std::map<uint32_t, IRawFileAnalyser*>;
using RawMagic2Map = std::multimap<uint16_t, IRawFileAnalyser*>;
using RawKeylessList = std::list<IRawFileAnalyser*>;

class CRawAnalyserRegistry {
public:
    // Made on first use (set 1 filled, set 0 empty), destroyed at process exit.
    static CRawAnalyserRegistry& Instance();

    // The containers of set 0 for set 0, of set 1 for any other value.
    const RawMagic4Map& GetMagic4Map(int set) const { return m_sets[set == 0 ? 0 : 1].magic4; }
    const RawMagic2Map& GetMagic2Map(int set) const { return m_sets[set == 0 ? 0 : 1].magic2; }
    const RawKeylessList& GetKeylessList(int set) const { return m_sets[set == 0 ? 0 : 1].keyless; }
    // Which keyed lookups can hold an analyser for a sector whose first two bytes read
    // little-endian are prefix: kPrefixMagic4 when a 4-byte key starts so, kPrefixMagic2
    // when the 2-byte multimap has the key. Most sectors have neither, and skip both lookups.
    static constexpr uint8_t kPrefixMagic4 = 1;
    static constexpr uint8_t kPrefixMagic2 = 2;
    uint8_t GetPrefixKinds(int set, uint16_t prefix) const
    {
        return m_sets[set == 0 ? 0 : 1].prefixKinds[prefix];
    }

    // Deletes every analyser of set 0 and registers fresh instances.
    void ResetScanSet();

private:
    struct AnalyserSet {
        RawKeylessList keyless;
        RawMagic4Map magic4;
        RawMagic2Map magic2;
        std::array<uint8_t, 65536> prefixKinds{};
    };

    CRawAnalyserRegistry();
    ~CRawAnalyserRegistry();
    CRawAnalyserRegistry(const CRawAnalyserRegistry&) = delete;
    CRawAnalyserRegistry& operator=(const CRawAnalyserRegistry&) = delete;

    static void Register(AnalyserSet& set);
    static void DeleteAnalysers(AnalyserSet& set);

    AnalyserSet m_sets[2];
};
