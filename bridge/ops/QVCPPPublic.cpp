/*
 * Gathers helpers for the pages: dates, file-type titles, the single-instance lock, and the path
 * under which a recovered file is created. Titles and lock state are process-wide, each behind its
 * own mutex. MakeRecoveredFilePath is the largest piece: it checks the node and its tree, opens
 * the destination, enters a numbered folder per file system, rebuilds the node's folders below it
 * and creates the file. The caller keeps the counters between calls so that one run stays in the
 * same numbered folder.
 */
#include "ops/QVCPPPublic.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/EngineLog.h"
#include "base/UnicodeConvert.h"
#include "nodes/IFileNode.h"
#include "ops/QVUIPublic.h"
#include "recovery/CRecoveryTarget.h"

QVCPPPublic& SharedCPPPublic()
{
    static QVCPPPublic instance;
    return instance;
}

namespace {

std::mutex g_titlesMutex;
std::map<uint32_t, std::string> g_titles = {{1, "Pictures"}, {2, "Music"},      {4, "Movies"},
                                            {8, "Archives"}, {16, "Documents"}, {32, "Other"}};

}  // namespace

// Uses the local time zone, so a moment near midnight at a month's end can fall in either month.
// When the conversion fails, the outputs keep their old values.
void QVCPPPublic::GetYearAndMonth(int64_t unixSeconds, uint32_t* year, uint32_t* month)
{
    const time_t when = static_cast<time_t>(unixSeconds);
    struct tm local {};
    if (!localtime_r(&when, &local)) return;
    // The tm fields count years from 1900 and months from 0: 124 and 0 become 2024 and 1.
    if (year) *year = static_cast<uint32_t>(local.tm_year + 1900);
    if (month) *month = static_cast<uint32_t>(local.tm_mon + 1);
}

void QVCPPPublic::GetYearAndMonthByFileTime(uint64_t fileTime, uint32_t* year, uint32_t* month)
{
    GetYearAndMonth(FileTimeToUnixTime(fileTime), year, month);
}

std::string QVCPPPublic::GetTypeTitle(uint32_t bit)
{
    std::lock_guard<std::mutex> lock(g_titlesMutex);
    auto it = g_titles.find(bit);
    return it == g_titles.end() ? std::string() : it->second;
}

void QVCPPPublic::SetTypeTitles(const std::map<uint32_t, std::string>& titles)
{
    std::lock_guard<std::mutex> lock(g_titlesMutex);
    for (const auto& [bit, title] : titles) {
        // Replaces only titles whose bit already exists. Unknown bits are ignored, and bits absent
        // from titles keep their text.
        if (g_titles.count(bit)) g_titles[bit] = title;
    }
}

int QVCPPPublic::IsTypeTitle(const char* text, uint32_t bit)
{
    return text && GetTypeTitle(bit) == text ? 1 : 0;
}

int QVCPPPublic::GetTypeByTitle(const char* text)
{
    if (!text) return 32;
    // Tested from the lowest bit up, so if two titles share a text the lower bit wins. The mutex
    // must not be held here, as each test locks it again through GetTypeTitle.
    for (uint32_t bit : {1u, 2u, 4u, 8u, 16u, 32u}) {
        if (IsTypeTitle(text, bit)) return static_cast<int>(bit);
    }
    return 32;
}

int QVCPPPublic::IsStringInFileNode(const char* key, IFileNode* node)
{
    return QVUIPublic::IsStringInFileNode(key, node);
}

namespace {

std::mutex g_instanceMutex;
std::string g_instanceLockPath;
int g_instanceFd = -1;
// -1 means not decided yet, 0 that this process holds the lock, 1 that the lock could not be
// taken.
int g_instanceAnswer = -1;

}  // namespace

void QVCPPPublic::SetInstanceLockPathForTesting(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    // Has an effect only before the first decided answer, which is cached.
    g_instanceLockPath = path;
}

