// A volume of 4096-byte sectors made by mkntfs -s 4096 and filled through ntfs-3g.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "NTFSTestRecords.h"
#include "nodes/IProgress.h"
#include "ntfs/CNTFSFileNode.h"
#include "ntfs/CNTFSQuickSearch.h"
#include "ntfs/CNTFSRecordReader.h"
#include "support/MemoryDevice.h"
#include "support/TestSupport.h"

namespace {

// The scanner runs as a separate process, so the first half of the test sees only its exit status,
// its messages and the files it writes.
const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

struct QuietProgress : IProgress {
    int UpdateProgress(const ProgressRecord*) override { return 0; }
    bool IsContinue() override { return true; }
    bool IsBuildResults() override { return true; }
};

}  // namespace

// A volume of 4096-byte sectors (mkntfs -s 4096: 4096-byte records of eight strides): a resident file
// that crosses stride ends comes back whole, read in 512-byte sectors (an image) and in 4096-byte ones.
TEST(NtfsImage4Kn, RecordsOfEightStrides)
{
    if (!kvtest::IsRoot() || !kvtest::HaveTool("mkntfs") || !kvtest::HaveTool("ntfs-3g") ||
        access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "needs root, /dev/fuse, mkntfs and ntfs-3g";
    kvtest::TempDir dir;
    const std::string image = dir.File("4kn.img"), mount = dir.File("mnt");
    mkdir(mount.c_str(), 0700);
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 32 << 20));
    ASSERT_EQ(kvtest::Run({"mkntfs", "-F", "-Q", "-q", "-s", "4096", image}).status, 0);
    ASSERT_EQ(kvtest::Run({"ntfs-3g", image, mount}).status, 0);
    // 3000 bytes fit in a 4096-byte record but cover more than five 512-byte strides. On disk the
    // last two bytes of each stride are replaced by the update sequence number, so the content
    // matches only if the fixups are undone. The 100000-byte file cannot fit in a record and lies
    // in clusters.
    const std::vector<uint8_t> resident = kvtest::MakePatternFile(dir.File("r"), 3000, 21);
    const std::vector<uint8_t> plain = kvtest::MakePatternFile(dir.File("p"), 100000, 22);
    // The result is kept rather than asserted here, because a failed ASSERT returns at once and
    // would leave the volume mounted in the temporary folder.
    const bool written = kvtest::WriteFileBytes(mount + "/resident.bin", resident) &&
                         kvtest::WriteFileBytes(mount + "/plain.bin", plain);
    // The image is read only after unmounting, when ntfs-3g has written out what it held.
    kvtest::Unmount(mount);
    ASSERT_TRUE(written);

    kvtest::TempDir out;
    const kvtest::CommandResult run = kvtest::Run({kScanImage, image, "--recover", out.path()});
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_TRUE(kvtest::ReadFileBytes(out.path() + "/NTFS_0001/4kn.img/resident.bin") == resident);
    EXPECT_TRUE(kvtest::ReadFileBytes(out.path() + "/NTFS_0001/4kn.img/plain.bin") == plain);

    for (uint32_t sectorSize : {512u, 4096u}) {
        kvtest::MemoryDevice device(image, sectorSize);
        // Declared before the search, so it is destroyed after the search that holds its address.
        ntfstest::RecordingBuilder builder;
        std::unique_ptr<IQuickFileSystemSearchController> search(CreateNTFSQuickSearch());
        search->SetTreeBuilder(&builder);
        QuietProgress progress;
        EXPECT_EQ(search->QuickSearchFiles(&device, &progress), 0u) << sectorSize;
        // Just the two files written above; the volume's own metadata files must not be offered.
        EXPECT_EQ(builder.offered.size(), 2u) << sectorSize;
        for (IFileNode* node : builder.nodes) {
            auto* ntfs = dynamic_cast<CNTFSFileNode*>(node);
            ASSERT_TRUE(ntfs);
            if (std::string(node->GetName()) != "resident.bin") continue;
            std::vector<uint8_t> buffer(4096);
            uint64_t length = 0;
            EXPECT_TRUE(ReadResidentNTFSData(node, &device, &length, buffer.data(), 4096)) << sectorSize;
            // Cut from 4096 to the reported length, so the comparison also checks that it is 3000.
            buffer.resize(length);
            EXPECT_TRUE(buffer == resident) << sectorSize;
        }
    }
}
