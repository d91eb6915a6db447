// The deep scan of scan-image over a FAT32 volume whose audio and video files (written by ffmpeg,
// an MP3 with ID3 tags among them) were deleted: every one is carved byte for byte, and the MP3
// is named after its artist and title and listed under its artist. A file that the FAT searcher
// and the carver both find is listed by both and written once, from the file system.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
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
    kvtest::RunOrFail(
        {"sh", "-c",
         "cd '" + dir.path() + "' && " + q + a +
             "-c:a libmp3lame -b:a 128k -id3v2_version 3 -write_id3v1 1 -metadata artist='Nina Sky' "
             "-metadata title='Move Ya Body' song.mp3 && " +
             q + v + a + "-c:v mpeg4 -c:a aac clip.mp4 && " + q + a + "-c:a libvorbis tone.ogg && " + q + v +
             "-c:v mpeg4 clip.mkv && " + q + v + "-c:v flv clip.flv"});
    const std::string image = dir.File("fat.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 36ull << 20, 32, "MEDIA", {"-s", "1"}));
    const char* files[] = {"song.mp3", "clip.mp4", "tone.ogg", "clip.mkv", "clip.flv"};
    for (const char* file : files) ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File(file), file));
    for (const char* file : files) ASSERT_TRUE(kvtest::MtoolsDelete(image, file));
    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const std::multimap<std::string, std::string> recovered = kvtest::FileNamesByHash(dir.File("out"));
    for (const char* file : files) {
        const auto found = recovered.find(kvtest::Sha256OfFile(dir.File(file)));
        ASSERT_NE(found, recovered.end()) << file << " not carved exactly\n" << run.output;
        if (std::string(file) == "song.mp3") {
            // The FAT searcher finds it too (under its deleted name): the carved copy stays listed,
            // named after its tags under its artist, and the file system's copy is the one written.
            EXPECT_EQ(recovered.count(found->first), 1u) << run.output;
            EXPECT_EQ(found->second.rfind("Nina Sky_Move Ya Body", 0), std::string::npos) << found->second;
            EXPECT_NE(run.output.find("/Nina Sky/Nina Sky_Move Ya Body"), std::string::npos) << run.output;
        }
    }
}

namespace {

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

// A deleted JPEG between a live file and old data (the random bytes of a file deleted earlier): the
// FAT searcher lists it under its name and the carver as a carved file, but one copy is written, the
// file system's, byte for byte.
TEST(MediaImageTool, AJpegFoundByTheFatSearcherAndTheCarverIsWrittenOnceExact)
{
    for (const char* tool : {"ffmpeg", "mkfs.vfat", "mcopy"}) KV_REQUIRE_TOOL(tool);
    kvtest::TempDir dir;
    kvtest::RunOrFail({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                       "testsrc=size=320x240", "-frames:v", "1", dir.File("photo.jpg")});
    kvtest::MakePatternFile(dir.File("notes.bin"), 70000, 7);
    kvtest::MakePatternFile(dir.File("old.bin"), 3u << 20, 11);
    kvtest::MakePatternFile(dir.File("later.bin"), 50000, 13);
    const std::string image = dir.File("fat.img");
    ASSERT_TRUE(kvtest::MakeFatImage(image, 36ull << 20, 32, "CARD", {"-s", "1"}));
    // mtools takes the first free clusters: the photo lands where the old file began.
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("notes.bin"), "notes.bin"));
    ASSERT_TRUE(kvtest::MtoolsMkdir(image, "LATER"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("later.bin"), "LATER/later.bin"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("old.bin"), "old.bin"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "old.bin"));
    ASSERT_TRUE(kvtest::MtoolsCopyIn(image, dir.File("photo.jpg"), "photo.jpg"));
    ASSERT_TRUE(kvtest::MtoolsDelete(image, "photo.jpg"));

    const kvtest::CommandResult run =
        kvtest::Run({kScanImage, "--deep", image, "--recover", dir.File("out")});
    ASSERT_EQ(run.status, 0) << run.output << run.errors;
    const uint64_t size = kvtest::ReadFileBytes(dir.File("photo.jpg")).size();
    bool inTree = false, carved = false;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        const std::string path = line.size() > 2 ? line.substr(line.find(' ', 2) + 1) : "";
        if (line.rfind("D " + std::to_string(size) + " FAT32@", 0) == 0 &&
            Lower(path).find("hoto.jpg") != std::string::npos)
            inTree = true;
        if (path.rfind("RAW@0/", 0) == 0 && Lower(path).size() > 4 &&
            Lower(path).substr(path.size() - 4) == ".jpg")
            carved = true;
    }
    EXPECT_TRUE(inTree && carved) << "both routes stay listed\n" << run.output;
    EXPECT_NE(run.output.find("found twice: 1\n"), std::string::npos) << run.output;
    EXPECT_NE(run.errors.find("written once: "), std::string::npos) << run.errors;

    // One JPEG written, the exact one, under the name the file system kept.
    std::vector<std::string> jpegs;
    for (const auto& [name, hash] : kvtest::FileHashesByName(dir.File("out"))) {
        (void)hash;
        if (Lower(name).size() > 4 && Lower(name).substr(name.size() - 4) == ".jpg") jpegs.push_back(name);
    }
    ASSERT_EQ(jpegs.size(), 1u) << run.output;
    EXPECT_EQ(Lower(jpegs[0]).find("hoto.jpg"), 1u) << jpegs[0];
    const std::multimap<std::string, std::string> byHash = kvtest::FileNamesByHash(dir.File("out"));
    EXPECT_EQ(byHash.count(kvtest::Sha256OfFile(dir.File("photo.jpg"))), 1u)
        << "the JPEG is not written exactly";
    for (const char* live : {"notes.bin", "later.bin"})
        EXPECT_EQ(byHash.count(kvtest::Sha256OfFile(dir.File(live))), 1u) << live;
}
