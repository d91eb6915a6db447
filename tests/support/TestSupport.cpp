/*
 * Gives tests their outside world: it runs command-line tools, makes disk images, mounts and loop
 * devices, and reads, hashes and lists the files that result. Most helpers that call a tool build
 * an argument list and hand it to Run, which returns output, errors and exit status. RunOrFail
 * adds a store of earlier results, used while a CachedRuns object lives on the calling thread.
 * Temporary folders, mounts, loop devices and the time zone are held by objects whose destructors
 * undo them, so they must outlive the work that relies on them.
 */
#include "support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace kvtest {

// The effective user decides here, so a program started through sudo or with the setuid bit counts
// as root.
bool IsRoot()
{
    return geteuid() == 0;
}

// Walks PATH with the system folders added at its end, and takes the first executable match. With
// PATH unset the list begins with a colon, which gives one empty entry; empty entries are skipped
// rather than read as the current folder.
bool HaveTool(const std::string& name)
{
    const char* path = getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/sbin:/usr/sbin:/usr/local/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        // The last entry has no colon after it, so it runs to the end of the string. start then
        // becomes size + 1 and the loop ends.
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Just the exact value "1" counts: unset, empty, "0" and "true" all give false.
bool ToolsRequired()
{
    const char* value = getenv("KV_REQUIRE_TOOLS");
    return value && std::string(value) == "1";
}

// An unset or empty TMPDIR falls back to /tmp. When the folder cannot be made, m_path stays empty,
// and that is the sign the destructor goes by.
TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kvtest-XXXXXX";
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data())) m_path = buf.data();
}

TempDir::~TempDir()
{
    if (!m_path.empty()) {
        // With an error code, a file that cannot be removed is passed over; the throwing form
        // would end the program from inside a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
}

// Starts the program with its three standard streams on pipes, writes the input, closes it, then
// collects output and errors until both end, and last reaps the child. The input is written in
// full before any output is read. An empty argv returns the result as it was constructed.
CommandResult Run(const std::vector<std::string>& argv, const std::string& input)
{
    CommandResult result;
    if (argv.empty()) return result;
    int inPipe[2], outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipes' original ends out of the child; the copies made by dup2 below
    // lose the flag and stay open. Were the child to inherit the write end of its own input, it
    // would never see that input end.
    if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) return result;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    // Tools in /sbin are not always on a test runner's PATH.
    std::string path = std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin") + ":/sbin:/usr/sbin";
    // PATH is left out of the copy and added once with the longer value, so that the child does
    // not get two. The rest of the environment is passed on as it is at the time of the call,
    // which includes a TZ set by ScopedTimeZone.
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "PATH=", 5) != 0) envStore.emplace_back(*e);
    envStore.push_back("PATH=" + path);
    // Makes mtools skip most of its sanity checks on a disk, which can turn down images that are
    // otherwise readable.
    envStore.push_back("MTOOLS_SKIP_CHECK=1");
    std::vector<char*> env;
    // Pointers are taken once envStore is complete: a later push could move the strings and leave
    // the earlier pointers dangling.
    for (auto& e : envStore) env.push_back(e.data());
    env.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up the child's ends. While it held a write end of the output pipes, the
    // reads below would never come to end of file.
    close(inPipe[0]);
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(inPipe[1]);
        close(outPipe[0]);
        close(errPipe[0]);
        result.errors = "cannot run " + argv[0];
        return result;
    }
    if (!input.empty()) {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = write(inPipe[1], input.data() + done, input.size() - done);
            // A failed write ends the feeding but not the call: what the program printed and how
            // it ended are still collected.
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    // Closed even when there was no input, so that a program that reads its standard input meets
    // the end at once instead of waiting.
    close(inPipe[1]);

    // Both streams are watched together. Reading one to its end first could hang, with the child
    // blocked on the other once that pipe was full.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            // End of file and a read error are treated alike. poll ignores an entry with a
            // negative descriptor, so the finished stream drops out while the other goes on. A
            // process the child leaves behind with these streams open keeps the loop waiting.
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.output : result.errors).append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and is given as -1, which callers that compare
    // with 0 take as a failure.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// The innermost CachedRuns of this thread, or null when runs are not looked up. Being per thread,
// it does not affect commands started from other threads.
thread_local CachedRuns* t_cachedRuns = nullptr;

// A folder's contents: each path below it, a folder's with no bytes (nullopt).
using FolderState = std::map<std::string, std::optional<std::string>>;

// Nothing comes back when the file cannot be opened or read, whereas an empty file gives an empty
// string. Inserting an empty buffer marks the string stream as failed but not the file stream,
// which is why the check is on the latter.
std::optional<std::string> ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(bytes).str();
}

bool WriteWhole(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closed before the result is taken, because bytes still in the buffer may fail to be written
    // just then, on a full disk for one.
    out.close();
    return static_cast<bool>(out);
}

// False when something below the folder is neither a file nor a folder (a link, a device), or
// cannot be read: such a folder is not looked up.
bool ReadFolderState(const std::string& folder, FolderState* state)
{
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        // The folder must come without a slash at its end: below "/tmp/x" the path "/tmp/x/a/b"
        // gives "a/b", while "/tmp/x/" would cost the name its first letter.
        const std::string relative = it->path().string().substr(folder.size() + 1);
        // The link itself is looked at, not its target, so that a link ends the walk with false
        // instead of passing for the file it points to.
        const std::filesystem::file_status status = it->symlink_status(ec);
        if (ec) return false;
        if (std::filesystem::is_directory(status)) {
            (*state)[relative] = std::nullopt;
        } else if (std::filesystem::is_regular_file(status)) {
            std::optional<std::string> bytes = ReadWhole(it->path().string());
            if (!bytes) return false;
            (*state)[relative] = std::move(bytes);
        } else {
            return false;
        }
    }
    return !ec;
}

