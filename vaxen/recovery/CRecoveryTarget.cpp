/*
 * Makes the folders and the file that a recovery writes into, and can remove that file or put it
 * in another's place. The constructor opens the destination as the first entry of m_folders; each
 * folder entered adds an open descriptor, and new names are resolved against the last one, not
 * against a full path. Names from the caller go through CleanRecoveredName first. Once m_fileFd
 * holds a file, no folder or further file can be made until RemoveFile or ReplaceFileOf gives it
 * up. Fail keeps the text and code of a failure.
 */
#include "recovery/CRecoveryTarget.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/EngineLog.h"
#include "base/InvokingUser.h"

namespace {

// Folder numbers and name suffixes tried before giving up on a folder.
constexpr uint32_t kMaxNumberTries = 1000000;

// Longest extension (with its dot), in characters, kept whole when a long name is cut: counted in
// characters, so that an extension in a script of three or four bytes a character is kept as well.
constexpr size_t kMaxKeptExtensionCharacters = 16;

// With O_NOFOLLOW a symbolic link found under a folder's name is refused, so it cannot lead the
// recovery out of the destination; O_DIRECTORY refuses a plain file.
constexpr int kFolderOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Length of the UTF-8 character at s[i], 0 when the bytes there are not one (overlong forms,
// surrogates and values past U+10FFFF included). *code gets its value.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* code)
{
    const uint8_t b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
        *code = b;
        return 1;
    }
    size_t n = 0;
    uint32_t c = 0;
    uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
        n = 2;
        c = b & 0x1F;
        min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        c = b & 0x0F;
        min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        c = b & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        const uint8_t cont = static_cast<uint8_t>(s[i + k]);
        if ((cont & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cont & 0x3F);
    }
    // min is the smallest value that needs n bytes. The bytes C0 AF would give 0x2F, a slash, but
    // 0x2F is below 0x80, so they are refused as overlong.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    *code = c;
    return n;
}

// Cuts valid UTF-8 text to at most max bytes without splitting a character.
std::string CutUtf8(std::string_view text, size_t max)
{
    if (text.size() <= max) return std::string(text);
    // text[end] is the first byte left out; while it continues a character, the cut moves back.
    // "abcé" has 5 bytes: with max 4, text[4] is a continuation byte, end becomes 3 and "abc" is
    // left.
    size_t end = max;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

// Works on the descriptor, so the owner changes on the object just opened even if its name has
// since been moved. A negative descriptor is ignored and a failure is only logged: the recovery
// goes on.
void HandOver(int fd)
{
    uid_t uid = 0;
    gid_t gid = 0;
    if (fd >= 0 && GetRecoveredFilesOwner(&uid, &gid) && fchown(fd, uid, gid) != 0) {
        WriteLog("Recovery: a recovered file or folder could not be given to user %u: %s\n",
                 static_cast<unsigned>(uid), strerror(errno));
    }
}

}  // namespace

// Turns any bytes into one valid UTF-8 path component. A byte that starts no valid character
// becomes one underscore and decoding resumes at the next byte, so the result is fit for CutUtf8.
std::string CleanRecoveredName(std::string_view name, size_t maxBytes)
{
    if (maxBytes < 1) maxBytes = 1;
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        uint32_t code = 0;
        const size_t n = DecodeUtf8(name, i, &code);
        if (n == 0) {
            out.push_back('_');
            ++i;
            continue;
        }
        // A zero byte counts as a control too; left in, it would end the name early at c_str().
        const bool control = code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F);
        if (control || code == '/') {
            out.push_back('_');
        } else {
            out.append(name.substr(i, n));
        }
        i += n;
    }
    if (out.size() > maxBytes) {
        // Cut the stem and keep a short extension, which tells what the file is.
        const size_t dot = out.rfind('.');
        const size_t extBytes = dot == std::string::npos ? 0 : out.size() - dot;
        size_t extCharacters = 0;
        for (size_t i = dot == std::string::npos ? out.size() : dot; i < out.size(); ++i)
            extCharacters += (static_cast<uint8_t>(out[i]) & 0xC0) != 0x80;
        // The last test leaves the stem at least one byte of room. With maxBytes 10,
        // "holiday2020.jpeg" keeps its 5 extension bytes and 5 of the stem: "holid.jpeg". A dot at
        // position 0 starts the name and is not taken for an extension.
        if (dot != std::string::npos && dot > 0 && extCharacters <= kMaxKeptExtensionCharacters &&
            extBytes < maxBytes) {
            out = CutUtf8(std::string_view(out).substr(0, dot), maxBytes - extBytes) + out.substr(dot);
        } else {
            out = CutUtf8(out, maxBytes);
        }
    }
    // Tested after the cut, because cutting can produce these names: "..." at maxBytes 2 becomes
    // "..", which would name the parent folder.
    if (out.empty() || out == "." || out == "..") {
        out.clear();
        out.push_back('_');
    }
    return out;
}

