// The scan-data decoder's fast walk against its careful walk over real pictures (ImageMagick and
// cjpeg: the common samplings, grey, restart markers, optimised tables, low to full quality), whole
// and damaged: both must give the same verdict at the same unit, fed in any pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "raw/jpeg/JpegScanDecoder.h"
#include "support/JpegScanFeed.h"
#include "support/TestSupport.h"

namespace {

// Both fields are compared: a fast walk that reaches the right verdict after a different number of
// units still fails.
struct Walked {
    JpegScanDecoder::Verdict verdict;
    uint64_t units;
};

// Makes a fresh decoder for each call, so no state carries over from one variant or feeding size
// to the next.
Walked Walk(const std::vector<uint8_t>& file, JpegScanDecoder::Walk walk, uint64_t groupsAfter, size_t piece)
{
    JpegScanDecoder decoder(walk, groupsAfter);
    kvtest::FeedJpeg(file, decoder, piece);
    return {decoder.GetVerdict(), decoder.DecodedUnits()};
}

// The careful walk is the reference for every variant. Its own verdict is checked too where the
// damage leaves no doubt, so two walks that are wrong in the same way don't pass there.
TEST(JpegScanDecoder, FastWalkGivesTheCarefulWalksVerdicts)
{
    KV_REQUIRE_TOOL("convert");
    KV_REQUIRE_TOOL("cjpeg");
    kvtest::TempDir dir;
    kvtest::RunOrFail({"convert", "-size", "400x300", "-seed", "9", "plasma:fractal", dir.File("in.ppm")});
    struct Made {
        const char* name;
        std::vector<std::string> command;
    };
    const std::string in = dir.File("in.ppm");
    // The convert commands already name their input, so only the output is appended. The cjpeg
    // ones end in -outfile, so the output must come next and the input last.
    const std::vector<Made> made = {
        {"q50-420", {"convert", in, "-quality", "50", "-sampling-factor", "2x2"}},
        {"q90-444", {"convert", in, "-quality", "90", "-sampling-factor", "1x1"}},
        {"q100-422", {"convert", in, "-quality", "100", "-sampling-factor", "2x1"}},
        {"grey", {"convert", in, "-quality", "85", "-colorspace", "Gray"}},
        {"restart", {"cjpeg", "-restart", "3B", "-quality", "95", "-outfile"}},
        {"optimised", {"cjpeg", "-optimize", "-quality", "70", "-outfile"}},
        {"progressive", {"cjpeg", "-progressive", "-quality", "85", "-outfile"}},
        {"plane", {"convert", in, "-interlace", "Plane", "-quality", "92", "-sampling-factor", "2x1"}},
        {"progressive-restart", {"cjpeg", "-progressive", "-restart", "2", "-quality", "75", "-outfile"}},
    };
    std::vector<uint8_t> another;  // the first picture made
    for (const Made& m : made) {
        std::vector<std::string> command = m.command;
        const std::string out = dir.File(std::string(m.name) + ".jpg");
        if (command[0] == "cjpeg") {
            command.push_back(out);
            command.push_back(in);
        } else {
            command.push_back(out);
        }
        kvtest::RunOrFail(command);
        const std::vector<uint8_t> jpg = kvtest::ReadFileBytes(out);
        // Also keeps the offsets below inside the file: 40 bytes before the end, and 700 bytes
        // from the middle.
        ASSERT_GT(jpg.size(), 4096u);
        // Whole; cut and followed by its own later part; bits flipped in the data; a stretch of
        // it overwritten with bytes of no picture.
        std::vector<std::pair<std::string, std::vector<uint8_t>>> variants = {{"whole", jpg}};
        // Drops the bytes between one half and two thirds but keeps the end marker: of 60000
        // bytes, 30000 to 39999 go.
        std::vector<uint8_t> cut(jpg.begin(), jpg.begin() + static_cast<long>(jpg.size() / 2));
        cut.insert(cut.end(), jpg.begin() + static_cast<long>(jpg.size() * 2 / 3), jpg.end());
        variants.emplace_back("cut", cut);
        for (const size_t at : {jpg.size() / 3, jpg.size() * 3 / 4, jpg.size() - 40}) {
            for (const uint8_t flip : {0x01, 0x10, 0x80}) {
                std::vector<uint8_t> v = jpg;
                // A byte that is 0xFF, or would become it (0x7F ^ 0x80), stays as it is, so the
                // flip neither makes nor removes a marker's first byte. That variant then equals
                // the whole picture.
                v[at] = v[at] == 0xFF || (v[at] ^ flip) == 0xFF ? v[at] : v[at] ^ flip;
                variants.emplace_back("flip " + std::to_string(at) + "^" + std::to_string(flip), v);
            }
        }
        std::vector<uint8_t> overwritten = jpg;
        // The remainder is at most 250, so no 0xFF, and with it no marker, is written.
        for (size_t i = 0; i < 700; ++i)
            overwritten[jpg.size() / 2 + i] = static_cast<uint8_t>((i * 37 + 11) % 251);
        variants.emplace_back("overwritten", overwritten);
        // For the first picture this is the picture itself, so its last variant continues with its
        // own second half.
        if (another.empty()) another = jpg;
        // Cut inside its last scan at a sector boundary, then another picture's bytes from its middle
        // up to its end marker.
        size_t lastScan = 0;
        // Progressive files hold several scans; the last match wins.
        for (size_t i = 0; i + 1 < jpg.size(); ++i)
            if (jpg[i] == 0xFF && jpg[i + 1] == 0xDA) lastScan = i;
        // With the scan at 1000 in 9000 bytes, the middle is 5000, rounded down to 4608. Rounding
        // can step back up to 511 bytes, so the assertion below makes sure that the cut still lies
        // past the scan's header.
        const size_t inLastScan = (lastScan + (jpg.size() - lastScan) / 2) / 512 * 512;
        ASSERT_GT(inLastScan, lastScan + 64);
        std::vector<uint8_t> beforeAnother(jpg.begin(), jpg.begin() + static_cast<long>(inLastScan));
        beforeAnother.insert(beforeAnother.end(), another.begin() + static_cast<long>(another.size() / 2),
                             another.end());
        variants.emplace_back("cut in its last scan before another's end", beforeAnother);
        for (const auto& [what, bytes] : variants) {
            SCOPED_TRACE(std::string(m.name) + ", " + what);
            const Walked careful = Walk(bytes, JpegScanDecoder::Walk::kCareful, 0, 5);
            for (const uint64_t groupsAfter : {uint64_t{0}, JpegScanDecoder::kGroupsAfterBytes}) {
                // Three bytes at a time splits the data at many places; 1 MiB exceeds even the
                // picture's 360000 bytes of raw pixels.
                for (const size_t piece : {size_t{3}, size_t{1} << 20}) {
                    const Walked fast = Walk(bytes, JpegScanDecoder::Walk::kFast, groupsAfter, piece);
                    EXPECT_EQ(fast.verdict, careful.verdict);
                    EXPECT_EQ(fast.units, careful.units);
                }
            }
            // Flipped variants get no fixed verdict, since a changed bit can still give valid
            // codes; there only the agreement counts.
            if (what == "whole") {
                EXPECT_EQ(careful.verdict, JpegScanDecoder::Verdict::kWhole);
            } else if (what == "cut" || what == "overwritten" || what.starts_with("cut in")) {
                EXPECT_EQ(careful.verdict, JpegScanDecoder::Verdict::kBroken);
            }
        }
    }
}

}  // namespace
