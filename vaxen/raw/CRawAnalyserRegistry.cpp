/*
 * Fills two sets of analysers from the catalogue's create functions and frees them again. Register
 * builds the three lookups first and then derives the prefix table from the keyed ones, so the
 * table must be rebuilt whenever they change.
 */
#include "raw/CRawAnalyserRegistry.h"

#include "raw/RawFileTypeCatalogue.h"

CRawAnalyserRegistry& CRawAnalyserRegistry::Instance()
{
    static CRawAnalyserRegistry registry;
    return registry;
}

CRawAnalyserRegistry::CRawAnalyserRegistry()
{
    Register(m_sets[1]);
}

CRawAnalyserRegistry::~CRawAnalyserRegistry()
{
    DeleteAnalysers(m_sets[0]);
    DeleteAnalysers(m_sets[1]);
}

void CRawAnalyserRegistry::ResetScanSet()
{
    // Pointers taken from set 0 before this call dangle afterwards; set 1 is untouched.
    DeleteAnalysers(m_sets[0]);
    Register(m_sets[0]);
}

void CRawAnalyserRegistry::Register(AnalyserSet& set)
{
    // One instance per key, in the catalogue's order: equal 2-byte keys and the keyless
    // list are offered in the order they were added.
    for (const RawFileTypeEntry& row : GetRawFileTypeCatalogue()) {
        for (const RawAnalyserKey& key : row.keys) {
            // A key's own create function takes precedence over its row's.
            IRawFileAnalyser* analyser = (key.create ? key.create : row.create)();
            switch (key.lookup) {
                case RawLookup::kMagic4:
                    set.magic4.emplace(key.key, analyser);
                    break;
                case RawLookup::kMagic2:
                    set.magic2.emplace(static_cast<uint16_t>(key.key), analyser);
                    break;
                case RawLookup::kKeyless:
                    set.keyless.push_back(analyser);
                    break;
            }
        }
    }
    set.prefixKinds.fill(0);
    // The low 16 bits of a little-endian key are the sector's first two bytes: key 0x44332211
    // marks prefix 0x2211. Flags are OR-ed because one prefix can have both kinds.
    for (const auto& entry : set.magic4) set.prefixKinds[static_cast<uint16_t>(entry.first)] |= kPrefixMagic4;
    for (const auto& entry : set.magic2) set.prefixKinds[entry.first] |= kPrefixMagic2;
}

void CRawAnalyserRegistry::DeleteAnalysers(AnalyserSet& set)
{
    // The containers hold raw pointers, so clearing them alone would free no analyser.
    for (auto& entry : set.magic4) delete entry.second;
    set.magic4.clear();
    for (auto& entry : set.magic2) delete entry.second;
    set.magic2.clear();
    for (IRawFileAnalyser* analyser : set.keyless) delete analyser;
    set.keyless.clear();
    set.prefixKinds.fill(0);
}
