/*
 * Saves a scan result as one file that appears under its final name only when complete, and opens
 * such a file up to the point where its trees can be read. The save passes one container through
 * the header, tree and check writers in turn, then flushes, syncs, hands over and renames the
 * file. The open reads the header sections first and then runs the content check on the same
 * container. Container exceptions from these steps end here as error codes.
 */
#include "ops/ScanResultStore.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/EngineLog.h"
#include "ops/ScanResultCheck.h"
#include "recovery/CRecoveryTarget.h"
#include "rsdata/CRSData.h"
#include "rsdata/CRSException.h"

ScanResultError SaveScanResultFile(const std::string& path, const SavedScanSettings& settings,
                                   const SavedDeviceDescription& device,
                                   const std::vector<SavedRootSource>& roots, IProgress* progress,
                                   const std::vector<uint8_t>& identity)
{
    if (path.empty()) return kScanResultCannotOpen;
    const std::string part = path + ".part";
    // A leftover of an earlier save is removed, never opened (it could be a link planted beside the
    // file), and the file is made new: whatever appears at the path meanwhile fails the save.
    unlink(part.c_str());
    CRSData out(kRSDataWrite);
    if (!out.OpenNew(part.c_str())) {
        WriteLog("%s:%d open[%s] failed with %s\n", "Static_SaveScanResult", __LINE__, part.c_str(),
                 std::strerror(errno));
        return kScanResultCannotOpen;
    }
    bool written = false;
    try {
        std::vector<uint64_t> rootStarts;
        // The order matters: the tree writer fills rootStarts, which the check then takes. The
        // first writer to fail stops the rest.
        written = WriteScanHeaderSections(&out, settings, device) &&
                  WriteNodeTreeSection(&out, roots, progress, &rootStarts) &&
                  AppendScanFileCheck(&out, rootStarts, identity);
    } catch (const CRSException& e) {
        // The throw skips the assignment, so written is still false and the partial file is
        // removed below.
        WriteLog("Saved scan: %s could not be written: %s (container error %u)\n", part.c_str(),
                 DescribeRSError(e.GetErrorCode()), e.GetErrorCode());
    }
    out.EndBlock();
    // Flush stands first so that it runs even after a failed write.
    written = out.Flush() && written;
    // The bytes must reach the disk before the rename, or a crash could leave the final name on
    // incomplete data.
    written = written && fsync(out.File().Descriptor()) == 0;
    uid_t uid = 0;
    gid_t gid = 0;
    // Ownership changes through the descriptor while the file still has its temporary name; a
    // failure here fails the save.
    if (written && GetRecoveredFilesOwner(&uid, &gid)) {
        written = fchown(out.File().Descriptor(), uid, gid) == 0;
    }
    out.Close();
    if (!written || std::rename(part.c_str(), path.c_str()) != 0) {
        WriteLog("%s:%d write[%s] failed with %s\n", "Static_SaveScanResult", __LINE__, path.c_str(),
                 std::strerror(errno));
        unlink(part.c_str());
        return kScanResultWriteFailed;
    }
    return kScanResultOk;
}

ScanResultError OpenScanResultFile(const std::string& path, CRSData* data, SavedScanSettings* settings,
                                   SavedDeviceDescription* device, ScanFileCheck* check)
{
    if (!data || !data->Open(path.c_str(), 0)) return kScanResultCannotOpen;
    try {
        const ScanResultError read = ReadScanHeaderSections(data, settings, device);
        // Only a bad header returns at once. Other errors wait for the check, so a missing
        // settings section (4) in a file whose check fails is reported as damage (8).
        if (read == kScanResultBadHeader) return read;
        ScanFileCheck found = CheckScanFile(data);
        // A file that carries no check is still accepted.
        if (found.present && !found.intact) {
            WriteLog("%s:%d %s is damaged: its check does not match\n", "Static_RestoreScanResult", __LINE__,
                     path.c_str());
            return kScanResultDamaged;
        }
        // Filled even when read is an error; the earlier returns leave it untouched.
        if (check) *check = std::move(found);
        return read;
    } catch (const CRSException& e) {
        WriteLog("Saved scan: %s could not be read: %s (container error %u)\n", path.c_str(),
                 DescribeRSError(e.GetErrorCode()), e.GetErrorCode());
        return kScanResultDamaged;
    }
}
