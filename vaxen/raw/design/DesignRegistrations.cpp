/*
 * Lists this family's analysers with the key and order number each is looked up by, and a factory
 * for each.
 */
#include "raw/design/DesignRegistrations.h"

#include "raw/design/AEPAnalyser.h"
#include "raw/design/FileTTFAnalyser.h"
#include "raw/design/InddAnalyser.h"
#include "raw/design/MOBIAnalyser.h"
#include "raw/design/OneAnalyser.h"

namespace {

// Gives every row the same plain function pointer type. Nothing here keeps the new analyser, so
// the caller has to own it.
template <class T>
IRawFileAnalyser* Create()
{
    return new T();
}

// Order numbers are the rows' places in their lookup across all families.
constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4(0xE4, 0x52, 0x5C, 0x7B), 39, &Create<RawSpeed::OneAnalyser>},
    {RawLookup::kMagic4, RawKey4('R', 'I', 'F', 'X'), 51, &Create<RawSpeed::AEPAnalyser>},
    {RawLookup::kMagic4, RawKey4(0x00, 0x01, 0x00, 0x00), 58, &Create<FileTTFAnalyser>},
    {RawLookup::kKeyless, 0, 4, &Create<RawSpeed::InddAnalyser>},
    {RawLookup::kKeyless, 0, 8, &Create<RawSpeed::MOBIAnalyser>},
};

}  // namespace

// The span views a constant with static storage, so it stays valid.
std::span<const RawAnalyserRegistration> GetDesignRegistrations()
{
    return kRows;
}
