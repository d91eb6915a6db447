/*
 * Wraps one POSIX descriptor with reads and writes that carry on after signals and partial
 * transfers. The methods share the descriptor's single file offset, so a caller seeks first unless
 * it means to go on where the last transfer ended.
 */
#include "rsdata/CPosixFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool CPosixFile::Open(const char* path, uint32_t mode)
{
    // Runs before the checks, so a refused path or mode leaves the object closed too.
    Close();
    if (!path || !*path) return false;
    int flags = 0;
    switch (mode) {
        case 0:
            flags = O_RDONLY;
            break;
        case 1:
        case 2:
        case 4:
            flags = O_RDWR | O_CREAT;
            break;
        case 3:
            flags = O_RDWR | O_CREAT | O_TRUNC;
            break;
        case 5:
            flags = O_RDWR | O_CREAT | O_EXCL;
            break;
        default:
            return false;
    }
    m_fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) return false;
    m_path = path;
    return true;
}

void CPosixFile::Close()
{
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_path.clear();
}

int64_t CPosixFile::Read(void* buffer, uint64_t n)
{
    if (m_fd < 0 || (!buffer && n)) return -1;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        const ssize_t got = ::read(m_fd, out + done, n - done);
        if (got < 0 && errno == EINTR) continue;
        // An error after some bytes came ends the loop like the end of the file, so the count is
        // returned and not -1.
        if (got <= 0) break;
        done += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
}

bool CPosixFile::Write(const void* buffer, uint64_t n)
{
    if (m_fd < 0 || (!buffer && n)) return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < n) {
        const ssize_t put = ::write(m_fd, in + done, n - done);
        if (put < 0 && errno == EINTR) continue;
        // Zero counts as failure so the loop cannot spin; bytes already written stay in the file.
        if (put <= 0) return false;
        done += static_cast<uint64_t>(put);
    }
    return true;
}

bool CPosixFile::SeekEnd()
{
    return m_fd >= 0 && ::lseek(m_fd, 0, SEEK_END) >= 0;
}

bool CPosixFile::Seek(uint64_t offset)
{
    // A larger offset would turn negative in the signed off_t.
    if (m_fd < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
    return ::lseek(m_fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

int64_t CPosixFile::Tell()
{
    return m_fd >= 0 ? ::lseek(m_fd, 0, SEEK_CUR) : -1;
}

int64_t CPosixFile::Size()
{
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) return -1;
    return st.st_size;
}
