/*
 * Reads and changes a property list that has a read path and a write path, the second taking
 * precedence once something exists there. Load parses the file SourcePath picks, the read methods
 * take one value from that tree, and Write and Remove change the whole tree and hand it to Store.
 * Nothing is cached: each call loads the file again.
 */
#include "platform/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/AppPaths.h"

namespace {

// A settings file is a few kilobytes; anything much larger is not ours and is not read.
constexpr off_t kMaxSettingsBytes = 1024 * 1024;
const char* const kFileName = "LocalVersionMessage.plist";
const char* const kRootStateFolder = "/var/lib/kestrova";

// Succeeds only with the full size that fstat reported, so a file that shrinks meanwhile fails. An
// empty file succeeds with no bytes. After a failure the buffer may be partly filled and must not
// be used.
bool ReadWholeFile(const std::string& path, std::vector<char>* bytes)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxSettingsBytes;
    if (ok) {
        bytes->resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (ok && done < bytes->size()) {
            const ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += static_cast<size_t>(n);
        }
    }
    close(fd);
    return ok;
}

// Creates each missing level in turn: "/a/b" gives an empty piece, which is skipped, then "/a",
// then "/a/b". Existing folders keep their mode. EEXIST is also reported for a plain file, hence
// the final check that the result is a folder.
bool MakePrivateFolders(const std::string& folder)
{
    if (folder.empty()) return false;
    std::string path;
    size_t start = 0;
    while (start <= folder.size()) {
        const size_t slash = folder.find('/', start);
        path = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
        if (!path.empty() && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Readers see either the old file or the complete new one. The temporary file lies in the same
// folder because rename cannot cross file systems, and it is synced first so that the new name
// does not point to unwritten data.
bool WriteAtomically(const std::string& path, const char* data, size_t size)
{
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!MakePrivateFolders(folder)) return false;
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    while (ok && done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    // close stands before the && so that it runs even after an earlier failure.
    ok = close(fd) == 0 && ok;
    ok = ok && rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temporary.c_str());
    return ok;
}

}  // namespace

SettingsFile::SettingsFile(std::string readPath, std::string writePath, bool createMissing)
    : m_readPath(std::move(readPath)), m_writePath(std::move(writePath)), m_createMissing(createMissing)
{
}

SettingsFile SettingsFile::ForApplication()
{
    const std::string resources = GetAppResourcesPath();
    const std::string shipped = resources.empty() ? std::string() : resources + "/" + kFileName;
    std::string state;
    if (geteuid() == 0) {
        state = std::string(kRootStateFolder) + "/" + kFileName;
    } else if (const char* home = getenv("HOME"); home != nullptr && home[0] == '/') {
        state = std::string(home) + "/.local/share/kestrova/" + kFileName;
    }
    return SettingsFile(shipped, state);
}

// lstat counts a symbolic link as present too. Whatever lies at the write path hides the read
// path, even if Load then cannot read it.
std::string SettingsFile::SourcePath() const
{
    struct stat st {};
    if (!m_writePath.empty() && lstat(m_writePath.c_str(), &st) == 0) return m_writePath;
    return m_readPath;
}

PlistPtr SettingsFile::Load() const
{
    const std::string path = SourcePath();
    std::vector<char> bytes;
    if (path.empty() || !ReadWholeFile(path, &bytes) || bytes.empty()) return nullptr;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    // Ownership is taken before the type check, so a root that is no dictionary is released on
    // return.
    PlistPtr owned(root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return nullptr;
    return owned;
}

// The value belongs to the loaded tree, which goes away on return, so the caller gets a copy.
PlistPtr SettingsFile::Read(const std::string& key) const
{
    PlistPtr root = Load();
    if (!root) return nullptr;
    plist_t value = plist_dict_get_item(root.get(), key.c_str());
    return value == nullptr ? nullptr : PlistPtr(plist_copy(value));
}

std::optional<std::string> SettingsFile::ReadString(const std::string& key) const
{
    PlistPtr value = Read(key);
    if (!value || plist_get_node_type(value.get()) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(value.get(), &text);
    if (text == nullptr) return std::nullopt;
    std::string result(text);
    free(text);
    return result;
}

// A missing key, another type and text without a number all give 0, so callers cannot tell these
// from a stored 0. The text "12abc" gives 12.
long long SettingsFile::ReadIntValue(const std::string& key) const
{
    PlistPtr value = Read(key);
    if (!value) return 0;
    if (plist_get_node_type(value.get()) == PLIST_UINT) {
        uint64_t number = 0;
        plist_get_uint_val(value.get(), &number);
        return static_cast<long long>(number);
    }
    if (plist_get_node_type(value.get()) == PLIST_STRING) {
        // As a string's integer value: leading blanks and digits, 0 when none.
        char* text = nullptr;
        plist_get_string_val(value.get(), &text);
        const long long number = text != nullptr ? strtoll(text, nullptr, 10) : 0;
        free(text);
        return number;
    }
    return 0;
}

bool SettingsFile::Store(plist_t root) const
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    if (xml == nullptr) return false;
    const bool ok = WriteAtomically(m_writePath, xml, length);
    free(xml);
    return ok;
}

// The first write copies everything from the read path along with the new value, and later loads
// use that copy.
bool SettingsFile::Write(const std::string& key, PlistPtr value) const
{
    if (m_writePath.empty() || !value) return false;
    PlistPtr root = Load();
    if (!root && m_createMissing) {
        // A new dictionary is started only where no file exists; one that is there but cannot be
        // parsed makes the write fail and stays untouched.
        struct stat st {};
        if (lstat(SourcePath().c_str(), &st) != 0) root.reset(plist_new_dict());
    }
    if (!root) return false;
    // The dictionary takes ownership of the value, hence release.
    plist_dict_set_item(root.get(), key.c_str(), value.release());
    return Store(root.get());
}

// A key that is already absent, or a file that cannot be loaded, counts as success and writes
// nothing. Otherwise the remaining tree goes to the write path; a separate file at the read path
// keeps the key.
bool SettingsFile::Remove(const std::string& key) const
{
    PlistPtr root = Load();
    if (!root) return true;
    if (plist_dict_get_item(root.get(), key.c_str()) == nullptr) return true;
    if (m_writePath.empty()) return false;
    plist_dict_remove_item(root.get(), key.c_str());
    return Store(root.get());
}

bool SettingsFile::WriteString(const std::string& key, const std::string& value) const
{
    return Write(key, PlistPtr(plist_new_string(value.c_str())));
}
