/*
 * Keeps one table row for each carved file type, with its name, category and, where it has one,
 * the analyser and the sector keys that lead to it. At start-up the table is checked as a whole
 * and then indexed by type id, so name and category lookups are a plain array access. Callers that
 * need the keys and analysers walk the rows themselves, in the order they stand. That order
 * carries meaning where several types share a key, so moving a row can change which analyser sees
 * a sector first.
 */
#include "raw/RawFileTypeCatalogue.h"

#include <array>
#include <map>
#include <set>
#include <stdexcept>
#include <string_view>

#include "raw/archive/FileCABAnalyser.h"
#include "raw/archive/GZAnalyzer.h"
#include "raw/archive/RARAnalyser.h"
#include "raw/archive/TARAnalyser.h"
#include "raw/audio/AudioAnalysers.h"
#include "raw/audio/AudioStreamAnalysers.h"
#include "raw/cad/CDWGAnalyser.h"
#include "raw/cad/CDXFAnalyser.h"
#include "raw/cad/New3DSAnalyser.h"
#include "raw/cameraraw/CRWAnalyser.h"
#include "raw/cameraraw/FileMRWAnalyser.h"
#include "raw/cameraraw/NGRRAnalyser.h"
#include "raw/cameraraw/X3FAnalyser.h"
#include "raw/design/AEPAnalyser.h"
#include "raw/design/FileTTFAnalyser.h"
#include "raw/design/InddAnalyser.h"
#include "raw/design/MOBIAnalyser.h"
#include "raw/design/OneAnalyser.h"
#include "raw/help/HelpAnalysers.h"
#include "raw/jpeg/JpegAnalyzer.h"
#include "raw/keystore/KeyStoreAnalysers.h"
#include "raw/lzh/LzhSitAnalysers.h"
#include "raw/maildb/MailDatabaseAnalysers.h"
#include "raw/markup/FileUnicodeHTMAnalyser.h"
#include "raw/markup/HTMLAnalyser.h"
#include "raw/mov/MovAnalyzer.h"
#include "raw/mov/Mp4Analyzer.h"
#include "raw/mp3/MP3Analyzer.h"
#include "raw/ole/FileLowDocAnalyser.h"
#include "raw/ole/FileOLEAnalyser.h"
#include "raw/package/PackageAnalysers.h"
#include "raw/pdf/PdfAnalyzer.h"
#include "raw/raster/CGifAnalyser.h"
#include "raw/raster/FileBMPAnalyser.h"
#include "raw/raster/FileCPTAnalyser.h"
#include "raw/raster/FileEMFAnalyser.h"
#include "raw/raster/FileICNSAnalyser.h"
#include "raw/raster/FileICOAnalyser.h"
#include "raw/raster/FileWMFAnalyser.h"
#include "raw/raster/PNGAnalyser.h"
#include "raw/raster/PSDAnalyser.h"
#include "raw/raster/PSPAnalyser.h"
#include "raw/raster/WpgAnalyser.h"
#include "raw/rtf/RTFAnalyser.h"
#include "raw/sqlite/CFCPEvtAnalyser.h"
#include "raw/stream/StreamAnalysers.h"
#include "raw/tiff/TiffAnalyzer.h"
#include "raw/vector/CEPSAnalyser.h"
#include "raw/vector/CFH11Analyser.h"
#include "raw/vector/SVGAnalyser.h"
#include "raw/video/VideoContainerAnalysers.h"
#include "raw/zip/FileZIPAnalyser.h"

