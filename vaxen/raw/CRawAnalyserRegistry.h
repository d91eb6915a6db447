#pragma once
// The process-wide catalogue of carver analysers, in two independent sets of
// the same three lookups: set 0 for the carver's scans, set 1 for the FAT
// start-cluster recovery. A lookup key is a sector's first four (or two) bytes
// read as a little-endian number. The registry owns every analyser it holds;
// callers iterate or copy the containers and never free an analyser.
// No analyser is registered yet, so every lookup finds nothing.

#include <cstdint>
#include <list>
#include <map>

#include "raw/IRawFileAnalyser.h"

using RawMagic4Map = std::map<uint32_t, IRawFileAnalyser*>;
using RawMagic2Map = std::multimap<uint16_t, IRawFileAnalyser*>;
using RawKeylessList = std::list<IRawFileAnalyser*>;

class CRawAnalyserRegistry {
public:
    // Made on first use, destroyed at process exit.
    static CRawAnalyserRegistry& Instance()
    {
        static CRawAnalyserRegistry registry;
        return registry;
    }

    // The containers of set 0 for set 0, of set 1 for any other value.
    const RawMagic4Map& GetMagic4Map(int set) const { return m_sets[set == 0 ? 0 : 1].magic4; }
    const RawMagic2Map& GetMagic2Map(int set) const { return m_sets[set == 0 ? 0 : 1].magic2; }
    const RawKeylessList& GetKeylessList(int set) const { return m_sets[set == 0 ? 0 : 1].keyless; }

private:
    struct AnalyserSet {
        RawKeylessList keyless;
        RawMagic4Map magic4;
        RawMagic2Map magic2;
    };

    CRawAnalyserRegistry() = default;
    ~CRawAnalyserRegistry()
    {
        for (AnalyserSet& set : m_sets) {
            for (auto& entry : set.magic4) delete entry.second;
            for (auto& entry : set.magic2) delete entry.second;
            for (IRawFileAnalyser* analyser : set.keyless) delete analyser;
        }
    }
    CRawAnalyserRegistry(const CRawAnalyserRegistry&) = delete;
    CRawAnalyserRegistry& operator=(const CRawAnalyserRegistry&) = delete;

    AnalyserSet m_sets[2];
};
