// The deep scan of scan-image over a FAT32 volume whose audio and video files (written by ffmpeg,
// an MP3 with ID3 tags among them) were deleted: every one is carved byte for byte, and the MP3
// is named after its artist and title and listed under its artist.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "support/TestSupport.h"

namespace {

const std::string kScanImage = std::string(KV_BINARY_DIR) + "/tests/tools/scan-image";

}  // namespace

TEST(MediaImageTool, DeletedMediaOfAFat32VolumeAreCarvedWhole)
{
    for (const char* tool : {"ffmpeg", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    const std::string q = "ffmpeg -nostdin -hide_banner -loglevel error -y ";
    const std::string v = "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 ";
    const std::string a = "-f lavfi -i sine=frequency=440:duration=2 ";
    kvtest::RunOrFail({"sh", "-c", "cd '" + dir.path() + "' && " +
                      q + a + "-c:a libmp3lame -b:a 128k -id3v2_version 3 -write_id3v1 1 -metadata artist='Nina Sky' "
                      "-metadata title='Move Ya Body' song.mp3 && " +
                      q + v + a + "-c:v mpeg4 -c:a aac clip.mp4 && " + q + a + "-c:a libvorbis tone.ogg && " +
                      q + v + "-c:v mpeg4 clip.mkv && " + q + v + "-c:v flv clip.flv"});
    const std::string image = dir.File("fat.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 36ull << 20, 32, "MEDIA", {"-s", "1"}));
    const char* files[] = {"song.mp3", "clip.mp4", "tone.ogg", "clip.mkv", "clip.flv"};
    for (const char* file : files) ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(file), file));
    for (const char* file : files) ASSERT_TRUE(kvtest::MtoolsDelete(image, file));
    const kvtest::CommandResult run = kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> recovered = kvtest::FileNamesByHash(dir.File("out"));
    for (const char* file : files) {
        const auto found = recovered.find(kvtest::Sha256OfFile(dir.File(file)));
        ASSERT_NE(found, recovered.end()) << file << " not carved exactly\n" << run.output;
        if (std::string(file) == "song.mp3") {
            // The FAT searcher finds it too (under its deleted name): the carved copy is the one named.
            std::string carved;
            const auto copies = recovered.equal_range(found->first);
            for (auto it = copies.first; it != copies.second; ++it)
                if (it->second.rfind("Nina Sky_Move Ya Body", 0) == 0) carved = it->second;
            ASSERT_FALSE(carved.empty()) << found->second;
            EXPECT_NE(run.output.find("/Nina Sky/" + carved), std::string::npos) << run.output;
        }
    }
}