int QVCPPPublic::IsAnotherInstanceRunning()
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    // The cache is needed for correctness: flock belongs to the open file description, so opening
    // the file again would conflict with this process's own lock and report another instance.
    if (g_instanceAnswer >= 0) return g_instanceAnswer;
    std::string path = g_instanceLockPath;
    // KV_LOCK_DIR gives a run of its own (a test, the road) a lock apart from an installed copy's.
    // pkexec and sudo start the application with a clean environment, so users never set it.
    const char* lockDir = getenv("KV_LOCK_DIR");
    if (path.empty() && lockDir && lockDir[0] == '/') path = std::string(lockDir) + "/kestrova.lock";
    if (path.empty()) {
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        if (geteuid() == 0) {
            path = "/run/kestrova.lock";
        } else if (runtime && runtime[0] == '/') {
            path = std::string(runtime) + "/kestrova.lock";
        } else {
            return 0;  // no private place for the lock: never keep the user out
        }
    }
    // O_NOFOLLOW refuses a symbolic link at the lock's path. O_CLOEXEC keeps programs started
    // later from inheriting the descriptor and holding the lock after this process ends.
    g_instanceFd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A failed open is not cached, so the next call tries again.
    if (g_instanceFd < 0) return 0;
    // LOCK_NB makes a held lock fail at once instead of waiting. The descriptor stays open, since
    // closing it would drop the lock.
    g_instanceAnswer = flock(g_instanceFd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1;
    return g_instanceAnswer;
}

void QVCPPPublic::ReleaseInstanceLock()
{
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (g_instanceFd < 0) return;
    flock(g_instanceFd, LOCK_UN);
    close(g_instanceFd);
    g_instanceFd = -1;
}

int QVCPPPublic::IsUtf8String(const char* text)
{
    // The leading :: selects the global function; without it the name would find this member and
    // call itself.
    return ::IsUtf8String(text) ? 1 : 0;
}

IFilesystemNode* QVCPPPublic::GetFileSystemNode(IFileNode* node)
{
    if (!node) return nullptr;
    IFileNode* current = node;
    // The step limit ends the climb on an overlong or circular parent chain; the cast then judges
    // whichever node was reached.
    for (int count = 0; current->GetParent() && count < kMaxTreeDepth; ++count)
        current = current->GetParent();
    return dynamic_cast<IFilesystemNode*>(current);
}

uint32_t QVCPPPublic::GetFileSystemType(IFileNode* node)
{
    IFilesystemNode* root = GetFileSystemNode(node);
    if (!root) return kSearcherNone;
    const uint32_t type = root->GetSearcherType();
    return type >= kSearcherHFSPlus && type < kSearcherNone ? type : static_cast<uint32_t>(kSearcherNone);
}