namespace {

// Gives the table a plain function pointer for each analyser class, so a row can name a class
// without an object being made. T needs a default constructor and must derive from
// IRawFileAnalyser. The same class yields the same pointer wherever it is named in this file, and
// the catalogue check relies on this to notice one keyless analyser listed twice.
template <class T>
IRawFileAnalyser* Create()
{
    // Each call makes a new object and hands it over as a raw pointer, so whoever calls the
    // factory takes on its deletion. Two keys of one row can thus have separate objects, which
    // matters because an analyser keeps state between a match and the tracker made for it.
    return new T();
}

// Rows stand in id order, except where a type's analyser has to be offered a sector after
// another's: 00 00 goes to QuickTime, MP4, then 3GP; %! to PDF, then EPS; FF FE to MP3
// (an MPEG Layer I frame may start so), then HTML; 00 01 to the two database instances,
// then MNY; the keyless list runs LZH, EMF, MOV, INDD, 3DS, TAR, M2TS, MOBI, PSAFE3.
// A new type goes at the end.
const RawFileTypeEntry kCatalogue[] = {
    {kRawTypeGeneric, "Raw", kRawCategoryOther},
    {kRawTypeADP, "ADP", kRawCategoryOther},
    {kRawTypeANI, "ANI", kRawCategoryOther},
    {kRawTypeAI, "AI", kRawCategoryPicture},
    {kRawTypeASF,
     "ASF",
     kRawCategoryVideo,
     &Create<BruteForce::CAsfAnalyser>,
     {RawMagic4(0x30, 0x26, 0xB2, 0x75)}},
    {kRawTypeWMA, "WMA", kRawCategoryAudio},
    {kRawTypeWMV, "WMV", kRawCategoryVideo},
    {kRawTypeAU, "AU", kRawCategoryAudio, &Create<FileAUAnalyser>, {RawMagic4('.', 's', 'n', 'd')}},
    {kRawTypeAVI, "AVI", kRawCategoryVideo},
    {kRawTypeBMP, "BMP", kRawCategoryPicture, &Create<FileBMPAnalyser>, {RawMagic2('B', 'M')}},
    {kRawTypeCAB,
     "CAB",
     kRawCategoryArchive,
     &Create<FileCABAnalyser>,
     {RawMagic4('M', 'S', 'C', 'F'), RawMagic4('m', 's', 'c', 'f')}},
    {kRawTypeCDR, "CDR", kRawCategoryOther},
    {kRawTypeCHM, "CHM", kRawCategoryDocument, &Create<FileCHMAnalyser>, {RawMagic4('I', 'T', 'S', 'F')}},
    {kRawTypeCLK, "CLK", kRawCategoryOther},
    {kRawTypeCMX, "CMX", kRawCategoryOther},
    {kRawTypeCPT,
     "CPT",
     kRawCategoryOther,
     &Create<FileCPTAnalyser>,
     {RawMagic4('C', 'P', 'T', '7'), RawMagic4('C', 'P', 'T', '8'), RawMagic4('C', 'P', 'T', '9')}},
    {kRawTypeCRW,
     "CRW",
     kRawCategoryPicture,
     &Create<Tolvik::CRWAnalyser>,
     {RawMagic4(0x49, 0x49, 0x1A, 0x00), RawMagic4(0x4D, 0x4D, 0x1A, 0x00)}},
    {kRawTypeCSL, "CSL", kRawCategoryOther},
    {kRawTypeCUR, "CUR", kRawCategoryOther},
    {kRawTypeDBX,
     "DBX",
     kRawCategoryOther,
     &Create<RawSpeed::DbxAnalyser>,
     {RawMagic4('J', 'M', 'F', '6'), RawMagic4(0xCF, 0xAD, 0x12, 0xFE), RawMagic4(0xF7, 0x89, 0x34, 0x2C)}},
    {kRawTypeDLL, "DLL", kRawCategoryOther},
    {kRawTypeDOC,
     "DOC",
     kRawCategoryDocument,
     &Create<FileLowDocAnalyser>,
     {RawMagic4(0xDB, 0xA5, 0x2D, 0x00), RawMagic4(0x94, 0xA6, 0x2E, 0x00)}},
    {kRawTypeDWG,
     "DWG",
     kRawCategoryDocument,
     &Create<BruteForce::CDWGAnalyser>,
     {RawMagic4('A', 'C', '1', '0')}},
    {kRawTypeDXF,
     "DXF",
     kRawCategoryDocument,
     &Create<BruteForce::CDXFAnalyser>,
     {RawMagic4(' ', ' ', '0', '\r'), RawMagic2('9', '9')}},
    {kRawTypeEXE, "EXE", kRawCategoryOther},
    {kRawTypeFH11,
     "FH11",
     kRawCategoryOther,
     &Create<BruteForce::CFH11Analyser>,
     {RawMagic4(0x1C, 0x01, 0x00, 0x00)}},
    {kRawTypeGIF,
     "GIF",
     kRawCategoryPicture,
     &Create<BruteForce::CGifAnalyser>,
     {RawMagic4('G', 'I', 'F', '8')}},
    {kRawTypeGZ, "GZ", kRawCategoryArchive, &Create<RawSpeed::GZAnalyzer>, {RawMagic2(0x1F, 0x8B)}},
    {kRawTypeHLP, "HLP", kRawCategoryOther, &Create<FileHLPAnalyser>, {RawMagic4(0x3F, 0x5F, 0x03, 0x00)}},
    {kRawTypeICO,
     "ICO",
     kRawCategoryPicture,
     &Create<FileICOAnalyser>,
     {RawMagic4(0x00, 0x00, 0x01, 0x00), RawMagic4(0x00, 0x00, 0x02, 0x00)}},
    {kRawTypeJPG,
     "JPG",
     kRawCategoryPicture,
     &Create<BruteForce::JpegAnalyzer>,
     {RawMagic4(0xFF, 0xD8, 0xFF, 0xE0), RawMagic4(0xFF, 0xD8, 0xFF, 0xE1), RawMagic4(0xFF, 0xD8, 0xFF, 0xDB),
      RawMagic4(0xFF, 0xD8, 0xFF, 0xEE)}},
    {kRawTypeLZH, "LZH", kRawCategoryArchive, &Create<Tolvik::LZHAnalyser>, {RawKeyless()}},
    {kRawTypeEMF, "EMF", kRawCategoryPicture, &Create<FileEMFAnalyser>, {RawKeyless()}},
    {kRawTypeMAX, "MAX", kRawCategoryOther},
    {kRawTypeMID, "MID", kRawCategoryAudio, &Create<RawSpeed::MIDAnalyser>, {RawMagic4('M', 'T', 'h', 'd')}},
    {kRawTypeMDB,
     "MDB",
     kRawCategoryOther,
     &Create<RawSpeed::CMDBAnalyser>,
     {RawMagic2(0x00, 0x01), RawMagic2(0x00, 0x01)}},
    {kRawTypeMNY,
     "MNY",
     kRawCategoryOther,
     &Create<FileMNYAnalyser>,
     {RawMagic2('M', 'S'), RawMagic2(0x00, 0x01)}},
    {kRawTypeMOF, "MOF", kRawCategoryOther},
    {kRawTypeMOV,
     "MOV",
     kRawCategoryVideo,
     &Create<BruteForce::MovAnalyzer>,
     {RawMagic2(0x00, 0x00), RawKeyless()}},
    {kRawTypeMP3,
     "MP3",
     kRawCategoryAudio,
     &Create<BruteForce::MP3Analyzer>,
     {RawMagic2('I', 'D'), RawMagic2(0xFF, 0xF2), RawMagic2(0xFF, 0xF3), RawMagic2(0xFF, 0xF4),
      RawMagic2(0xFF, 0xF5), RawMagic2(0xFF, 0xF6), RawMagic2(0xFF, 0xF7), RawMagic2(0xFF, 0xFA),
      RawMagic2(0xFF, 0xFB), RawMagic2(0xFF, 0xFC), RawMagic2(0xFF, 0xFD), RawMagic2(0xFF, 0xFE),
      RawMagic2(0xFF, 0xFF), RawMagic2(0xFF, 0xE2), RawMagic2(0xFF, 0xE3), RawMagic2(0xFF, 0xE4),
      RawMagic2(0xFF, 0xE5), RawMagic2(0xFF, 0xE6), RawMagic2(0xFF, 0xE7)}},
    {kRawTypeHTM,
     "HTM",
     kRawCategoryDocument,
     &Create<RawSpeed::HTMLAnalyser>,
     {RawMagic2('<', 'h'), RawMagic2('<', 'H'), RawMagic2('<', '!'), RawMagic2(0xFF, 0xFE),
      RawMagic2(0xFF, 0xFE, &Create<FileUnicodeHTMAnalyser>)}},
    {kRawTypeMP4, "MP4", kRawCategoryVideo, &Create<BruteForce::Mp4Analyzer>, {RawMagic2(0x00, 0x00)}},
    {kRawType3GP, "3GP", kRawCategoryVideo, &Create<BruteForce::C3GPAnalyser>, {RawMagic2(0x00, 0x00)}},
    {kRawTypeM4A, "M4A", kRawCategoryAudio},
    {kRawTypeM4V, "M4V", kRawCategoryVideo},
    {kRawTypeMPP, "MPP", kRawCategoryOther},
    {kRawTypeOLE, "OLE", kRawCategoryOther, &Create<FileOLEAnalyser>, {RawMagic4(0xD0, 0xCF, 0x11, 0xE0)}},
    {kRawTypeONE,
     "ONE",
     kRawCategoryOther,
     &Create<RawSpeed::OneAnalyser>,
     {RawMagic4(0xE4, 0x52, 0x5C, 0x7B)}},
    {kRawTypePDF,
     "PDF",
     kRawCategoryDocument,
     &Create<BruteForce::PdfAnalyzer>,
     {RawMagic4('%', 'P', 'D', 'F'), RawMagic2('%', '!')}},
    {kRawTypeEPS,
     "EPS",
     kRawCategoryPicture,
     &Create<BruteForce::CEPSAnalyser>,
     {RawMagic4(0xC5, 0xD0, 0xD3, 0xC6), RawMagic2('%', '!')}},
    {kRawTypePNG,
     "PNG",
     kRawCategoryPicture,
     &Create<RawSpeed::PNGAnalyser>,
     {RawMagic4(0x89, 'P', 'N', 'G')}},
    {kRawTypePPT, "PPT", kRawCategoryDocument},
    {kRawTypePUB, "PUB", kRawCategoryDocument},
    {kRawTypePSD,
     "PSD",
     kRawCategoryPicture,
     &Create<RawSpeed::PSDAnalyser>,
     {RawMagic4('8', 'B', 'P', 'S')}},
    {kRawTypePSP, "PSP", kRawCategoryOther, &Create<RawSpeed::PSPAnalyser>, {RawMagic4('P', 'a', 'i', 'n')}},
    {kRawTypePST, "PST", kRawCategoryDocument, &Create<FilePSTAnalyser>, {RawMagic4('!', 'B', 'D', 'N')}},
    {kRawTypeQPW, "QPW", kRawCategoryOther},
    {kRawTypeRAR,
     "RAR",
     kRawCategoryArchive,
     &Create<RawSpeed::RARAnalyser>,
     {RawMagic4('R', 'a', 'r', '!')}},
    {kRawTypeRIFF, "RIFF", kRawCategoryOther, &Create<FileRIFFAnalyser>, {RawMagic4('R', 'I', 'F', 'F')}},
    {kRawTypeRTF,
     "RTF",
     kRawCategoryDocument,
     &Create<RawSpeed::RTFAnalyser>,
     {RawMagic4('{', '\\', 'r', 't')}},
    {kRawTypeSHW, "SHW", kRawCategoryOther},
    {kRawTypeSWF,
     "SWF",
     kRawCategoryOther,
     &Create<FileSWFAnalyser>,
     {RawMagic2('F', 'W'), RawMagic2('C', 'W')}},
    {kRawTypeTIF,
     "TIF",
     kRawCategoryPicture,
     &Create<BruteForce::TiffAnalyzer>,
     {RawMagic4(0x4D, 0x4D, 0x00, 0x2A), RawMagic4(0x49, 0x49, 0x2A, 0x00), RawMagic4(0x49, 0x49, 0x55, 0x00),
      RawMagic4('I', 'I', 'R', 'O'), RawMagic4('I', 'I', 'R', 'S'), RawMagic4('F', 'U', 'J', 'I'),
      RawMagic4('M', 'M', 'O', 'R')}},
    {kRawTypeTTF, "TTF", kRawCategoryDocument, &Create<FileTTFAnalyser>, {RawMagic4(0x00, 0x01, 0x00, 0x00)}},
    {kRawTypeVSD, "VSD", kRawCategoryDocument},
    {kRawTypeWAV, "WAV", kRawCategoryAudio},
    {kRawTypeWPD, "WPD", kRawCategoryDocument, &Create<FileWPDAnalyser>, {RawMagic4(0xFF, 0x57, 0x50, 0x43)}},
    {kRawTypeWPG,
     "WPG",
     kRawCategoryOther,
     &Create<RawSpeed::WpgAnalyser>,
     {RawMagic4(0x77, 0x70, 0x67, 0x00)}},
    {kRawTypeWMF,
     "WMF",
     kRawCategoryPicture,
     &Create<FileWMFAnalyser>,
     {RawMagic4(0x01, 0x00, 0x09, 0x00), RawMagic4(0xD7, 0xCD, 0xC6, 0x9A)}},
    {kRawTypeXLS, "XLS", kRawCategoryDocument},
    {kRawTypeZIP, "ZIP", kRawCategoryArchive, &Create<FileZIPAnalyser>, {RawMagic4(0x50, 0x4B, 0x03, 0x04)}},
    {kRawTypeDOCX, "DOCX", kRawCategoryDocument},
    {kRawTypeXLSX, "XLSX", kRawCategoryDocument},
    {kRawTypePPTX, "PPTX", kRawCategoryDocument},
    {kRawTypeACCDB, "ACCDB", kRawCategoryOther},
    {kRawTypeNEF, "NEF", kRawCategoryPicture},
    {kRawTypeNRW, "NRW", kRawCategoryPicture},
    {kRawTypeAAC,
     "AAC",
     kRawCategoryAudio,
     &Create<BruteForce::CADTSAnalyser>,
     {RawMagic2(0xFF, 0xF1), RawMagic2(0xFF, 0xF9)}},
    {kRawTypeAIFF, "AIFF", kRawCategoryAudio, &Create<CFileAIFAnalyzer>, {RawMagic4('F', 'O', 'R', 'M')}},
    {kRawTypeAPE,
     "APE",
     kRawCategoryAudio,
     &Create<BruteForce::CAPEAnalyser>,
     {RawMagic4('M', 'A', 'C', ' ')}},
    {kRawTypeOGG, "OGG", kRawCategoryAudio, &Create<Tolvik::OGGAnalyser>, {RawMagic4('O', 'g', 'g', 'S')}},
    {kRawTypeCR2, "CR2", kRawCategoryPicture},
    {kRawTypeSR2, "SR2", kRawCategoryPicture},
    {kRawTypeARW, "ARW", kRawCategoryPicture},
    {kRawTypeRAW, "RAW", kRawCategoryOther},
    {kRawTypeRW2, "RW2", kRawCategoryPicture},
    {kRawTypeDNG, "DNG", kRawCategoryPicture},
    {kRawTypeRAF, "RAF", kRawCategoryPicture},
    {kRawTypeFLV, "FLV", kRawCategoryVideo, &Create<Tolvik::FLVAnalyser>, {RawMagic2('F', 'L')}},
    {kRawTypeSVG,
     "SVG",
     kRawCategoryPicture,
     &Create<Tolvik::SVGAnalyser>,
     {RawMagic4('<', '?', 'x', 'm'), RawMagic4(0xEF, 0xBB, 0xBF, '<'), RawMagic4(0xCD, 0x01, 0x00, 0x00),
      RawMagic4('<', 's', 'v', 'g'), RawMagic4('B', 'C', 'F', 'Z')}},
    {kRawTypeSIT,
     "SIT",
     kRawCategoryArchive,
     &Create<RawSpeed::SITAnalyser>,
     {RawMagic4('W', 'E', 'B', 'B'), RawMagic4('S', 't', 'u', 'f')}},
    {kRawTypeSITX, "SITX", kRawCategoryArchive},
    {kRawTypeRM, "RM", kRawCategoryVideo, &Create<Tolvik::RM_RMVBAnalyser>, {RawMagic4('.', 'R', 'M', 'F')}},
    {kRawTypeRMVB, "RMVB", kRawCategoryVideo},
    {kRawTypeMKV, "MKV", kRawCategoryVideo, &Create<FileMKVAnalyser>, {RawMagic4(0x1A, 0x45, 0xDF, 0xA3)}},
    {kRawTypeDCR, "DCR", kRawCategoryPicture},
    {kRawTypeKDC, "KDC", kRawCategoryPicture},
    {kRawType3FR, "3FR", kRawCategoryPicture},
    {kRawTypeERF, "ERF", kRawCategoryPicture},
    {kRawTypeMEF, "MEF", kRawCategoryOther},
    {kRawTypeMRW, "MRW", kRawCategoryPicture, &Create<FileMRWAnalyser>, {RawMagic4(0x00, 'M', 'R', 'M')}},
    {kRawTypeMDC, "MDC", kRawCategoryOther},
    {kRawTypePEF, "PEF", kRawCategoryPicture},
    {kRawTypePTX, "PTX", kRawCategoryOther},
    {kRawTypeSRW, "SRW", kRawCategoryPicture},
    {kRawTypeORF, "ORF", kRawCategoryPicture},
    {kRawTypeX3F, "X3F", kRawCategoryPicture, &Create<Tolvik::X3FAnalyser>, {RawMagic4('F', 'O', 'V', 'b')}},
    {kRawTypeMPG,
     "MPG",
     kRawCategoryVideo,
     &Create<Tolvik::MPGAnalyser>,
     {RawMagic4(0x00, 0x00, 0x01, 0xB3), RawMagic4(0x00, 0x00, 0x01, 0xBA)}},
    {kRawTypePAGES, "PAGES", kRawCategoryDocument},
    {kRawTypeKEY, "KEY", kRawCategoryDocument},
    {kRawTypeNUMBERS, "NUMBERS", kRawCategoryDocument},
    {kRawTypeDMG, "DMG", kRawCategoryArchive, &Create<Tolvik::DMGAnalyser>, {RawMagic4('B', 'Z', 'h', '1')}},
    {kRawTypeEPUB, "EPUB", kRawCategoryDocument},
    {kRawTypeFCPEVENT,
     "FCPEVENT",
     kRawCategoryOther,
     &Create<BruteForce::CFCPEvtAnalyser>,
     {RawMagic4('S', 'Q', 'L', 'i')}},
    {kRawTypeEMLX, "EMLX", kRawCategoryDocument},
    {kRawTypeITL, "ITL", kRawCategoryOther, &Create<FileITLAnalyser>, {RawMagic4('h', 'd', 'f', 'm')}},
    {kRawTypeIPA, "IPA", kRawCategoryOther},
    {kRawTypePKG,
     "pkg",
     kRawCategoryArchive,
     &Create<FilePKGAnalyser>,
     {RawMagic4('x', 'a', 'r', '!'), RawMagic4(0x7F, 'P', 'K', 'G')}},
    {kRawTypeOLM, "OLM", kRawCategoryOther},
    {kRawTypeABCDDB, "ABCDDB", kRawCategoryOther},
    {kRawTypeICNS, "icns", kRawCategoryOther, &Create<FileICNSAnalyser>, {RawMagic4('i', 'c', 'n', 's')}},
    {kRawTypeODT, "ODT", kRawCategoryDocument},
    {kRawTypeODS, "ODS", kRawCategoryDocument},
    {kRawTypeODP, "ODP", kRawCategoryDocument},
    {kRawTypeMBOX, "MBOX", kRawCategoryDocument, &Create<FileMboxAnalyser>, {RawMagic4('F', 'r', 'o', 'm')}},
    {kRawTypeINDD, "INDD", kRawCategoryDocument, &Create<RawSpeed::InddAnalyser>, {RawKeyless()}},
    {kRawType3DS,
     "3DS",
     kRawCategoryOther,
     &Create<RawSpeed::New3DSAnalyser>,
     {RawMagic2('M', 'M'), RawKeyless()}},
    {kRawTypeTAR,
     "TAR",
     kRawCategoryArchive,
     &Create<RawSpeed::TARAnalyser>,
     {RawMagic2('u', 's'), RawKeyless()}},
    {kRawTypeMUSE, "MUSE", kRawCategoryOther},
    {kRawTypeM2TS, "M2TS", kRawCategoryVideo, &Create<BruteForce::CM2TSAnalyser>, {RawKeyless()}},
    {kRawTypeGPX, "GPX", kRawCategoryOther},
    {kRawTypePLIST, "PLIST", kRawCategoryOther},
    {kRawTypeIBA, "IBA", kRawCategoryOther},
    {kRawTypeMOBI, "MOBI", kRawCategoryOther, &Create<RawSpeed::MOBIAnalyser>, {RawKeyless()}},
    {kRawTypeSIB, "SIB", kRawCategoryOther, &Create<RawSpeed::SIBAnalyser>, {RawMagic4(0x0F, 'S', 'I', 'B')}},
    {kRawTypeJKS,
     "JKS",
     kRawCategoryOther,
     &Create<RawSpeed::JKSAnalyser>,
     {RawMagic4(0xFE, 0xED, 0xFE, 0xED)}},
    {kRawTypePSAFE3,
     "PSAFE3",
     kRawCategoryOther,
     &Create<RawSpeed::PSAFE3Analyser>,
     {RawMagic4('P', 'W', 'S', '3'), RawKeyless()}},
    {kRawTypeNGRR,
     "NGRR",
     kRawCategoryOther,
     &Create<RawSpeed::NGRRAnalyser>,
     {RawMagic4('-', 'i', 'n', '-')}},
    {kRawTypeTREC, "TREC", kRawCategoryOther},
    {kRawTypeENEX, "ENEX", kRawCategoryOther},
    {kRawTypeIPT, "IPT", kRawCategoryOther},
    {kRawTypeAAF, "AAF", kRawCategoryOther},
    {kRawTypeMXF,
     "MXF",
     kRawCategoryVideo,
     &Create<RawSpeed::MxfAnalyser>,
     {RawMagic4(0x06, 0x0E, 0x2B, 0x34)}},
    {kRawTypeSKETCH, "SKETCH", kRawCategoryOther},
    {kRawTypeAEP, "AEP", kRawCategoryOther, &Create<RawSpeed::AEPAnalyser>, {RawMagic4('R', 'I', 'F', 'X')}},
    {kRawTypeTAX, "TAX", kRawCategoryOther},
    {kRawTypeMLV, "MLV", kRawCategoryOther, &Create<RawSpeed::MLvAnalyser>, {RawMagic4('M', 'L', 'V', 'I')}},
    {kRawTypeHEIC, "HEIC", kRawCategoryPicture},
};

// Writes a key for the fault messages with all eight digits, so leading zeros stay visible: 0xAB
// becomes "0x000000AB". Keys are held little-endian, so the sector's first byte is the last pair
// of digits; a sector that starts FF D8 FF E0 shows as 0xE0FFD8FF.
std::string Hex(uint32_t key)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text = "0x";
    // Goes from the top four bits down to the lowest. The shift has to be a signed type, as the
    // loop ends when it passes from 0 to -4.
    for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(key >> shift) & 0xF];
    return text;
}

