// APFS naming of a container made by mkapfs, compared with fsapfsinfo.

#include <gtest/gtest.h>

#include <string>

#include "support/MemoryDevice.h"
#include "support/TestSupport.h"
#include "vaxen/apfs/APFSTestHelpers.h"

namespace {

using kvtest::FsapfsinfoName;
using kvtest::MemoryDevice;
using kvtest::Named;
using kvtest::RecogniseAndName;

TEST(APFSMkapfsTest, ContainerMadeByMkapfs)
{
    KV_REQUIRE_TOOL("mkapfs");
    kvtest::TempDir dir;
    const std::string image = dir.File("apfs.img");
    // mkapfs refuses small containers; 600 MiB sparse takes well under 1 MiB.
    ASSERT_TRUE(kvtest::MakeSparseFile(image, 600ull << 20));
    kvtest::RunOrFail({"mkapfs", "-L", "Kestrova Vol", image});
    MemoryDevice device(image, 512);
    const Named n = RecogniseAndName(&device);
    ASSERT_TRUE(n.recognised);
    EXPECT_EQ(n.type, 9u);
    EXPECT_EQ(n.sectors, (600ull << 20) / 512);
    EXPECT_EQ(n.name, "Kestrova Vol");
    if (kvtest::HaveTool("fsapfsinfo")) {
        EXPECT_EQ(n.name, FsapfsinfoName(image));
    }
}

}  // namespace
