#pragma once
// A thin wrapper over a POSIX file descriptor for the scan-result container.
//
// Open modes: 0 read only; 1, 2 and 4 read-write, created when missing; 3 read-write, created,
// truncated; 5 read-write, made new (fails when anything stands at the path). Every open adds O_NOFOLLOW and
// O_CLOEXEC, so a link planted at the path is never followed; a file made here gets mode 0600 (a saved scan
// lists names from a disk) and the mode of an existing file is never changed. Every operation on a closed
// object does nothing and reports failure.

#include <sys/types.h>

#include <cstdint>
#include <string>

class CPosixFile {
public:
    CPosixFile() = default;
    ~CPosixFile() { Close(); }
    CPosixFile(const CPosixFile&) = delete;
    CPosixFile& operator=(const CPosixFile&) = delete;

    // Closes an open descriptor first; true when the file is open afterwards.
    bool Open(const char* path, uint32_t mode);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    // Bytes read (fewer only at the end of the file or on an error); -1 when closed.
    int64_t Read(void* buffer, uint64_t n);
    // True when all n bytes were written (interrupted and partial writes are continued).
    bool Write(const void* buffer, uint64_t n);
    bool SeekBegin() { return Seek(0); }
    bool SeekEnd();
    bool Seek(uint64_t offset);
    // Current offset; -1 when closed.
    int64_t Tell();
    // Size of the open file; -1 when closed.
    int64_t Size();
    int Descriptor() const { return m_fd; }
    const std::string& Path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};
