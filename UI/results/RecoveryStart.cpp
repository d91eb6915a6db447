/*
 * Decides whether a recovery may write into a folder and what a progress notification calls for.
 * CheckRecoveryDestination asks its probe about write access, device and free space, in that
 * order, and stops at the first refusal. SystemDestinationProbe supplies the real answers, from
 * system calls and the bridge. No state is kept between calls.
 */
#include "results/RecoveryStart.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <vector>

#include "base/InvokingUser.h"
#include "controller/QVUIController.h"

namespace {

// Whether the account may write into the folder st describes (owner, groups, others).
bool UserMayWrite(const struct stat& st, const InvokingUser& account)
{
    // The first class that fits decides alone, as in Unix permission checks: with mode 0557 the
    // owner is refused although others may write. Creating a file in a folder takes both the write
    // and the search bit.
    if (st.st_uid == account.uid) return (st.st_mode & S_IWUSR) && (st.st_mode & S_IXUSR);
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the array is too small, getgrouplist fails and puts the needed number into count, which
    // sizes the second try.
    if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<size_t>(count));
    for (gid_t g : groups)
        if (g == st.st_gid) return (st.st_mode & S_IWGRP) && (st.st_mode & S_IXGRP);
    return (st.st_mode & S_IWOTH) && (st.st_mode & S_IXOTH);
}

}  // namespace

bool WritableForInvokingUser(const QString& folder)
{
    const QByteArray path = folder.toLocal8Bit();
    if (path.isEmpty()) return false;
    struct stat st {};
    if (stat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    struct statvfs fs {};
    if (statvfs(path.constData(), &fs) == 0 && (fs.f_flag & ST_RDONLY)) return false;
    // AT_EACCESS checks the effective ids; without it the real ones would be used.
    if (faccessat(AT_FDCWD, path.constData(), W_OK | X_OK, AT_EACCESS) != 0) return false;
    // Root may write anywhere; the files are the user's, so the folder must be one the user may write.
    InvokingUser account;
    if (GetInvokingUser(&account)) return UserMayWrite(st, account);
    return true;
}

DestinationProbe SystemDestinationProbe()
{
    DestinationProbe probe;
    probe.writable = &WritableForInvokingUser;
    probe.sameDevice = [](const QString& folder) { return QVUIController::RecoveryDestinationPlace(folder); };
    probe.freeBytes = [](const QString& folder) -> std::optional<uint64_t> {
        struct statvfs fs {};
        if (statvfs(folder.toLocal8Bit().constData(), &fs) != 0) return std::nullopt;
        // f_bavail leaves out blocks reserved for root, and f_frsize is the unit it is counted in.
        const uint64_t blocks = fs.f_bavail;
        const uint64_t size = fs.f_frsize ? fs.f_frsize : fs.f_bsize;
        // Dividing first finds a product too large for 64 bits before it can wrap.
        if (size != 0 && blocks > std::numeric_limits<uint64_t>::max() / size)
            return std::numeric_limits<uint64_t>::max();
        return blocks * size;
    };
    return probe;
}

uint64_t RecoverySpaceLimit(uint64_t selectedBytes)
{
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // selected * 105 / 100 without the intermediate product wrapping.
    const uint64_t whole = selectedBytes / 100 * 105;
    // For 250 bytes, whole is 2 * 105 = 210 and part is 50 * 105 / 100 = 52, which makes 262, the
    // exact 262.5 rounded down.
    const uint64_t part = selectedBytes % 100 * 105 / 100;
    // whole may have wrapped by now, but the first condition catches exactly that case.
    if (selectedBytes / 100 > kMax / 105 || whole > kMax - part) return kMax;
    return whole + part;
}

DestinationVerdict CheckRecoveryDestination(const DestinationProbe& probe, const QString& folder,
                                            uint64_t selectedBytes)
{
    if (!probe.writable(folder)) return DestinationVerdict::kNotWritable;
    switch (probe.sameDevice(folder)) {
        case 0:
            break;
        case 1:
            return DestinationVerdict::kSameDevice;
        default:
            return DestinationVerdict::kUnknownDevice;
    }
    // Free bytes that cannot be read count as none: the folder is refused.
    const uint64_t free = probe.freeBytes(folder).value_or(0);
    // The free count is compared as a signed number, as the file system reports it.
    const int64_t signedFree = free > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                                   ? std::numeric_limits<int64_t>::max()
                                   : static_cast<int64_t>(free);
    const uint64_t limit = RecoverySpaceLimit(selectedBytes);
    // Free space equal to the limit is still refused: 250 selected bytes need at least 263 free.
    // The cap above keeps signedFree from being negative.
    if (signedFree >= 0 && static_cast<uint64_t>(signedFree) <= limit) return DestinationVerdict::kNoSpace;
    return DestinationVerdict::kStart;
}

RecoveryStep DecideRecoveryStep(bool recoveryRunning, bool progressWindowOpen, bool endHandled)
{
    if (recoveryRunning)
        return progressWindowOpen ? RecoveryStep::kNothing : RecoveryStep::kOpenProgressWindow;
    // Once the recovery has ended, an open window no longer matters; endHandled alone keeps
    // repeated notifications from finishing twice.
    return endHandled ? RecoveryStep::kNothing : RecoveryStep::kFinish;
}
