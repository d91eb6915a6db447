#include "volumes/CVolumeAnalyzeController.h"

#include <array>
#include <new>

#include "HFSPlusLib/CHFSPlusVolumeAnalyze.h"
#include "apfs/APFSRecognize.h"
#include "exfat/CExFatVolumeAnalyzer.h"
#include "fat/CFatVolumeAnalyze.h"
#include "ntfs/CNTFSVolumeAnalyzer.h"

namespace {

// Order matters: the first recogniser that claims the device is reported.
// exFAT, NTFS and HFS+ join their slots when those file systems are built.
constexpr std::array<VolumeAnalyzeFactory, 5> kVolumeAnalyzeFactories = {
    CreateFatVolumeAnalyze,      // always a recogniser: FAT16 or FAT32, else kFileSystemUnknown
    CreateExFatVolumeAnalyzer,   // exFAT: only for an exFAT boot sector
    CreateNTFSVolumeAnalyzer,    // NTFS: only for an NTFS boot sector
    CreateHFSPlusVolumeAnalyze,  // HFS+: always a recogniser, kFileSystemUnknown without a volume header
    CreateAPFSRecognize,         // only for an APFS container superblock
};

}  // namespace

std::span<const VolumeAnalyzeFactory> GetVolumeAnalyzeFactories()
{
    return kVolumeAnalyzeFactories;
}

CVolumeAnalyzeController::CVolumeAnalyzeController(IStorageDevice* device, uint64_t startSector)
    : CVolumeAnalyzeController(device, startSector, GetVolumeAnalyzeFactories())
{
}

CVolumeAnalyzeController::CVolumeAnalyzeController(IStorageDevice* device, uint64_t startSector,
                                                   std::span<const VolumeAnalyzeFactory> factories)
{
    m_analyzers.reserve(factories.size());
    for (const VolumeAnalyzeFactory factory : factories) {
        if (!factory) continue;
        if (IVolumeAnalyze* analyzer = factory(device, startSector)) m_analyzers.push_back(analyzer);
    }
}

CVolumeAnalyzeController::~CVolumeAnalyzeController()
{
    for (IVolumeAnalyze* analyzer : m_analyzers) delete analyzer;
}

IVolumeAnalyze* CVolumeAnalyzeController::GetVolumeAnalyze()
{
    for (IVolumeAnalyze* analyzer : m_analyzers) {
        if (analyzer->GetFileSystemType() != kFileSystemUnknown) return analyzer;
    }
    return nullptr;
}

IVolumeAnalyzeController* CreateVolumeAnalyzeController(IStorageDevice* device, uint64_t startSector)
{
    if (!device) return nullptr;
    return new (std::nothrow) CVolumeAnalyzeController(device, startSector);
}
