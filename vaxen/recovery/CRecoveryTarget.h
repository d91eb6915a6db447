#pragma once
// Where one recovered file goes: a chain of folders opened one below the other from the chosen
// destination, and the new file created in the last of them. Every folder below the destination is
// made with mkdirat and opened with openat(O_DIRECTORY | O_NOFOLLOW), and the file with
// O_CREAT | O_EXCL | O_NOFOLLOW, so nothing written through a target can land outside the
// destination, follow a link planted in it or overwrite an existing file. Names from a disk are
// cleaned with CleanRecoveredName before they become a component.
//
// When the process runs as root for a user (see GetInvokingUser), every folder and
// file made here is handed to that user.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// For one recovery run: the next suffix number to try per folder and name, so that many files of
// one name in one folder cost one try each instead of a walk from "_0001" for every one.
using RecoveredSuffixCounters = std::unordered_map<std::string, uint32_t>;

class CRecoveryTarget {
public:
    // Opens the destination folder (made, with missing parents, when absent). Check IsOpen.
    explicit CRecoveryTarget(const std::string& destination);
    // Takes the folder chain of another target (the same folders, opened again).
    CRecoveryTarget(const CRecoveryTarget& other);
    CRecoveryTarget& operator=(const CRecoveryTarget&) = delete;
    // Closes every descriptor it holds; the file stays on disk.
    ~CRecoveryTarget();

    bool IsOpen() const { return !m_folders.empty() && m_folders.back().fd >= 0; }

    // Makes (when missing) and enters a folder below the current one. name is cleaned first.
    // False, with errno kept and Failure() saying why, when it cannot be made or opened (a link or a
    // file there, no room or no inodes left, a read-only folder).
    bool EnterFolder(std::string_view name);
    // Makes a new folder below the current one named prefix + at least four digits, taking the first
    // number from `first` on whose name does not exist, and enters it. 0 on failure, else the number.
    uint32_t EnterNumberedFolder(std::string_view prefix, uint32_t first = 1);
    // Creates the file (cleaned name) in the current folder, mode 0644. When the name exists, tries
    // "<stem>_0001<ext>", "<stem>_0002<ext>" ... (the extension being the text from the last '.').
    // With counters, the numbers go on from the last one this run gave for that name in this folder.
    // False when no name could be had, with errno kept and Failure() saying why.
    bool CreateFile(std::string_view name, RecoveredSuffixCounters* counters = nullptr);

    // Closes and removes the created file (when the name still names it): a copy that failed before
    // it wrote anything leaves no empty file under the real name. False when there was none.
    bool RemoveFile();
    // Puts this target's file in place of the file of `kept`, a target of the same folder: renamed
    // over it, when both names still name the files made through them. `kept` then holds this file
    // (its descriptor, under its own name) and this target none. False, with both left as they
    // were, otherwise.
    bool ReplaceFileOf(CRecoveryTarget& kept);
    // Descriptor of the created file (open for writing), -1 before CreateFile.
    int FileDescriptor() const { return m_fileFd; }
    // Descriptors of the folders entered below the first one, outermost first.
    std::vector<int> EnteredFolders() const;
    // Path text of the file (or of the current folder before CreateFile) for messages.
    std::string GetPath() const;
    // Name given to the created file.
    const std::string& GetFileName() const { return m_fileName; }
    // Why the last step failed, for a log line: what could not be made or opened, where, and the
    // system's reason ("" while nothing failed). Error() is the errno that step left (0 when none).
    const std::string& Failure() const { return m_failure; }
    int Error() const { return m_error; }

private:
    // Keeps error (an errno) and what failed with the system's reason; returns false for the caller.
    bool Fail(const std::string& what, int error);
    // What a step asked of a target without an open folder, or past its file, meets.
    std::string NotReady() const;

    struct Folder {
        int fd = -1;
        std::string name;  // component below the previous folder ("" for the destination)
    };
    std::string m_destination;
    std::vector<Folder> m_folders;  // destination first
    int m_fileFd = -1;
    std::string m_fileName;
    std::string m_failure;
    int m_error = 0;
};

// Longest component the target writes, in bytes.
constexpr size_t kMaxRecoveredNameBytes = 255;

// A name from a disk as one safe path component: invalid UTF-8 bytes, control characters
// (U+0000-U+001F, U+007F-U+009F) and '/' become '_'; "", "." and ".." become "_"; cut to at most
// maxBytes (at least 1) on a character boundary, keeping an extension of up to 16 characters whole.
std::string CleanRecoveredName(std::string_view name, size_t maxBytes = kMaxRecoveredNameBytes);

// The name with "_%04d" of k inserted before its last '.' (appended when it has none, or only a
// leading one as in ".bashrc"), the stem cut so the result stays within maxBytes.
std::string RecoveredNameWithSuffix(std::string_view name, uint32_t k,
                                    size_t maxBytes = kMaxRecoveredNameBytes);

// The user recovered files are handed to: the user this process runs for as root (GetInvokingUser:
// PKEXEC_UID, SUDO_UID or SUDO_USER); else false.
bool GetRecoveredFilesOwner(uid_t* uid, gid_t* gid);
