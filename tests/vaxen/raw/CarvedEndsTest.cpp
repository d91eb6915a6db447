// Files made by the real tools (ImageMagick, exiftool, zip, ghostscript, ffmpeg) and a few small
// ones written from their published layouts, carved from raw images by the real searcher with
// zero sectors or random bytes right after their last byte, at 512- and 4096-byte alignment. A
// used disk holds old data after a deleted file: where a format states its end, the carved file
// ends exactly there whatever follows.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "MediaCarveSupport.h"

namespace {

using namespace media;

// How a type comes back: exact after zeros and after random bytes, or (types whose end the
// carver only guesses) exact after zeros alone.
enum class Ends { kExact, kExactAfterZeros };

struct Case {
    const char* file;
    Ends ends;
};

constexpr Case kCases[] = {
    {"photo.jpg", Ends::kExact},        // EXIF first, an embedded thumbnail with its own end marker
    {"tiny.jpg", Ends::kExact},         // EXIF, under one sector
    {"progressive.jpg", Ends::kExact},  // several scans
    {"plain.jpg", Ends::kExact},
    {"plain.zip", Ends::kExact},
    {"piped.zip", Ends::kExact},  // sizes in data descriptors
    {"text.odt", Ends::kExact},
    {"report.docx", Ends::kExact},
    {"doc.pdf", Ends::kExact},
    {"drawing.eps", Ends::kExact},
    {"sound.wav", Ends::kExact},
    {"clip.avi", Ends::kExact},
    {"pic.webp", Ends::kExact},
    {"pic.gif", Ends::kExact},
    {"pic.bmp", Ends::kExact},
    {"pic.tif", Ends::kExact},
    {"song.mp3", Ends::kExact},
    {"clip.mpg", Ends::kExact},
    {"page.html", Ends::kExact},
    {"shape.svg", Ends::kExact},
    {"song.mid", Ends::kExact},
    {"letter.rtf", Ends::kExact},
};

class CarvedEnds : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        for (const char* tool : {"convert", "exiftool", "zip", "gs", "ffmpeg", "python3"})
            if (!kvtest::HaveTool(tool)) return;
        s_dir = new kvtest::TempDir();
        kvtest::RunOrFail({"sh", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_end_fixtures.sh", s_dir->path()});
        kvtest::RunOrFail({"python3", std::string(KV_SOURCE_DIR) + "/tests/vaxen/raw/make_documents.py", s_dir->path()});
    }
    static void TearDownTestSuite()
    {
        delete s_dir;
        s_dir = nullptr;
    }
    void SetUp() override
    {
        if (!s_dir) GTEST_SKIP() << "needs convert, exiftool, zip, gs, ffmpeg and python3";
    }
    static std::vector<uint8_t> Bytes(const std::string& name) { return kvtest::ReadFileBytes(s_dir->File(name)); }

    static kvtest::TempDir* s_dir;
};

kvtest::TempDir* CarvedEnds::s_dir = nullptr;

// The sizes carved from an image with the file at the sector and the tail after it.
std::vector<uint64_t> CarvedSizes(const std::vector<uint8_t>& file, size_t sector, Tail tail)
{
    kvtest::MemoryDevice device(ImageWithTail(file, sector, tail), 512);
    Builder builder;
    Scan(device, builder, 64);
    std::vector<uint64_t> sizes;
    for (const Added& a : builder.added)
        if (!a.folder) sizes.push_back(a.size);
    return sizes;
}

}  // namespace

TEST_F(CarvedEnds, EveryTypeEndsWhereItsFormatEndsWhateverFollows)
{
    std::string failures;
    for (const Case& c : kCases) {
        const std::vector<uint8_t> file = Bytes(c.file);
        ASSERT_FALSE(file.empty()) << c.file;
        for (Tail tail : {Tail::kZeros, Tail::kRandom}) {
            if (tail == Tail::kRandom && c.ends == Ends::kExactAfterZeros) continue;
            for (size_t sector : {77u, 80u}) {  // 512-aligned, then 4096-aligned
                const std::vector<uint64_t> sizes = CarvedSizes(file, sector, tail);
                if (std::find(sizes.begin(), sizes.end(), file.size()) != sizes.end()) continue;
                failures += std::string(c.file) + " (" + std::to_string(file.size()) + " bytes) after " +
                            TailName(tail) + " at sector " + std::to_string(sector) + ": carved";
                for (uint64_t s : sizes) failures += " " + std::to_string(s);
                failures += "\n";
            }
        }
    }
    EXPECT_EQ(failures, "");
}
