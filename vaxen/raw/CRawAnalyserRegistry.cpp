#include "raw/CRawAnalyserRegistry.h"

#include <algorithm>
#include <vector>

#include "raw/RawAnalyserFamilies.h"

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
    DeleteAnalysers(m_sets[0]);
    Register(m_sets[0]);
}

void CRawAnalyserRegistry::Register(AnalyserSet& set)
{
    std::vector<const RawAnalyserRegistration*> rows;
    for (RawRegistrationTable table : GetRawAnalyserFamilies()) {
        for (const RawAnalyserRegistration& row : table()) rows.push_back(&row);
    }
    // Each lookup in its registration order, the 4-byte map first, then the 2-byte multimap
    // (equal keys keep insertion order), then the keyless list.
    std::stable_sort(rows.begin(), rows.end(), [](const auto* a, const auto* b) {
        return a->lookup != b->lookup ? a->lookup < b->lookup : a->order < b->order;
    });
    for (const RawAnalyserRegistration* row : rows) {
        switch (row->lookup) {
            case RawLookup::kMagic4:
                if (!set.magic4.count(row->key)) set.magic4.emplace(row->key, row->create());
                break;
            case RawLookup::kMagic2:
                set.magic2.emplace(static_cast<uint16_t>(row->key), row->create());
                break;
            case RawLookup::kKeyless:
                set.keyless.push_back(row->create());
                break;
        }
    }
    set.prefixKinds.fill(0);
    for (const auto& entry : set.magic4) set.prefixKinds[static_cast<uint16_t>(entry.first)] |= kPrefixMagic4;
    for (const auto& entry : set.magic2) set.prefixKinds[entry.first] |= kPrefixMagic2;
}

void CRawAnalyserRegistry::DeleteAnalysers(AnalyserSet& set)
{
    for (auto& entry : set.magic4) delete entry.second;
    set.magic4.clear();
    for (auto& entry : set.magic2) delete entry.second;
    set.magic2.clear();
    for (IRawFileAnalyser* analyser : set.keyless) delete analyser;
    set.keyless.clear();
    set.prefixKinds.fill(0);
}