// Maps a type id to its row. Once the constructor has finished, every slot holds a row, because
// the check proves that the ids are unique, within range and as many as there are slots. The name
// and category lookups depend on this and follow the pointer without a null test.
struct TypeIndex {
    // The pointers refer into the static catalogue and own nothing; they stay valid because the
    // table is neither copied nor changed.
    std::array<const RawFileTypeEntry*, kRawFileTypeCount> rows{};

    TypeIndex()
    {
        // The check has to come before the loop that fills the slots: an id outside the table
        // would write past the end of the array, and an id given twice would silently replace the
        // earlier row.
        const std::string fault = CheckRawFileTypeCatalogue(kCatalogue);
        // The first fault found is the only one reported, so after it is mended another may appear
        // at the next start. The exception leaves the constructor, so no half-filled index can be
        // used.
        if (!fault.empty()) throw std::logic_error("carved-file type catalogue: " + fault);
        for (const RawFileTypeEntry& row : kCatalogue) rows[row.id] = &row;
    }
};

// Builds the index on the first call, from wherever it comes, and returns the same object
// afterwards. The start-up check makes such a call, and it stands below the catalogue because
// objects in one file are initialised from top to bottom.
const TypeIndex& Index()
{
    // The language runs this initialisation once even when several threads arrive together; the
    // others wait until the index is complete. After that it is only read, so lookups need no
    // lock.
    static const TypeIndex index;
    return index;
}

