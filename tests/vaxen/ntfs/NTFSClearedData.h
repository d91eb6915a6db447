#pragma once
// Damage for the tests: one file's $DATA cleared as a delete on Windows leaves it (record not in use,
// sizes 0, mapping pairs zeroed; sleuthkit's icat then reads nothing), with a $LogFile that holds the
// undo data of that change (restart pages, one filler record and the undo record) written into the
// log's clusters. Offsets count from the volume's first byte inside the image.

#include <algorithm>
#include <string>
#include <vector>

#include "NTFSLogWriter.h"
#include "base/ByteOrder.h"
#include "ntfs/CNTFSFileRecord.h"
#include "support/TestSupport.h"

namespace ntfstest {

// An empty string when done, else what failed. 1 KiB records and 512-byte sectors.
inline std::string ClearDataWithUndoLog(const std::string& image, uint64_t volumeOffset, uint64_t number,
                                        uint64_t mftCluster, uint32_t spc, uint64_t logCluster,
                                        uint64_t logClusters)
{
    const uint64_t clusterBytes = uint64_t{spc} * 512;
    const uint64_t at = volumeOffset + mftCluster * clusterBytes + number * 1024;
    const std::vector<uint8_t> disk = kvtest::ReadFileBytes(image);
    if (disk.size() < at + 1024) return "record outside the image";
    std::vector<uint8_t> record(disk.begin() + static_cast<std::ptrdiff_t>(at),
                                disk.begin() + static_cast<std::ptrdiff_t>(at + 1024));
    if (!CNTFSFileRecord::ApplyFixups(record)) return "record fixups";
    const int64_t data = CNTFSFileRecord::FindAttributeOffset(record, 0x80, 0);
    if (data <= 0 || record[data + 8] != 1) return "no non-resident $DATA";
    const uint32_t length = LoadLE32(&record[data + 4]);
    const std::vector<uint8_t> undo(record.begin() + data + 16, record.begin() + data + length);
    StoreLE16(&record[22], LoadLE16(&record[22]) & ~1);
    for (size_t o : {40, 48, 56}) StoreLE64(&record[data + o], 0);
    std::fill(record.begin() + data + LoadLE16(&record[data + 32]), record.begin() + data + length, 0);
    if (!CNTFSFileRecord::RestoreFixups(record) || !kvtest::PatchFile(image, at, record))
        return "record write";

    LogWriter w(logClusters * clusterBytes / 4096);
    w.RestartPages();
    w.Begin(4, 64);
    w.Add(std::vector<uint8_t>(200, 0x5A));
    w.Add(LogWriter::Undo(number * 1024 / clusterBytes,
                          static_cast<uint16_t>(number * 1024 % clusterBytes / 512),
                          static_cast<uint16_t>(data), 16, undo));
    if (!kvtest::PatchFile(image, volumeOffset + logCluster * clusterBytes, w.Finish())) return "log write";
    return {};
}

}  // namespace ntfstest