std::unique_ptr<CRecoveryTarget> QVCPPPublic::MakeRecoveredFilePath(IFileNode* node,
                                                                    const std::string& folder,
                                                                    RecoveredNameCounters& counters,
                                                                    RecoveredSuffixCounters* suffixes,
                                                                    std::string* why)
{
    // Every way to no target says why, in the log and to the caller; errno stays what the failed
    // step left.
    auto refuse = [&](const std::string& reason, int error = 0) -> std::unique_ptr<CRecoveryTarget> {
        // The name is cut to 255 bytes and control characters become '?', so a damaged name cannot
        // break up the log line.
        std::string name =
            node && node->GetName() ? std::string(node->GetName()).substr(0, 255) : "(no name)";
        for (char& c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        }
        WriteLog("Recovery: no place to recover \"%s\": %s\n", name.c_str(), reason.c_str());
        if (why) *why = reason;
        // Set after the logging, which could change errno. Refusals without a system error set it
        // to 0.
        errno = error;
        return nullptr;
    };
    if (!node) return refuse("no file given");
    if (folder.empty()) return refuse("no destination folder given");
    if (node->IsShow() == 0) return refuse("the file is hidden in the results");
    // The node's ancestors, innermost first, up to its root (a bound no tree a scan builds reaches
    // ends a chain that never gets there).
    std::vector<IFileNode*> ancestors;
    for (IFileNode* up = node->GetParent(); up && ancestors.size() <= (size_t{1} << 22); up = up->GetParent())
        ancestors.push_back(up);
    auto* root = ancestors.empty() ? nullptr : dynamic_cast<IFilesystemNode*>(ancestors.back());
    // A last ancestor that still has a parent means the loop stopped at its bound, not at a root.
    if (!root || ancestors.back()->GetParent()) return refuse("the file belongs to no result tree");
    const uint32_t rootType = root->GetSearcherType();
    const uint32_t type =
        rootType >= kSearcherHFSPlus && rootType < kSearcherNone ? rootType : uint32_t{kSearcherNone};
    if (type == kSearcherNone) return refuse("the file's result tree comes from no known searcher");
    // Both carved-file trees come from one scan of one device: one folder holds them, as one
    // listing does.
    const uint32_t folderType = type == kSearcherLabelRAW ? static_cast<uint32_t>(kSearcherRAW) : type;
    const std::string prefix = QVUIPublic::GetFileSystemStrByType(folderType);
    auto target = std::make_unique<CRecoveryTarget>(folder);
    if (!target->IsOpen()) return refuse(target->Failure(), target->Error());

    // The file-system folder: the first free number of this run, then the same one for the run.
    const uint32_t number = counters.count(folderType) ? counters[folderType] : 0;
    // 0 stands for no folder chosen yet in this run, as real numbers start at 1.
    if (number < 1) {
        const uint32_t chosen = target->EnterNumberedFolder(prefix, 1);
        if (chosen == 0) return refuse(target->Failure(), target->Error());
        counters[folderType] = chosen;
    } else {
        char digits[16];
        // Pads to four digits: number 7 gives the prefix followed by "0007".
        std::snprintf(digits, sizeof digits, "%04u", number);
        if (!target->EnterFolder(prefix + digits)) return refuse(target->Failure(), target->Error());
    }

    std::vector<std::string> parts;
    const size_t folderDepth = ancestors.size() - 1;  // folders between the root and the node
    if (ancestors.size() <= static_cast<size_t>(kMaxTreeDepth)) {
        parts = QVUIPublic::GetPathPartsByFileNode(node);
    } else {
        // Too deep to be made whole: the outer folders give way, the innermost ones and the node's
        // own name stay, and the folder between says how many were left out.
        const char* device = ancestors.back()->GetDeviceName();
        parts.emplace_back(device ? device : "");
        char leftOut[48];
        std::snprintf(leftOut, sizeof leftOut, "(%zu folders left out)", folderDepth - kKeptDeepFolders);
        parts.emplace_back(leftOut);
        // The ancestors are stored innermost first, so counting down adds the kept folders from
        // outer to inner.
        for (size_t i = kKeptDeepFolders; i > 0; --i) {
            const char* name = ancestors[i - 1]->GetName();
            parts.emplace_back(name ? name : "");
        }
        parts.emplace_back(node->GetName() ? node->GetName() : "");
        WriteLog("Recovery: the path of %s is %zu folders deep, recovered below its innermost %d\n",
                 node->GetName() ? node->GetName() : "", folderDepth, kKeptDeepFolders);
    }
    const bool folderNode = node->IsDirectory() != 0;
    // A file's last part is its own name: of three parts, two are entered as folders and the third
    // goes to CreateFile.
    const size_t folders = folderNode ? parts.size() : parts.size() - 1;
    for (size_t i = 0; i < folders; ++i) {
        if (!target->EnterFolder(parts[i])) return refuse(target->Failure(), target->Error());
    }
    // By now a folder node's directories have been entered on the target, yet the caller gets no
    // target for it.
    if (folderNode) return refuse("it is a folder; only files are recovered into files");
    if (!target->CreateFile(parts.back(), suffixes)) return refuse(target->Failure(), target->Error());
    return target;
}
