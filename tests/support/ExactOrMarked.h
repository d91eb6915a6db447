#pragma once
// What a scan of a damaged volume owes its user, checked through scan-image: every file comes back
// byte for byte, or its copy is marked ("... not recovered whole" on standard error); never wrong
// bytes passed as whole. Files are looked up by their path inside the volume.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace kvtest {

// One run of scan-image with --recover into dest.
struct RecoveredScan {
    CommandResult run;
    std::string dest;
    std::map<std::string, uint64_t> listed;  // path (a deep scan's without its partition) -> size
};

inline RecoveredScan ScanAndRecover(const std::string& image, const std::string& dest, bool deep)
{
    RecoveredScan scan;
    scan.dest = dest;
    scan.run = ScanAndRecoverImage(image, dest, deep, &scan.listed);
    return scan;
}

// The copy of the file at path (inside the volume) below the scan's destination: the one file whose
// path ends so. Empty when there is none.
inline std::string RecoveredCopy(const RecoveredScan& scan, const std::string& path)
{
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(scan.dest, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string found = it->path().string();
        if (it->is_regular_file() && found.size() > path.size() &&
            found.compare(found.size() - path.size() - 1, std::string::npos, "/" + path) == 0)
            return found;
    }
    return {};
}

// Whether the copy of path was reported as not whole.
inline bool IsMarked(const RecoveredScan& scan, const std::string& path)
{
    return scan.run.errors.find("/" + path + " not recovered whole") != std::string::npos;
}

// Each file is listed at its path and its copy is exact or marked (a marked one may hold anything).
// Answers how many were marked.
inline size_t ExpectExactOrMarked(const RecoveredScan& scan,
                                  const std::map<std::string, std::vector<uint8_t>>& files)
{
    size_t marked = 0;
    for (const auto& [path, bytes] : files) {
        if (!scan.listed.count(path)) {
            ADD_FAILURE() << path << " is not listed\n" << scan.run.errors;
            continue;
        }
        if (IsMarked(scan, path)) {
            ++marked;
            continue;
        }
        const std::string copy = RecoveredCopy(scan, path);
        EXPECT_FALSE(copy.empty()) << path << " was not recovered\n" << scan.run.errors;
        if (!copy.empty()) {
            EXPECT_TRUE(ReadFileBytes(copy) == bytes) << path << ": wrong bytes passed as whole";
        }
    }
    return marked;
}

}  // namespace kvtest
