#include "raw/maildb/MailDatabaseRegistrations.h"

#include "raw/maildb/MailDatabaseAnalysers.h"

namespace {

template <class T>
IRawFileAnalyser* Create()
{
    return new T();
}

constexpr RawAnalyserRegistration kRows[] = {
    {RawLookup::kMagic4, RawKey4('J', 'M', 'F', '6'), 41, &Create<RawSpeed::DbxAnalyser>},
    {RawLookup::kMagic4, RawKey4(0xCF, 0xAD, 0x12, 0xFE), 42, &Create<RawSpeed::DbxAnalyser>},
    {RawLookup::kMagic4, RawKey4(0xF7, 0x89, 0x34, 0x2C), 43, &Create<RawSpeed::DbxAnalyser>},
    {RawLookup::kMagic4, RawKey4('!', 'B', 'D', 'N'), 60, &Create<FilePSTAnalyser>},
    {RawLookup::kMagic2, RawKey2(0x00, 0x01), 29, &Create<RawSpeed::CMDBAnalyser>},
    {RawLookup::kMagic2, RawKey2(0x00, 0x01), 36, &Create<RawSpeed::CMDBAnalyser>},
    {RawLookup::kMagic2, RawKey2('M', 'S'), 39, &Create<FileMNYAnalyser>},
    // MSISAM files begin 00 01 00 00 like Jet databases (whose checks refuse them): offered
    // after the two Jet instances, so that Money files are found at all.
    {RawLookup::kMagic2, RawKey2(0x00, 0x01), 43, &Create<FileMNYAnalyser>},
};

}  // namespace

std::span<const RawAnalyserRegistration> GetMailDatabaseRegistrations()
{
    return kRows;
}
