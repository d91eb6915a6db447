/*
 * Builds disk images by running the partitioning and formatting tools on sparse files, and reads
 * images back through mmls and blkid. A builder first makes the file, then writes the table, then
 * formats single partitions inside it; the steps are chained with &&, so the first failure ends
 * the build. The partition list handed to the caller is the same one the sfdisk script is made
 * from.
 */
#include "vaxen/enum/EnumTestImages.h"

#include <sstream>

namespace kvtest {

namespace {

// The offset is given in 512-byte sectors but the length in KiB, hence the halving: 20480 sectors
// become 10240. The length has to be passed, as the file goes on beyond the partition.
bool MkfsVfatAt(const std::string& path, const ImagePartition& partition, int fatBits,
                const std::string& label)
{
    std::vector<std::string> argv = {"mkfs.vfat", "--offset=" + std::to_string(partition.start), "-F",
                                     std::to_string(fatBits)};
    if (!label.empty()) argv.insert(argv.end(), {"-n", label});
    argv.push_back(path);
    argv.push_back(std::to_string(partition.sectors / 2));  // KiB
    CommandResult r = Run(argv);
    // Records the failure without ending the test; the false result is what stops the caller's
    // chain.
    if (r.status != 0) ADD_FAILURE() << "mkfs.vfat failed: " << r.errors;
    return r.status == 0;
}

// Needs one type for each partition, in the same order. The first line for the MBR disk reads
// "start=2048, size=20480, type=6".
std::string SfdiskScript(const std::vector<ImagePartition>& partitions, const std::vector<std::string>& types)
{
    std::string script = "label: dos\n";
    for (size_t i = 0; i < partitions.size(); ++i) {
        script += "start=" + std::to_string(partitions[i].start) +
                  ", size=" + std::to_string(partitions[i].sectors) + ", type=" + types[i] + "\n";
    }
    return script;
}

}  // namespace

// The partitions follow each other without gaps: 2048 + 20480 = 22528, and 22528 + 81920 = 104448.
// The last ends at 124928, below the 131072 sectors of the file. It is never formatted.
bool MakeMbrFatDisk(const std::string& path, std::vector<ImagePartition>* partitions)
{
    *partitions = {{2048, 20480}, {22528, 81920}, {104448, 20480}};
    return MakeSparseFile(path, 64ull << 20) && Sfdisk(path, SfdiskScript(*partitions, {"6", "c", "83"})) &&
           MkfsVfatAt(path, (*partitions)[0], 16, "ALPHA") && MkfsVfatAt(path, (*partitions)[1], 32, "BETA");
}

bool MakeWholeFatDisk(const std::string& path, uint64_t bytes, const std::string& label)
{
    return MakeFatImage(path, bytes, 32, label);
}

// The first twin stays unformatted, so equal size goes with different content. Both end at sector
// 43008 of 49152.
bool MakeTwinPartitionDisk(const std::string& path, std::vector<ImagePartition>* partitions)
{
    *partitions = {{2048, 20480}, {22528, 20480}};
    return MakeSparseFile(path, 24ull << 20) && Sfdisk(path, SfdiskScript(*partitions, {"6", "6"})) &&
           MkfsVfatAt(path, (*partitions)[1], 16, "TWIN");
}

std::vector<ImagePartition> MmlsPartitions(const std::string& image)
{
    std::vector<ImagePartition> partitions;
    std::istringstream lines(RunOrFail({"mmls", image}));
    std::string line;
    while (std::getline(lines, line)) {
        // "002:  000:000   0000002048   0000022527   0000020480   DOS FAT16 (0x06)"
        std::istringstream fields(line);
        std::string slot, table, start, end, length;
        // Lines with fewer than five words, such as blank ones, end here.
        if (!(fields >> slot >> table >> start >> end >> length)) continue;
        // The table column is "000:001" (MBR) or "001" (GPT) for a partition, "Meta" or "-------" otherwise.
        if (slot.empty() || slot.back() != ':' || table.empty()) continue;
        if (table.find_first_not_of("0123456789:") != std::string::npos) continue;
        if (line.find("Protective") != std::string::npos) continue;  // GPT's own MBR entry
        // The numbers are read as decimal despite their leading zeros. The sample line gives start
        // 2048 and length 20480; the end column is read only to get past it.
        partitions.push_back({std::stoull(start), std::stoull(length)});
    }
    return partitions;
}

// The exit status is not looked at, so a probe that finds nothing simply yields an empty text.
std::string BlkidValue(const std::string& image, uint64_t offsetBytes, const std::string& tag)
{
    CommandResult r =
        Run({"blkid", "-p", "-O", std::to_string(offsetBytes), "-s", tag, "-o", "value", image});
    std::string value = r.output;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    return value;
}

}  // namespace kvtest
