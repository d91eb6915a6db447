#include "raw/RawAnalyserFamilies.h"

#include "raw/archive/ArchiveRegistrations.h"
#include "raw/help/HelpRegistrations.h"
#include "raw/jpeg/JpegRegistrations.h"
#include "raw/keystore/KeyStoreRegistrations.h"
#include "raw/lzh/LzhSitRegistrations.h"
#include "raw/markup/MarkupRegistrations.h"
#include "raw/ole/OleRegistrations.h"
#include "raw/package/PackageRegistrations.h"
#include "raw/pdf/PdfRegistrations.h"
#include "raw/sqlite/SqliteRegistrations.h"
#include "raw/zip/ZipRegistrations.h"

namespace {

constexpr RawRegistrationTable kFamilies[] = {
    &GetJpegRegistrations,
    &GetMarkupRegistrations,
    &GetZipRegistrations,
    &GetPdfRegistrations,
    &GetOleRegistrations,
    &GetArchiveRegistrations,
    &GetPackageRegistrations,
    &GetSqliteRegistrations,
    &GetKeyStoreRegistrations,
    &GetHelpRegistrations,
    &GetLzhSitRegistrations,
};

}  // namespace

std::span<const RawRegistrationTable> GetRawAnalyserFamilies()
{
    return kFamilies;
}