// FNV-1a, twice over with other starts: 128 bits, so that no two commands' keys meet.
struct KeyHash {
    uint64_t a = 0xcbf29ce484222325ull, b = 0x84222325cbf29ce4ull;
    void Add(const std::string& bytes)
    {
        // Each piece goes in behind its length, so pieces cannot run together: "ab" and "c" are
        // hashed as "2:ab1:c", but "a" and "bc" as "1:a2:bc".
        const std::string size = std::to_string(bytes.size()) + ":";
        for (const std::string* part : {&size, &bytes})
            for (const char c : *part) {
                a = (a ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
                b = (b ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
                // Both halves see the same bytes and the same multiplier; this extra fold makes b
                // take another course than a.
                b ^= b >> 29;
            }
    }
    std::string Hex() const
    {
        // Two times 16 hex digits and the terminating zero.
        char text[33];
        snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(a),
                 static_cast<unsigned long long>(b));
        return text;
    }
};

// Finds the file behind a command's name so that CommandKey can look at its size and time. A name
// with a slash is taken as a path; a name found nowhere comes back unchanged.
std::string ProgramPath(const std::string& name)
{
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::istringstream dirs(std::string(path ? path : "/usr/bin:/bin") + ":/sbin:/usr/sbin");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
    return name;
}

// The key of a command run in the folder as it stands, or "" when it is not to be looked up.
std::string CommandKey(const std::string& folder, const FolderState& before,
                       const std::vector<std::string>& argv, const std::string& input)
{
    KeyHash key;
    // A fixed text at the head of each key. Changing it changes every key, so entries stored
    // before are no longer found; do so when the layout of an entry or what it holds changes.
    key.Add("made-by-tools 1");
    key.Add(input);
    for (std::string arg : argv) {
        // The folder's own name differs from process to process: it stands for itself.
        for (size_t at = arg.find(folder); at != std::string::npos; at = arg.find(folder, at + 1))
            arg.replace(at, folder.size(), "<the folder>");
        key.Add(arg);
    }
    // The program's size and modification time stand for its version: after an upgrade the keys
    // differ and the command is run afresh. A program that cannot be found gives no key.
    struct stat program {};
    if (stat(ProgramPath(argv[0]).c_str(), &program) != 0) return {};
    key.Add(std::to_string(program.st_size) + " " + std::to_string(program.st_mtim.tv_sec) + "." +
            std::to_string(program.st_mtim.tv_nsec));
    // A file named outside the folder (a system's text, a font) is read by what it holds.
    for (const std::string& arg : argv) {
        struct stat named {};
        // Paths inside the folder are covered by the folder's contents below. Arguments that do
        // not start with a slash count just as text, so a file named by a relative path does not
        // change the key when its bytes do.
        if (arg.empty() || arg[0] != '/' || arg.rfind(folder + "/", 0) == 0) continue;
        if (stat(arg.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) continue;
        std::optional<std::string> bytes = ReadWhole(arg);
        if (!bytes) return {};
        key.Add(arg);
        key.Add(*bytes);
    }
    // The map is sorted by path, so the order in which the file system lists the folder has no
    // effect. The letter in front tells an empty file, "f", from a folder, "d".
    for (const auto& [path, bytes] : before) {
        key.Add(path);
        key.Add(bytes ? "f" + *bytes : "d");
    }
    return key.Hex();
}

std::string MadeByToolsFolder()
{
    return std::string(KV_BINARY_DIR) + "/tests/made-by-tools";
}

// An entry: "output" (the command's standard output), "folders" and "removed" (one path a line),
// and files/ holding each new or changed file at its path.
bool PutBack(const std::string& entry, const std::string& folder, std::string* output)
{
    // All three lists must be readable before anything in the folder is touched. A missing entry
    // ends here with false, and RunOrFail then runs the command.
    std::optional<std::string> out = ReadWhole(entry + "/output");
    std::optional<std::string> folders = ReadWhole(entry + "/folders");
    std::optional<std::string> removed = ReadWhole(entry + "/removed");
    if (!out || !folders || !removed) return false;
    std::error_code ec;
    // Folders come before files, because WriteWhole does not make the folders a file lies in.
    std::istringstream folderLines(*folders);
    for (std::string line; std::getline(folderLines, line);)
        if (!std::filesystem::create_directories(folder + "/" + line, ec) && ec) return false;
    // A command that made only folders, or only removed files, has no files/.
    const std::string files = entry + "/files";
    if (std::filesystem::is_directory(files, ec)) {
        for (std::filesystem::recursive_directory_iterator it(files, ec), end; !ec && it != end;
             it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            const std::string relative = it->path().string().substr(files.size() + 1);
            std::optional<std::string> bytes = ReadWhole(it->path().string());
            if (!bytes || !WriteWhole(folder + "/" + relative, *bytes)) return false;
        }
    }
    if (ec) return false;
    // Removals come last. Paths are listed in sorted order, a folder ahead of what was in it, so
    // later lines may name things already gone; remove_all does not count that as an error.
    std::istringstream removedLines(*removed);
    for (std::string line; std::getline(removedLines, line);)
        std::filesystem::remove_all(folder + "/" + line, ec);
    *output = std::move(*out);
    return true;
}

// Stores what a command changed by comparing the folder now with its state before the run. The
// entry is built under a temporary name and renamed when complete, so that PutBack in another
// process does not find half of one. Just bytes are kept, not modes or times.
void Keep(const std::string& entry, const std::string& folder, const FolderState& before,
          const std::string& output)
{
    FolderState after;
    // When the command left a link or another special file behind, the result cannot be described
    // by this format and nothing is kept.
    if (!ReadFolderState(folder, &after)) return;
    std::error_code ec;
    std::filesystem::create_directories(MadeByToolsFolder(), ec);
    // The draft lies in the same folder as the finished entries, since rename works only within
    // one file system.
    const std::string pattern = MadeByToolsFolder() + "/.new-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) return;
    const std::string draft = name.data();
    std::string folders, removed;
    bool ok = WriteWhole(draft + "/output", output);
    for (const auto& [path, bytes] : after) {
        const auto was = before.find(path);
        if (!bytes) {
            if (was == before.end()) folders += path + "\n";
            continue;
        }
        // A file whose bytes did not change is not stored; PutBack leaves the copy in the folder
        // alone. The key guarantees that the folder held the same contents then.
        if (was != before.end() && was->second == bytes) continue;
        const std::filesystem::path kept = draft + "/files/" + path;
        std::filesystem::create_directories(kept.parent_path(), ec);
        ok = ok && !ec && WriteWhole(kept.string(), *bytes);
    }
    for (const auto& [path, bytes] : before)
        if (!after.count(path)) removed += path + "\n";
    ok = ok && WriteWhole(draft + "/folders", folders) && WriteWhole(draft + "/removed", removed);
    // Another process that ran the same command at the same time may have put its entry there
    // first: its files are the same command's, and this one goes.
    if (!ok || rename(draft.c_str(), entry.c_str()) != 0) std::filesystem::remove_all(draft, ec);
}

}  // namespace

// Remembers the object that was active before and takes its place, so scopes can nest. They must
// end in the reverse order, on the thread that made them, or the pointer is put back wrongly.
CachedRuns::CachedRuns(std::string folder) : m_folder(std::move(folder)), m_outer(t_cachedRuns)
{
    t_cachedRuns = this;
}

CachedRuns::~CachedRuns()
{
    t_cachedRuns = m_outer;
}

// Tries a stored result first, and runs the command when there is none. A failing command is
// reported as a test failure, yet its output is still returned and the test goes on.
std::string RunOrFail(const std::vector<std::string>& argv, const std::string& input)
{
    FolderState before;
    std::string key;
    // The state is read before the run, both to form the key and for Keep to compare with
    // afterwards. Without a CachedRuns, or with a folder that cannot be described, the key stays
    // empty and the command is simply run.
    if (t_cachedRuns && !argv.empty() && ReadFolderState(t_cachedRuns->folder(), &before))
        key = CommandKey(t_cachedRuns->folder(), before, argv, input);
    const std::string entry = key.empty() ? std::string() : MadeByToolsFolder() + "/" + key;
    std::string output;
    if (!entry.empty() && PutBack(entry, t_cachedRuns->folder(), &output)) return output;
    CommandResult r = Run(argv, input);
    // Failures are not stored, so a command that failed is tried again the next time.
    if (!entry.empty() && r.status == 0) Keep(entry, t_cachedRuns->folder(), before, r.output);
    if (r.status != 0) {
        std::string cmd;
        for (const auto& a : argv) cmd += a + " ";
        ADD_FAILURE() << "command failed (" << r.status << "): " << cmd << "\n" << r.errors;
    }
    return r.output;
}

// An existing file is emptied first, so no old bytes are left. ftruncate then sets the length
// without writing data: the file reads as zeros and takes up next to no disk space.
bool MakeSparseFile(const std::string& path, uint64_t bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    close(fd);
    return ok;
}

// The same n and seed give the same bytes on every run. The arithmetic wraps at 32 bits by design.
std::vector<uint8_t> SeededNoise(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (auto& b : v) {
        x = x * 1664525 + 1013904223;
        // The top byte is taken because the low bits of such a generator repeat after short
        // cycles. With seed 0, x starts at 7, becomes 1025555898, and gives 61 as the first byte.
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// Builds text that compresses well and has line breaks, from eight words picked by a seeded
// generator. Seed 1 makes x 1103527590; shifted by 16 that is 16838, which leaves 6 modulo 8, so
// the text begins with "eta ".
std::vector<uint8_t> SeededText(size_t n, uint32_t seed)
{
    static const char* const words[] = {"alpha ",   "beta ", "gamma ", "delta\n",
                                        "epsilon ", "zeta ", "eta ",   "theta "};
    std::vector<uint8_t> v;
    uint32_t x = seed;
    while (v.size() < n) {
        x = x * 1103515245 + 12345;
        const std::string_view w = words[(x >> 16) % 8];
        v.insert(v.end(), w.begin(), w.end());
    }
    // The last word may run past n and is cut, so the result has exactly n bytes.
    v.resize(n);
    return v;
}

std::vector<uint8_t> ReadFileBytes(const std::string& path)
{
    // Sized once and read in one go: a byte-by-byte stream read costs seconds under the sanitizers
    // for the files of a few MiB the recovery tests compare.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff size = in.tellg();
    // A missing file and an empty one both give an empty vector; a caller that must tell them
    // apart has to check for the file itself.
    if (size <= 0) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    // Keeps the bytes that were really read, should the file have become shorter since its size
    // was taken.
    bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The file is synced first, because the kernel does not drop pages that are still to be written.
// The advice is no more than a request, so the result rests on a count of the pages that remain.
bool EvictFromPageCache(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool dropped =
        fsync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 && fstat(fd, &st) == 0;
    close(fd);
    return dropped && CachedBytes(path, 0, static_cast<uint64_t>(st.st_size)) == 0;
}

// Counts in whole pages, from the page that holds offset to the one that holds the last byte. With
// pages of 4096, offset 5000 and length 100, the mapping starts at 4096 and one resident page
// gives 4096, more than the length asked for.
uint64_t CachedBytes(const std::string& path, uint64_t offset, uint64_t length)
{
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // mmap takes offsets that are multiples of the page size, so the start is rounded down.
    const uint64_t first = offset / page * page;
    const uint64_t end = offset + length;
    if (end <= first) return 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    // Mapped only to ask mincore; the pages are never touched.
    void* map = mmap(nullptr, end - first, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(first));
    // The mapping stays valid without the descriptor.
    close(fd);
    if (map == MAP_FAILED) return 0;
    std::vector<unsigned char> resident((end - first + page - 1) / page);
    uint64_t cached = 0;
    // Only the lowest bit of each byte says whether the page is resident; the others are reserved.
    if (mincore(map, end - first, resident.data()) == 0)
        for (unsigned char r : resident) cached += (r & 1) ? page : 0;
    munmap(map, end - first);
    return cached;
}

bool WaitUntilCached(const std::string& path, uint64_t offset, uint64_t length)
{
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    // The range widened to whole pages, to match how CachedBytes counts. For offset 5000 and
    // length 100 that is 8192 - 4096 = 4096.
    const uint64_t whole = (offset + length + page - 1) / page * page - offset / page * page;
    // Ten seconds is the limit before the wait is given up; the steady clock is not moved by
    // changes to the system time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (CachedBytes(path, offset, length) < whole) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool WriteFileText(const std::string& path, const std::string& text)
{
    return WriteFileBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool PatchFile(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes)
{
    // Opened without creating or truncating: the bytes around the patch stay, and a missing file
    // gives false. A patch that reaches past the end makes the file longer.
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
              static_cast<ssize_t>(bytes.size());
    close(fd);
    return ok;
}

namespace {

// SHA-256 (FIPS 180-4), in the test's own process: tests hash thousands of files, and a process of
// sha256sum for each cost most of their time, under the sanitizers most of all.
class Sha256 {
public:
    // Fills the 64-byte block and compresses it each time it is full, so between calls m_used lies
    // from 0 to 63. Data may come in pieces of any size with the same result, and a size of 0 does
    // nothing.
    void Add(const uint8_t* data, size_t size)
    {
        m_bytes += size;
        while (size > 0) {
            const size_t take = std::min(size, sizeof m_block - m_used);
            std::memcpy(m_block + m_used, data, take);
            m_used += take;
            data += take;
            size -= take;
            if (m_used == sizeof m_block) {
                Compress();
                m_used = 0;
            }
        }
    }

    // Pads the message and prints the state. It feeds the padding through Add and so changes the
    // object: call it once, after the last data.
    std::string Hex()
    {
        // Taken before the padding, since Add counts those bytes too.
        const uint64_t bits = m_bytes * 8;
        const uint8_t one = 0x80;
        Add(&one, 1);
        // For 3 bytes of data, the 0x80 makes 4, then 52 zeros bring the block to 56, and the 8
        // length bytes, holding 24, fill it. With 60 bytes in the block, the zeros first complete
        // that block and go on to 56 in the next.
        const uint8_t zero = 0;
        while (m_used != 56) Add(&zero, 1);
        uint8_t length[8];
        // The length is stored with its highest byte first. These 8 bytes end the block, so Add
        // runs the last Compress.
        for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
        Add(length, 8);
        std::string hex;
        for (uint32_t word : m_state) {
            char text[9];
            std::snprintf(text, sizeof text, "%08x", word);
            hex += text;
        }
        return hex;
    }

private:
    // n must lie from 1 to 31, as it does in every call here: with 0 or 32 one of the shifts would
    // be by the full width, which is undefined.
    static uint32_t Rotate(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

    void Compress()
    {
        static constexpr uint32_t kRound[64] = {
            0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
            0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
            0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
            0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
            0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
            0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
            0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
            0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
        uint32_t w[64];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t{m_block[4 * i]} << 24 | uint32_t{m_block[4 * i + 1]} << 16 |
                   uint32_t{m_block[4 * i + 2]} << 8 | uint32_t{m_block[4 * i + 3]};
        // Stretches the block's 16 words to 64, each made from four earlier ones; sums wrap at 32
        // bits as the standard asks.
        for (int i = 16; i < 64; ++i) {
            const uint32_t s0 = Rotate(w[i - 15], 7) ^ Rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
            const uint32_t s1 = Rotate(w[i - 2], 17) ^ Rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
            w[i] = w[i - 16] + s0 + w[i - 7] + s1;
        }
        uint32_t v[8];
        std::copy(std::begin(m_state), std::end(m_state), v);
        for (int i = 0; i < 64; ++i) {
            const uint32_t s1 = Rotate(v[4], 6) ^ Rotate(v[4], 11) ^ Rotate(v[4], 25);
            const uint32_t choose = (v[4] & v[5]) ^ (~v[4] & v[6]);
            // Both sums are formed from the old values, so they must be complete before the array
            // is shifted.
            const uint32_t t1 = v[7] + s1 + choose + kRound[i] + w[i];
            const uint32_t s0 = Rotate(v[0], 2) ^ Rotate(v[0], 13) ^ Rotate(v[0], 22);
            const uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
            // Moves each value one place up, from the back because source and target overlap. v[4]
            // then holds the old v[3], to which t1 is added, and v[0] is written anew.
            std::copy_backward(v, v + 7, v + 8);
            v[4] += t1;
            v[0] = t1 + s0 + majority;
        }
        // The block's result is added to the state before it, which chains the blocks together.
        for (int i = 0; i < 8; ++i) m_state[i] += v[i];
    }

    uint32_t m_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                           0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    uint8_t m_block[64] = {};
    size_t m_used = 0;
    uint64_t m_bytes = 0;
};

}  // namespace

std::string Sha256OfFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    // The last read usually comes up short and marks the stream as failed though it delivered
    // bytes; gcount lets them in. A file of 1 MiB and 5 bytes is hashed in two rounds, and the
    // third finds nothing.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        hash.Add(reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(in.gcount()));
    // An empty string means the file could not be read. An empty file has a hash of 64 digits like
    // any other.
    return in.bad() ? std::string() : hash.Hex();
}

std::string Sha256OfBytes(const std::vector<uint8_t>& bytes)
{
    Sha256 hash;
    hash.Add(bytes.data(), bytes.size());
    return hash.Hex();
}

// Gives name and hash of each regular file at any depth. The name comes without its folder, so two
// files called a.txt in different folders give two pairs; the order is the one the file system
// lists them in. A root that cannot be opened gives an empty list.
std::vector<std::pair<std::string, std::string>> HashFilesBelow(const std::string& root)
{
    std::vector<std::pair<std::string, std::string>> files;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // is_regular_file follows links, so links need the second check to be left out.
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            files.emplace_back(it->path().filename().string(), Sha256OfFile(it->path().string()));
    }
    return files;
}

// A multimap, because files with equal contents share a hash and each name must stay to be found.
std::multimap<std::string, std::string> FileNamesByHash(const std::string& root)
{
    std::multimap<std::string, std::string> byHash;
    for (const auto& [name, hash] : HashFilesBelow(root)) byHash.emplace(hash, name);
    return byHash;
}

// The reverse view, again a multimap, because the same name may occur in several folders.
std::multimap<std::string, std::string> FileHashesByName(const std::string& root)
{
    std::multimap<std::string, std::string> byName;
    for (const auto& [name, hash] : HashFilesBelow(root)) byName.emplace(name, hash);
    return byName;
}

// Makes an empty file of the given size and formats it. An empty label leaves the option out.
// extraArgs go in ahead of the path, so they can be further mkfs.vfat options.
bool MakeFatImage(const std::string& path, uint64_t bytes, int fatBits, const std::string& label,
                  const std::vector<std::string>& extraArgs)
{
    if (!MakeSparseFile(path, bytes)) return false;
    std::vector<std::string> argv = {"mkfs.vfat", "-F", std::to_string(fatBits)};
    if (!label.empty()) {
        argv.push_back("-n");
        argv.push_back(label);
    }
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    argv.push_back(path);
    CommandResult r = Run(argv);
    if (r.status != 0) ADD_FAILURE() << "mkfs.vfat failed: " << r.errors;
    return r.status == 0;
}

bool MakeExfatImage(const std::string& path, uint64_t bytes, const std::string& label)
{
    if (!MakeSparseFile(path, bytes)) return false;
    std::vector<std::string> argv = {"mkfs.exfat"};
    if (!label.empty()) {
        argv.push_back("-L");
        argv.push_back(label);
    }
    argv.push_back(path);
    CommandResult r = Run(argv);
    if (r.status != 0) ADD_FAILURE() << "mkfs.exfat failed: " << r.errors;
    return r.status == 0;
}

// Works like the other image makers. mkntfs needs -F because the target is a plain file and not a
// block device; -f is the quick format, which does not write over the whole volume.
bool MakeNtfsImage(const std::string& path, uint64_t bytes, const std::string& label)
{
    if (!MakeSparseFile(path, bytes)) return false;
    std::vector<std::string> argv = {"mkntfs", "-F", "-f", "-q"};
    if (!label.empty()) {
        argv.push_back("-L");
        argv.push_back(label);
    }
    argv.push_back(path);
    CommandResult r = Run(argv);
    if (r.status != 0) ADD_FAILURE() << "mkntfs failed: " << r.errors;
    return r.status == 0;
}

// In mtools "::" stands for the image named with -i, so target is a path inside it. -o overwrites
// an existing file without asking. Like the other Mtools helpers, it reports failure through its
// result alone and records no test failure.
bool MtoolsCopyIn(const std::string& image, const std::string& hostFile, const std::string& target)
{
    return Run({"mcopy", "-o", "-i", image, hostFile, "::" + target}).status == 0;
}

bool MtoolsMkdir(const std::string& image, const std::string& dir)
{
    return Run({"mmd", "-i", image, "::" + dir}).status == 0;
}

bool MtoolsDelete(const std::string& image, const std::string& target)
{
    return Run({"mdel", "-i", image, "::" + target}).status == 0;
}

bool MtoolsDeleteTree(const std::string& image, const std::string& dir)
{
    return Run({"mdeltree", "-i", image, "::" + dir}).status == 0;
}

// Builds a 64 MiB FAT32 stick in a fixed order: folders, small early files, a 26 MiB filler, and
// after it the folder LATE with its file. work must be an existing folder; the host files made
// there are left in place.
bool MakeStickThatHangsLate(const std::string& image, const std::string& work, bool deletedEarly)
{
    if (!MakeFatImage(image, 64ull << 20, 32, "STICK")) return false;
    for (const char* folder : {"/DCIM", "/DOCS", "/DCIM/TRIP"})
        if (!MtoolsMkdir(image, folder)) return false;
    const char* early[] = {"/DCIM/a.txt", "/DCIM/TRIP/b.txt", "/DOCS/c.txt", "/d.txt", "/DOCS/gone.txt"};
    // The fifth file, gone.txt, is copied just when deletedEarly is set. Sizes run from 20000 in
    // steps of 5000, and each file has its own seed, so no two have the same contents.
    for (int i = 0; i < (deletedEarly ? 5 : 4); ++i) {
        MakePatternFile(work + "/early", 20000 + 5000 * i, i + 11);
        if (!MtoolsCopyIn(image, work + "/early", early[i])) return false;
    }
    MakePatternFile(work + "/filler", 26u << 20, 3);
    if (!MtoolsCopyIn(image, work + "/filler", "/filler.bin") || !MtoolsMkdir(image, "/DOCS/LATE"))
        return false;
    MakePatternFile(work + "/late", 30000, 9);
    if (!MtoolsCopyIn(image, work + "/late", "/DOCS/LATE/e.txt")) return false;
    // Deleted as the very last step, so that no later copy can take over the freed clusters or the
    // directory entry.
    return !deletedEarly || MtoolsDelete(image, "/DOCS/gone.txt");
}

// The script goes to sfdisk's standard input. The two --no options keep it from checking for use
// and from telling the kernel about new partitions, neither of which applies to a plain image
// file.
bool Sfdisk(const std::string& image, const std::string& script)
{
    CommandResult r = Run({"sfdisk", "--quiet", "--no-reread", "--no-tell-kernel", image}, script);
    if (r.status != 0) ADD_FAILURE() << "sfdisk failed: " << r.errors;
    return r.status == 0;
}

// Turns the listing of fls into entries. It runs through RunOrFail, so a failure is recorded in
// the test, and the listing can come from the store while a CachedRuns is active.
std::vector<FlsEntry> FlsListing(const std::string& image)
{
    std::vector<FlsEntry> out;
    std::istringstream lines(RunOrFail({"fls", "-r", "-p", image}));
    std::string line;
    while (std::getline(lines, line)) {
        // "r/r * 12:\tpath": the type, "*" when deleted, the inode and a colon, a tab, the path.
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        FlsEntry entry;
        entry.path = line.substr(tab + 1);
        // A leading "$" marks the file system's own files and fls's virtual ones. Just the start
        // of the whole path is checked, so a "$" name inside a folder stays in the list.
        if (entry.path.empty() || entry.path[0] == '$' ||
            entry.path.find("(Volume Label Entry)") != std::string::npos)
            continue;
        // For "r/r * 12:" the star makes the entry deleted, and the text after the last space is
        // "12:", which gives the inode 12.
        const std::string head = line.substr(0, tab);
        entry.deleted = head.find(" * ") != std::string::npos;
        entry.inode = head.substr(head.rfind(' ') + 1);
        entry.inode.pop_back();  // the ':'
        out.push_back(std::move(entry));
    }
    return out;
}

// The standard fixes the sequence of mt19937, so a size and a seed give the same bytes with every
// library. The data is returned for comparison with what is read back later.
std::vector<uint8_t> MakePatternFile(const std::string& hostPath, size_t bytes, uint32_t seed)
{
    std::vector<uint8_t> data(bytes);
    std::mt19937 rng(seed);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    WriteFileBytes(hostPath, data);
    return data;
}

namespace {

// Compares text with the kernel's own list, so point must be an absolute path with its links
// resolved; Unmount sees to that.
bool IsMountPoint(const std::string& point)
{
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // Field 5 is the mount point, with spaces and the like written as octal escapes.
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        std::string decoded;
        for (size_t i = 0; i < field.size(); ++i) {
            // A backslash is followed by three octal digits: "a\040b" turns 040 into 32, a space,
            // and gives "a b". i moves on by 3 here and by 1 in the loop.
            if (field[i] == '\\' && i + 3 < field.size()) {
                decoded += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                decoded += field[i];
            }
        }
        if (decoded == point) return true;
    }
    return false;
}

}  // namespace

// Returns whether the point is free of mounts at the end, so calling it for something not mounted
// gives true.
bool Unmount(const std::string& point)
{
    std::error_code error;
    // The kernel lists resolved paths; a point reached through a link would otherwise look
    // unmounted. If resolving fails, the path is used as given.
    std::string canonical = std::filesystem::weakly_canonical(point, error).string();
    if (error || canonical.empty()) canonical = point;
    // A mount can be busy for a moment after its last user ends. Fifty tries with 200 ms between
    // them allow for about ten seconds; fusermount covers FUSE mounts that umount does not
    // release.
    for (int attempt = 0; attempt < 50 && IsMountPoint(canonical); ++attempt) {
        if (Run({"umount", canonical}).status == 0) break;
        Run({"fusermount", "-u", canonical});
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The last resort: a lazy unmount takes the point out of the tree at once and lets the kernel
    // finish when nothing uses it any more.
    if (IsMountPoint(canonical)) Run({"umount", "-l", canonical});
    return !IsMountPoint(canonical);
}

// argv must mount at the same point that is passed beside it, since the destructor unmounts by
// point alone. The folder is made first because mount needs it to exist.
Mounted::Mounted(const std::vector<std::string>& argv, std::string point) : m_point(std::move(point))
{
    Run({"mkdir", "-p", m_point});
    m_ok = Run(argv).status == 0;
}

Mounted::~Mounted()
{
    // After a failed mount nothing is unmounted, so a mount that someone else has at this point
    // stays.
    if (m_ok) Unmount(m_point);
}

std::vector<std::string> OverlayMountCommand(const std::string& lower, const std::string& upper,
                                             const std::string& work, const std::string& point)
{
    // Commas separate the options and colons separate several lower folders, so the paths should
    // hold neither. overlayfs wants upper and work on the same file system.
    const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    return {"mount", "-t", "overlay", "overlay", "-o", options, point};
}

// Leaves a working overlay whose mount options name folders that no longer exist there, as they
// were renamed after mounting. The kernel holds on to the folders themselves, so the mount
// survives. parent must not yet hold an "ov", for mkdir fails on an existing folder.
std::unique_ptr<Mounted> MountOverlayThenMoveItsFolders(const std::string& parent)
{
    const std::string folders = parent + "/ov";
    for (const std::string& folder : {folders, folders + "/lower", folders + "/upper", folders + "/work"}) {
        if (mkdir(folder.c_str(), 0755) != 0) {
            ADD_FAILURE() << "mkdir " << folder << ": " << std::strerror(errno);
            return nullptr;
        }
    }
    const std::string point = parent + "/overlay";
    auto overlay = std::make_unique<Mounted>(
        OverlayMountCommand(folders + "/lower", folders + "/upper", folders + "/work", point), point);
    if (!overlay->ok()) {
        ADD_FAILURE() << "the overlay could not be mounted at " << point;
        return nullptr;
    }
    if (rename(folders.c_str(), (parent + "/ov-moved").c_str()) != 0) {
        ADD_FAILURE() << "rename " << folders << ": " << std::strerror(errno);
        // Returning here destroys the overlay object, which unmounts it.
        return nullptr;
    }
    return overlay;
}

// onLine gets the lines after the program has ended, not while it runs, and may be empty. The full
// output is in the result either way.
CommandResult RunScanImage(const std::vector<std::string>& args,
                           const std::function<void(const std::string& line)>& onLine)
{
    std::vector<std::string> argv{std::string(KV_BINARY_DIR) + "/tests/tools/scan-image"};
    argv.insert(argv.end(), args.begin(), args.end());
    CommandResult run = Run(argv);
    if (onLine) {
        std::istringstream lines(run.output);
        for (std::string line; std::getline(lines, line);) onLine(line);
    }
    return run;
}

// listed must point to a map, which is added to and not cleared. In a deep scan the partition
// prefix is cut from each path, so that both kinds of scan can be compared by the same names;
// where two entries then share a path, the later size stays.
CommandResult ScanAndRecoverImage(const std::string& image, const std::string& dest, bool deep,
                                  std::map<std::string, uint64_t>* listed)
{
    std::vector<std::string> argv;
    if (deep) argv.push_back("--deep");
    argv.insert(argv.end(), {image, "--recover", dest});
    return RunScanImage(argv, [&](const std::string& line) {
        ListedEntry entry;
        if (ParseListedEntry(line, &entry))
            (*listed)[deep ? WithoutPartitionPrefix(entry.path) : entry.path] = entry.size;
    });
}

// Reads a letter, a size and a path: "D 1200 DOCS/my file.txt" gives a deleted entry of 1200 bytes
// whose path keeps its space. Other lines give false and leave entry as it was, which lets callers
// pass every line of output through here.
bool ParseListedEntry(const std::string& line, ListedEntry* entry)
{
    if (line.size() < 3 || (line[0] != 'L' && line[0] != 'D') || line[1] != ' ') return false;
    std::istringstream fields(line.substr(2));
    ListedEntry parsed;
    parsed.deleted = line[0] == 'D';
    if (!(fields >> parsed.size)) return false;
    std::getline(fields >> std::ws, parsed.path);
    if (parsed.path.empty()) return false;
    *entry = std::move(parsed);
    return true;
}

// Reads the partitions the kernel shows for a device: for "loop0" the folder entry "loop0p1"
// counts. A device that is not there gives an empty list. Sorting is by text, so "loop0p10" comes
// before "loop0p2".
std::vector<std::string> ListedPartitions(const std::string& kernelName)
{
    std::vector<std::string> names;
    DIR* dir = opendir(("/sys/block/" + kernelName).c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() > kernelName.size() + 1 && name.rfind(kernelName + "p", 0) == 0)
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Attaches the image to a free loop device and returns its path, or an empty string. A device on
// which the kernel still lists partitions is cleared first, or passed over if they stay, because a
// test would see them as the image's own. errors may be null.
std::string AttachLoop(const std::string& image, const std::vector<std::string>& options, std::string* errors)
{
    // Devices whose partitions stayed: held until another is found, so that losetup --find does not
    // hand out the same one again.
    std::vector<std::string> passedOver;
    std::string device;
    for (int attempt = 0; attempt < 8 && device.empty(); ++attempt) {
        std::vector<std::string> argv = {"losetup", "--find", "--show"};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(image);
        const CommandResult r = Run(argv);
        if (r.status != 0) {
            if (errors) *errors = r.errors;
            break;
        }
        std::string attached = r.output;
        while (!attached.empty() && (attached.back() == '\n' || attached.back() == ' ')) attached.pop_back();
        // losetup prints "/dev/loop0" and a line break; once trimmed, the part after the last
        // slash is the name used in /sys/block.
        const std::string name = attached.substr(attached.rfind('/') + 1);
        std::vector<std::string> stale = ListedPartitions(name);
        if (stale.empty()) {
            device = attached;
            break;
        }
        std::string list;
        for (const std::string& partition : stale) list += (list.empty() ? "" : ", ") + partition;
        std::fprintf(stderr,
                     "note: the kernel still lists partitions on the free loop device %s (%s), left by "
                     "another program's partx -a; cleared with partx -d\n",
                     attached.c_str(), list.c_str());
        Run({"partx", "-d", attached});
        if (ListedPartitions(name).empty()) {
            device = attached;
            break;
        }
        std::fprintf(stderr, "note: %s keeps its partitions; another loop device is taken\n",
                     attached.c_str());
        passedOver.push_back(attached);
    }
    // Given back only now, after the search, whether it found a device or not.
    for (const std::string& other : passedOver) Run({"losetup", "-d", other});
    if (device.empty() && errors && errors->empty())
        *errors = "every loop device tried lists stale partitions";
    return device;
}

// An offset or limit of 0 means none, and the option is left out. The device is read-only, so
// nothing can alter the image through it. On failure m_device stays empty, and the destructor then
// detaches nothing.
LoopDevice::LoopDevice(const std::string& image, uint64_t offsetBytes, uint64_t sizeLimitBytes)
{
    std::vector<std::string> options = {"--read-only"};
    if (offsetBytes) options.insert(options.end(), {"--offset", std::to_string(offsetBytes)});
    if (sizeLimitBytes) options.insert(options.end(), {"--sizelimit", std::to_string(sizeLimitBytes)});
    m_device = AttachLoop(image, options);
}

LoopDevice::~LoopDevice()
{
    if (!m_device.empty()) Run({"losetup", "-d", m_device});
}

// "/dev/loop3" gives "loop3", and a device that was not attached gives an empty string.
std::string LoopDevice::kernelName() const
{
    size_t slash = m_device.rfind('/');
    return slash == std::string::npos ? m_device : m_device.substr(slash + 1);
}

// A missing sample is recorded as a failure but the path is returned all the same, so the test
// goes on and may fail again where it opens the file.
std::string Sample(const std::string& name)
{
    const std::string path = std::string(KV_BINARY_DIR) + "/tests/data/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        ADD_FAILURE() << "the sample " << path << " is missing: build the target kv_test_samples";
    return path;
}

ScopedTimeZone::ScopedTimeZone(const char* zone)
{
    if (const char* old = std::getenv("TZ")) {
        // Copied, because setenv may overwrite or move the text that getenv points to. m_hadOld
        // tells a TZ that was empty from one that was not set, which mean different zones.
        m_old = old;
        m_hadOld = true;
    }
    setenv("TZ", zone, 1);
    // Makes the C library take up the new value at once. The environment belongs to the whole
    // process, so other threads see the change too.
    tzset();
}

ScopedTimeZone::~ScopedTimeZone()
{
    if (m_hadOld) {
        setenv("TZ", m_old.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// Lists what lies below root with paths relative to it: "DOCS/" for a folder, "DOCS/a.txt" for a
// file, "link ->" for a link. prefix must be empty or end in a slash, since names are appended to
// it directly.
std::set<std::string> ListTree(const std::string& root, const std::string& prefix)
{
    std::set<std::string> out;
    DIR* dir = opendir((root + "/" + prefix).c_str());
    if (!dir) return out;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string rel = prefix + name;
        struct stat st;
        // lstat does not follow links, so a link to a folder is listed as a link and not entered;
        // one that points back up cannot make the recursion endless.
        if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out.insert(rel + "/");
            for (const std::string& sub : ListTree(root, rel + "/")) out.insert(sub);
        } else if (S_ISLNK(st.st_mode)) {
            out.insert(rel + " ->");
        } else {
            out.insert(rel);
        }
    }
    closedir(dir);
    return out;
}

// Cuts a first part made of a name, "@" and digits: "ntfs@2048/DOCS/a.txt" becomes "DOCS/a.txt".
// Paths of another form come back unchanged, such as "a@b/c", "@5/x", "x@/y" or one whose first
// "@" comes after a slash.
std::string WithoutPartitionPrefix(const std::string& path)
{
    const size_t at = path.find('@');
    const size_t slash = path.find('/');
    if (at == std::string::npos || slash == std::string::npos || at > slash || at == 0) return path;
    for (size_t i = at + 1; i < slash; ++i)
        if (path[i] < '0' || path[i] > '9') return path;
    return slash == at + 1 ? path : path.substr(slash + 1);
}

}  // namespace kvtest