std::string RecoveredNameWithSuffix(std::string_view name, uint32_t k, size_t maxBytes)
{
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_%04u", k);
    // A leading dot (".bashrc") begins a name, not an extension.
    size_t dot = name.rfind('.');
    if (dot == 0) dot = std::string_view::npos;
    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
    const size_t suffixBytes = std::char_traits<char>::length(suffix);
    // The suffix is kept whole, as it is what makes the name new; the extension gives way only if
    // it does not fit beside it, and the stem gets the rest. With k 7 and maxBytes 12,
    // "holiday.jpg" has 12 - 5 - 4 = 3 bytes for its stem: "hol_0007.jpg".
    if (suffixBytes + ext.size() > maxBytes)
        ext = CutUtf8(ext, maxBytes > suffixBytes ? maxBytes - suffixBytes : 0);
    const size_t room = maxBytes - suffixBytes - ext.size();
    return CutUtf8(stem, room) + suffix + ext;
}

// Either pointer may be null; on false neither value is touched.
bool GetRecoveredFilesOwner(uid_t* uid, gid_t* gid)
{
    InvokingUser user;
    if (!GetInvokingUser(&user)) return false;
    if (uid) *uid = user.uid;
    if (gid) *gid = user.gid;
    return true;
}

CRecoveryTarget::CRecoveryTarget(const std::string& destination) : m_destination(destination)
{
    while (m_destination.size() > 1 && m_destination.back() == '/') m_destination.pop_back();
    if (m_destination.empty()) return;
    // O_NOFOLLOW is left out here, unlike for the folders below, so the destination may itself be
    // a link to a folder.
    int fd = open(m_destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // The chosen folder itself (and its parents) may be missing: make them as a mkdir -p would.
        for (size_t slash = 0; slash != std::string::npos;) {
            // Searching from slash + 1 passes over a leading slash: "/a/b" gives "/a", then "/a/b"
            // with npos, which ends the loop.
            slash = m_destination.find('/', slash + 1);
            const std::string part = m_destination.substr(0, slash);
            // A failed mkdir is passed over, since parents that exist fail here as well; a real
            // obstacle shows when the destination is opened again. Only folders made here change
            // owner.
            if (mkdir(part.c_str(), 0755) == 0) {
                int made = open(part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                HandOver(made);
                if (made >= 0) close(made);
            }
        }
        fd = open(m_destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0) {
        const int error = errno;
        Fail("the destination folder " + m_destination + " could not be opened", error);
        WriteLog("Recovery: %s\n", m_failure.c_str());
        return;
    }
    m_folders.push_back({fd, std::string()});
}

// Each copy gets its own descriptors, so both destructors can close theirs. A file the other has
// open is not taken over. A descriptor that cannot be duplicated becomes -1, but its entry stays,
// so GetPath is unchanged.
CRecoveryTarget::CRecoveryTarget(const CRecoveryTarget& other) : m_destination(other.m_destination)
{
    for (const Folder& folder : other.m_folders) {
        const int fd = folder.fd >= 0 ? fcntl(folder.fd, F_DUPFD_CLOEXEC, 0) : -1;
        m_folders.push_back({fd, folder.name});
    }
}

CRecoveryTarget::~CRecoveryTarget()
{
    if (m_fileFd >= 0) close(m_fileFd);
    for (const Folder& folder : m_folders) {
        if (folder.fd >= 0) close(folder.fd);
    }
}

std::string CRecoveryTarget::NotReady() const
{
    return IsOpen() ? "the file " + GetPath() + " is made already; nothing more goes below it"
                    : "the destination folder " + m_destination + " is not open";
}

bool CRecoveryTarget::Fail(const std::string& what, int error)
{
    m_error = error;
    m_failure = what + ": " + (error ? strerror(error) : "no reason given");
    // Set last, because building the message may itself change errno.
    errno = error;
    return false;
}

bool CRecoveryTarget::EnterFolder(std::string_view name)
{
    if (!IsOpen() || m_fileFd >= 0) return Fail(NotReady(), EBADF);
    const std::string clean = CleanRecoveredName(name);
    const int parent = m_folders.back().fd;
    // errno is taken before the message is put together, which may allocate.
    const bool made = mkdirat(parent, clean.c_str(), 0755) == 0;
    const int makeError = made ? 0 : errno;
    // A folder that exists is joined, so files of one folder can arrive in separate runs of calls.
    // EEXIST also comes for a file or link of that name, which the open below then refuses.
    if (!made && makeError != EEXIST)
        return Fail("the folder " + GetPath() + "/" + clean + " could not be made", makeError);
    const int fd = openat(parent, clean.c_str(), kFolderOpenFlags);
    const int openError = errno;
    if (fd < 0) return Fail("the folder " + GetPath() + "/" + clean + " could not be opened", openError);
    if (made) HandOver(fd);
    m_folders.push_back({fd, clean});
    return true;
}

// Returns the number used, or 0 on failure; numbers start at 1, so the two cannot be confused.
uint32_t CRecoveryTarget::EnterNumberedFolder(std::string_view prefix, uint32_t first)
{
    if (!IsOpen() || m_fileFd >= 0) {
        Fail(NotReady(), EBADF);
        return 0;
    }
    // An empty prefix is kept apart, because CleanRecoveredName would turn it into an underscore.
    const std::string cleanPrefix = prefix.empty() ? std::string() : CleanRecoveredName(prefix, 200);
    const int parent = m_folders.back().fd;
    if (first < 1) first = 1;
    for (uint32_t i = first; i - first < kMaxNumberTries && i < 0xFFFFFFFFu; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%04u", i);
        const std::string name = cleanPrefix + number;
        if (mkdirat(parent, name.c_str(), 0755) != 0) {
            const int error = errno;
            // Unlike EnterFolder, a folder that exists is never joined: mkdirat both tests and
            // claims the number in one step, so two recoveries cannot get the same one.
            if (error == EEXIST) continue;
            Fail("the folder " + GetPath() + "/" + name + " could not be made", error);
            return 0;
        }
        const int fd = openat(parent, name.c_str(), kFolderOpenFlags);
        if (fd < 0) {
            const int error = errno;
            Fail("the folder " + GetPath() + "/" + name + " could not be opened", error);
            return 0;
        }
        HandOver(fd);
        m_folders.push_back({fd, name});
        return i;
    }
    Fail("no numbered folder " + GetPath() + "/" + cleanPrefix + "NNNN is free", EEXIST);
    return 0;
}

bool CRecoveryTarget::CreateFile(std::string_view name, RecoveredSuffixCounters* counters)
{
    if (!IsOpen() || m_fileFd >= 0) return Fail(NotReady(), EBADF);
    const std::string clean = CleanRecoveredName(name);
    const int parent = m_folders.back().fd;
    // The folder chain names the folder within the run ('/' never occurs in a component).
    const std::string key = counters ? GetPath() + '/' + clean : std::string();
    uint32_t first = 0;
    if (counters) {
        auto known = counters->find(key);
        if (known != counters->end()) first = known->second;
    }
    for (uint32_t k = first; k - first < kMaxNumberTries && k < 0xFFFFFFFFu; ++k) {
        const std::string candidate = k == 0 ? clean : RecoveredNameWithSuffix(clean, k);
        // O_EXCL makes the call fail if the name exists in any form, even as a link, so nothing
        // already in the folder is overwritten.
        const int fd =
            openat(parent, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            HandOver(fd);
            m_fileFd = fd;
            m_fileName = candidate;
            // The next file of this name starts after the suffix just used instead of trying the
            // taken ones again. Three files "a.txt" in an empty folder become "a.txt",
            // "a_0001.txt" and "a_0002.txt", and the counter stands at 3.
            if (counters) (*counters)[key] = k + 1;
            return true;
        }
        const int error = errno;
        if (error != EEXIST)
            return Fail("the file " + GetPath() + "/" + candidate + " could not be created", error);
    }
    // Every numbered name tried is taken.
    return Fail("the file " + GetPath() + "/" + clean + " could not be created: every numbered name is taken",
                EEXIST);
}

bool CRecoveryTarget::RemoveFile()
{
    if (m_fileFd < 0 || !IsOpen()) return false;
    struct stat made;
    struct stat named;
    const int parent = m_folders.back().fd;
    // The same device and inode show that the name still leads to the file made here; otherwise
    // unlinkat would delete something else.
    const bool same = fstat(m_fileFd, &made) == 0 &&
                      fstatat(parent, m_fileName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      made.st_dev == named.st_dev && made.st_ino == named.st_ino;
    close(m_fileFd);
    m_fileFd = -1;
    // The descriptor is already given up at this point, so even after false the file can no longer
    // be written through this object.
    if (!same || unlinkat(parent, m_fileName.c_str(), 0) != 0) return false;
    m_fileName.clear();
    return true;
}

bool CRecoveryTarget::ReplaceFileOf(CRecoveryTarget& kept)
{
    if (m_fileFd < 0 || !IsOpen() || kept.m_fileFd < 0 || !kept.IsOpen()) return false;
    const int parent = m_folders.back().fd;
    const int keptParent = kept.m_folders.back().fd;
    // Each name must still name the file made through it, and both lie in one folder.
    auto names = [](int folder, const std::string& name, int fd) {
        struct stat made;
        struct stat named;
        return fstat(fd, &made) == 0 && fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               made.st_dev == named.st_dev && made.st_ino == named.st_ino;
    };
    struct stat folder;
    struct stat keptFolder;
    if (fstat(parent, &folder) != 0 || fstat(keptParent, &keptFolder) != 0 ||
        folder.st_dev != keptFolder.st_dev || folder.st_ino != keptFolder.st_ino ||
        !names(parent, m_fileName, m_fileFd) || !names(keptParent, kept.m_fileName, kept.m_fileFd))
        return false;
    // The rename replaces the kept file in one step, so its name refers to either the old or the
    // new file throughout.
    if (renameat(parent, m_fileName.c_str(), keptParent, kept.m_fileName.c_str()) != 0) {
        const int error = errno;
        return Fail("the file " + GetPath() + " could not take the place of " + kept.GetPath(), error);
    }
    close(kept.m_fileFd);
    // kept now owns the descriptor and keeps its file name, which the new file carries since the
    // rename. Clearing m_fileFd stops this object's destructor from closing it as well.
    kept.m_fileFd = m_fileFd;
    m_fileFd = -1;
    m_fileName.clear();
    return true;
}

// Leaves out entry 0, the destination itself. The descriptors still belong to this object: the
// caller must not close them or use them after it is gone.
std::vector<int> CRecoveryTarget::EnteredFolders() const
{
    std::vector<int> fds;
    for (size_t i = 1; i < m_folders.size(); ++i) fds.push_back(m_folders[i].fd);
    return fds;
}

std::string CRecoveryTarget::GetPath() const
{
    std::string path = m_destination;
    for (size_t i = 1; i < m_folders.size(); ++i) path += "/" + m_folders[i].name;
    if (m_fileFd >= 0) path += "/" + m_fileName;
    return path;
}
