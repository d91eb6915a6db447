// Name clashes in a recovery run: N files of one name in one folder of a FAT tree get their places
// from the recovered-file path builder, as the recovery does, once with the run's suffix counters and
// once probing "_0001", "_0002" ... from 1 for every file. Prints the time per file at N and 2N for
// both; with the counters the time per file stays flat (linear cost), without it grows with N.
//
//   bench-recovery-clash [N]     (default 2000)

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "nodes/CFileNode.h"
#include "nodes/CFilesystemNode.h"
#include "ops/QVCPPPublic.h"
#include "recovery/CRecoveryTarget.h"

namespace {

class ClashNode final : public CFileNode {
public:
    explicit ClashNode(bool folder) : m_folder(folder) {}
    const char* GetName() override { return m_folder ? "DCIM" : "IMG_0001.JPG"; }
    uint64_t GetSize() override { return 1; }
    uint16_t GetAttributes() override { return m_folder ? kFileAttributeDirectory : 0; }
    FILETIME GetCreateTime() override { return 0; }
    FILETIME GetModifyTime() override { return 0; }
    FILETIME GetAccessTime() override { return 0; }
    uint32_t IsDirectory() override { return m_folder ? 1 : 0; }
    uint32_t IsDeleted() override { return 0; }
    void SetDeleted() override {}
    void NormalizeName() override {}
    IFileNode* Clone() override { return nullptr; }
    uint32_t GetSearcherType() override { return 32; }

private:
    bool m_folder;
};

// Seconds to place n same-named files below a fresh folder.
double PlaceFiles(size_t n, bool counted)
{
    char pattern[] = "/var/tmp/kv-bench-clash-XXXXXX";
    if (!mkdtemp(pattern)) return -1;
    const std::string dest = pattern;
    CFilesystemNode root("Card", "Card", 32, 0);
    ClashNode folder(true);
    root.AddChild(&folder);
    std::vector<std::unique_ptr<ClashNode>> files;
    for (size_t i = 0; i < n; ++i) {
        files.push_back(std::make_unique<ClashNode>(false));
        folder.AddChild(files.back().get());
    }
    RecoveredNameCounters counters;
    RecoveredSuffixCounters suffixes;
    const auto start = std::chrono::steady_clock::now();
    for (auto& file : files) {
        if (!SharedCPPPublic().MakeRecoveredFilePath(file.get(), dest, counters,
                                                     counted ? &suffixes : nullptr)) {
            std::fprintf(stderr, "bench-recovery-clash: no place for a file\n");
            return -1;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string remove = "rm -rf '" + dest + "'";
    if (std::system(remove.c_str()) != 0)
        std::fprintf(stderr, "bench-recovery-clash: %s left\n", dest.c_str());
    for (auto it = files.rbegin(); it != files.rend(); ++it) folder.RemoveChild(it->get());
    root.RemoveChild(&folder);
    return seconds;
}

}  // namespace

int main(int argc, char** argv)
{
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000;
    if (n == 0) return 2;
    for (bool counted : {true, false}) {
        const double small = PlaceFiles(n, counted);
        const double large = PlaceFiles(2 * n, counted);
        if (small < 0 || large < 0) return 1;
        std::printf(
            "recovery-clash %s: %zu files %.3f s (%.1f us/file), %zu files %.3f s (%.1f us/file), "
            "growth per file x%.2f\n",
            counted ? "counted" : "probing", n, small, small * 1e6 / n, 2 * n, large, large * 1e6 / (2 * n),
            (large / (2 * n)) / (small / n));
    }
    return 0;
}