// The catalogue is checked when the program starts: a fault ends it at once.
[[maybe_unused]] const bool kCatalogueChecked = (Index(), true);

}  // namespace

// Hands out the rows in table order rather than id order. The two differ in places: the EMF row,
// for example, stands straight after LZH because of the keyless order. To find a row by id,
// compare its id field and do not use the id as a position in this span. The span refers to static
// storage and can be kept.
std::span<const RawFileTypeEntry> GetRawFileTypeCatalogue()
{
    return kCatalogue;
}

// Checks a catalogue and returns the first fault as text, or an empty text when there is none. It
// works on the span it is given and does not touch the index, which is what lets the index
// constructor call it before any slot is filled. Faults within the rows are reported in row order;
// only after the last row is it known whether an id is absent.
std::string CheckRawFileTypeCatalogue(std::span<const RawFileTypeEntry> catalogue)
{
    // These three collections span the whole catalogue, so a clash is found however far apart the
    // two rows stand. The names are views into the rows' own text, which has to outlive the call.
    std::set<RawFileTypeId> ids;
    std::set<std::string_view> names;
    std::map<uint32_t, const char*> magic4;
    for (const RawFileTypeEntry& row : catalogue) {
        // A view must not be built from a null pointer, so a row without a name is treated as
        // having an empty one and is caught by the length test below.
        const std::string_view name = row.name ? row.name : "";
        // Built before the tests so that every message about a row begins with the same id and
        // name, even when one of these is itself the fault.
        const std::string what = "type " + std::to_string(row.id) + " (" + std::string(name) + ")";
        // Together with the test for repeats, this makes the closing count sufficient: unique ids
        // that all lie below the limit can reach that number only if none is absent.
        if (row.id >= kRawFileTypeCount) return what + ": id outside the table";
        // The second part of the insert result is false when the id was there already, so one call
        // both tests and records it.
        if (!ids.insert(row.id).second) return what + ": id given twice";
        // Eight characters and a closing zero make nine bytes, the size per type that
        // RawCarving.cpp asserts for the name table. "FCPEVENT" just fits; a ninth character would
        // be refused here.
        if (name.empty() || name.size() > 8) return what + ": name of no or more than 8 characters";
        // The comparison is by exact bytes, so names that differ only in case, such as "pkg" and
        // "PKG", count as different.
        if (!names.insert(name).second) return what + ": name given twice";
        // Starts empty for each row, so the comparison covers the keyless keys of one type.
        // Different types are expected to have keyless keys side by side, as LZH and EMF do.
        std::set<RawAnalyserFactory> keyless;
        // A row that lists no keys, such as ADP, skips this loop and so needs no analyser. It
        // still gives its id a name and a category.
        for (const RawAnalyserKey& key : row.keys) {
            // A key may bring its own factory, which takes precedence over the row's; one of the
            // two must be there. HTM uses this: its FF FE key stands twice, once with the row's
            // HTMLAnalyser and once with FileUnicodeHTMAnalyser.
            if (!key.create && !row.create) return what + ": key " + Hex(key.key) + " without analyser";
            // The same analyser keyless twice would be offered every unclaimed sector twice.
            if (key.lookup == RawLookup::kKeyless &&
                !keyless.insert(key.create ? key.create : row.create).second)
                return what + ": the same keyless analyser twice";
            // Only 4-byte keys have to be unique. Equal 2-byte keys are allowed, across rows as
            // with 00 00 for MOV, MP4 and 3GP, or within one row as with the two 00 01 keys of
            // MDB; their order in the table decides which comes first.
            if (key.lookup != RawLookup::kMagic4) continue;
            // When the key is already present, emplace changes nothing and returns the existing
            // entry. That is why at->second in the message names the type that claimed the key
            // first, while the text before it names the row being checked.
            const auto [at, added] = magic4.emplace(key.key, row.name);
            if (!added) return what + ": 4-byte key " + Hex(key.key) + " already stands for " + at->second;
        }
    }
    // Reached only when each row passed, so the sole fault left is too few ids. The message gives
    // the numbers but not which id is absent: in a table of three types where ids 0 and 2 are
    // given, it reads "ids missing: 2 of 3 given".
    if (ids.size() != kRawFileTypeCount)
        return "ids missing: " + std::to_string(ids.size()) + " of " + std::to_string(kRawFileTypeCount) +
               " given";
    // The empty text is the sign of success that the index constructor tests for.
    return {};
}

// Returns null for an id outside the table, so a caller has to test the result before using it as
// text. One such id is 0xFFFFFFFF, which IRawFileAnalyser holds when no type id was passed to its
// constructor. A name that is returned belongs to the catalogue and must not be freed.
const char* GetRawFileTypeName(uint32_t id)
{
    // The range test comes first because the array access does no checking of its own; for ids
    // that pass it, the slot is known to be filled.
    return id < kRawFileTypeCount ? Index().rows[id]->name : nullptr;
}

// Falls back to kRawCategoryOther for an id outside the table, so the result can be used without a
// test. That value is also the real category of many types, so it does not tell whether the id is
// known; GetRawFileTypeName does, by returning null.
RawCategory GetRawFileTypeCategory(uint32_t id)
{
    return id < kRawFileTypeCount ? Index().rows[id]->category : kRawCategoryOther;
}
