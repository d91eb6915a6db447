#pragma once
// An exFAT image made by mkfs.exfat and written through exfat-fuse on a loop device: files and
// folders are made and deleted in the mounted volume, then Finish() unmounts and detaches. The
// destructor does both in any case.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace exfattest {

class ExFatImageFixture {
public:
    // Makes the image and mounts it; ok() tells whether it worked (failures are reported).
    ExFatImageFixture(const kvtest::TempDir& dir, const std::string& name, uint64_t bytes,
                      const std::string& label);
    ~ExFatImageFixture();
    ExFatImageFixture(const ExFatImageFixture&) = delete;
    ExFatImageFixture& operator=(const ExFatImageFixture&) = delete;

    bool ok() const { return m_mounted; }
    const std::string& image() const { return m_image; }

    bool Mkdir(const std::string& path);
    // Writes a pattern file of bytes in one go and remembers its content under path.
    bool Put(const std::string& path, size_t bytes);
    // Appends bytes of pattern to a file written before (its clusters then follow others).
    bool Append(const std::string& path, size_t bytes);
    // Removes a file or a whole folder; with forget, the originals below it are dropped.
    bool Remove(const std::string& path);
    // Unmounts and detaches; false when either fails.
    bool Finish();

    // Content of every file written, by path; and the paths removed.
    const std::map<std::string, std::vector<uint8_t>>& originals() const { return m_originals; }
    const std::map<std::string, std::vector<uint8_t>>& removed() const { return m_removed; }

private:
    std::string m_image;
    std::string m_mount;
    std::string m_loop;
    bool m_mounted = false;
    uint32_t m_seed = 1;
    std::map<std::string, std::vector<uint8_t>> m_originals;
    std::map<std::string, std::vector<uint8_t>> m_removed;
};

}  // namespace exfattest
