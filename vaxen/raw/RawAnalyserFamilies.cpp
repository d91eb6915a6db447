/*
 * Gathers the registration tables of the analyser families behind one span. Each element is the
 * address of a function that returns a family's table, so a caller walks the span, calls each
 * element and reads the rows it gets back. No analyser is made here; that happens when a row's
 * create function is called.
 */
#include "raw/RawAnalyserFamilies.h"

#include "raw/archive/ArchiveRegistrations.h"
#include "raw/audio/AudioRegistrations.h"
#include "raw/cad/CadRegistrations.h"
#include "raw/cameraraw/CameraRawRegistrations.h"
#include "raw/design/DesignRegistrations.h"
#include "raw/help/HelpRegistrations.h"
#include "raw/jpeg/JpegRegistrations.h"
#include "raw/keystore/KeyStoreRegistrations.h"
#include "raw/lzh/LzhSitRegistrations.h"
#include "raw/maildb/MailDatabaseRegistrations.h"
#include "raw/markup/MarkupRegistrations.h"
#include "raw/mov/MovRegistrations.h"
#include "raw/mp3/Mp3Registrations.h"
#include "raw/ole/OleRegistrations.h"
#include "raw/package/PackageRegistrations.h"
#include "raw/pdf/PdfRegistrations.h"
#include "raw/raster/RasterRegistrations.h"
#include "raw/rtf/RtfRegistrations.h"
#include "raw/sqlite/SqliteRegistrations.h"
#include "raw/stream/StreamRegistrations.h"
#include "raw/tiff/TiffRegistrations.h"
#include "raw/vector/VectorRegistrations.h"
#include "raw/video/VideoRegistrations.h"
#include "raw/zip/ZipRegistrations.h"

namespace {

// The elements are addresses fixed at compile time, so the array is ready before any start-up code
// runs, in whatever order the program's files are initialised.
constexpr RawRegistrationTable kFamilies[] = {
    &GetJpegRegistrations,         &GetMarkupRegistrations, &GetZipRegistrations,
    &GetPdfRegistrations,          &GetOleRegistrations,    &GetArchiveRegistrations,
    &GetPackageRegistrations,      &GetSqliteRegistrations, &GetKeyStoreRegistrations,
    &GetHelpRegistrations,         &GetLzhSitRegistrations, &GetRasterRegistrations,
    &GetRtfRegistrations,          &GetTiffRegistrations,   &GetCameraRawRegistrations,
    &GetVectorRegistrations,       &GetCadRegistrations,    &GetDesignRegistrations,
    &GetMp3Registrations,          &GetAudioRegistrations,  &GetStreamRegistrations,
    &GetMailDatabaseRegistrations, &GetMovRegistrations,    &GetVideoRegistrations,
};

}  // namespace

// The span refers to the static array itself, so it stays valid for the whole run and the caller
// frees nothing.
std::span<const RawRegistrationTable> GetRawAnalyserFamilies()
{
    return kFamilies;
}
