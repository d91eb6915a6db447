/*
 * Offers the registry one row that pairs the key "SQLi" with a function making a new analyser at
 * each call.
 */
#include "raw/sqlite/SqliteRegistrations.h"

#include "raw/sqlite/CFCPEvtAnalyser.h"

namespace {

IRawFileAnalyser* CreateSqlite()
{
    return new BruteForce::CFCPEvtAnalyser();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('S', 'Q', 'L', 'i'), 76, &CreateSqlite},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetSqliteRegistrations()
{
    return kRows;
}
