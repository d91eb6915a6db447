// Writes the HFS+ volume of the quick-scan benchmark: 50 000 files in 500 folders, so its catalog
// holds 100 000 file and thread records (and the folders' own).
//
//   bench-make-hfs IMAGE
#include <cstdio>
#include <string>
#include <vector>

#include "HFSPlusImageMaker.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench-make-hfs IMAGE\n");
        return 1;
    }
    hfstest::HfsImageOptions options;
    options.totalBlocks = 65536;  // 256 MiB
    options.volumeName = "Bench";
    std::vector<hfstest::HfsFile> files;
    files.reserve(50000);
    for (int i = 0; i < 50000; ++i) {
        hfstest::HfsFile f;
        f.path = "Folder_" + std::to_string(i % 500) + "/File_" + std::to_string(i) + ".dat";
        if (i % 10 == 0) f.data.assign(100 + i % 3000, static_cast<uint8_t>(i));
        files.push_back(std::move(f));
    }
    const std::vector<uint8_t> image = hfstest::MakeHfsImage(options, files);
    FILE* out = std::fopen(argv[1], "wb");
    if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
