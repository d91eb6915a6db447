/*
 * Builds a mounted exFAT volume for tests and mirrors in memory what is written to it, so
 * recovered bytes can be compared with the originals. The constructor goes from image to loop
 * device to mount and stops at the first step that fails. The write and remove methods refuse to
 * work unless the volume is mounted, and update the mirror only after the disk operation
 * succeeded. Finish() ends that phase; the mirror stays readable afterwards.
 */
#include "ExFatImageFixture.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace exfattest {

namespace {

std::vector<uint8_t> Pattern(size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> out(bytes);
    // The + 1 keeps seed 0 from giving state 0, which the xorshift steps below would never leave.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < bytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

bool WriteAt(const std::string& file, const std::vector<uint8_t>& bytes, bool append)
{
    std::ofstream out(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

ExFatImageFixture::ExFatImageFixture(const kvtest::TempDir& dir, const std::string& name, uint64_t bytes,
                                     const std::string& label)
    : m_image(dir.File(name)), m_mount(dir.File(name + ".mnt"))
{
    if (!kvtest::MakeExfatImage(m_image, bytes, label)) return;
    std::string errors;
    m_loop = kvtest::AttachLoop(m_image, {}, &errors);
    if (m_loop.empty()) {
        ADD_FAILURE() << "losetup: " << errors;
        return;
    }
    mkdir(m_mount.c_str(), 0700);
    const kvtest::CommandResult mount = kvtest::Run({"mount.exfat-fuse", m_loop, m_mount});
    // m_loop stays set on this path, so Finish() still detaches the device although nothing was
    // mounted.
    if (mount.status != 0) {
        ADD_FAILURE() << "mount.exfat-fuse: " << mount.errors;
        return;
    }
    m_mounted = true;
}

ExFatImageFixture::~ExFatImageFixture()
{
    Finish();
}

bool ExFatImageFixture::Mkdir(const std::string& path)
{
    return m_mounted && mkdir((m_mount + "/" + path).c_str(), 0755) == 0;
}

bool ExFatImageFixture::Put(const std::string& path, size_t bytes)
{
    if (!m_mounted) return false;
    // The seed advances with each call, so files of equal size still differ in content.
    std::vector<uint8_t> content = Pattern(bytes, m_seed++);
    if (!WriteAt(m_mount + "/" + path, content, false)) return false;
    m_originals[path] = std::move(content);
    return true;
}

bool ExFatImageFixture::Append(const std::string& path, size_t bytes)
{
    if (!m_mounted || !m_originals.count(path)) return false;
    const std::vector<uint8_t> more = Pattern(bytes, m_seed++);
    if (!WriteAt(m_mount + "/" + path, more, true)) return false;
    std::vector<uint8_t>& content = m_originals[path];
    content.insert(content.end(), more.begin(), more.end());
    return true;
}

bool ExFatImageFixture::Remove(const std::string& path)
{
    if (!m_mounted) return false;
    std::error_code error;
    std::filesystem::remove_all(m_mount + "/" + path, error);
    if (error) return false;
    for (auto it = m_originals.begin(); it != m_originals.end();) {
        // The added slash limits the match to paths below the folder: removing "d1" takes
        // "d1/a.txt" but not "d10/a.txt".
        if (it->first == path || it->first.rfind(path + "/", 0) == 0) {
            m_removed[it->first] = it->second;
            it = m_originals.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

bool ExFatImageFixture::Finish()
{
    bool ok = true;
    if (m_mounted) {
        ok = kvtest::Unmount(m_mount);
        // Cleared even when unmounting failed, so the destructor's call does not try again.
        m_mounted = false;
        rmdir(m_mount.c_str());
    }
    if (!m_loop.empty()) {
        // The command stands before ok so that it runs even after a failed unmount.
        ok = kvtest::Run({"losetup", "-d", m_loop}).status == 0 && ok;
        m_loop.clear();
    }
    return ok;
}

}  // namespace exfattest
