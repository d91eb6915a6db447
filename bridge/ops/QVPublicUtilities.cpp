/*
 * Turns byte counts and file-system numbers into display text, reads and writes a few application
 * settings, and probes the network with one small HTTP request. The settings methods go through
 * one helper that builds a settings object for each call, so a changed path takes effect at the
 * next call. The two override paths are the only state shared here, and a mutex guards them.
 */
#include "ops/QVPublicUtilities.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/SettingsFile.h"

std::string QVPublicUtilities::longlongConvertVolSpace(int64_t bytes)
{
    const double n = static_cast<double>(bytes);
    char text[64];
    struct Unit {
        double size;
        const char* format;
    };
    static constexpr Unit kUnits[] = {
        {1e12, "%0.2f TB"}, {1e9, "%0.2f GB"}, {1e6, "%0.2f MB"}, {1e3, "%0.2f KB"}};
    // Units run from largest to smallest and the first that fits wins: 1,500,000 fails TB and GB
    // and gives "1.50 MB". The choice precedes rounding, so 999,999 stays in KB and shows as
    // "1000.00 KB".
    for (const Unit& unit : kUnits) {
        if (n >= unit.size) {
            std::snprintf(text, sizeof text, unit.format,
                          static_cast<double>(static_cast<float>(n / unit.size)));
            return text;
        }
    }
    std::snprintf(text, sizeof text, bytes == 1 ? "%.0f byte" : "%.0f bytes", n);
    return text;
}

std::string QVPublicUtilities::fileSystemTypeForInt(int32_t type, int32_t isDmg)
{
    if (isDmg != 0) return "Disk Image";
    static const char* const kNames[] = {"FAT12", "FAT16", "FAT32", "NTFS", "EXT2", "EXT3",
                                         "RAW",   "EXFAT", "HFS+",  "APFS", "APFS"};
    // The range test must come before the index, as the table has entries for 0 to 10 only.
    return type >= 0 && type <= 10 ? kNames[type] : "Disk";
}

std::string QVPublicUtilities::longlongDiskSize(int64_t bytes)
{
    return longlongConvertVolSpace(bytes);
}

namespace {

std::mutex g_settingsMutex;
std::string g_settingsRead;
std::string g_settingsWrite;

SettingsFile Settings()
{
    // The lock covers just the reading of the paths; the settings object is returned by value, so
    // file work done through it runs unlocked.
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    if (!g_settingsRead.empty()) return SettingsFile(g_settingsRead, g_settingsWrite);
    return SettingsFile::ForApplication();
}

std::optional<std::string> ReadText(const char* key)
{
    SettingsFile settings = Settings();
    PlistPtr value = settings.Read(key);
    if (!value) return std::nullopt;
    // A stored boolean is turned into text here, so callers see "YES" or "NO" whichever way the
    // flag was saved.
    if (plist_get_node_type(value.get()) == PLIST_BOOLEAN) {
        uint8_t flag = 0;
        plist_get_bool_val(value.get(), &flag);
        return std::string(flag ? "YES" : "NO");
    }
    return settings.ReadString(key);
}

}  // namespace

void QVPublicUtilities::SetSettingsPathsForTesting(const std::string& readPath, const std::string& writePath)
{
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_settingsRead = readPath;
    g_settingsWrite = writePath;
}

std::optional<std::string> QVPublicUtilities::isFirstTime()
{
    return ReadText("FristTime");
}

void QVPublicUtilities::writeFirstTime()
{
    Settings().WriteString("FristTime", "NO");
}

std::optional<std::string> QVPublicUtilities::getUpDataTimeStr()
{
    return ReadText("upDataTimeStr");
}

int32_t QVPublicUtilities::isCanBeUseNetWork()
{
    const std::optional<std::string> address = Settings().ReadString("NetworkProbeAddress");
    if (!address || address->empty()) return 0;
    std::string host = *address;
    std::string port = "80";
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        // The port is copied before the host is cut at the colon: "probe:8080" gives host "probe"
        // and port "8080", while a plain "probe" keeps port 80.
        port = host.substr(colon + 1);
        host.resize(colon);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return 0;
    int32_t answer = 0;
    // One deadline serves both waits below: if connecting takes 3 s, the reply has 2 s left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto leftMs = [&] {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        // Clamped at zero because poll takes a negative timeout as waiting without end.
        return static_cast<int>(left > 0 ? left : 0);
    };
    // Non-blocking, so that connect returns at once and poll can bound the wait.
    const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        bool connected = connect(fd, found->ai_addr, found->ai_addrlen) == 0;
        if (!connected && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            // A failed connect also makes the socket writable, so SO_ERROR decides whether it
            // succeeded.
            connected = poll(&p, 1, leftMs()) == 1 &&
                        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (connected) {
            // Ignores caches on the way, as the request must see the network itself.
            const std::string request =
                "GET / HTTP/1.0\r\nHost: " + host + "\r\nCache-Control: no-cache\r\n\r\n";
            // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a
            // SIGPIPE that could end the process.
            if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                pollfd p{fd, POLLIN, 0};
                char byte = 0;
                // A single byte is proof enough; recv returns 0 when the peer closes without data,
                // and the answer stays 0.
                if (poll(&p, 1, leftMs()) == 1 && recv(fd, &byte, 1, 0) == 1) answer = 1;
            }
        }
        close(fd);
    }
    freeaddrinfo(found);
    return answer;
}
